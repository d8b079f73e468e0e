/* cweb_json.cpp - the API's JSON from the store's rows. */
#include "collector/cweb_json.h"

#include <stdio.h>

#include "collector/cclock.h"
#include "collector/reportjson.h"
#include "crashrec/crashmap.h"

using nlohmann::json;

namespace {

json opt(const std::optional<std::string> &t) { return t ? json(*t) : json(nullptr); }

std::string iso(int64_t ms)
{
    char b[CCLOCK_TEXT_MAX];
    cclock_iso(ms, b);
    return b;
}

json top_frame_of(const std::vector<cstore_frame> &frames)
{
    return frames.empty() ? json(nullptr) : cweb_json_frame(frames[0]);
}

/* The fields a signature has in the list and on its own; the count goes
 * under count_key ("reports" in the list, where one signature's answer
 * keeps that key for its list of reports). */
json sig_fields(const cstore_sig &r, const char *count_key)
{
    json o;
    o["signature"] = r.signature;
    o[count_key] = r.reports;
    o["first_seen"] = iso(r.first_ms);
    o["last_seen"] = iso(r.last_ms);
    o["code"] = reportjson_code(r.code);
    o["code_name"] = cweb_json_code_name(r.code);
    o["comments"] = r.comments;
    o["top_frame"] = top_frame_of(r.frames);
    o["newest_comment"] = opt(r.newest_comment);
    return o;
}

} // namespace

json cweb_json_code_name(uint32_t code)
{
    const char *n = crashmap_code_name(code);
    return n ? json(n) : json(nullptr);
}

json cweb_json_frame(const cstore_frame &f)
{
    json o = {{"module", f.has_module ? json(f.module) : json(nullptr)},
              {"stamp", f.has_module ? json(reportjson_hex32(f.stamp)) : json(nullptr)},
              {"offset", reportjson_hex32(f.offset)}};
    if (!f.function.empty()) {
        char d[16];
        snprintf(d, sizeof d, "0x%X", (unsigned)f.function_offset);
        o["function"] = f.function;
        o["function_offset"] = d;
    }
    if (!f.file.empty()) {
        o["file"] = f.file;
        o["line"] = f.line;
    }
    if (!f.inlined.empty()) {
        json chain = json::array();
        for (const cstore_inline &in : f.inlined) {
            json x = {{"function", in.function}};
            if (!in.file.empty()) {
                x["file"] = in.file;
                x["line"] = in.line;
            }
            chain.push_back(std::move(x));
        }
        o["inlined"] = std::move(chain);
    }
    return o;
}

json cweb_json_signatures(const std::vector<cstore_listed> &list)
{
    json a = json::array();
    for (const cstore_listed &l : list) {
        json o = sig_fields(l.sig, "reports");
        o["last_30_days"] = l.last_days;
        a.push_back(std::move(o));
    }
    return {{"signatures", std::move(a)}};
}

json cweb_json_report_row(const cstore_report_row &r)
{
    return {{"id", r.id},
            {"received_at", iso(r.received_ms)},
            {"peer", r.peer},
            {"count", r.count},
            {"comment", opt(r.comment)},
            {"version", opt(r.version)},
            {"code", reportjson_code(r.code)}};
}

json cweb_json_signature(const cstore_sig_detail &d)
{
    json o = sig_fields(d.sig, "report_count");
    json frames = json::array();
    for (const cstore_frame &f : d.sig.frames) frames.push_back(cweb_json_frame(f));
    o["frames"] = std::move(frames);
    json daily = json::array();
    for (const cstore_day &day : d.daily) daily.push_back({{"day", day.day}, {"reports", day.reports}});
    o["daily"] = std::move(daily);
    json reps = json::array();
    for (const cstore_report_row &r : d.reports)
        reps.push_back(cweb_json_report_row(r));
    /* "reports" lists them here; their number is "report_count". */
    o["reports"] = std::move(reps);
    o["reports_offset"] = d.reports_offset;
    return o;
}

json cweb_json_rejects(const std::vector<cstore_reject_row> &list)
{
    static const char digits[] = "0123456789ABCDEF";
    json a = json::array();
    for (const cstore_reject_row &j : list) {
        std::string hex;
        hex.reserve(j.data.size() * 2);
        for (uint8_t b : j.data) {
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        a.push_back({{"id", j.id},
                     {"received_at", iso(j.received_ms)},
                     {"peer", j.peer},
                     {"reason", j.reason},
                     {"hex", std::move(hex)}});
    }
    return {{"rejects", std::move(a)}};
}
