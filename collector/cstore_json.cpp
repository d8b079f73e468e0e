/* cstore_json.cpp - the query answers of every store, from plain rows. */
#include "collector/cstore_json.h"

#include <stdlib.h>
#include <string.h>

#include "collector/cclock.h"
#include "collector/cstore.h"
#include "collector/reportjson.h"
#include "crashrec/crashmap.h"

using nlohmann::json;

namespace {

json text_or_null(const char *t) { return t ? json(std::string(t)) : json(nullptr); }

std::string iso(int64_t ms)
{
    char b[CCLOCK_TEXT_MAX];
    cclock_iso(ms, b);
    return b;
}

// The 64-bit column value is narrowed to its low 32 bits for the lookup; a code without a name
// becomes a JSON null.
json code_name_of(int64_t code)
{
    const char *n = crashmap_code_name((uint32_t)code);
    return n ? json(n) : json(nullptr);
}

json frames_of(const char *frames_text)
{
    // The last argument turns exceptions off, so malformed text yields a discarded value instead
    // of a throw. That value is not an array, so it ends as [] like any other text that holds no
    // array.
    json f = json::parse(frames_text ? frames_text : "[]", nullptr, false);
    return f.is_array() ? f : json::array();
}

json top_frame_of(const json &frames)
{
    if (frames.empty()) return nullptr;
    // The JSON library reads a list of pairs that each start with a string as an object, so this
    // is one object with three keys; a key the frame lacks becomes null.
    return {{"module", frames[0].value("module", json(nullptr))},
            {"stamp", frames[0].value("stamp", json(nullptr))},
            {"offset", frames[0].value("offset", json(nullptr))}};
}

/* The fields a signature has in the list and on its own; the count goes
 * under count_key ("reports" in the list, where one signature's answer
 * keeps that key for its list of reports). */
json sig_fields(const cstore_sig_row &r, const char *count_key, const json &frames)
{
    json o;
    o["signature"] = text_or_null(r.signature);
    o[count_key] = r.reports;
    o["first_seen"] = iso(r.first_ms);
    o["last_seen"] = iso(r.last_ms);
    o["code"] = reportjson_code((uint32_t)r.code);
    o["code_name"] = code_name_of(r.code);
    o["comments"] = r.comments;
    o["top_frame"] = top_frame_of(frames);
    o["newest_comment"] = text_or_null(r.newest_comment);
    return o;
}

} // namespace

cstore_chart::cstore_chart(int64_t now_ms) : counts(CSTORE_CHART_DAYS, 0)
{
    // Cuts now_ms down to the start of its UTC day: with a day of 86400000 ms, 90000000 leaves a
    // remainder of 3600000 and gives 86400000.
    today = now_ms - now_ms % CCLOCK_DAY_MS;
    char b[CCLOCK_TEXT_MAX];
    // Today is itself one of the charted days, hence the minus one: a chart of 30 days starts 29
    // days back.
    cclock_day(today - (CSTORE_CHART_DAYS - 1) * CCLOCK_DAY_MS, b);
    first_day = b;
}

void cstore_chart::add(const char *day, int64_t n)
{
    int64_t ms;
    if (!day || cclock_parse(day, &ms) != 0) return;
    const int64_t back = (today - ms) / CCLOCK_DAY_MS;
    // The newest day sits last: in a chart of 30, a day 2 back lands at index 27. The count is
    // set, not added, so a second call for the same day replaces the first and callers must pass
    // whole day totals.
    if (back >= 0 && back < CSTORE_CHART_DAYS) counts[CSTORE_CHART_DAYS - 1 - back] = n;
}

json cstore_json_listed(const cstore_sig_row &r, const cstore_chart &chart)
{
    json o = sig_fields(r, "reports", frames_of(r.frames));
    o["last_30_days"] = chart.counts;
    return o;
}

json cstore_json_signature(const cstore_sig_row &r)
{
    // Parsed once and used twice, for the top frame and for the full list.
    const json frames = frames_of(r.frames);
    json o = sig_fields(r, "report_count", frames);
    o["frames"] = frames;
    return o;
}

json cstore_json_day(const char *day, int64_t reports)
{
    return {{"day", text_or_null(day)}, {"reports", reports}};
}

json cstore_json_report_item(int64_t id, int64_t received_ms, const char *peer, int64_t count,
                             const char *comment, const char *version, int64_t code)
{
    return {{"id", id},
            {"received_at", iso(received_ms)},
            {"peer", text_or_null(peer)},
            {"count", count},
            {"comment", text_or_null(comment)},
            {"version", text_or_null(version)},
            {"code", reportjson_code((uint32_t)code)}};
}

void cstore_json_set_reports(json &sig, json list, uint32_t offset)
{
    /* "reports" lists them here; their number is "report_count". */
    sig["reports"] = std::move(list);
    sig["reports_offset"] = offset;
}

json cstore_json_reject_item(int64_t id, int64_t received_ms, const char *peer, const char *reason,
                             const char *hex)
{
    return {{"id", id},
            {"received_at", iso(received_ms)},
            {"peer", text_or_null(peer)},
            {"reason", text_or_null(reason)},
            {"hex", text_or_null(hex)}};
}

// The text 5%_a becomes %5\%\_a%, so its own wildcards match only themselves. An empty text gives
// %%, which matches every text. text must not be null.
std::string cstore_like_pattern(const char *text)
{
    std::string p = "%";
    for (const char *c = text; *c; c++) {
        if (*c == '%' || *c == '_' || *c == '\\') p += '\\';
        p += *c;
    }
    return p + "%";
}

int cstore_json_give(const json &j, char **out)
{
    const std::string t = reportjson_dump(j);
    *out = (char *)malloc(t.size() + 1);
    // On failure *out is left null. On success the caller owns the copy and releases it with free.
    if (!*out) return CSTORE_FAIL;
    memcpy(*out, t.c_str(), t.size() + 1);
    return CSTORE_OK;
}
