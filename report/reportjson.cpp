/* reportjson.cpp - the report object, built with nlohmann-json. */
#include "report/reportjson.h"

#include <stdio.h>

#include "crashrec/crashmap.h"

using nlohmann::json;

std::string reportjson_hex32(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "0x%08X", (unsigned)v);
    return b;
}

std::string reportjson_code(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "%08X", (unsigned)v);
    return b;
}

bool reportjson_read_hex32(const std::string &text, uint32_t *out)
{
    size_t at = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? 2 : 0;
    const size_t digits = text.size() - at;
    if (digits < 1 || digits > 8 || text.find_first_not_of("0123456789abcdefABCDEF", at) != std::string::npos)
        return false;
    *out = (uint32_t)strtoul(text.c_str() + at, nullptr, 16);
    return true;
}

bool reportjson_read_version(const std::string &text, uint16_t quad[4])
{
    uint16_t q[4];
    size_t at = 0;
    for (int i = 0; i < 4; i++) {
        if (i > 0 && (at >= text.size() || text[at++] != '.')) return false;
        const size_t start = at;
        unsigned long v = 0;
        while (at < text.size() && at - start < 5 && text[at] >= '0' && text[at] <= '9')
            v = v * 10 + (unsigned long)(text[at++] - '0');
        if (at == start || v > 65535) return false;
        q[i] = (uint16_t)v;
    }
    if (at != text.size()) return false;
    for (int i = 0; i < 4; i++) quad[i] = q[i];
    return true;
}

std::string reportjson_dump(const json &j)
{
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

json text_or_null(const char *t) { return t ? json(std::string(t)) : json(nullptr); }

std::string hex_bytes(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

json item_object(const crashrec &r, const crashrec_item &it)
{
    json o = {{"type", it.type}};
    switch (it.type) {
    case ITEM_TEXT:
        o["kind"] = "text";
        o["text"] = text_or_null((const char *)it.data);
        break;
    case ITEM_BYTE:
        o["kind"] = "access";
        if (it.data) {
            const uint8_t b = *(const uint8_t *)it.data;
            o["value"] = b;
            const char *name = crashmap_access_name(b);
            o["access"] = name ? json(name) : json(nullptr);
        } else {
            o["value"] = nullptr;
        }
        break;
    case ITEM_WORDS: {
        o["kind"] = "registers";
        json regs = json::object();
        const uint32_t *w = (const uint32_t *)it.data;
        const uint32_t shown = r.code == CRASHREC_CODE_ACCESS ? CRASHMAP_REG_COUNT : CRASHMAP_REG_COUNT - 1;
        for (uint32_t i = 0; w && i < shown; i++) regs[crashmap_reg_name(i)] = reportjson_hex32(w[i]);
        o["registers"] = regs;
        break;
    }
    case ITEM_RAW16:
        o["kind"] = "code_bytes";
        o["hex"] = it.data ? json(hex_bytes((const uint8_t *)it.data, 16)) : json(nullptr);
        break;
    default:
        o["kind"] = "other";
        break;
    }
    return o;
}

} // namespace

json reportjson_report(const reportdata &d, uint32_t n)
{
    const crashrec &r = d.rec;
    json o = json::object();
    o["size"] = n;
    o["signature"] = d.sigtext;
    o["count"] = d.count;
    json entries = json::array();
    for (uint32_t i = 0; i < d.entry_count; i++)
        entries.push_back({{"offset", d.entries[i].offset},
                           {"count", d.entries[i].count},
                           {"length", d.entries[i].length}});
    o["entries"] = entries;

    const bool is_short = r.code == CRASHREC_CODE_SHORT;
    json rec = json::object();
    rec["code"] = reportjson_code(r.code);
    const char *code_name = crashmap_code_name(r.code);
    rec["code_name"] = code_name ? json(code_name) : json(nullptr);
    rec["short"] = is_short;
    rec["str_flag"] = r.str_flag;
    if (is_short) {
        rec["message"] = text_or_null(r.str1);
    } else {
        rec["fault_address"] = reportjson_hex32(r.word1);
        rec["access_address"] = reportjson_hex32(r.word2);
        rec["program"] = text_or_null(r.str1);
        rec["version_text"] = text_or_null(r.str2);
        rec["os"] = text_or_null(r.str3);
    }
    rec["version"] = d.version[0] ? json(d.version) : json(nullptr);

    json frames = json::array();
    for (uint32_t i = 0; i < r.frame_count; i++) {
        const crashrec_frame &f = r.frames[i];
        json fo = {{"module_index", f.module}, {"offset", reportjson_hex32(f.offset)}};
        if (f.module >= 1 && f.module <= r.module_count) {
            fo["module"] = text_or_null(r.modules[f.module - 1].name);
            fo["stamp"] = reportjson_hex32(r.modules[f.module - 1].stamp);
        } else {
            fo["module"] = nullptr;
            fo["stamp"] = nullptr;
        }
        frames.push_back(fo);
    }
    rec["frames"] = frames;
    json modules = json::array();
    for (uint32_t i = 0; i < r.module_count; i++)
        modules.push_back({{"index", i + 1},
                           {"name", text_or_null(r.modules[i].name)},
                           {"stamp", reportjson_hex32(r.modules[i].stamp)}});
    rec["modules"] = modules;
    json items = json::array();
    for (uint32_t i = 0; i < r.item_count; i++) items.push_back(item_object(r, r.items[i]));
    rec["items"] = items;
    o["record"] = rec;
    o["comment"] = text_or_null(d.comment);
    return o;
}
