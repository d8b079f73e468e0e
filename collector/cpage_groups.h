/* cpage_groups.h - the pages of the crash groups and the releases, written
 * from the same JSON the API gives (cweb_groups.h): the top groups with a
 * version selector, one version's top crashers with their rank changes and
 * "new" badges, one group with its versions, player signatures, frames and
 * reports, and the list of versions. Every text from a report or a symbol
 * file goes through cescape_html.
 *
 * Errors: none (std::bad_alloc only); missing fields show as empty. */
#ifndef COLLECTOR_CPAGE_GROUPS_H
#define COLLECTOR_CPAGE_GROUPS_H

#include <string>

#include <nlohmann/json.hpp>

/* The filters as the top page's form shows them again. */
struct cpage_group_filters {
    std::string version, q, code, since;
};

/* The top groups. versions is {"versions": [...]} (GET /api/versions; only
 * each version and its reports are read) for the selector. With ranked an object (GET /api/versions/{V} of the
 * version chosen) the page shows that version's top crashers with their
 * rank changes; otherwise list ({"groups": [...]}, GET /api/groups with
 * the filters). stats is the /api/stats object. */
std::string cpage_groups_top(const nlohmann::json &list, const nlohmann::json &ranked, const nlohmann::json &versions,
                             const nlohmann::json &stats, const cpage_group_filters &f);

/* One group: the object of GET /api/groups/{G}; limit is the page size of
 * its reports (a link to the next page when the page is full). Its state
 * and history show with, when form_token is given, the buttons to change
 * it (cpage_triage). */
std::string cpage_group(const nlohmann::json &group, uint32_t limit, const std::string &form_token = "");

/* One version: the object of GET /api/versions/{V}. */
std::string cpage_version(const nlohmann::json &version);

/* Every version: the object of GET /api/versions. */
std::string cpage_versions(const nlohmann::json &versions);

#endif
