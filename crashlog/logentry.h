/* logentry.h - the log entry frame: magic, count and length words (little
 * endian) followed by up to 512 payload bytes, moved between a recbuf and
 * a memory buffer or a crash log's stream; and the one walk over report data, which are log
 * entries laid end to end.
 *
 * Errors: the frame functions and the walk return a size or an offset, and
 * -1 for failure; logentry_next returns 1, 0 or -1 as said there; the two
 * that move a frame over a crash log's stream return a status
 * (crashrec/status.h). */
#ifndef CRASHLOG_LOGENTRY_H
#define CRASHLOG_LOGENTRY_H

#include <stdint.h>

#include "crashrec/recbuf.h"
#include "crashrec/status.h"

#define LOGENTRY_MAGIC  8982u
#define LOGENTRY_HEADER 12u
#define LOGENTRY_FRAME_MAX (LOGENTRY_HEADER + RECBUF_MAX) /* 524: the largest frame */

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the frame of rec with the given count into dst. Returns the bytes
 * written (12 + length), or -1 with nothing written when rec or dst is
 * missing, rec->length exceeds RECBUF_MAX, or the frame needs more than
 * capacity bytes. */
int32_t logentry_encode(const recbuf *rec, uint32_t count, uint8_t *dst, uint32_t capacity);

/* Reads the header at src, the first 12 of avail bytes: the count into
 * *count_out and the length into *length_out. Returns the size of the
 * whole frame (12 + length), which may exceed avail: the payload is not
 * looked at. Returns -1 with nothing stored when src or an output is
 * missing or fewer than 12 bytes are there, and -1 with the header's count
 * and length stored when the magic is wrong or the length exceeds
 * RECBUF_MAX. */
int32_t logentry_decode_header(const uint8_t *src, uint32_t avail, uint32_t *count_out,
                               uint32_t *length_out);

/* Reads one frame from the avail bytes at src into rec and *count_out.
 * Returns the bytes consumed (12 + length), or -1 when rec, src or
 * count_out is missing, fewer than 12 bytes are there, the magic is wrong,
 * the length exceeds RECBUF_MAX or the payload is cut short. After a
 * failure past the header, *count_out and rec->length hold the header's
 * words and the data area is untouched. */
int32_t logentry_decode(recbuf *rec, uint32_t *count_out, const uint8_t *src, uint32_t avail);

/* A cursor over report data: entries are taken one after another from
 * offset 0 until the n bytes are used up. */
typedef struct logentry_cursor {
    const uint8_t *data;
    uint32_t n;
    uint32_t pos; /* offset of the next entry */
} logentry_cursor;

/* Sets the cursor at the start of data[0..n). Nothing is read yet. */
void logentry_cursor_init(logentry_cursor *cur, const uint8_t *data, uint32_t n);

/* Decodes the entry at the cursor into rec and *count_out, stores its
 * offset in *offset_out (when given) and moves past it. Returns 1 for an
 * entry, 0 when the data are used up, and -1 when the bytes at the cursor
 * are no whole entry (or cur, rec or count_out is missing); the cursor
 * then stays where it was, and rec and *count_out are as logentry_decode
 * leaves them. */
int logentry_next(logentry_cursor *cur, recbuf *rec, uint32_t *count_out, uint32_t *offset_out);

/* The walk that the run and every reader of report data use: data[0..n)
 * must be one or more whole entries that fill the n bytes exactly. Leaves
 * the last entry's payload in *last and its count in *count_out, the
 * number of entries in *entries_out (when given), and returns the last
 * entry's offset. Returns -1 when data, last or count_out is missing, n is
 * 0, or some entry is malformed; *last then holds whatever the failing
 * step left and is not to be trusted. */
int32_t logentry_walk(const uint8_t *data, uint32_t n, recbuf *last, uint32_t *count_out,
                      uint32_t *entries_out);

/* The frame on a crash log's open stream (the handle of crashlog.h, of
 * which only the stream is used). */
struct crashlog;

/* Writes rec's frame with the given count at the stream's position, in one
 * piece, and flushes it. ST_BADARG when log, its stream or rec is missing
 * or the length is above RECBUF_MAX (nothing written); ST_BADDATA when the
 * write or the flush fell short (what reached the file stays). Opens,
 * positions and locks nothing. */
int logentry_write(struct crashlog *log, const recbuf *rec, uint32_t count);
/* Reads one frame at the stream's position into rec and *count_out.
 * ST_NOFILE when the stream's end came first (before or inside the frame),
 * ST_BADDATA for a wrong magic, a length above RECBUF_MAX or a read error,
 * ST_BADARG for a missing argument or stream. After a failure the stream
 * stands after what was read; once the header was read whole, *count_out
 * and rec->length hold its words. */
int logentry_read(struct crashlog *log, recbuf *rec, uint32_t *count_out);

#ifdef __cplusplus
}
#endif

#endif
