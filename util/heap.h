/* heap.h - the one path from the library to the standard heap.
 *
 * Every allocation of the crash record library and the report client goes
 * through these calls, so that tests can make the Nth allocation fail (in
 * the manner of SQLite's fault injection) and can count live blocks on
 * targets without a leak checker. */
#ifndef UTIL_HEAP_H
#define UTIL_HEAP_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *heap_malloc(size_t size);
void *heap_calloc(size_t count, size_t size); /* refuses count*size overflow */
void *heap_realloc(void *block, size_t size);
char *heap_strdup(const char *text);
void heap_free(void *block);

/* Test hooks. heap_fail_at(n) makes the nth allocation from now fail
 * (1 = the next one) and every later one succeed; 0 turns injection off.
 * heap_fail_from(n) makes the nth and every later allocation fail. */
void heap_fail_at(long n);
void heap_fail_from(long n);
long heap_alloc_calls(void);   /* allocation attempts since start */
long heap_live_blocks(void);   /* blocks allocated and not yet freed */
int heap_injected(void);       /* non-zero once an injected failure fired */

#ifdef __cplusplus
}
#endif

#endif
