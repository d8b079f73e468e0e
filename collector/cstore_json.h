/* cstore_json.h - the JSON texts of the store's queries, built in one place
 * from plain rows so that every store answers in the same shape: the
 * signature list with its day chart, one signature with its days and
 * reports, and the rejects. The stores fetch the rows; this writes them.
 *
 * Errors: the builders throw only std::bad_alloc; cstore_json_give returns
 * CSTORE_OK or CSTORE_FAIL. C++ only (the stores' side of cstore.h). */
#ifndef COLLECTOR_CSTORE_JSON_H
#define COLLECTOR_CSTORE_JSON_H

#include <stdint.h>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

/* One row of the signatures table; null texts are JSON nulls. */
struct cstore_sig_row {
    const char *signature;
    int64_t reports;
    int64_t first_ms;
    int64_t last_ms;
    int64_t code;
    int64_t comments;
    const char *frames;         /* JSON array of {module, stamp, offset} */
    const char *newest_comment;
};

/* The days a signature list charts: CSTORE_CHART_DAYS of them up to the
 * day of now_ms, oldest first. */
struct cstore_chart {
    int64_t today = 0;               /* ms of the start of now's day */
    std::string first_day;           /* "YYYY-MM-DD" of the oldest charted day */
    std::vector<int64_t> counts;
    explicit cstore_chart(int64_t now_ms);
    /* Counts n reports on day ("YYYY-MM-DD"); days outside the chart or
     * not of that form are left out. */
    void add(const char *day, int64_t n);
};

/* An entry of {"signatures": [...]}. */
nlohmann::json cstore_json_listed(const cstore_sig_row &r, const cstore_chart &chart);

/* The object of one signature without its "daily" and "reports" (the
 * caller adds them with cstore_json_day and cstore_json_report_item). */
nlohmann::json cstore_json_signature(const cstore_sig_row &r);
nlohmann::json cstore_json_day(const char *day, int64_t reports);
nlohmann::json cstore_json_report_item(int64_t id, int64_t received_ms, const char *peer, int64_t count,
                                       const char *comment, const char *version, int64_t code);
/* Sets the listed reports of a signature object and the offset they start at. */
void cstore_json_set_reports(nlohmann::json &sig, nlohmann::json list, uint32_t offset);

/* An entry of {"rejects": [...]}; hex is the bytes in upper-case hexadecimal. */
nlohmann::json cstore_json_reject_item(int64_t id, int64_t received_ms, const char *peer, const char *reason,
                                       const char *hex);

/* The LIKE pattern that finds text anywhere, with %, _ and \ escaped by \. */
std::string cstore_like_pattern(const char *text);

/* The JSON text of j in a malloc'd copy for the query's caller. */
int cstore_json_give(const nlohmann::json &j, char **out);

#endif
