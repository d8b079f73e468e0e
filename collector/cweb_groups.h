/* cweb_groups.h - the JSON of the crash groups and the release view, made
 * at the web edge from the store's rows (cstore_groups.h), for the API and
 * the pages alike. Versions are shown as "A.B.C.D" texts, times as UTC
 * ISO texts.
 *
 * Errors: the builders throw only std::bad_alloc. */
#ifndef COLLECTOR_CWEB_GROUPS_H
#define COLLECTOR_CWEB_GROUPS_H

#include <vector>

#include <nlohmann/json.hpp>

#include "collector/cstore_groups.h"

/* The frame that names the group: the first whose text in a key (its
 * function, or module+offset) is the title's first part; the top frame
 * when none is (a group named by its player's signature). Null without
 * frames. */
nlohmann::json cweb_groups_top_frame(const cstore_group &g);

/* {"groups": [...]}, each with group, title, reports, signatures,
 * first_seen, last_seen, first_version, last_version, code, code_name
 * (null for a code without a name), top_frame,
 * state and resolved_in (null unless resolved in a version). */
nlohmann::json cweb_groups_list(const std::vector<cstore_group> &list);

/* One group: the list's fields, its count as "report_count" (as one
 * signature's answer has it), and "versions" (newest first),
 * "signature_list", "frames" of its newest report, its newest "reports"
 * and "reports_offset". */
nlohmann::json cweb_groups_detail(const cstore_group_detail &d, uint32_t offset);

/* {"versions": [...]}, each with version, reports, groups, new_groups. */
nlohmann::json cweb_groups_versions(const std::vector<cstore_version_row> &list);

/* One version's counts, "previous_version" (null for the first) and
 * "top_groups", each a listed group with its reports in this version,
 * rank, previous_rank (null when not seen in the previous version) and
 * new. */
nlohmann::json cweb_groups_version(const cstore_version_detail &d);

#endif
