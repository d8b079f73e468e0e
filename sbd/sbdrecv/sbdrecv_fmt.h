/* sbdrecv_fmt.h - turns received report data into readable text: the log
 * entries with their counts, the last entry's crash record with its
 * signature. It decodes with the crash record library and prints every
 * text escaped, so hostile bytes cannot reach the terminal. */
#ifndef SBD_SBDRECV_FMT_H
#define SBD_SBDRECV_FMT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Receives the output piece by piece (NUL-terminated pieces). */
typedef void (*sbdrecv_sink)(void *ctx, const char *text);

/* Prints a description of the n bytes of report data. Returns 0 when every
 * log entry and the last entry's record decoded, -1 otherwise (what could
 * be read is still printed, followed by what went wrong). */
int sbdrecv_format(const uint8_t *data, uint32_t n, sbdrecv_sink sink, void *ctx);

/* Writes text (null: the word none) in double quotes, with \\, \" and every
 * byte outside 0x20..0x7E escaped (\n, \r, \t, or \xNN). */
void sbdrecv_put_text(const char *text, sbdrecv_sink sink, void *ctx);

#ifdef __cplusplus
}
#endif

#endif
