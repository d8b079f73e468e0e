/* reporthex.h - the hexadecimal token that carries report data on the
 * sender's command line: 4 digits of the 16-bit little-endian length, then
 * two digits a data byte, high nibble first.
 *
 * Errors: reporthex_encode returns the digits written, or -1. */
#ifndef CRASHREC_REPORTHEX_H
#define CRASHREC_REPORTHEX_H

#include <stdint.h>

#include "crashrec/recbuf.h"

/* Room for the longest token and its terminator. */
#define REPORTHEX_TOKEN_MAX (4 + 2 * REPORT_DATA_MAX + 1)

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the token of the n data bytes (1..REPORT_DATA_MAX), upper case
 * and terminated, into out, which needs 4 + 2n + 1 bytes. Returns the
 * digits written (4 + 2n), or -1 with nothing written when data or out is
 * missing or n is out of range. Allocates nothing and takes no lock, so a
 * crash handler may call it. */
int32_t reporthex_encode(const uint8_t *data, uint32_t n, char *out);

#ifdef __cplusplus
}
#endif

#endif
