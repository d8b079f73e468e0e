/* cweb_json.h - the JSON of the API, made once at the web edge from the
 * store's rows: the signature list with its day charts, one signature with
 * its days and reports, the rejects. The pages are written from the same
 * objects, so a page and its API answer never disagree.
 *
 * Errors: the builders throw only std::bad_alloc. */
#ifndef COLLECTOR_CWEB_JSON_H
#define COLLECTOR_CWEB_JSON_H

#include <vector>

#include <nlohmann/json.hpp>

#include "collector/cstore.h"

/* The name of a record code ("EXCEPTION_ACCESS_VIOLATION", ...), null
 * for a code without one. */
nlohmann::json cweb_json_code_name(uint32_t code);

/* A frame: {module, stamp, offset} (module and stamp null when the frame's
 * module is not in its record's list), with function and function_offset
 * when symbols named it. */
nlohmann::json cweb_json_frame(const cstore_frame &f);

/* One report of a signature's or a group's list, as the API shows it. */
nlohmann::json cweb_json_report_row(const cstore_report_row &r);

/* {"signatures": [...]}, each with its counts, times, code, comments, top
 * frame, newest comment and "last_30_days". */
nlohmann::json cweb_json_signatures(const std::vector<cstore_listed> &list);

/* One signature with "report_count", its frames, "daily", "reports" and
 * "reports_offset". */
nlohmann::json cweb_json_signature(const cstore_sig_detail &d);

/* {"rejects": [...]}, each with reason, peer, time and the bytes in
 * upper-case hexadecimal. */
nlohmann::json cweb_json_rejects(const std::vector<cstore_reject_row> &list);

#endif
