/* reportjson.h - the JSON of one report: its size, its log entries, the
 * last record's fields labelled with the product's meaning of them, its
 * frames, modules and items, the signature and the comment. The one writer
 * of that shape, for the collector's API and pages (which add what the
 * store knows: collector/reportjson.h) and for crashtool; and the texts of
 * the numbers in every JSON of the system. Texts from a record are taken
 * as bytes: what is not UTF-8 comes out as U+FFFD.
 *
 * Errors: the writers throw only std::bad_alloc; the readers return false
 * and leave their output untouched. */
#ifndef REPORT_REPORTJSON_H
#define REPORT_REPORTJSON_H

#include <stdint.h>

#include <nlohmann/json.hpp>
#include <string>

#include "report/reportdata.h"

/* The object of the report r read from n bytes of data. */
nlohmann::json reportjson_report(const reportdata &r, uint32_t n);

/* Hexadecimal texts as every JSON of the system writes them. */
std::string reportjson_hex32(uint32_t v); /* "0x0001F2E8" */
std::string reportjson_code(uint32_t v);  /* "C0000005" */

/* Reads a number as those two write it back (1 to 8 hexadecimal digits,
 * with or without "0x"); false, *out untouched, for anything else. */
bool reportjson_read_hex32(const std::string &text, uint32_t *out);

/* Reads a version "1.2.3.4" (each part 1 to 5 digits, at most 65535) into
 * quad; false, quad untouched, for anything else. */
bool reportjson_read_version(const std::string &text, uint16_t quad[4]);

/* The dump every JSON goes out with: invalid UTF-8 replaced. */
std::string reportjson_dump(const nlohmann::json &j);

#endif
