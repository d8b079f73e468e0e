/* cversion.h - the game's versions as the collector orders and filters
 * them: four numeric parts "A.B.C.D", compared part by part as numbers (so
 * 1.10.0.0 comes after 1.9.0.0), and filters that name a version by its
 * first one to four parts ("1.2" stands for every 1.2.x.y).
 *
 * A version's order key is one signed 64-bit integer (what SQLite and
 * PostgreSQL keep in a column), so that a store can sort by it and turn a
 * filter into a range of keys; every key stands for exactly one version.
 * Reports without a version have no key (NULL in a store) and match no
 * filter.
 *
 * Errors: the readers return false and leave their outputs untouched for
 * any text that is not a version or a filter. */
#ifndef COLLECTOR_CVERSION_H
#define COLLECTOR_CVERSION_H

#include <stdint.h>
#include <string>

/* The order key of "A.B.C.D" (each part 0..65535, 1 to 5 digits); false
 * for anything else. Keys order as the versions do. */
bool cversion_key(const std::string &version, int64_t *key);

/* The version a key stands for, "A.B.C.D". */
std::string cversion_text(int64_t key);

/* The keys [*lo, *hi] of the versions a filter of one to four parts
 * ("1", "1.2", "1.2.3", "1.2.3.4") matches; false for anything else (an
 * empty text, a trailing dot, a part above 65535). */
bool cversion_range(const std::string &filter, int64_t *lo, int64_t *hi);

/* Orders two version texts: negative, zero or positive. A text that is no
 * version comes before every version; two such texts order as strings. */
int cversion_compare(const std::string &a, const std::string &b);

#endif
