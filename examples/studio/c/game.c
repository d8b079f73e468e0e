/* game.c - a game in C alone, built against the installed package:
 *   game --host HOST --port PORT [--log PATH] [--crash null|report]
 * It starts the sender installed beside it. */
#include <stdlib.h>
#include <string.h>

#include "crashcatch/crashcatch.h"

/* Kept out of line, so that the crash has a frame of its own to name. */
__attribute__((noinline)) static void crash_null(volatile int *p) { *p = 1; }

int main(int argc, char **argv)
{
    const char *crash = "null";
    crashcatch_config cfg;
    crashcatch_defaults(&cfg);
    cfg.product = "Studio Game";
    cfg.version[0] = 1; cfg.version[1] = 2; cfg.version[2] = 3; cfg.build = 7;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--host") == 0) cfg.host = argv[i + 1];
        else if (strcmp(argv[i], "--port") == 0) cfg.port = (uint32_t)atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--log") == 0) cfg.log_path = argv[i + 1];
        else if (strcmp(argv[i], "--crash") == 0) crash = argv[i + 1];
    }
    if (crashcatch_install(&cfg) != CRASHCATCH_OK) return 2;
    crashcatch_set_context("level 1");
    if (strcmp(crash, "report") == 0) return crashcatch_report("save failed") == CRASHCATCH_OK ? 0 : 3;
    crash_null((volatile int *)(argc > 1000 ? (void *)argv : NULL));
    return 1;
}
