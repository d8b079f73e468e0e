/* cweb_groups.cpp - the groups' and versions' JSON from the store's rows. */
#include "collector/cweb_groups.h"

#include "collector/cclock.h"
#include "collector/cgroup.h"
#include "collector/cversion.h"
#include "collector/cweb_json.h"
#include "collector/reportjson.h"

using nlohmann::json;

namespace {

std::string iso(int64_t ms)
{
    char b[CCLOCK_TEXT_MAX];
    cclock_iso(ms, b);
    return b;
}

json version_or_null(const std::optional<int64_t> &v) { return v ? json(cversion_text(*v)) : json(nullptr); }

json group_fields(const cstore_group &g, const char *count_key)
{
    return {{"group", g.id},
            {"title", g.title},
            {count_key, g.reports},
            {"signatures", g.signatures},
            {"first_seen", iso(g.first_ms)},
            {"last_seen", iso(g.last_ms)},
            {"first_version", version_or_null(g.first_version)},
            {"last_version", version_or_null(g.last_version)},
            {"code", reportjson_code(g.code)},
            {"code_name", cweb_json_code_name(g.code)},
            {"top_frame", cweb_groups_top_frame(g)},
            {"state", g.state},
            {"resolved_in", g.resolved_in.empty() ? json(nullptr) : json(g.resolved_in)}};
}

} // namespace

json cweb_groups_top_frame(const cstore_group &g)
{
    if (g.frames.empty()) return nullptr;
    const size_t cut = g.title.find(CGROUP_SEPARATOR);
    const std::string first = g.title.substr(0, cut);
    for (const cstore_frame &f : g.frames) {
        cgroup_frame k{f.has_module ? f.module : "", f.offset, f.function};
        if (cgroup_rules::frame_text(k) == first) return cweb_json_frame(f);
    }
    return cweb_json_frame(g.frames[0]);
}

json cweb_groups_list(const std::vector<cstore_group> &list)
{
    json a = json::array();
    for (const cstore_group &g : list) a.push_back(group_fields(g, "reports"));
    return {{"groups", std::move(a)}};
}

json cweb_groups_detail(const cstore_group_detail &d, uint32_t offset)
{
    json o = group_fields(d.group, "report_count");
    json versions = json::array();
    for (const cstore_group_version &v : d.versions)
        versions.push_back({{"version", cversion_text(v.version)},
                            {"reports", v.reports},
                            {"first_seen", iso(v.first_ms)},
                            {"last_seen", iso(v.last_ms)}});
    o["versions"] = std::move(versions);
    json sigs = json::array();
    for (const cstore_group_signature &s : d.signatures) sigs.push_back({{"signature", s.signature}, {"reports", s.reports}});
    o["signature_list"] = std::move(sigs);
    json frames = json::array();
    for (const cstore_frame &f : d.group.frames) frames.push_back(cweb_json_frame(f));
    o["frames"] = std::move(frames);
    json reps = json::array();
    for (const cstore_report_row &r : d.reports)
        reps.push_back(cweb_json_report_row(r));
    o["reports"] = std::move(reps);
    o["reports_offset"] = offset;
    return o;
}

json cweb_groups_versions(const std::vector<cstore_version_row> &list)
{
    json a = json::array();
    for (const cstore_version_row &v : list)
        a.push_back({{"version", cversion_text(v.version)},
                     {"reports", v.reports},
                     {"groups", v.groups},
                     {"new_groups", v.new_groups}});
    return {{"versions", std::move(a)}};
}

json cweb_groups_version(const cstore_version_detail &d)
{
    json top = json::array();
    for (const cstore_ranked &r : d.top) {
        json o = group_fields(r.group, "reports");
        o["rank"] = r.rank;
        o["previous_rank"] = r.previous_rank ? json(*r.previous_rank) : json(nullptr);
        o["new"] = r.is_new;
        top.push_back(std::move(o));
    }
    return {{"version", cversion_text(d.version.version)},
            {"reports", d.version.reports},
            {"groups", d.version.groups},
            {"new_groups", d.version.new_groups},
            {"previous_version", version_or_null(d.previous)},
            {"top_groups", std::move(top)}};
}
