/* cstore_impl.h - what both stores share inside: the day chart of a
 * signature list, the frames column's form, the text filter's pattern.
 * Not for callers of the store.
 *
 * Errors: the functions throw only std::bad_alloc. */
#ifndef COLLECTOR_CSTORE_IMPL_H
#define COLLECTOR_CSTORE_IMPL_H

#include <stdint.h>
#include <string>
#include <vector>

#include "collector/cstore.h"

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

/* The frames of a frames column (a JSON array of {module, stamp, offset},
 * as cstore_derive makes it); what does not read as that gives no frames. */
std::vector<cstore_frame> cstore_frames_read(const char *text);

/* The LIKE pattern that finds text anywhere, with %, _ and \ escaped by \. */
std::string cstore_like_pattern(const std::string &text);

#endif
