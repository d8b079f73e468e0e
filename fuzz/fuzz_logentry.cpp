/* fuzz_logentry.cpp - the walk of log entries over any bytes: the cursor
 * step by step, and the one walk that the run and the readers use.
 *
 * What must hold: each entry the cursor takes frames again to exactly the
 * bytes it came from, and a frame that does not fit its room is refused
 * with nothing written; a refused step leaves the cursor where it was and
 * the payload area untouched; the cursor ends exactly at the end of the
 * bytes or at a refusal; the walk succeeds exactly when the cursor took
 * every byte, with the cursor's last entry, count and number of entries. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "crashlog/logentry.h"
#include "crashrec/recbuf.h"

static const uint8_t FZ_UNTOUCHED = 0xA5;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    if (size > 1u << 20) return 0;
    /* An exact-size copy: a read past the end is one past the block. */
    std::vector<uint8_t> data(bytes, bytes + size);
    const uint8_t *base = size ? data.data() : bytes;
    uint32_t n = (uint32_t)size;

    logentry_cursor cur;
    logentry_cursor_init(&cur, base, n);
    recbuf rb, last;
    uint32_t last_count = 0, last_off = 0, entries = 0;
    int r;
    for (;;) {
        memset(&rb, FZ_UNTOUCHED, sizeof rb);
        uint32_t count = 0, off = UINT32_MAX, before = cur.pos;
        r = logentry_next(&cur, &rb, &count, &off);
        if (r == 0) {
            if (cur.pos != n) abort();
            break;
        }
        if (r < 0) {
            if (cur.pos != before || off != UINT32_MAX) abort();
            for (uint8_t b : rb.data)
                if (b != FZ_UNTOUCHED) abort();
            break;
        }
        if (r != 1 || off != before || rb.length > RECBUF_MAX) abort();
        if (cur.pos != off + LOGENTRY_HEADER + rb.length || cur.pos > n) abort();

        uint8_t frame[LOGENTRY_HEADER + RECBUF_MAX];
        int32_t used = logentry_encode(&rb, count, frame, sizeof frame);
        if (used != (int32_t)(LOGENTRY_HEADER + rb.length)) abort();
        if (memcmp(frame, base + off, (size_t)used) != 0) abort();
        /* One byte short of room: refused, nothing written. */
        memset(frame, FZ_UNTOUCHED, sizeof frame);
        if (logentry_encode(&rb, count, frame, (uint32_t)used - 1) != -1) abort();
        for (uint8_t b : frame)
            if (b != FZ_UNTOUCHED) abort();

        memcpy(&last, &rb, sizeof rb);
        last_count = count;
        last_off = off;
        entries++;
    }

    recbuf walked;
    uint32_t walk_count = 0, walk_entries = 0;
    int32_t w = logentry_walk(base, n, &walked, &walk_count, &walk_entries);
    if (r == 0 && entries > 0) {
        if (w != (int32_t)last_off || walk_count != last_count || walk_entries != entries) abort();
        if (walked.length != last.length || memcmp(walked.data, last.data, last.length) != 0)
            abort();
    } else if (w != -1) {
        abort();
    }
    return 0;
}
