/* crc32.h - CRC-32 with the CRC-32/BZIP2 parameters (polynomial 0x04C11DB7,
 * MSB first, input and output not reflected, init 0xFFFFFFFF, final
 * complement).
 *
 * Errors: none of these can fail. Missing bytes or a count of 0 or less
 * feed nothing; a missing stream reads as no bytes.
 *
 * Every call gives the value of the one-table, one-byte-per-lookup
 * algorithm that fills crc32_table; how it gets there is chosen once per
 * process from what the processor offers (see crc32_way below). */
#ifndef UTIL_CRC32_H
#define UTIL_CRC32_H

#include <stdint.h>
#include <stdio.h>

/* crc32_file reads its stream in blocks of this many bytes. */
#define CRC32_FILE_BLOCK 65536

#ifdef __cplusplus
extern "C" {
#endif

/* Filled on first use; counts as filled when entry 1 is non-zero. */
extern uint32_t crc32_table[256];

/* Fills crc32_table. Single-threaded like the table itself: a program
 * that uses the CRC from several threads calls this (or any CRC) once
 * before they start. */
void crc32_init_table(void);
/* No initial value and no final step: carries a CRC across calls, so
 * feeding pieces in turn equals feeding their concatenation.
 * A count of 0 or less, or missing bytes, returns crc unchanged. */
uint32_t crc32_update(const void *bytes, int32_t count, uint32_t crc);
/* The complete CRC of count bytes; 0 for none. */
uint32_t crc32_buf(const void *bytes, int32_t count);
/* The complete CRC from the stream's position to its end; 0 for no
 * stream. The stream is left where reading stopped; a read error ends
 * the reading like the end of the file, and the value covers the bytes
 * read before it. Allocates nothing: the block lives on the stack. */
uint32_t crc32_file(FILE *stream);

/* The ways of computing the same CRC, for the tests and benchmarks that
 * compare them. crc32_update takes the fastest one available. */
typedef enum crc32_way {
    CRC32_WAY_BYTE = 0,   /* crc32_table, one byte per lookup */
    CRC32_WAY_SLICED = 1, /* sixteen tables, sixteen bytes per step */
    CRC32_WAY_CLMUL = 2   /* folding by carry-less multiplication (x86 PCLMULQDQ) */
} crc32_way;

/* Non-zero when this processor and build can take the way. */
int crc32_way_available(crc32_way way);
/* crc32_update through one given way; a way that is not available (or
 * not known) computes through CRC32_WAY_BYTE. */
uint32_t crc32_update_way(crc32_way way, const void *bytes, int32_t count, uint32_t crc);

#ifdef __cplusplus
}
#endif

#endif
