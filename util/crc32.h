/* crc32.h - table-driven CRC-32 with the CRC-32/BZIP2 parameters
 * (polynomial 0x04C11DB7, MSB first, init 0xFFFFFFFF, final complement). */
#ifndef UTIL_CRC32_H
#define UTIL_CRC32_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Filled on first use; counts as filled when entry 1 is non-zero. */
extern uint32_t crc32_table[256];

void crc32_init_table(void);
/* No initial value and no final step: carries a CRC across calls.
 * A count of 0 or less, or missing bytes, returns crc unchanged. */
uint32_t crc32_update(const void *bytes, int32_t count, uint32_t crc);
/* The complete CRC of count bytes. */
uint32_t crc32_buf(const void *bytes, int32_t count);
/* The complete CRC from the stream's position to its end; 0 for no
 * stream. */
uint32_t crc32_file(FILE *stream);

#ifdef __cplusplus
}
#endif

#endif
