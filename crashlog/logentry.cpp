/* logentry.cpp - the log entry frame: three little-endian words (magic,
 * occurrence count, payload length) and the payload, moved between a recbuf
 * and a caller's memory buffer. The magic and the 512-byte bound on the
 * length are the frame's only guards. Nothing here allocates. */
#include "crashlog/logentry.h"

#include "util/bytes.h"

extern "C" int32_t logentry_encode(const recbuf *rec, uint32_t count, uint8_t *dst,
                                   uint32_t capacity)
{
    if (!rec || !dst) return -1;
    /* Compared in 64 bits so that no length can wrap past the capacity. */
    if ((uint64_t)rec->length + LOGENTRY_HEADER > capacity) return -1;
    if (rec->length > RECBUF_MAX) return -1;

    uint8_t word[4];
    uint8_t *cur = dst;
    put_le32(word, LOGENTRY_MAGIC);
    put_bytes(&cur, word, 4);
    put_le32(word, count);
    put_bytes(&cur, word, 4);
    put_le32(word, rec->length);
    put_bytes(&cur, word, 4);
    put_bytes(&cur, rec->data, rec->length);
    return (int32_t)(LOGENTRY_HEADER + rec->length);
}

extern "C" int32_t logentry_decode(recbuf *rec, uint32_t *count_out, const uint8_t *src,
                                   uint32_t avail)
{
    if (!rec || !src || avail < LOGENTRY_HEADER) return -1;

    uint8_t word[4];
    const uint8_t *cur = src;
    get_bytes(&cur, word, 4);
    uint32_t magic = get_le32(word);
    get_bytes(&cur, word, 4);
    *count_out = get_le32(word);
    get_bytes(&cur, word, 4);
    rec->length = get_le32(word);

    /* The header's count and length stay in the outputs on these failures;
     * the data area is left untouched. */
    if (magic != LOGENTRY_MAGIC) return -1;
    if (rec->length > RECBUF_MAX) return -1;
    if (avail - LOGENTRY_HEADER < rec->length) return -1;

    get_bytes(&cur, rec->data, rec->length);
    return (int32_t)(LOGENTRY_HEADER + rec->length);
}
