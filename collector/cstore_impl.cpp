/* cstore_impl.cpp - the parts both stores share. */
#include "collector/cstore_impl.h"

#include <nlohmann/json.hpp>

#include "collector/cclock.h"
#include "collector/reportjson.h"

using nlohmann::json;

cstore_chart::cstore_chart(int64_t now_ms) : counts(CSTORE_CHART_DAYS, 0)
{
    today = now_ms - now_ms % CCLOCK_DAY_MS;
    char b[CCLOCK_TEXT_MAX];
    cclock_day(today - (CSTORE_CHART_DAYS - 1) * CCLOCK_DAY_MS, b);
    first_day = b;
}

void cstore_chart::add(const char *day, int64_t n)
{
    int64_t ms;
    if (!day || cclock_parse(day, &ms) != 0) return;
    const int64_t back = (today - ms) / CCLOCK_DAY_MS;
    if (back >= 0 && back < CSTORE_CHART_DAYS) counts[CSTORE_CHART_DAYS - 1 - back] = n;
}

std::vector<cstore_frame> cstore_frames_read(const char *text)
{
    std::vector<cstore_frame> out;
    const json f = json::parse(text ? text : "[]", nullptr, false);
    if (!f.is_array()) return out;
    for (const json &e : f) {
        if (!e.is_object()) continue;
        cstore_frame fr;
        const auto m = e.find("module"), st = e.find("stamp"), off = e.find("offset");
        if (m != e.end() && m->is_string()) {
            fr.has_module = true;
            fr.module = m->get<std::string>();
        }
        if (st != e.end() && st->is_string()) reportjson_read_hex32(st->get<std::string>(), &fr.stamp);
        if (off != e.end() && off->is_string()) reportjson_read_hex32(off->get<std::string>(), &fr.offset);
        out.push_back(std::move(fr));
    }
    return out;
}

std::string cstore_like_pattern(const std::string &text)
{
    std::string p = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') p += '\\';
        p += c;
    }
    return p + "%";
}
