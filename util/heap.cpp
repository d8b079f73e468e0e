/* heap.cpp - standard heap with fault injection and live-block counting.
 * The counters are atomic: a program may decode on several threads at
 * once (the collector does), and each thread's calls count. The test
 * hooks are set while no other thread allocates. */
#include "util/heap.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

static std::atomic<long> heap_calls; /* allocation attempts so far */
static std::atomic<long> heap_live;  /* successful allocations minus frees */
static long heap_fail_n;    /* attempt number that fails; 0 = none */
static int heap_fail_sticky;/* fail every attempt from heap_fail_n on */
static int heap_fired;

/* Counts one attempt and tells whether it must fail. */
static int heap_should_fail(void)
{
    const long n = heap_calls.fetch_add(1, std::memory_order_relaxed) + 1;
    if (heap_fail_n == 0) return 0;
    if (n == heap_fail_n || (heap_fail_sticky && n > heap_fail_n)) {
        heap_fired = 1;
        return 1;
    }
    return 0;
}

extern "C" void *heap_malloc(size_t size)
{
    if (heap_should_fail()) return NULL;
    void *p = malloc(size ? size : 1);
    if (p) heap_live.fetch_add(1, std::memory_order_relaxed);
    return p;
}

extern "C" void *heap_calloc(size_t count, size_t size)
{
    if (size != 0 && count > SIZE_MAX / size) {
        heap_calls.fetch_add(1, std::memory_order_relaxed);
        return NULL;
    }
    if (heap_should_fail()) return NULL;
    void *p = calloc(count ? count : 1, size ? size : 1);
    if (p) heap_live.fetch_add(1, std::memory_order_relaxed);
    return p;
}

extern "C" void *heap_realloc(void *block, size_t size)
{
    if (heap_should_fail()) return NULL;
    void *p = realloc(block, size ? size : 1);
    if (p && !block) heap_live.fetch_add(1, std::memory_order_relaxed);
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
    heap_live.fetch_sub(1, std::memory_order_relaxed);
    free(block);
}

extern "C" void heap_fail_at(long n)
{
    heap_fail_n = n > 0 ? heap_calls.load(std::memory_order_relaxed) + n : 0;
    heap_fail_sticky = 0;
    heap_fired = 0;
}

extern "C" void heap_fail_from(long n)
{
    heap_fail_at(n);
    heap_fail_sticky = n > 0;
}

extern "C" long heap_alloc_calls(void) { return heap_calls.load(std::memory_order_relaxed); }
extern "C" long heap_live_blocks(void) { return heap_live.load(std::memory_order_relaxed); }
extern "C" int heap_injected(void) { return heap_fired; }
