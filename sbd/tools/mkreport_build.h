/* mkreport_build.h - builds sample report data with the crash record
 * library: zero or more earlier log entries holding short records, then a
 * last entry holding a realistic full record; and the hexadecimal token
 * that carries report data on the sender's command line. */
#ifndef SBD_TOOLS_MKREPORT_BUILD_H
#define SBD_TOOLS_MKREPORT_BUILD_H

#include <stdint.h>

#define MKREPORT_MAX_FRAMES 16

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mkreport_opts {
    uint32_t entries;    /* log entries, 1 or more; the last one is full */
    uint32_t count;      /* occurrence count of the last entry */
    uint32_t code;       /* record code of the last entry */
    uint32_t frames;     /* frames of the last record, 0..MKREPORT_MAX_FRAMES */
    const char *text;    /* appended as a text item when given */
} mkreport_opts;

/* The defaults: one entry, count 1, code 0xC0000005, 4 frames, no text. */
void mkreport_defaults(mkreport_opts *o);

/* Writes the report data to out (cap bytes). Returns the length, or -1
 * when an option is out of range, memory runs out, a record does not fit
 * its 512 bytes or the data do not fit cap. */
int32_t mkreport_build(const mkreport_opts *o, uint8_t *out, uint32_t cap);

/* Writes the hexadecimal token of n (1..1024) data bytes: 4 digits of the
 * little-endian length, then 2 digits per byte, upper case, terminated.
 * out needs 4 + 2n + 1 bytes. Returns the digits written, or -1. */
int32_t mkreport_hex(const uint8_t *data, uint32_t n, char *out);

#ifdef __cplusplus
}
#endif

#endif
