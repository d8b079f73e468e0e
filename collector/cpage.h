/* cpage.h - the collector's web pages, written on the server from the same
 * JSON the API gives: the top crashers with their filters, one page per
 * signature and one per report, and the login form. Plain HTML with its
 * style and charts (inline SVG) inside: no script, font or file from
 * anywhere else, so the pages work offline. Every text from a report goes
 * through cescape_html.
 *
 * Errors: none (std::bad_alloc only); missing fields show as empty. */
#ifndef COLLECTOR_CPAGE_H
#define COLLECTOR_CPAGE_H

#include <nlohmann/json.hpp>
#include <stdint.h>
#include <string>

/* The filters as the top page's form shows them again. */
struct cpage_filters {
    std::string code, version, q, since;
};

/* The top crashers: list is {"signatures": [...]}, stats the /api/stats object. */
std::string cpage_top(const nlohmann::json &list, const nlohmann::json &stats, const cpage_filters &f);

/* One signature: the object of GET /api/signatures/{SIG}. Its chart shows
 * every day up to the day of now_ms, at least CPAGE_CHART_DAYS_MIN and at
 * most CPAGE_CHART_DAYS_MAX of them, days without reports included. */
#define CPAGE_CHART_DAYS_MIN 30
#define CPAGE_CHART_DAYS_MAX 365
std::string cpage_signature(const nlohmann::json &sig, int64_t now_ms);


/* A crash group's state (its "state", "resolved_in" and "history" as the
 * API gives them) with, when form_token is given, the buttons that post
 * to action: resolve (in a version, optionally), ignore and reopen, each
 * form carrying form_token. */
std::string cpage_triage(const nlohmann::json &group, const std::string &action, const std::string &form_token);

/* One report: the object of GET /api/reports/{ID} and its data bytes. */
std::string cpage_report(const nlohmann::json &report, const uint8_t *data, uint32_t n);

/* The login form; failed adds a line saying the token was wrong. */
std::string cpage_login(bool failed);

/* A page for an error status with a short plain message. */
std::string cpage_error(int status, const std::string &message);

/* A bar chart of counts in inline SVG, oldest first; labels (same length,
 * or empty) become each bar's tooltip. */
std::string cpage_chart(const std::vector<int64_t> &counts, const std::vector<std::string> &labels,
                        int width, int height);

#endif
