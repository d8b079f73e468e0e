// game.cpp - the same game in C++, built against the installed package:
//   game_cxx --host HOST --port PORT [--log PATH] [--crash null|report]
// It starts the sender installed beside it.
#include <cstdlib>
#include <string>

#include "crashcatch/crashcatch.h"

// Kept out of line, so that the crash has a frame of its own to name.
__attribute__((noinline)) static void crash_null(volatile int *p) { *p = 1; }

int main(int argc, char **argv)
{
    std::string crash = "null";
    crashcatch_config cfg;
    crashcatch_defaults(&cfg);
    cfg.product = "Studio Game";
    cfg.version[0] = 1; cfg.version[1] = 2; cfg.version[2] = 3; cfg.build = 7;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--host") cfg.host = argv[i + 1];
        else if (flag == "--port") cfg.port = (uint32_t)std::atoi(argv[i + 1]);
        else if (flag == "--log") cfg.log_path = argv[i + 1];
        else if (flag == "--crash") crash = argv[i + 1];
    }
    if (crashcatch_install(&cfg) != CRASHCATCH_OK) return 2;
    crashcatch_set_context("level 1");
    if (crash == "report") return crashcatch_report("save failed") == CRASHCATCH_OK ? 0 : 3;
    crash_null(static_cast<volatile int *>(argc > 1000 ? static_cast<void *>(argv) : nullptr));
    return 1;
}
