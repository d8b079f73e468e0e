/* clock.h - the millisecond clock for every time-out. It starts at the UTC
 * time of day and then advances with the tick count, wrapping at 2^32.
 * Compare its values only by signed 32-bit difference (clock_diff). */
#ifndef UTIL_CLOCK_H
#define UTIL_CLOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t clock_ms(void);

/* a - b as a signed 32-bit difference, defined for every pair. */
int32_t clock_diff(int32_t a, int32_t b);
/* a + ms with wrap-around, defined for every pair. */
int32_t clock_add(int32_t a, int32_t ms);

/* Test hook: while a source is set, clock_ms returns its value. */
typedef int32_t (*clock_source_fn)(void);
void clock_set_source(clock_source_fn source);

#ifdef __cplusplus
}
#endif

#endif
