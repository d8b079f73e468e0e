/* bytes.h - byte cursors. Neither checks room or arguments: every caller
 * checks its bounds before it moves a byte. Inline, because the record
 * codec moves most of its fields through them four bytes at a time: a
 * word is then one move, where a call (or, in a build for size, a string
 * instruction) would cost more than the field. */
#ifndef UTIL_BYTES_H
#define UTIL_BYTES_H

#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies count bytes from src to *cursor, then advances *cursor by count. */
static inline void put_bytes(uint8_t **cursor, const void *src, uint32_t count)
{
    if (count == 4)
        memcpy(*cursor, src, 4);
    else if (count)
        memcpy(*cursor, src, count);
    *cursor += count;
}
/* Copies count bytes from *cursor to dst, then advances *cursor by count. */
static inline void get_bytes(const uint8_t **cursor, void *dst, uint32_t count)
{
    if (count == 4)
        memcpy(dst, *cursor, 4);
    else if (count)
        memcpy(dst, *cursor, count);
    *cursor += count;
}

/* Little-endian helpers for code that packs words itself. */
void bytes_put_le32(uint8_t *p, uint32_t v);
uint32_t bytes_get_le32(const uint8_t *p);

#ifdef __cplusplus
}
#endif

#endif
