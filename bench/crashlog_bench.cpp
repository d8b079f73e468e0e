// Counted writes into a crash log that stands just below a 64 KiB size
// limit: every write scans the file from its start, so the figure is the
// worst case that the limit allows (the repeated record is the last entry)
// beside the best case (it is the first).
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "crashlog/crashlog.h"

namespace {

const uint32_t LIMIT = 65536;

recbuf bench_record(uint32_t length, uint32_t index)
{
    recbuf r;
    memset(&r, 0, sizeof r);
    r.length = length;
    for (uint32_t i = 0; i < length; i++) r.data[i] = (uint8_t)(i * 7u + 1u);
    // Distinct records differ in their first bytes, as crash records do.
    memcpy(r.data, &index, length < 4 ? length : 4);
    return r;
}

struct BenchLog {
    std::string dir;
    crashlog log;
    uint32_t entries = 0;

    bool open(uint32_t length)
    {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/crashlog_benchXXXXXX";
        if (!mkdtemp(&tmpl[0])) return false;
        dir = tmpl;
        std::string path = dir + "/log.bin";
        if (crashlog_init(path.c_str(), &log) != ST_OK) return false;
        // Distinct entries until one more would pass the limit.
        const uint32_t frame = 12 + length;
        while ((entries + 1) * frame <= LIMIT) {
            recbuf r = bench_record(length, entries);
            if (crashlog_add(&log, &r, 1, LIMIT) != ST_OK) return false;
            entries++;
        }
        return true;
    }

    void close()
    {
        crashlog_delete(&log);
        rmdir(dir.c_str());
    }
};

void run(benchmark::State &state, bool last)
{
    const uint32_t length = (uint32_t)state.range(0);
    BenchLog b;
    if (!b.open(length)) {
        state.SkipWithError("cannot build the log");
        return;
    }
    recbuf r = bench_record(length, last ? b.entries - 1 : 0);
    for (auto _ : state) {
        if (crashlog_add(&b.log, &r, 1, LIMIT) != ST_OK) {
            state.SkipWithError("counted write failed");
            break;
        }
    }
    state.counters["entries"] = b.entries;
    state.counters["file_bytes"] = crashlog_file_size(b.log.pathname);
    state.SetItemsProcessed(state.iterations());
    b.close();
}

// An append to the same log: it walks the entries to make sure that it
// writes after the last whole one. The file is cut back to its size
// between iterations, outside the timing.
void BM_CrashlogAppend(benchmark::State &state)
{
    const uint32_t length = (uint32_t)state.range(0);
    BenchLog b;
    if (!b.open(length)) {
        state.SkipWithError("cannot build the log");
        return;
    }
    crashlog_close(&b.log);
    const off_t size = crashlog_file_size(b.log.pathname);
    recbuf r = bench_record(length, b.entries);
    for (auto _ : state) {
        if (crashlog_append(&b.log, &r, 1) != ST_OK) {
            state.SkipWithError("append failed");
            break;
        }
        state.PauseTiming();
        crashlog_close(&b.log);
        if (truncate(b.log.pathname, size) != 0) state.SkipWithError("cannot cut the log back");
        state.ResumeTiming();
    }
    state.counters["entries"] = b.entries;
    state.counters["file_bytes"] = (double)size;
    state.SetItemsProcessed(state.iterations());
    b.close();
}

void BM_CrashlogAddRepeatLast(benchmark::State &state) { run(state, true); }
void BM_CrashlogAddRepeatFirst(benchmark::State &state) { run(state, false); }

} // namespace

BENCHMARK(BM_CrashlogAddRepeatLast)->Arg(64)->Arg(500);
BENCHMARK(BM_CrashlogAddRepeatFirst)->Arg(64)->Arg(500);
BENCHMARK(BM_CrashlogAppend)->Arg(64)->Arg(500);
