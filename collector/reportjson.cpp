/* reportjson.cpp - a stored report's JSON: the report's object and the
 * store's fields beside it. */
#include "collector/reportjson.h"

#include <new>
#include <stdlib.h>
#include <string.h>

#include "collector/cclock.h"

using nlohmann::json;

json reportjson_object(const cdecode_report &d, uint32_t n, const reportjson_meta *meta)
{
    json o = reportjson_report(d, n);
    if (meta) {
        char when[CCLOCK_TEXT_MAX];
        cclock_iso(meta->received_ms, when);
        o["id"] = meta->id;
        o["received_at"] = when;
        o["peer"] = meta->peer ? json(std::string(meta->peer)) : json(nullptr);
    }
    return o;
}

extern "C" char *reportjson_write(const cdecode_report *r, uint32_t n, const reportjson_meta *meta)
{
    if (!r) return nullptr;
    try {
        const std::string s = reportjson_dump(reportjson_object(*r, n, meta));
        char *out = (char *)malloc(s.size() + 1);
        if (!out) return nullptr;
        memcpy(out, s.c_str(), s.size() + 1);
        return out;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

extern "C" void reportjson_free(char *text) { free(text); }
