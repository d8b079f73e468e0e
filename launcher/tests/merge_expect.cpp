/* merge_expect.cpp - a helper of the end-to-end tests: prints the report
 * data that the sender must deliver once the user's comment has been
 * merged, computed with the crash record library alone (the frame walk,
 * crashrec_decode, crashrec_add_text, crashrec_encode, logentry_encode),
 * not with the run's own code.
 *
 *   merge_expect DATAHEX COMMENTHEX
 *
 * DATAHEX is the report data (log entries back to back, no length
 * prefix), COMMENTHEX the comment's bytes (may be empty), both as pairs of
 * hexadecimal digits. Prints the new data as hexadecimal digits and a line
 * feed, exit 0; an empty comment leaves the data as they are. Exit 2 with
 * a message on stderr when the data or the merge fail. */
#include <stdio.h>
#include <string.h>

#include "crashlog/logentry.h"
#include "crashrec/crashrec.h"
#include "crashrec/recbuf.h"
#include "crashrec/status.h"

#define MERGE_COMMENT_MAX 1024

static int merge_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Decodes the whole text into out (cap bytes); the byte count, or -1. */
static long merge_unhex(const char *text, uint8_t *out, size_t cap)
{
    size_t len = strlen(text);
    if (len % 2 != 0 || len / 2 > cap) return -1;
    for (size_t i = 0; i < len / 2; i++) {
        int hi = merge_digit(text[2 * i]), lo = merge_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return -1;
        out[i] = (uint8_t)(hi * 16 + lo);
    }
    return (long)(len / 2);
}

static int merge_fail(const char *what)
{
    fprintf(stderr, "merge_expect: %s\n", what);
    return 2;
}

int main(int argc, char **argv)
{
    if (argc != 3) return merge_fail("usage: merge_expect DATAHEX COMMENTHEX");

    static uint8_t data[REPORT_DATA_MAX];
    long n = merge_unhex(argv[1], data, sizeof data);
    if (n < 1) return merge_fail("the data are not 1 to 1024 bytes of hexadecimal digits");
    static uint8_t comment_bytes[MERGE_COMMENT_MAX + 1];
    long clen = merge_unhex(argv[2], comment_bytes, MERGE_COMMENT_MAX);
    if (clen < 0) return merge_fail("the comment is not hexadecimal digits");
    if (memchr(comment_bytes, 0, (size_t)clen)) return merge_fail("the comment holds a NUL");
    comment_bytes[clen] = '\0';

    /* The frame walk: every entry must be a frame, the last one's payload
     * and count are kept. */
    recbuf payload;
    uint32_t count = 0;
    long last = logentry_walk(data, (uint32_t)n, &payload, &count, NULL);
    if (last < 0) return merge_fail("the data are not log entries back to back");

    if (clen > 0) {
        crashrec rec;
        memset(&rec, 0, sizeof rec);
        int st = crashrec_decode(&rec, &payload);
        if (st == ST_OK) st = crashrec_add_text(&rec, (const char *)comment_bytes);
        recbuf merged;
        if (st == ST_OK) st = crashrec_encode(&rec, &merged);
        crashrec_free(&rec);
        if (st != ST_OK) return merge_fail("the last record cannot be decoded, extended or encoded");
        int32_t written = logentry_encode(&merged, count, data + last,
                                          (uint32_t)(REPORT_DATA_MAX - last));
        if (written < 0) return merge_fail("the merged entry does not fit the data buffer");
        n = last + written;
    }

    for (long i = 0; i < n; i++) printf("%02X", data[i]);
    printf("\n");
    return fflush(stdout) == 0 ? 0 : 2;
}
