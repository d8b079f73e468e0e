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

/* The frames of a version 2 frames column (a JSON array of {module,
 * stamp, offset}); what does not read as that gives no frames. */
std::vector<cstore_frame> cstore_frames_read_json(const char *text);

/* The frames of a decoded record, as a signature shows them. */
std::vector<cstore_frame> cstore_frames_of(const cdecode_report &d);

/* The stored form of frames, read back without parsing text: per frame a
 * flags byte (1: the module is known), stamp and offset (4 bytes each,
 * little-endian), the module name's length (2 bytes) and its bytes. */
std::string cstore_frames_pack(const std::vector<cstore_frame> &frames);

/* The frames of a stored form of n bytes; a form cut short or malformed
 * gives the frames whole before the fault. */
std::vector<cstore_frame> cstore_frames_unpack(const void *p, size_t n);

/* What the text filter looks through, one piece to a line: the record's
 * three texts, its text items (the comment among them) and the names of
 * the modules its frames are in. Not the whole list of loaded modules:
 * nearly every report lists the same ones, so a search for one would
 * match everything. */
std::string cstore_search_text(const cdecode_report &d);

/* A text filter as an FTS5 trigram phrase: the text in double quotes,
 * its own double quotes doubled. Meaningful from CSTORE_TRIGRAM bytes on;
 * a shorter text has no trigram and is looked for by LIKE. */
#define CSTORE_TRIGRAM 3
std::string cstore_fts_phrase(const std::string &text);

/* The version filter's bounds: a version prefix "1.2" selects "1.2"
 * itself and every version from "1.2." up to but excluding "1.2/" ('/'
 * follows '.'), compared bytewise. */
std::string cstore_version_low(const std::string &prefix);
std::string cstore_version_high(const std::string &prefix);

/* SQLite's list with a version filter: from this many signatures of the
 * version (rows of signature_versions), it looks in each listed
 * signature's rows instead of reading the version's whole set first. */
#define CSTORE_VERSION_COMMON_AT 500

/* SQLite's list with a text that many reports hold: this many matching
 * reports are gathered first; then the list is walked, each signature
 * kept when it is among theirs or when one of its own newest reports
 * holds the text, looking at no more than CSTORE_SEARCH_PROBES reports in
 * all, and CSTORE_SEARCH_PROBES_EACH of one signature, before every match
 * is gathered after all (a text that whole signatures hold and others
 * lack is no cheaper to walk than to gather). */
#define CSTORE_SEARCH_FIRST_MATCHES 20000
#define CSTORE_SEARCH_PROBES        200
#define CSTORE_SEARCH_PROBES_EACH   16
/* PostgreSQL's: fewer first matches (each is a table row read and
 * rechecked, where SQLite's are keys of its index, and which rows come
 * first varies from one search to the next), so more of each listed
 * signature's newest reports, read as one query a signature. */
#define CSTORE_PG_SEARCH_FIRST_MATCHES 4000
#define CSTORE_PG_SEARCH_PROBES        2000
#define CSTORE_PG_SEARCH_PROBES_EACH   64

/* The SQLite search index's row key of a report: its id in the high
 * bits (keys grow as reports come, so the index's tables are appended to)
 * and its signature's number in the low 32, so that a search learns the
 * signatures it matched from the index alone, without reading a row per
 * match. -1 for an id outside 1..CSTORE_SEARCH_ID_MAX. */
#define CSTORE_SEARCH_ID_MAX 0x7FFFFFFF
int64_t cstore_search_key(uint32_t signature, int64_t id);
/* The signature number of a key. */
uint32_t cstore_search_number(int64_t key);
/* The signature text "XXXX-XXXX" of a key. */
std::string cstore_search_signature(int64_t key);
/* The number of a signature text "XXXX-XXXX"; false for another text. */
bool cstore_signature_number(const char *text, uint32_t *out);

/* The LIKE pattern that finds text anywhere, with %, _ and \ escaped by \. */
std::string cstore_like_pattern(const std::string &text);

#endif
