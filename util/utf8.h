/* utf8.h - where UTF-8 text may be cut: the one rule for every place that
 * shortens a text that may be UTF-8 (a comment merged into a record, a
 * dialog's field at its limit, a terminal line's backspace).
 *
 * A character is a lead byte and the continuation bytes it announces,
 * when they all follow; any other byte (a stray continuation, a byte that
 * leads nothing, a lead whose continuation is missing) is a character of
 * its own, so every text has a cut at each character and nothing is ever
 * read past the length given.
 *
 * Header only (static inline), for every module and for the desktop
 * dialog's loadable module alike. Nothing here fails or allocates. */
#ifndef UTIL_UTF8_H
#define UTIL_UTF8_H

#include <stddef.h>

/* Whether byte c continues a character (10xxxxxx). */
static inline int utf8_is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

/* The bytes that a character beginning with byte c has: 2, 3 or 4 for a
 * lead byte (0xC0..0xF7), 1 for any other byte. */
static inline size_t utf8_lead_length(unsigned char c)
{
    if (c >= 0xF0 && c <= 0xF7) return 4;
    if (c >= 0xE0 && c < 0xF0) return 3;
    if (c >= 0xC0 && c < 0xE0) return 2;
    return 1;
}

/* The bytes of the character at text[0..left) (left at least 1): its lead
 * byte and the continuation bytes it announces when they are all there,
 * else 1. */
static inline size_t utf8_char_length(const char *text, size_t left)
{
    const unsigned char *t = (const unsigned char *)text;
    size_t k = utf8_lead_length(t[0]);
    if (k > left) return 1;
    for (size_t i = 1; i < k; i++)
        if (!utf8_is_continuation(t[i])) return 1;
    return k;
}

/* The length of the longest start of text[0..full) that is at most len
 * bytes and ends between two characters: len itself when len >= full,
 * otherwise len less the bytes of a character that len would cut. */
static inline size_t utf8_cut(const char *text, size_t len, size_t full)
{
    if (len >= full) return full;
    size_t at = 0;
    while (at < len) {
        size_t k = utf8_char_length(text + at, full - at);
        if (at + k > len) break;
        at += k;
    }
    return at;
}

#endif
