/* cstore_impl.cpp - the parts both stores share. */
#include "collector/cstore_impl.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string.h>

#include "collector/cclock.h"
#include "crashrec/crashrec.h"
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

std::vector<cstore_frame> cstore_frames_read_json(const char *text)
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

int64_t cstore_search_key(uint32_t signature, int64_t id)
{
    if (id < 1 || id > CSTORE_SEARCH_ID_MAX) return -1;
    return (id << 32) | (int64_t)signature;
}

uint32_t cstore_search_number(int64_t key) { return (uint32_t)key; }

std::string cstore_search_signature(int64_t key)
{
    char b[16];
    crashrec_signature_text(cstore_search_number(key), b);
    return b;
}

bool cstore_signature_number(const char *text, uint32_t *out)
{
    if (!text || strlen(text) != 9 || text[4] != '-') return false;
    uint32_t v = 0;
    for (int i = 0; i < 9; i++) {
        if (i == 4) continue;
        const char c = text[i];
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        v = v << 4 | (uint32_t)d;
    }
    *out = v;
    return true;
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

std::vector<cstore_frame> cstore_frames_of(const cdecode_report &d)
{
    std::vector<cstore_frame> out;
    const crashrec &r = d.rec;
    for (uint32_t i = 0; i < r.frame_count; i++) {
        cstore_frame f;
        const crashrec_frame &c = r.frames[i];
        f.offset = c.offset;
        if (c.module >= 1 && c.module <= r.module_count) {
            const crashrec_module &m = r.modules[c.module - 1];
            f.has_module = m.name != nullptr;
            f.module = m.name ? m.name : "";
            f.stamp = m.stamp;
        }
        out.push_back(std::move(f));
    }
    return out;
}

namespace {

#define FRAME_FIXED 11 /* flags, stamp, offset, name length */
#define FRAME_NAME_MAX 0xFFFF

void put32(std::string &o, uint32_t v)
{
    for (int i = 0; i < 4; i++) o += (char)(v >> (8 * i));
}

uint32_t get32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

} // namespace

std::string cstore_frames_pack(const std::vector<cstore_frame> &frames)
{
    std::string o;
    for (const cstore_frame &f : frames) {
        const size_t n = f.has_module ? std::min<size_t>(f.module.size(), FRAME_NAME_MAX) : 0;
        o += (char)(f.has_module ? 1 : 0);
        put32(o, f.stamp);
        put32(o, f.offset);
        o += (char)(n & 0xff);
        o += (char)(n >> 8);
        o.append(f.module, 0, n);
    }
    return o;
}

std::vector<cstore_frame> cstore_frames_unpack(const void *p, size_t n)
{
    std::vector<cstore_frame> out;
    const unsigned char *b = (const unsigned char *)p;
    size_t at = 0;
    while (b && n - at >= FRAME_FIXED) {
        const size_t len = b[at + 9] | (size_t)b[at + 10] << 8;
        if (len > n - at - FRAME_FIXED) break;
        cstore_frame f;
        f.has_module = b[at] & 1;
        f.stamp = get32(b + at + 1);
        f.offset = get32(b + at + 5);
        f.module.assign((const char *)b + at + FRAME_FIXED, len);
        out.push_back(std::move(f));
        at += FRAME_FIXED + len;
    }
    return out;
}

std::string cstore_search_text(const cdecode_report &d)
{
    std::string s;
    auto add = [&s](const char *t) {
        if (t && *t) {
            s += t;
            s += '\n';
        }
    };
    const crashrec &r = d.rec;
    add(r.str1);
    add(r.str2);
    add(r.str3);
    for (uint32_t i = 0; i < r.item_count; i++)
        if (r.items[i].type == ITEM_TEXT) add((const char *)r.items[i].data);
    /* Each module once, however many frames are in it. */
    std::vector<bool> named(r.module_count + 1, false);
    for (uint32_t i = 0; i < r.frame_count; i++) {
        const uint32_t m = r.frames[i].module;
        if (m >= 1 && m <= r.module_count && !named[m]) {
            named[m] = true;
            add(r.modules[m - 1].name);
        }
    }
    return s;
}

std::string cstore_fts_phrase(const std::string &text)
{
    std::string p = "\"";
    for (char c : text) {
        if (c == '"') p += '"';
        p += c;
    }
    return p + "\"";
}

std::string cstore_version_low(const std::string &prefix) { return prefix + "."; }
std::string cstore_version_high(const std::string &prefix) { return prefix + "/"; }
