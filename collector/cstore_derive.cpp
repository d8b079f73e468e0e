/* cstore_derive.cpp - the texts a store keeps beside a report's bytes,
 * made from its decode alone, so they can be made away from the writer. */
#include "collector/cstore.h"

#include <new>
#include <stdlib.h>
#include <string.h>
#include <string>

#include "collector/reportjson.h"

using nlohmann::json;

namespace {

char *copy(const std::string &t)
{
    char *p = (char *)malloc(t.size() + 1);
    if (p) memcpy(p, t.c_str(), t.size() + 1);
    return p;
}

/* The comment, the record's texts and text items and its module names,
 * one to a line. */
std::string search_text(const cdecode_report &d)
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
    for (uint32_t i = 0; i < r.module_count; i++) add(r.modules[i].name);
    for (uint32_t i = 0; i < r.item_count; i++)
        if (r.items[i].type == ITEM_TEXT) add((const char *)r.items[i].data);
    return s;
}

} // namespace

int cstore_derive(const cdecode_report *dec, uint32_t n, cstore_derived *out)
{
    if (!out) return CSTORE_BADARG;
    memset(out, 0, sizeof *out);
    if (!dec) return CSTORE_BADARG;
    try {
        json decoded = reportjson_object(*dec, n, nullptr)["record"];
        json frames = json::array();
        for (const json &f : decoded["frames"])
            frames.push_back({{"module", f["module"]}, {"stamp", f["stamp"]}, {"offset", f["offset"]}});
        out->decoded = copy(reportjson_dump(decoded));
        out->frames = copy(reportjson_dump(frames));
        out->search = copy(search_text(*dec));
    } catch (const std::bad_alloc &) {
    }
    if (!out->decoded || !out->frames || !out->search) {
        cstore_derived_free(out);
        return CSTORE_FAIL;
    }
    return CSTORE_OK;
}

void cstore_derived_free(cstore_derived *d)
{
    if (!d) return;
    free(d->decoded);
    free(d->frames);
    free(d->search);
    memset(d, 0, sizeof *d);
}
