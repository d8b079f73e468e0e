/* cpage_groups.cpp - HTML of the groups' and versions' pages. */
#include "collector/cpage_groups.h"

#include <stdint.h>

#include <algorithm>
#include <vector>

#include "collector/cescape.h"
#include "collector/cpage.h"
#include "collector/cpage_html.h"

using nlohmann::json;
using namespace cpage_html;

namespace {

std::string group_link(const json &g)
{
    return "<a class=\"mono sig\" href=\"/groups/" + cescape_url(s(field(g, "group"))) + "\">" +
           h(field(g, "title")) + "</a>";
}

std::string version_link(const json &v)
{
    if (!v.is_string()) return "<span class=\"none\">-</span>";
    return "<a class=\"mono\" href=\"/versions/" + cescape_url(s(v)) + "\">" + h(v) + "</a>";
}

/* How a group's rank moved since the version before: "new" when first
 * seen in this version, up (more reports than others now: worse) or down,
 * the same, or not among the version before's reports at all. */
std::string rank_change(const json &g)
{
    if (field(g, "new").is_boolean() && field(g, "new").get<bool>())
        return "<span class=\"badge new\" title=\"first seen in this version\">new</span>";
    const json rank = field(g, "rank"), prev = field(g, "previous_rank");
    if (!rank.is_number_integer() || !prev.is_number_integer())
        return "<span class=\"badge same\" title=\"no reports in the version before\">back</span>";
    const int64_t now = rank.get<int64_t>(), before = prev.get<int64_t>();
    const std::string was = " title=\"rank " + std::to_string(before) + " in the version before\"";
    if (now < before)
        return "<span class=\"badge up\"" + was + ">&#9650; " + std::to_string(before - now) + "</span>";
    if (now > before)
        return "<span class=\"badge down\"" + was + ">&#9660; " + std::to_string(now - before) + "</span>";
    return "<span class=\"badge same\"" + was + ">=</span>";
}

/* A version's top crashers with their ranks. */
std::string ranked_table(const json &ranked)
{
    const json top = field(ranked, "top_groups");
    if (!top.is_array() || top.empty()) return "<div class=\"empty\">No crash reports of this version.</div>";
    std::string b = "<table class=\"ranked\"><thead><tr><th>Rank</th><th>Change</th><th>Group</th><th>Reports</th>"
                    "<th>Signatures</th><th>Code</th><th>First version</th><th>Last seen</th></tr></thead><tbody>";
    for (const json &g : top)
        b += "<tr><td class=\"num\">" + h(field(g, "rank")) + "</td><td>" + rank_change(g) + "</td><td>" +
             group_link(g) + "<br>" + frame_text(field(g, "top_frame")) + "</td><td class=\"num\">" +
             h(field(g, "reports")) + "</td><td class=\"num\">" + h(field(g, "signatures")) + "</td><td>" +
             code_cell(field(g, "code"), field(field(g, "top_frame"), "module"), false) + "</td><td>" + version_link(field(g, "first_version")) +
             "</td><td>" + time_text(field(g, "last_seen")) + "</td></tr>";
    return b + "</tbody></table>";
}

std::string groups_table(const json &groups, const std::string &newest)
{
    std::string b = "<table class=\"groups\"><thead><tr><th>Group</th><th>Reports</th><th>Signatures</th><th>Code</th>"
                    "<th>First version</th><th>Last version</th><th>First seen</th><th>Last seen</th></tr></thead><tbody>";
    for (const json &g : groups) {
        const json first = field(g, "first_version");
        const bool is_new = !newest.empty() && first.is_string() && first.get<std::string>() == newest;
        b += "<tr><td>" + group_link(g) +
             (is_new ? " <span class=\"badge new\" title=\"first seen in the newest version\">new</span>" : "") +
             "<br>" + frame_text(field(g, "top_frame")) + "</td><td class=\"num\">" + h(field(g, "reports")) +
             "</td><td class=\"num\">" + h(field(g, "signatures")) + "</td><td>" +
             code_cell(field(g, "code"), field(field(g, "top_frame"), "module"), false) + "</td><td>" + version_link(first) + "</td><td>" +
             version_link(field(g, "last_version")) + "</td><td>" + time_text(field(g, "first_seen")) + "</td><td>" +
             time_text(field(g, "last_seen")) + "</td></tr>";
    }
    return b + "</tbody></table>";
}

} // namespace

std::string cpage_groups_top(const json &list, const json &ranked, const json &versions, const json &stats,
                             const cpage_group_filters &f)
{
    const json vs = field(versions, "versions");
    std::string newest;
    if (vs.is_array() && !vs.empty()) newest = s(field(vs[0], "version"));
    std::string b = "<h1>Top crashers</h1><form class=\"filters\" method=\"get\" action=\"/\">"
                    "<label>Version<select name=\"version\"><option value=\"\">All versions</option>";
    bool listed = f.version.empty();
    if (vs.is_array())
        for (const json &v : vs) {
            const std::string name = s(field(v, "version"));
            const bool chosen = name == f.version;
            listed = listed || chosen;
            b += "<option value=\"" + cescape_html(name) + "\"" + (chosen ? " selected" : "") + ">" +
                 cescape_html(name) + " (" + h(field(v, "reports")) + " reports)</option>";
        }
    /* A prefix such as 1.2 typed into the address stays chosen. */
    if (!listed)
        b += "<option value=\"" + cescape_html(f.version) + "\" selected>" + cescape_html(f.version) + "</option>";
    b += "</select></label>"
         "<label>Function<input name=\"q\" placeholder=\"Inventory::AddItem\" value=\"" + cescape_html(f.q) + "\"></label>"
         "<label>Code<input name=\"code\" placeholder=\"C0000005\" value=\"" + cescape_html(f.code) + "\"></label>"
         "<label>Seen since<input name=\"since\" placeholder=\"2026-12-01\" value=\"" + cescape_html(f.since) + "\"></label>"
         "<button type=\"submit\">Show</button> <a href=\"/\">clear</a></form>";
    if (ranked.is_object()) {
        const std::string v = s(field(ranked, "version"));
        b += "<h2>Version " + version_link(field(ranked, "version")) + ": " + h(field(ranked, "reports")) +
             " reports in " + h(field(ranked, "groups")) + " groups, " + h(field(ranked, "new_groups")) + " new";
        if (field(ranked, "previous_version").is_string())
            b += "; ranks against " + version_link(field(ranked, "previous_version"));
        b += "</h2>" + ranked_table(ranked);
        return page("Top crashers of " + v, b, stats);
    }
    const json groups = field(list, "groups");
    if (!groups.is_array() || groups.empty())
        return page("Top crashers", b + "<div class=\"empty\">No crash groups match.</div>", stats);
    return page("Top crashers", b + groups_table(groups, newest), stats);
}

std::string cpage_group(const json &g, uint32_t limit, const std::string &form_token)
{
    const std::string id = s(field(g, "group"));
    std::string b = "<h1>Group <span class=\"mono\">" + h(field(g, "title")) + "</span></h1><dl class=\"kv\">";
    b += "<dt>Group</dt><dd class=\"mono\">" + cescape_html(id) + "</dd>";
    b += "<dt>Reports</dt><dd>" + h(field(g, "report_count")) + "</dd>";
    b += "<dt>Player signatures</dt><dd>" + h(field(g, "signatures")) + "</dd>";
    b += "<dt>Code</dt><dd>" + code_cell(field(g, "code"), field(field(g, "top_frame"), "module"), false) + "</dd>";
    b += "<dt>Top frame</dt><dd>" + frame_text(field(g, "top_frame")) + "</dd>";
    b += "<dt>First seen</dt><dd>" + time_text(field(g, "first_seen")) + " in " +
         version_link(field(g, "first_version")) + "</dd>";
    b += "<dt>Last seen</dt><dd>" + time_text(field(g, "last_seen")) + " in " +
         version_link(field(g, "last_version")) + "</dd></dl>";
    if (field(g, "state").is_string()) b += cpage_triage(g, "/groups/" + id + "/state", form_token);

    /* The chart reads oldest first; the table newest first, as the API. */
    const json versions = field(g, "versions");
    b += "<h2>Reports per version</h2>";
    if (!versions.is_array() || versions.empty()) {
        b += "<div class=\"empty\">No report of this group names its version.</div>";
    } else {
        std::vector<int64_t> counts;
        std::vector<std::string> labels;
        for (size_t i = versions.size(); i-- > 0;) {
            const json n = field(versions[i], "reports");
            counts.push_back(n.is_number_integer() ? n.get<int64_t>() : 0);
            labels.push_back(s(field(versions[i], "version")));
        }
        b += cpage_chart(counts, labels, std::min<int>(1100, std::max<int>(120, (int)counts.size() * 40)), 80);
        b += "<table class=\"versions\"><thead><tr><th>Version</th><th>Reports</th><th>First seen</th><th>Last seen</th>"
             "</tr></thead><tbody>";
        for (const json &v : versions)
            b += "<tr><td>" + version_link(field(v, "version")) + "</td><td class=\"num\">" + h(field(v, "reports")) +
                 "</td><td>" + time_text(field(v, "first_seen")) + "</td><td>" + time_text(field(v, "last_seen")) +
                 "</td></tr>";
        b += "</tbody></table>";
    }

    b += "<h2>Player signatures</h2><table class=\"signatures\"><thead><tr><th>Signature</th><th>Reports</th></tr>"
         "</thead><tbody>";
    for (const json &sg : field(g, "signature_list")) {
        const std::string sig = s(field(sg, "signature"));
        b += "<tr><td><a class=\"sig mono\" href=\"/signatures/" + cescape_url(sig) + "\">" + cescape_html(sig) +
             "</a></td><td class=\"num\">" + h(field(sg, "reports")) + "</td></tr>";
    }
    b += "</tbody></table>";

    b += frames_table(field(g, "frames"));

    b += "<h2>Reports and comments</h2><table class=\"reports\"><thead><tr><th>Id</th><th>Received</th>"
         "<th>Version</th><th>Code</th><th>Comment</th></tr></thead><tbody>";
    const json reports = field(g, "reports");
    for (const json &r : reports) {
        const std::string rid = s(field(r, "id"));
        b += "<tr><td><a href=\"/reports/" + cescape_url(rid) + "\">" + cescape_html(rid) + "</a></td><td>" +
             time_text(field(r, "received_at")) + "</td><td class=\"mono\">" + text_or_none(field(r, "version"), "-") +
             "</td><td class=\"mono\">" + h(field(r, "code")) + "</td><td class=\"comment\">" +
             text_or_none(field(r, "comment")) + "</td></tr>";
    }
    b += "</tbody></table>";
    const json off = field(g, "reports_offset");
    const int64_t offset = off.is_number_integer() ? off.get<int64_t>() : 0;
    std::string nav;
    if (offset > 0)
        nav += "<a href=\"/groups/" + cescape_url(id) + "?offset=" +
               std::to_string(offset > (int64_t)limit ? offset - (int64_t)limit : 0) + "\">newer</a> ";
    if (reports.is_array() && limit && reports.size() >= limit)
        nav += "<a href=\"/groups/" + cescape_url(id) + "?offset=" + std::to_string(offset + (int64_t)limit) +
               "\">older</a>";
    if (!nav.empty()) b += "<p>" + nav + "</p>";
    return page("Group " + s(field(g, "title")), b);
}

std::string cpage_version(const json &v)
{
    const std::string name = s(field(v, "version"));
    std::string b = "<h1>Version <span class=\"mono\">" + cescape_html(name) + "</span></h1><dl class=\"kv\">";
    b += "<dt>Reports</dt><dd>" + h(field(v, "reports")) + "</dd>";
    b += "<dt>Groups</dt><dd>" + h(field(v, "groups")) + "</dd>";
    b += "<dt>New groups</dt><dd>" + h(field(v, "new_groups")) + "</dd>";
    b += "<dt>Version before</dt><dd>" + version_link(field(v, "previous_version")) + "</dd></dl>";
    b += "<h2>Top crashers</h2>" + ranked_table(v);
    b += "<p><a href=\"/?version=" + cescape_url(name) + "\">on the top page</a> &middot; <a href=\"/api/versions/" +
         cescape_url(name) + "\">JSON</a></p>";
    return page("Version " + name, b);
}

std::string cpage_versions(const json &versions)
{
    const json vs = field(versions, "versions");
    std::string b = "<h1>Versions</h1>";
    if (!vs.is_array() || vs.empty()) return page("Versions", b + "<div class=\"empty\">No report names its version.</div>");
    b += "<table class=\"versions\"><thead><tr><th>Version</th><th>Reports</th><th>Groups</th><th>New groups</th></tr>"
         "</thead><tbody>";
    for (const json &v : vs)
        b += "<tr><td>" + version_link(field(v, "version")) + "</td><td class=\"num\">" + h(field(v, "reports")) +
             "</td><td class=\"num\">" + h(field(v, "groups")) + "</td><td class=\"num\">" + h(field(v, "new_groups")) +
             "</td></tr>";
    return page("Versions", b + "</tbody></table>");
}
