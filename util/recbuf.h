/* recbuf.h - the fixed-size buffer that carries one encoded crash record,
 * and the sizes shared across the system. Never allocated: whoever declares
 * a recbuf owns it. */
#ifndef UTIL_RECBUF_H
#define UTIL_RECBUF_H

#include <stdint.h>

#define RECBUF_MAX       512  /* largest encoded crash record */
#define REPORT_DATA_MAX  1024 /* largest report data, in bytes */
#define POLL_INTERVAL_MS 100  /* pause between two non-blocking steps */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct recbuf {
    uint32_t length;             /* bytes of data in use, 0..RECBUF_MAX */
    uint8_t data[RECBUF_MAX];
} recbuf;

#ifdef __cplusplus
}
#endif

#endif
