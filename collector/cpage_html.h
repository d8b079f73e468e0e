/* cpage_html.h - the pieces every page of the collector is made of: the
 * frame of a page (its style and header), JSON values as escaped HTML,
 * times, codes and frames as the pages show them. For the page writers
 * only (cpage.cpp, cpage_groups.cpp).
 *
 * Errors: none (std::bad_alloc only); missing fields show as empty. */
#ifndef COLLECTOR_CPAGE_HTML_H
#define COLLECTOR_CPAGE_HTML_H

#include <string>

#include <nlohmann/json.hpp>

namespace cpage_html {

/* A string, number or boolean as plain text; "" for anything else. */
std::string s(const nlohmann::json &j);
/* The same, escaped for HTML. */
std::string h(const nlohmann::json &j);
/* o[k], or null when o is not an object or has no k. */
nlohmann::json field(const nlohmann::json &o, const char *k);
/* The escaped text, or none in grey when it is null or empty. */
std::string text_or_none(const nlohmann::json &j, const char *none = "none");
/* A whole page: title, the header (with the counts of stats, the
 * /api/stats object, when it is one) and body. */
std::string page(const std::string &title, const std::string &body, const nlohmann::json &stats = nlohmann::json());
/* "2026-12-18T07:04:05.123Z" as "2026-12-18 07:04:05 UTC". */
std::string time_text(const nlohmann::json &j);
/* A record code with its name under it when it has one, the name as the
 * crashed system knows it (a Linux crash is a SIGSEGV, not an access
 * violation): native_hint is the record's system text (hint_is_os), or
 * for a signature or group its top frame's module name. */
std::string code_cell(const nlohmann::json &code, const nlohmann::json &native_hint, bool hint_is_os);
/* A frame as "function+offset" when symbols name it, else "module+offset". */
std::string frame_text(const nlohmann::json &f);
/* The frames of a record, a signature or a group, with their functions
 * where symbols name them. */
std::string frames_table(const nlohmann::json &frames);

} // namespace cpage_html

#endif
