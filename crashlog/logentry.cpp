/* logentry.cpp - the log entry frame: three little-endian words (magic,
 * occurrence count, payload length) and the payload, moved between a recbuf
 * and a caller's memory buffer or a crash log's stream. The magic and the 512-byte bound on the
 * length are the frame's only guards. Nothing here allocates. */
#include "crashlog/logentry.h"

#include <stdio.h>

#include "crashlog/crashlog.h"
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
    bytes_put_le32(word, LOGENTRY_MAGIC);
    put_bytes(&cur, word, 4);
    bytes_put_le32(word, count);
    put_bytes(&cur, word, 4);
    bytes_put_le32(word, rec->length);
    put_bytes(&cur, word, 4);
    put_bytes(&cur, rec->data, rec->length);
    return (int32_t)(LOGENTRY_HEADER + rec->length);
}

extern "C" int32_t logentry_decode_header(const uint8_t *src, uint32_t avail, uint32_t *count_out,
                                          uint32_t *length_out)
{
    if (!src || !count_out || !length_out || avail < LOGENTRY_HEADER) return -1;

    uint8_t word[4];
    const uint8_t *cur = src;
    get_bytes(&cur, word, 4);
    uint32_t magic = bytes_get_le32(word);
    get_bytes(&cur, word, 4);
    *count_out = bytes_get_le32(word);
    get_bytes(&cur, word, 4);
    *length_out = bytes_get_le32(word);

    /* The header's count and length stay in the outputs on these failures. */
    if (magic != LOGENTRY_MAGIC) return -1;
    if (*length_out > RECBUF_MAX) return -1;
    return (int32_t)(LOGENTRY_HEADER + *length_out);
}

extern "C" int32_t logentry_decode(recbuf *rec, uint32_t *count_out, const uint8_t *src,
                                   uint32_t avail)
{
    if (!rec) return -1;
    int32_t size = logentry_decode_header(src, avail, count_out, &rec->length);
    /* A payload cut short leaves the data area untouched, as a bad header
     * does. */
    if (size < 0 || (uint32_t)size > avail) return -1;
    const uint8_t *cur = src + LOGENTRY_HEADER;
    get_bytes(&cur, rec->data, rec->length);
    return size;
}

extern "C" void logentry_cursor_init(logentry_cursor *cur, const uint8_t *data, uint32_t n)
{
    if (!cur) return;
    cur->data = data;
    cur->n = data ? n : 0;
    cur->pos = 0;
}

extern "C" int logentry_next(logentry_cursor *cur, recbuf *rec, uint32_t *count_out,
                             uint32_t *offset_out)
{
    if (!cur || !rec || !count_out) return -1;
    if (cur->pos >= cur->n) return 0;
    int32_t used = logentry_decode(rec, count_out, cur->data + cur->pos, cur->n - cur->pos);
    if (used < 0) return -1;
    if (offset_out) *offset_out = cur->pos;
    cur->pos += (uint32_t)used; /* never beyond n: the decoder checks the bytes left */
    return 1;
}

extern "C" int32_t logentry_walk(const uint8_t *data, uint32_t n, recbuf *last,
                                 uint32_t *count_out, uint32_t *entries_out)
{
    if (!data || !last || !count_out || n == 0) return -1;
    /* Offsets are returned as int32_t; report data are far smaller. */
    if (n > (uint32_t)INT32_MAX) return -1;
    logentry_cursor cur;
    logentry_cursor_init(&cur, data, n);
    uint32_t entries = 0, offset = 0;
    int r;
    while ((r = logentry_next(&cur, last, count_out, &offset)) == 1) entries++;
    if (r < 0) return -1;
    if (entries_out) *entries_out = entries;
    return (int32_t)offset;
}

extern "C" int logentry_write(struct crashlog *log, const recbuf *rec, uint32_t count)
{
    if (!log || !log->stream || !rec) return ST_BADARG;
    uint8_t frame[LOGENTRY_FRAME_MAX];
    int32_t size = logentry_encode(rec, count, frame, sizeof frame);
    if (size < 0) return ST_BADARG; /* a length above RECBUF_MAX */
    /* One write of the whole frame: the stream hands it to the system in
     * one piece when it is flushed. */
    if (fwrite(frame, 1, (size_t)size, log->stream) < (size_t)size) return ST_BADDATA;
    /* A buffered stream only learns of a full disk when it flushes. */
    if (fflush(log->stream) != 0) return ST_BADDATA;
    return ST_OK;
}

extern "C" int logentry_read(struct crashlog *log, recbuf *rec, uint32_t *count_out)
{
    if (!log || !log->stream || !rec || !count_out) return ST_BADARG;
    uint8_t header[LOGENTRY_HEADER];
    if (fread(header, 4, 3, log->stream) == 3) {
        /* The header's count and length are stored even when it is bad. */
        int32_t size = logentry_decode_header(header, sizeof header, count_out, &rec->length);
        if (size >= 0 && fread(rec->data, 1, rec->length, log->stream) == rec->length) return ST_OK;
    }
    return feof(log->stream) ? ST_NOFILE : ST_BADDATA;
}
