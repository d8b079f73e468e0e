/* heap.cpp - standard heap with fault injection and live-block counting.
 * Single-threaded, like the rest of the library. */
#include "util/heap.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

static long heap_calls;     /* allocation attempts so far */
static long heap_live;      /* successful allocations minus frees */
static long heap_fail_n;    /* attempt number that fails; 0 = none */
static int heap_fail_sticky;/* fail every attempt from heap_fail_n on */
static int heap_fired;

/* Counts one attempt and tells whether it must fail. */
static int heap_should_fail(void)
{
    heap_calls++;
    if (heap_fail_n == 0) return 0;
    if (heap_calls == heap_fail_n || (heap_fail_sticky && heap_calls > heap_fail_n)) {
        heap_fired = 1;
        return 1;
    }
    return 0;
}

extern "C" void *heap_malloc(size_t size)
{
    if (heap_should_fail()) return NULL;
    void *p = malloc(size ? size : 1);
    if (p) heap_live++;
    return p;
}

extern "C" void *heap_calloc(size_t count, size_t size)
{
    if (size != 0 && count > SIZE_MAX / size) {
        heap_calls++;
        return NULL;
    }
    if (heap_should_fail()) return NULL;
    void *p = calloc(count ? count : 1, size ? size : 1);
    if (p) heap_live++;
    return p;
}

extern "C" void *heap_realloc(void *block, size_t size)
{
    if (heap_should_fail()) return NULL;
    void *p = realloc(block, size ? size : 1);
    if (p && !block) heap_live++;
    return p;
}

extern "C" char *heap_strdup(const char *text)
{
    size_t n = strlen(text) + 1;
    char *p = (char *)heap_malloc(n);
    if (p) memcpy(p, text, n);
    return p;
}

extern "C" void heap_free(void *block)
{
    if (!block) return;
    heap_live--;
    free(block);
}

extern "C" void heap_fail_at(long n)
{
    heap_fail_n = n > 0 ? heap_calls + n : 0;
    heap_fail_sticky = 0;
    heap_fired = 0;
}

extern "C" void heap_fail_from(long n)
{
    heap_fail_at(n);
    heap_fail_sticky = n > 0;
}

extern "C" long heap_alloc_calls(void) { return heap_calls; }
extern "C" long heap_live_blocks(void) { return heap_live; }
extern "C" int heap_injected(void) { return heap_fired; }
