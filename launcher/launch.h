/* launch.h - the front of the run: command-line split, launch gates, hex
 * decoding and the run itself. */
#ifndef LAUNCHER_LAUNCH_H
#define LAUNCHER_LAUNCH_H

#include <stdint.h>

#include "crashrec/crashrec.h"

#define LAUNCH_ENV_NAME   "KESTRIDE"
#define LAUNCH_ENV_BUF    256   /* the flag's value must fit with its terminator */
#define LAUNCH_MUTEX_NAME "MyKestrideMutex9283"
#define LAUNCH_MAX_TOKENS 4
#define LAUNCH_PORT_MIN   1024
#define LAUNCH_PORT_MAX   65535
#define DELIVERY_TIMEOUT_MS 30000
#define POLL_INTERVAL_MS    100 /* pause between two non-blocking steps of the run */

#ifdef __cplusplus
extern "C" {
#endif

/* The show-window value the entry point was given; read by the dialog. */
extern int32_t launch_show_cmd;

/* The last command-line copy made by split_args (the tokens point into
 * it) and the single-instance handle; both live until the process ends. */
extern char *launch_cmdline;
extern void *launch_mutex;

/* Splits a copy of line into at most max tokens, stored in tokens.
 * Returns the count, or -1 when the copy cannot be made. */
int32_t split_args(const char *line, char **tokens, int32_t max);

/* Launch gates: 1 to go on, 0 to stop. */
int launch_env_ok(void);
int launch_single_instance(void);

/* Reads a port in the manner of atoi (leading white space, one sign,
 * digits up to the first other character). Returns it when it lies in
 * LAUNCH_PORT_MIN..LAUNCH_PORT_MAX, else -1. */
int32_t launch_port(const char *text);

/* Decodes 2 * count hexadecimal digits of text into count bytes of out.
 * Returns out, or null when text or out is missing, count is 0, or a
 * non-digit (the terminator included) stands among the 2 * count
 * characters; never reads past the first non-digit. */
uint8_t *hex_decode(const char *text, uint8_t *out, uint32_t count);

/* Walks the log entries of data[0..n), decodes the last one's payload into
 * rec and stores its count word. Returns the last entry's offset, or -1
 * when an entry is malformed, the entries do not fill the n bytes exactly,
 * or the last payload is no valid crash record. rec may then hold a half
 * decoded record, fit only for crashrec_free. */
int32_t report_parse_last(const uint8_t *data, int32_t n, crashrec *rec, uint32_t *count_out);

/* The whole run from the tokens of the command line; returns the exit
 * code: 0 when the report was delivered in full or the user declined, 1
 * for every refusal or failure. */
int report_run(int32_t count, char **tokens);

#ifdef __cplusplus
}
#endif

#endif
