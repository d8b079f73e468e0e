/* launch.h - the front of the run: command-line split, launch gates, hex
 * decoding and the run itself. */
#ifndef LAUNCHER_LAUNCH_H
#define LAUNCHER_LAUNCH_H

#include <stdint.h>

#include "crashrec/crashrec.h"

#define LAUNCH_ENV_NAME   "KESTRIDE"
#define LAUNCH_MUTEX_NAME "MyKestrideMutex9283"
#define LAUNCH_MAX_TOKENS 4
#define DELIVERY_TIMEOUT_MS 30000

#ifdef __cplusplus
extern "C" {
#endif

extern int32_t launch_show_cmd;

int32_t split_args(const char *line, char **tokens, int32_t max);
int launch_env_ok(void);
int launch_single_instance(void);
uint8_t *hex_decode(const char *text, uint8_t *out, uint32_t count);

int32_t report_parse_last(const uint8_t *data, int32_t n, crashrec *rec, uint32_t *count_out);
int report_run(int32_t count, char **tokens);

#ifdef __cplusplus
}
#endif

#endif
