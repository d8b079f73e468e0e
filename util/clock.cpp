/* clock.cpp - clock_ms over the kernel layer's UTC time and tick count. */
#include "util/clock.h"

#include "util/kern.h"

static int clock_started;
static uint32_t clock_offset;       /* tick count minus ms since midnight UTC */
static clock_source_fn clock_source;

extern "C" int32_t clock_ms(void)
{
    if (clock_source) return clock_source();
    uint32_t tick = kern_get_tick_count();
    if (!clock_started) {
        kern_systime t;
        kern_get_system_time(&t);
        uint32_t since_midnight =
            (((uint32_t)t.hour * 60u + t.minute) * 60u + t.second) * 1000u + t.millisecond;
        clock_offset = tick - since_midnight;
        clock_started = 1;
    }
    return (int32_t)(tick - clock_offset);
}

extern "C" int32_t clock_diff(int32_t a, int32_t b)
{
    return (int32_t)((uint32_t)a - (uint32_t)b);
}

extern "C" int32_t clock_add(int32_t a, int32_t ms)
{
    return (int32_t)((uint32_t)a + (uint32_t)ms);
}

extern "C" void clock_set_source(clock_source_fn source) { clock_source = source; }
