/* logentry.h - the log entry frame: magic, count and length words (little
 * endian) followed by up to 512 payload bytes, moved between a recbuf and
 * a memory buffer. */
#ifndef CRASHLOG_LOGENTRY_H
#define CRASHLOG_LOGENTRY_H

#include <stdint.h>

#include "util/recbuf.h"

#define LOGENTRY_MAGIC  8982u
#define LOGENTRY_HEADER 12u

#ifdef __cplusplus
extern "C" {
#endif

/* Returns the bytes written (12 + length), or -1 with nothing written. */
int32_t logentry_encode(const recbuf *rec, uint32_t count, uint8_t *dst, uint32_t capacity);
/* Returns the bytes consumed (12 + length), or -1. count_out must be given. */
int32_t logentry_decode(recbuf *rec, uint32_t *count_out, const uint8_t *src, uint32_t avail);

#ifdef __cplusplus
}
#endif

#endif
