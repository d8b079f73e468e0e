/* reportjson.h - the JSON of one report: its log entries, the last
 * record's fields labelled with the product's meaning of them, its frames,
 * modules and items, the signature and the comment; with the time, peer
 * and id of a stored report when given. The one writer of that shape, for
 * the collector's API and pages and for the command-line tools. Texts from
 * a record are taken as bytes: what is not UTF-8 comes out as U+FFFD.
 *
 * Errors: reportjson_write returns a new text or null. */
#ifndef COLLECTOR_REPORTJSON_H
#define COLLECTOR_REPORTJSON_H

#include <stdint.h>

#include "collector/cdecode.h"

#ifdef __cplusplus
extern "C" {
#endif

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

#ifdef __cplusplus
}

#include <nlohmann/json.hpp>

/* The same object as a value, for C++ callers that embed it. Throws only
 * std::bad_alloc. */
nlohmann::json reportjson_object(const cdecode_report &r, uint32_t n, const reportjson_meta *meta);

/* Hexadecimal texts as every JSON of the collector writes them. */
std::string reportjson_hex32(uint32_t v); /* "0x0001F2E8" */
std::string reportjson_code(uint32_t v);  /* "C0000005" */

/* Reads a number as those two write it back (1 to 8 hexadecimal digits,
 * with or without "0x"); false, *out untouched, for anything else. */
bool reportjson_read_hex32(const std::string &text, uint32_t *out);

/* Reads a version "1.2.3.4" (each part 1 to 5 digits, at most 65535) into
 * quad; false, quad untouched, for anything else. */
bool reportjson_read_version(const std::string &text, uint16_t quad[4]);

/* The dump every collector JSON goes out with: invalid UTF-8 replaced. */
std::string reportjson_dump(const nlohmann::json &j);
#endif

#endif
