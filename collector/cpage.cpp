/* cpage.cpp - HTML of the collector's pages. */
#include "collector/cpage.h"

#include <algorithm>
#include <stdio.h>

#include "collector/cclock.h"
#include "collector/cescape.h"
#include "collector/cpage_html.h"
#include "collector/reportjson.h"
#include "crashrec/crashmap.h"
#include <map>

using nlohmann::json;

namespace {

const char *const style = R"CSS(
body{font:14px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,Helvetica,Arial,sans-serif;margin:0;color:#1d2430;background:#f6f7f9}
header{background:#1d2430;color:#fff;padding:10px 20px;display:flex;gap:24px;align-items:baseline;flex-wrap:wrap}
header a{color:#fff;text-decoration:none;font-weight:600;font-size:16px}
header .stat{color:#c6ccd6}
header .stat b{color:#fff}
main{padding:16px 20px;max-width:1400px}
h1{font-size:20px;margin:4px 0 12px}
h2{font-size:16px;margin:20px 0 8px}
table{border-collapse:collapse;background:#fff;width:100%;box-shadow:0 1px 2px rgba(0,0,0,.08)}
th,td{padding:6px 10px;border-bottom:1px solid #e4e7ec;text-align:left;vertical-align:top}
th{background:#eef0f4;font-weight:600;font-size:12px;text-transform:uppercase;letter-spacing:.03em;color:#4a5568}
td.num{text-align:right;font-variant-numeric:tabular-nums}
.mono,code{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;font-size:13px}
.sig{font-weight:700}
.comment{color:#333;max-width:420px;overflow-wrap:anywhere;white-space:pre-wrap}
.none{color:#98a0ad}
.code-name{color:#6b7280;font-size:12px}
form.filters{display:flex;gap:10px;flex-wrap:wrap;margin:0 0 12px;align-items:end}
form.filters label{display:flex;flex-direction:column;font-size:12px;color:#4a5568}
input{font:inherit;padding:4px 6px;border:1px solid #c5cbd5;border-radius:4px}
button{font:inherit;padding:5px 12px;border:0;border-radius:4px;background:#2f6fdb;color:#fff;cursor:pointer}
a{color:#2358b8}
pre.hex{background:#fff;padding:10px;overflow:auto;box-shadow:0 1px 2px rgba(0,0,0,.08)}
dl.kv{display:grid;grid-template-columns:max-content 1fr;gap:4px 16px;background:#fff;padding:10px 14px;margin:0;box-shadow:0 1px 2px rgba(0,0,0,.08)}
dl.kv dt{color:#4a5568}
dl.kv dd{margin:0;overflow-wrap:anywhere}
svg.chart rect{fill:#2f6fdb}
svg.chart rect.zero{fill:#dfe3ea}
.empty{padding:24px;background:#fff;color:#4a5568}
.err{color:#b42318}
.badge{display:inline-block;padding:0 6px;border-radius:9px;font-size:11px;font-weight:700;line-height:18px;white-space:nowrap}
.badge.new{background:#fde68a;color:#7c4a03}
.badge.up{background:#fee2e2;color:#b42318}
.badge.down{background:#dcfce7;color:#166534}
.badge.same{background:#eef0f4;color:#4a5568}
select{font:inherit;padding:4px 6px;border:1px solid #c5cbd5;border-radius:4px;background:#fff}
header nav{display:flex;gap:14px}
header nav a{font-weight:400;font-size:14px;color:#c6ccd6}
)CSS";

} // namespace

namespace cpage_html {

std::string s(const json &j)
{
    if (j.is_string()) return j.get<std::string>();
    if (j.is_number() || j.is_boolean()) return j.dump();
    return "";
}

std::string h(const json &j) { return cescape_html(s(j)); }

json field(const json &o, const char *k) { return o.is_object() && o.contains(k) ? o[k] : json(nullptr); }

std::string text_or_none(const json &j, const char *none)
{
    if (j.is_null() || (j.is_string() && j.get<std::string>().empty()))
        return std::string("<span class=\"none\">") + none + "</span>";
    return h(j);
}

std::string page(const std::string &title, const std::string &body, const json &stats)
{
    std::string o = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
                    "<title>" + cescape_html(title) + "</title><style>" + style + "</style></head><body>"
                    "<header><a href=\"/\">Crash reports</a><nav><a href=\"/\">Groups</a>"
                    "<a href=\"/versions\">Versions</a><a href=\"/signatures\">Signatures</a></nav>";
    if (stats.is_object()) {
        int64_t rejected = 0;
        const json counts = field(stats, "rejected");
        for (auto &kv : counts.items())
            if (kv.value().is_number()) rejected += kv.value().get<int64_t>();
        o += "<span class=\"stat\"><b>" + h(field(stats, "reports")) + "</b> reports</span>";
        o += "<span class=\"stat\"><b>" + h(field(stats, "signatures")) + "</b> signatures</span>";
        o += "<span class=\"stat\"><b>" + std::to_string(rejected) + "</b> rejected</span>";
        o += "<span class=\"stat\"><a href=\"/api/rejects\">rejects (JSON)</a></span>";
    }
    return o + "</header><main>" + body + "</main></body></html>\n";
}

std::string time_text(const json &j)
{
    /* "2026-12-18T07:04:05.123Z" shown as "2026-12-18 07:04:05 UTC". */
    std::string t = s(j);
    if (t.size() >= 19) return cescape_html(t.substr(0, 10) + " " + t.substr(11, 8)) + " UTC";
    return cescape_html(t);
}

std::string code_cell(const json &code, const json &native_hint, bool hint_is_os)
{
    std::string o = "<span class=\"mono\">" + h(code) + "</span>";
    uint32_t value = 0;
    if (!code.is_string() || !reportjson_read_hex32(code.get<std::string>(), &value)) return o;
    const std::string hint = native_hint.is_string() ? native_hint.get<std::string>() : "";
    const int native = hint_is_os ? crashmap_os_native(hint.c_str()) : crashmap_module_native(hint.c_str());
    const char *name = crashmap_code_label(value, native);
    if (name) o += "<br><span class=\"code-name\">" + cescape_html(name) + "</span>";
    return o;
}

std::string frame_text(const json &f)
{
    if (!f.is_object()) return "<span class=\"none\">none</span>";
    std::string mod = field(f, "module").is_string() ? h(field(f, "module")) : "<span class=\"none\">?</span>";
    if (field(f, "function").is_string())
        return "<span class=\"mono\">" + h(field(f, "function")) + "+" + h(field(f, "function_offset")) +
               "</span> <span class=\"code-name\">" + mod + "</span>";
    return "<span class=\"mono\">" + mod + "+" + h(field(f, "offset")) + "</span>";
}

/* "file:line" where symbols say where in the source a frame lies. */
std::string where_text(const json &f)
{
    if (!field(f, "file").is_string()) return "";
    const json &line = field(f, "line");
    return h(field(f, "file")) + (line.is_number_unsigned() && line.get<uint64_t>() ? ":" + std::to_string(line.get<uint64_t>()) : "");
}

/* A named frame's cell: the function, where it lies, and under it the
 * calls inlined at that address, innermost last as they nest. */
std::string function_cell(const json &f)
{
    std::string b = h(field(f, "function")) + "+" + h(field(f, "function_offset"));
    const std::string at = where_text(f);
    if (!at.empty()) b += " <span class=\"code-name\">" + at + "</span>";
    const json &chain = field(f, "inlined");
    if (chain.is_array()) {
        /* Outermost first beneath the function, each one level deeper. */
        int depth = 1;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it, ++depth) {
            const std::string w = where_text(*it);
            b += "<div class=\"inlined\" style=\"padding-left:" + std::to_string(depth) + "em\">inlined " +
                 h(field(*it, "function")) + (w.empty() ? "" : " <span class=\"code-name\">" + w + "</span>") + "</div>";
        }
    }
    return b;
}

/* The frames of a record or a signature, with their functions where
 * symbols name them. */
std::string frames_table(const json &frames)
{
    std::string b = "<h2>Frames</h2><table><thead><tr><th>#</th><th>Module</th><th>Stamp</th><th>Offset</th>"
                    "<th>Function</th></tr></thead><tbody>";
    int i = 0;
    for (const json &f : frames) {
        const bool named = field(f, "function").is_string();
        b += "<tr><td class=\"num\">" + std::to_string(i++) + "</td><td class=\"mono\">" +
             text_or_none(field(f, "module"), "no module") + "</td><td class=\"mono\">" + h(field(f, "stamp")) +
             "</td><td class=\"mono\">" + h(field(f, "offset")) + "</td><td class=\"mono\">" +
             (named ? function_cell(f) : std::string("<span class=\"none\">no symbols</span>")) +
             "</td></tr>";
    }
    return b + "</tbody></table>";
}

} // namespace cpage_html

using namespace cpage_html;

namespace {

/* The link to a signature's or a report's crash group ({group, title}). */
std::string group_cell(const json &g)
{
    if (!g.is_object()) return "<span class=\"none\">none yet</span>";
    return "<a class=\"mono sig\" href=\"/groups/" + cescape_url(s(field(g, "group"))) + "\">" +
           h(field(g, "title")) + "</a>";
}

} // namespace

std::string cpage_chart(const std::vector<int64_t> &counts, const std::vector<std::string> &labels,
                        int width, int height)
{
    const size_t n = counts.size();
    if (n == 0) return "";
    int64_t top = 1;
    for (int64_t c : counts) top = std::max(top, c);
    const double bw = (double)width / (double)n;
    char b[256];
    std::string o = "<svg class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
                    "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(width) + " " +
                    std::to_string(height) + "\" role=\"img\" aria-label=\"reports per day\">";
    for (size_t i = 0; i < n; i++) {
        const double bh = counts[i] > 0 ? std::max(2.0, (double)(height - 1) * (double)counts[i] / (double)top) : 1.0;
        snprintf(b, sizeof b, "<rect%s x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\">",
                 counts[i] > 0 ? "" : " class=\"zero\"", bw * (double)i, (double)height - bh,
                 std::max(1.0, bw - 1.0), bh);
        o += b;
        std::string tip = std::to_string(counts[i]) + " reports";
        if (i < labels.size()) tip = labels[i] + ": " + tip;
        o += "<title>" + cescape_html(tip) + "</title></rect>";
    }
    return o + "</svg>";
}

std::string cpage_top(const json &list, const json &stats, const cpage_filters &f)
{
    std::string b = "<h1>Top crashers</h1>"
                    "<form class=\"filters\" method=\"get\" action=\"/\">"
                    "<label>Code<input name=\"code\" placeholder=\"C0000005\" value=\"" + cescape_html(f.code) + "\"></label>"
                    "<label>Version<input name=\"version\" placeholder=\"1.2.3.4\" value=\"" + cescape_html(f.version) + "\"></label>"
                    "<label>Text<input name=\"q\" placeholder=\"comment, text or module\" value=\"" + cescape_html(f.q) + "\"></label>"
                    "<label>Seen since<input name=\"since\" placeholder=\"2026-12-01\" value=\"" + cescape_html(f.since) + "\"></label>"
                    "<button type=\"submit\">Filter</button> <a href=\"/\">clear</a>"
                    " <a href=\"/api/signatures.csv\">CSV</a></form>";
    const json sigs = field(list, "signatures");
    if (!sigs.is_array() || sigs.empty())
        return page("Top crashers", b + "<div class=\"empty\">No crash reports match.</div>", stats);
    b += "<table><thead><tr><th>Signature</th><th>Reports</th><th>Last 30 days</th><th>Code</th>"
         "<th>Top frame</th><th>First seen</th><th>Last seen</th><th>Newest comment</th></tr></thead><tbody>";
    for (const json &g : sigs) {
        std::vector<int64_t> days;
        for (const json &d : field(g, "last_30_days"))
            if (d.is_number()) days.push_back(d.get<int64_t>());
        const std::string sig = s(field(g, "signature"));
        b += "<tr><td><a class=\"sig mono\" href=\"/signatures/" + cescape_url(sig) + "\">" + cescape_html(sig) + "</a></td>";
        b += "<td class=\"num\">" + h(field(g, "reports")) + "</td>";
        b += "<td>" + cpage_chart(days, {}, 120, 24) + "</td>";
        b += "<td>" + code_cell(field(g, "code"), field(field(g, "top_frame"), "module"), false) + "</td>";
        b += "<td>" + frame_text(field(g, "top_frame")) + "</td>";
        b += "<td>" + time_text(field(g, "first_seen")) + "</td><td>" + time_text(field(g, "last_seen")) + "</td>";
        b += "<td class=\"comment\">" + text_or_none(field(g, "newest_comment")) + "</td></tr>";
    }
    return page("Top crashers", b + "</tbody></table>", stats);
}

std::string cpage_triage(const json &g, const std::string &action, const std::string &form_token)
{
    const std::string state = s(field(g, "state"));
    const json in = field(g, "resolved_in");
    std::string b = "<h2>State</h2><p>This crash is <strong class=\"state state-" + cescape_html(state) + "\">" +
                    cescape_html(state) + "</strong>";
    if (in.is_string()) b += (state == "resolved" ? " in " : " (resolved in ") + h(in) + (state == "resolved" ? "" : ")");
    b += ".</p>";
    if (!form_token.empty()) {
        const std::string open = "<form method=\"post\" class=\"inline\" action=\"" + cescape_html(action) +
                                 "\"><input type=\"hidden\" name=\"form_token\" value=\"" + cescape_html(form_token) +
                                 "\">";
        b += "<div class=\"triage\">";
        b += open + "<input type=\"hidden\" name=\"state\" value=\"resolved\"><label>Fixed in version "
                    "<input name=\"version\" placeholder=\"1.2.0.7 (optional)\" size=\"14\"></label> "
                    "<button type=\"submit\" name=\"do\" value=\"resolve\">Resolve</button></form> ";
        b += open + "<input type=\"hidden\" name=\"state\" value=\"ignored\">"
                    "<button type=\"submit\" name=\"do\" value=\"ignore\">Ignore</button></form> ";
        b += open + "<input type=\"hidden\" name=\"state\" value=\"open\">"
                    "<button type=\"submit\" name=\"do\" value=\"reopen\">Reopen</button></form>";
        b += "</div>";
    }
    const json hist = field(g, "history");
    if (hist.is_array() && !hist.empty()) {
        b += "<table class=\"history\"><thead><tr><th>When</th><th>From</th><th>To</th><th>Version</th><th>By</th>"
             "</tr></thead><tbody>";
        for (const json &c : hist)
            b += "<tr><td>" + time_text(field(c, "at")) + "</td><td>" + h(field(c, "from")) + "</td><td>" +
                 h(field(c, "to")) + "</td><td class=\"mono\">" + text_or_none(field(c, "version"), "-") +
                 "</td><td>" + h(field(c, "actor")) + "</td></tr>";
        b += "</tbody></table>";
    }
    return b;
}

std::string cpage_signature(const json &g, int64_t now_ms)
{
    const std::string sig = s(field(g, "signature"));
    std::string b = "<h1>Signature <span class=\"mono\">" + cescape_html(sig) + "</span></h1><dl class=\"kv\">";
    b += "<dt>Crash group</dt><dd>" + group_cell(field(g, "group")) + "</dd>";
    b += "<dt>Reports</dt><dd>" + h(field(g, "report_count")) + "</dd>";
    b += "<dt>With a comment</dt><dd>" + h(field(g, "comments")) + "</dd>";
    b += "<dt>Code</dt><dd>" + code_cell(field(g, "code"), field(field(g, "top_frame"), "module"), false) + "</dd>";
    b += "<dt>First seen</dt><dd>" + time_text(field(g, "first_seen")) + "</dd>";
    b += "<dt>Last seen</dt><dd>" + time_text(field(g, "last_seen")) + "</dd></dl>";

    /* Every day from the first report (or a month back) to today. */
    const int64_t today = now_ms - now_ms % CCLOCK_DAY_MS;
    int64_t first = today - (int64_t)(CPAGE_CHART_DAYS_MIN - 1) * CCLOCK_DAY_MS;
    std::map<int64_t, int64_t> by_day;
    for (const json &d : field(g, "daily")) {
        int64_t ms;
        const std::string day = s(field(d, "day"));
        if (cclock_parse(day.c_str(), &ms) != 0 || !field(d, "reports").is_number()) continue;
        by_day[ms] = field(d, "reports").get<int64_t>();
        first = std::min(first, ms);
    }
    first = std::max<int64_t>(first, today - (CPAGE_CHART_DAYS_MAX - 1) * CCLOCK_DAY_MS);
    std::vector<int64_t> counts;
    std::vector<std::string> labels;
    char day[CCLOCK_TEXT_MAX];
    for (int64_t t = first; t <= today; t += CCLOCK_DAY_MS) {
        auto it = by_day.find(t);
        counts.push_back(it == by_day.end() ? 0 : it->second);
        cclock_day(t, day);
        labels.push_back(day);
    }
    b += "<h2>Reports per day</h2>" + cpage_chart(counts, labels, std::min(1100, (int)counts.size() * 12), 80) +
         "<div class=\"code-name\">" + cescape_html(labels.front()) + " to " + cescape_html(labels.back()) + "</div>";

    b += "<p>Top symbolised frame: " + frame_text(field(g, "top_symbolized_frame")) + "</p>";
    b += frames_table(field(g, "frames"));

    b += "<h2>Reports</h2><p><a href=\"/api/signatures/" + cescape_url(sig) + "/reports.csv\">CSV</a></p>";
    b += "<table><thead><tr><th>Id</th><th>Received</th><th>Peer</th><th>Count</th><th>Version</th>"
         "<th>Comment</th></tr></thead><tbody>";
    for (const json &r : field(g, "reports")) {
        const std::string id = s(field(r, "id"));
        b += "<tr><td><a href=\"/reports/" + cescape_url(id) + "\">" + cescape_html(id) + "</a></td><td>" +
             time_text(field(r, "received_at")) + "</td><td class=\"mono\">" + h(field(r, "peer")) +
             "</td><td class=\"num\">" + h(field(r, "count")) + "</td><td class=\"mono\">" +
             text_or_none(field(r, "version"), "-") + "</td><td class=\"comment\">" +
             text_or_none(field(r, "comment")) + "</td></tr>";
    }
    return page("Signature " + sig, b + "</tbody></table>");
}

std::string cpage_report(const json &r, const uint8_t *data, uint32_t n)
{
    const json rec = field(r, "record");
    const std::string sig = s(field(r, "signature"));
    std::string b = "<h1>Report " + h(field(r, "id")) + "</h1><dl class=\"kv\">";
    b += "<dt>Signature</dt><dd><a class=\"mono sig\" href=\"/signatures/" + cescape_url(sig) + "\">" +
         cescape_html(sig) + "</a></dd>";
    b += "<dt>Crash group</dt><dd>" + group_cell(field(r, "group")) + "</dd>";
    b += "<dt>Comment</dt><dd class=\"comment\">" + text_or_none(field(r, "comment")) + "</dd>";
    b += "<dt>Received</dt><dd>" + time_text(field(r, "received_at")) + "</dd>";
    b += "<dt>Peer</dt><dd class=\"mono\">" + h(field(r, "peer")) + "</dd>";
    b += "<dt>Code</dt><dd>" + code_cell(field(rec, "code"), field(rec, "os"), true) + "</dd>";
    static const char *const texts[][2] = {{"program", "Program"}, {"version_text", "Version text"},
                                          {"version", "Version"}, {"os", "System"},
                                          {"message", "Message"}, {"fault_address", "Fault address"},
                                          {"access_address", "Access address"}};
    for (const auto &t : texts)
        if (rec.is_object() && rec.contains(t[0]))
            b += std::string("<dt>") + t[1] + "</dt><dd class=\"mono\">" + text_or_none(field(rec, t[0])) + "</dd>";
    b += "<dt>Count</dt><dd>" + h(field(r, "count")) + "</dd>";
    b += "<dt>Size</dt><dd>" + h(field(r, "size")) + " bytes, " +
         std::to_string(field(r, "entries").is_array() ? field(r, "entries").size() : 0) + " log entries</dd></dl>";

    b += "<h2>Log entries</h2><table><thead><tr><th>#</th><th>Offset</th><th>Count</th><th>Length</th></tr></thead><tbody>";
    int i = 0;
    for (const json &e : field(r, "entries"))
        b += "<tr><td class=\"num\">" + std::to_string(i++) + "</td><td class=\"num\">" + h(field(e, "offset")) +
             "</td><td class=\"num\">" + h(field(e, "count")) + "</td><td class=\"num\">" + h(field(e, "length")) +
             "</td></tr>";
    b += "</tbody></table>";

    b += frames_table(field(rec, "frames"));

    b += "<h2>Modules</h2><table><thead><tr><th>#</th><th>Name</th><th>Stamp</th></tr></thead><tbody>";
    for (const json &m : field(rec, "modules"))
        b += "<tr><td class=\"num\">" + h(field(m, "index")) + "</td><td class=\"mono\">" +
             text_or_none(field(m, "name")) + "</td><td class=\"mono\">" + h(field(m, "stamp")) + "</td></tr>";
    b += "</tbody></table>";

    b += "<h2>Items</h2><table><thead><tr><th>#</th><th>Kind</th><th>Content</th></tr></thead><tbody>";
    i = 0;
    for (const json &it : field(rec, "items")) {
        const std::string kind = s(field(it, "kind"));
        std::string content;
        if (kind == "text") {
            content = "<span class=\"comment\">" + text_or_none(field(it, "text"), "empty") + "</span>";
        } else if (kind == "access") {
            content = text_or_none(field(it, "access"), "unknown") + " (" + h(field(it, "value")) + ")";
        } else if (kind == "registers") {
            const json regs = field(it, "registers");
            for (auto &kv : regs.items())
                content += "<span class=\"mono\">" + cescape_html(kv.key()) + "=" + h(kv.value()) + "</span> ";
        } else if (kind == "code_bytes") {
            content = "<span class=\"mono\">" + h(field(it, "hex")) + "</span>";
        } else {
            content = "type " + h(field(it, "type"));
        }
        b += "<tr><td class=\"num\">" + std::to_string(i++) + "</td><td>" + cescape_html(kind) + "</td><td>" +
             content + "</td></tr>";
    }
    b += "</tbody></table>";

    b += "<h2>Data</h2><p><a href=\"/api/reports/" + h(field(r, "id")) + "/raw\">raw bytes</a> &middot; <a href=\"/api/reports/" +
         h(field(r, "id")) + "\">JSON</a></p><pre class=\"hex\">";
    char line[32];
    for (uint32_t off = 0; off < n; off += 16) {
        snprintf(line, sizeof line, "%04X  ", (unsigned)off);
        std::string hex = line, ascii;
        for (uint32_t k = 0; k < 16; k++) {
            if (off + k < n) {
                snprintf(line, sizeof line, "%02X ", data[off + k]);
                hex += line;
                const uint8_t c = data[off + k];
                ascii += (c >= 0x20 && c < 0x7f) ? (char)c : '.';
            } else {
                hex += "   ";
            }
        }
        b += hex + " " + cescape_html(ascii) + "\n";
    }
    return page("Report " + s(field(r, "id")), b + "</pre>");
}

std::string cpage_login(bool failed)
{
    std::string b = "<h1>Sign in</h1>";
    if (failed) b += "<p class=\"err\">That token is not the right one.</p>";
    b += "<form method=\"post\" action=\"/login\"><label>Access token "
         "<input type=\"password\" name=\"token\" autocomplete=\"current-password\" autofocus></label> "
         "<button type=\"submit\">Sign in</button></form>";
    return page("Sign in", b);
}

std::string cpage_error(int status, const std::string &message)
{
    return page("Error " + std::to_string(status),
                "<h1>" + std::to_string(status) + "</h1><p>" + cescape_html(message) + "</p><p><a href=\"/\">Top crashers</a></p>");
}
