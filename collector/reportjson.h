/* reportjson.h - the JSON of one stored report: the report's object
 * (report/reportjson.h, whose helpers this header brings along) with the
 * time, peer and id the store knows of it.
 *
 * Errors: reportjson_write returns a new text or null; reportjson_object
 * throws only std::bad_alloc. */
#ifndef COLLECTOR_REPORTJSON_H
#define COLLECTOR_REPORTJSON_H

#include <stdint.h>

#include "collector/cdecode.h"
#include "report/reportjson.h"

extern "C" {

/* What the store knows of a report beside its bytes. */
typedef struct reportjson_meta {
    int64_t id;
    int64_t received_ms; /* milliseconds since 1970 UTC */
    const char *peer;    /* may be null */
} reportjson_meta;

/* The JSON object of the decoded report r, whose data were n bytes, with
 * meta's fields when meta is given. Returns a NUL-terminated text that the
 * caller releases with reportjson_free, or null when r is missing or
 * memory runs out. */
char *reportjson_write(const cdecode_report *r, uint32_t n, const reportjson_meta *meta);

/* Releases a text from reportjson_write; null is fine. */
void reportjson_free(char *text);
}

/* The same object as a value, for C++ callers that embed it. */
nlohmann::json reportjson_object(const cdecode_report &r, uint32_t n, const reportjson_meta *meta);

#endif
