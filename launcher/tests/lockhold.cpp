/* lockhold.cpp - a helper of the end-to-end tests: takes the sender's
 * single-instance lock through the same kernel layer as the sender,
 * prints "locked" (or "busy" when another process holds it), and keeps
 * the lock until its standard input closes or the time limit passes
 * (the first argument, in seconds; 60 by default).
 *
 * "lockhold env" instead prints "env-ok" or "env-refused", the verdict of
 * the sender's environment gate, so a test can tell that the flag it sets
 * reaches a program started the way it starts the sender. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <thread>

#include "launcher/launch.h"
#include "util/kern.h"

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "env") == 0) {
        puts(launch_env_ok() ? "env-ok" : "env-refused");
        fflush(stdout);
        return 0;
    }
    long seconds = argc > 1 ? strtol(argv[1], NULL, 10) : 60;
    if (seconds <= 0 || seconds > 3600) seconds = 60;
    if (!launch_single_instance()) {
        puts("busy");
        fflush(stdout);
        return 1;
    }
    puts(launch_mutex ? "locked" : "unlocked");
    fflush(stdout);
    /* The time limit: a test that dies never leaves the lock held for long. */
    std::thread([seconds] {
        kern_sleep((uint32_t)seconds * 1000u);
        fflush(stdout);
        _Exit(2);
    }).detach();
    while (getchar() != EOF) {
    }
    return 0;
}
