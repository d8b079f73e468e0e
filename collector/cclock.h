/* cclock.h - the collector's times: milliseconds since 1970 UTC, written as
 * "2026-12-18T07:04:05.123Z" and days as "2026-12-18"; the reading of the
 * forms a studio types into a filter. One home for every time text the
 * store, the API and the pages show.
 *
 * Errors: the writers never fail; cclock_parse returns 0 or -1. */
#ifndef COLLECTOR_CCLOCK_H
#define COLLECTOR_CCLOCK_H

#include <stdint.h>

#define CCLOCK_TEXT_MAX 32 /* room for a time text and its terminator */
#define CCLOCK_DAY_MS   86400000LL

#ifdef __cplusplus
extern "C" {
#endif

/* The system's time now, in milliseconds since 1970 UTC. */
int64_t cclock_now_ms(void);

/* Writes ms as "YYYY-MM-DDTHH:MM:SS.mmmZ" into buf (CCLOCK_TEXT_MAX bytes). */
void cclock_iso(int64_t ms, char *buf);

/* Writes the UTC day of ms as "YYYY-MM-DD" into buf (CCLOCK_TEXT_MAX bytes). */
void cclock_day(int64_t ms, char *buf);

/* Reads "YYYY-MM-DD" (midnight UTC) or "YYYY-MM-DDTHH:MM:SS" with an
 * optional fraction of up to 3 digits and a final "Z" into *ms. Returns 0,
 * or -1 with *ms untouched for any other text, a field out of range or a
 * year outside 1970..9999. */
int cclock_parse(const char *text, int64_t *ms);

#ifdef __cplusplus
}
#endif

#endif
