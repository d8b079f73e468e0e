/* fuzz_launch.cpp - the command line of the sender: the split into tokens
 * and the hexadecimal decoding of the data token, over any line.
 *
 * What must hold: the tokens lie inside the split's copy, in order and
 * apart, and read as the line does there; a decode succeeds exactly when
 * every character it takes is a digit, never reads past the terminator,
 * and gives bytes that print back as the digits; data that decode from a
 * token as the run takes them go through the run's walk and record parse
 * without harm. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "crashrec/crashrec.h"
#include "crashrec/recbuf.h"
#include "launcher/launch.h"
#include "util/heap.h"

/* The C locale's hexadecimal digits, by value. */
static bool fz_is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

static char fz_upper(char c) { return (c >= 'a' && c <= 'f') ? (char)(c - 'a' + 'A') : c; }

/* Decodes the first count byte pairs of text and checks the outcome
 * against the digits themselves. */
static void fz_check_decode(const char *text, uint32_t count)
{
    std::vector<uint8_t> out(count ? count : 1);
    uint8_t *r = hex_decode(text, out.data(), count);
    size_t len = strlen(text);
    bool digits = count > 0 && 2 * (size_t)count <= len;
    for (size_t i = 0; digits && i < 2 * (size_t)count; i++) digits = fz_is_hex(text[i]);
    if ((r != NULL) != digits) abort();
    if (!r) return;
    if (r != out.data()) abort();
    static const char hex[] = "0123456789ABCDEF";
    for (uint32_t i = 0; i < count; i++) {
        if (hex[out[i] >> 4] != fz_upper(text[2 * i])) abort();
        if (hex[out[i] & 15u] != fz_upper(text[2 * i + 1])) abort();
    }
}

/* The data token as the run reads it: four digits of the little-endian
 * length, then that many byte pairs and the end of the token. */
static void fz_run_token(const char *hex)
{
    uint8_t len[2];
    if (!hex_decode(hex, len, 2)) return;
    int32_t n = len[0] + 256 * len[1];
    if (n < 1 || n > REPORT_DATA_MAX) return;
    uint8_t data[REPORT_DATA_MAX];
    if (!hex_decode(hex + 4, data, (uint32_t)n)) return;
    if (hex[4 + 2 * n] != '\0') return;

    crashrec rec;
    memset(&rec, 0, sizeof rec);
    uint32_t count = 0;
    int32_t last = report_parse_last(data, n, &rec, &count);
    if (last >= n) abort();
    crashrec_free(&rec);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    /* A command line ends at its first NUL, as the system hands it over. */
    std::string line((const char *)bytes, size);
    const char *text = line.c_str();
    size_t len = strlen(text);

    char *tokens[LAUNCH_MAX_TOKENS + 1];
    for (char *&t : tokens) t = NULL;
    int32_t count = split_args(text, tokens, LAUNCH_MAX_TOKENS);
    if (count < 0 || count > LAUNCH_MAX_TOKENS || tokens[LAUNCH_MAX_TOKENS]) abort();

    const char *copy = launch_cmdline;
    const char *prev_end = NULL;
    for (int32_t i = 0; i < count; i++) {
        const char *t = tokens[i];
        if (!t || t < copy || t > copy + len) abort();
        size_t tl = strlen(t); /* within the copy: it ends at its terminator */
        if (t + tl > copy + len) abort();
        if (prev_end && t <= prev_end) abort();
        /* The split only puts terminators in: the token reads as the line. */
        if (memcmp(t, text + (t - copy), tl) != 0) abort();
        prev_end = t + tl;
    }

    for (int32_t i = 0; i < count; i++) {
        uint32_t pairs = (uint32_t)(strlen(tokens[i]) / 2);
        fz_check_decode(tokens[i], pairs);
        /* One pair more than the token holds: refused at its end. */
        fz_check_decode(tokens[i], pairs + 1);
    }
    if (count == LAUNCH_MAX_TOKENS) fz_run_token(tokens[LAUNCH_MAX_TOKENS - 1]);

    heap_free(launch_cmdline);
    launch_cmdline = NULL;
    return 0;
}
