/* merge_expect.cpp - a helper of the end-to-end tests: prints the report
 * data that the sender must deliver once the user's comment has been
 * merged, computed with the crash record library alone (the frame walk,
 * crashrec_decode, crashrec_add_text, crashrec_encode, logentry_encode),
 * not with the run's own code.
 *
 *   merge_expect DATAHEX COMMENTHEX [utf8|bytes]
 *
 * DATAHEX is the report data (log entries back to back, no length
 * prefix), COMMENTHEX the comment's bytes (may be empty), both as pairs of
 * hexadecimal digits. A comment that does not fit is cut to its longest
 * prefix that does: one that ends between two UTF-8 characters with
 * utf8, at any byte with bytes (the default). Each prefix is tried from
 * the longest down, merged afresh and read back, and the first one that
 * comes back whole and fits the data wins; when none does, the data stay
 * as they are. Prints the new data as hexadecimal digits and a line feed,
 * exit 0; an empty comment leaves the data as they are. Exit 2 with a
 * message on stderr when the data are no log entries ending in a record. */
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

/* Marks in cut[0..len] where a prefix may end: between two characters,
 * a character being a lead byte with all the continuation bytes it
 * announces, or else any single byte. */
static void merge_boundaries(const uint8_t *t, size_t len, bool utf8, bool *cut)
{
    for (size_t i = 0; i <= len; i++) cut[i] = !utf8;
    if (!utf8) return;
    size_t i = 0;
    cut[0] = true;
    while (i < len) {
        size_t k = t[i] >= 0xF8 ? 1 : t[i] >= 0xF0 ? 4 : t[i] >= 0xE0 ? 3 : t[i] >= 0xC0 ? 2 : 1;
        if (i + k > len) k = 1;
        for (size_t j = 1; j < k; j++)
            if ((t[i + j] & 0xC0) != 0x80) k = 1;
        i += k;
        cut[i] = true;
    }
}

/* Merges the first len bytes of the comment into a fresh decode of the
 * payload and writes the entry at data + last; true when the record read
 * back ends with exactly that text and everything fits. */
static bool merge_try(const recbuf *payload, uint32_t count, const uint8_t *comment, size_t len,
                      uint8_t *data, long n, long last, long *n_out)
{
    if (len + (size_t)n + 8 > REPORT_DATA_MAX) return false;
    char text[MERGE_COMMENT_MAX + 1];
    memcpy(text, comment, len);
    text[len] = '\0';
    crashrec rec;
    memset(&rec, 0, sizeof rec);
    int st = crashrec_decode(&rec, payload);
    if (st == ST_OK) st = crashrec_add_text(&rec, text);
    recbuf merged;
    if (st == ST_OK) st = crashrec_encode(&rec, &merged);
    crashrec_free(&rec);
    if (st != ST_OK) return false;

    crashrec back;
    memset(&back, 0, sizeof back);
    bool whole = crashrec_decode(&back, &merged) == ST_OK && back.item_count > 0 &&
                 back.items[back.item_count - 1].type == ITEM_TEXT &&
                 back.items[back.item_count - 1].data &&
                 strcmp((const char *)back.items[back.item_count - 1].data, text) == 0;
    crashrec_free(&back);
    if (!whole) return false;

    uint8_t entry[LOGENTRY_HEADER + RECBUF_MAX];
    int32_t written = logentry_encode(&merged, count, entry, sizeof entry);
    if (written < 0 || last + written > REPORT_DATA_MAX) return false;
    memcpy(data + last, entry, (size_t)written);
    *n_out = last + written;
    return true;
}

static int merge_fail(const char *what)
{
    fprintf(stderr, "merge_expect: %s\n", what);
    return 2;
}

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) return merge_fail("usage: merge_expect DATAHEX COMMENTHEX [utf8|bytes]");
    bool utf8 = argc == 4 && strcmp(argv[3], "utf8") == 0;
    if (argc == 4 && !utf8 && strcmp(argv[3], "bytes") != 0)
        return merge_fail("the cut is utf8 or bytes");

    static uint8_t data[REPORT_DATA_MAX];
    long n = merge_unhex(argv[1], data, sizeof data);
    if (n < 1) return merge_fail("the data are not 1 to 1024 bytes of hexadecimal digits");
    static uint8_t comment_bytes[MERGE_COMMENT_MAX + 1];
    long clen = merge_unhex(argv[2], comment_bytes, MERGE_COMMENT_MAX);
    if (clen < 0) return merge_fail("the comment is not hexadecimal digits");
    if (memchr(comment_bytes, 0, (size_t)clen)) return merge_fail("the comment holds a NUL");

    /* The frame walk: every entry must be a frame, the last one's payload
     * and count are kept. */
    recbuf payload;
    uint32_t count = 0;
    long last = logentry_walk(data, (uint32_t)n, &payload, &count, NULL);
    if (last < 0) return merge_fail("the data are not log entries back to back");
    crashrec rec;
    memset(&rec, 0, sizeof rec);
    int st = crashrec_decode(&rec, &payload);
    crashrec_free(&rec);
    if (st != ST_OK) return merge_fail("the last record cannot be decoded");

    static bool cut[MERGE_COMMENT_MAX + 1];
    merge_boundaries(comment_bytes, (size_t)clen, utf8, cut);
    for (long len = clen; len > 0; len--) {
        if (cut[len] && merge_try(&payload, count, comment_bytes, (size_t)len, data, n, last, &n))
            break;
    }

    for (long i = 0; i < n; i++) printf("%02X", data[i]);
    printf("\n");
    return fflush(stdout) == 0 ? 0 : 2;
}
