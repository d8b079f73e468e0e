// crashlog_writer.cpp - one of the writers that the crash log tests start
// side by side on one log file.
//
//   crashlog_writer LOG GO NAME N OTHER
//
// Waits (at most 60 s) until the file GO exists, so that every writer
// starts at once, then makes N rounds of: a counted write of "shared",
// a counted write of NAME, and on every tenth round an append of
// "append-NAME". After its first round it makes LOG.NAME.started and
// waits (at most 60 s) for LOG.OTHER.started, so that on a busy machine,
// where one process may be kept off the processor for longer than the
// other's whole run takes, the two still write at the same time. Writes "FIRST LAST" (clock_ms at the first and the last
// write) to LOG.NAME.times, so the test can tell that the writers really
// ran at the same time. Exits 0 when every write reported ST_OK, 1 when
// one did not (its status on stderr), 2 for bad arguments or no start.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "crashlog/crashlog.h"
#include "util/clock.h"
#include "util/kern.h"

static recbuf rec_of(const std::string &s)
{
    recbuf r;
    memset(&r, 0, sizeof r);
    r.length = (uint32_t)s.size();
    memcpy(r.data, s.data(), s.size());
    return r;
}

static bool exists(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (f) fclose(f);
    return f != NULL;
}

int main(int argc, char **argv)
{
    if (argc != 6) return 2;
    const char *path = argv[1];
    const std::string name = argv[3];
    const int rounds = atoi(argv[4]);
    const std::string started = std::string(path) + "." + name + ".started";
    const std::string other = std::string(path) + "." + argv[5] + ".started";
    for (int waited = 0; !exists(argv[2]); waited++) {
        if (waited >= 60000) return 2;
        kern_sleep(1);
    }
    crashlog log;
    memset(&log, 0, sizeof log);
    if (crashlog_init(path, &log) != ST_OK) return 2;
    const recbuf shared = rec_of("shared");
    const recbuf own = rec_of(name);
    const recbuf appended = rec_of("append-" + name);
    const int32_t first = clock_ms();
    for (int i = 0; i < rounds; i++) {
        int st;
        if ((st = crashlog_add(&log, &shared, 1, 65536)) != ST_OK ||
            (st = crashlog_add(&log, &own, 1, 65536)) != ST_OK ||
            (i % 10 == 0 && (st = crashlog_append(&log, &appended, 1)) != ST_OK)) {
            fprintf(stderr, "%s: round %d: status %d\n", name.c_str(), i, st);
            crashlog_close(&log);
            return 1;
        }
        if (i == 0) {
            FILE *f = fopen(started.c_str(), "wb");
            if (!f || fclose(f) != 0) return 2;
            for (int waited = 0; !exists(other.c_str()); waited++) {
                if (waited >= 60000) return 2;
                kern_sleep(1);
            }
        }
    }
    const int32_t last = clock_ms();
    crashlog_close(&log);
    FILE *t = fopen((std::string(path) + "." + name + ".times").c_str(), "w");
    if (!t) return 2;
    fprintf(t, "%ld %ld\n", (long)first, (long)last);
    return fclose(t) == 0 ? 0 : 2;
}
