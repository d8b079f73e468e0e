/* recbuf.h - the fixed-size buffer that carries one encoded crash record,
 * and the sizes shared across the system. Never allocated: whoever declares
 * a recbuf owns it. */
#ifndef CRASHREC_RECBUF_H
#define CRASHREC_RECBUF_H

#include <stdint.h>

#include "report/contract.h" /* REPORT_DATA_MAX */

#define RECBUF_MAX 512 /* largest encoded crash record */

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
