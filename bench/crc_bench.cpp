// crc_bench.cpp - CRC-32 throughput over the same 1 MiB of bytes: crc32_buf
// (the fastest way this processor offers), each of its ways on its own,
// crc32_file over a file of those bytes, and zlib's crc32 beside them. zlib
// computes the reflected CRC-32, not ours, but with the same amount of
// work per byte, so its figure is the bar to reach.
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <zlib.h>

#include "util/crc32.h"

namespace {

const size_t BENCH_CRC_BYTES = 1u << 20;

const std::vector<uint8_t> &bench_buffer()
{
    static std::vector<uint8_t> buf = [] {
        std::vector<uint8_t> b(BENCH_CRC_BYTES);
        uint32_t x = 0x12345678u;
        for (uint8_t &v : b) {
            x = x * 1103515245u + 12345u;
            v = (uint8_t)(x >> 24);
        }
        return b;
    }();
    return buf;
}

void BM_crc32_buf(benchmark::State &state)
{
    const std::vector<uint8_t> &buf = bench_buffer();
    for (auto _ : state) {
        uint32_t c = crc32_buf(buf.data(), (int32_t)buf.size());
        benchmark::DoNotOptimize(c);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)buf.size());
}
BENCHMARK(BM_crc32_buf);

void BM_zlib_crc32(benchmark::State &state)
{
    const std::vector<uint8_t> &buf = bench_buffer();
    for (auto _ : state) {
        uLong c = crc32(0L, buf.data(), (uInt)buf.size());
        benchmark::DoNotOptimize(c);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)buf.size());
}
BENCHMARK(BM_zlib_crc32);

void BM_crc32_way(benchmark::State &state)
{
    const crc32_way way = (crc32_way)state.range(0);
    if (!crc32_way_available(way)) {
        state.SkipWithError("not on this processor");
        return;
    }
    const std::vector<uint8_t> &buf = bench_buffer();
    for (auto _ : state) {
        uint32_t c = crc32_update_way(way, buf.data(), (int32_t)buf.size(), 0xFFFFFFFFu);
        benchmark::DoNotOptimize(c);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)buf.size());
}
BENCHMARK(BM_crc32_way)->ArgName("way")->Arg(CRC32_WAY_BYTE)->Arg(CRC32_WAY_SLICED)->Arg(CRC32_WAY_CLMUL);

// The same bytes in a private temporary file (in the page cache after the
// first pass), read from its start each time.
void BM_crc32_file(benchmark::State &state)
{
    const std::vector<uint8_t> &buf = bench_buffer();
    const char *base = getenv("TMPDIR");
    std::string path = std::string(base && *base ? base : "/tmp") + "/crc_benchXXXXXX";
    int fd = mkstemp(&path[0]);
    FILE *f = fd < 0 ? nullptr : fdopen(fd, "w+b");
    if (!f || fwrite(buf.data(), 1, buf.size(), f) != buf.size()) {
        state.SkipWithError("cannot write the file");
        if (f) fclose(f);
        unlink(path.c_str());
        return;
    }
    const uint32_t want = crc32_buf(buf.data(), (int32_t)buf.size());
    for (auto _ : state) {
        rewind(f);
        uint32_t c = crc32_file(f);
        if (c != want) {
            state.SkipWithError("file CRC differs");
            break;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)buf.size());
    fclose(f);
    unlink(path.c_str());
}
BENCHMARK(BM_crc32_file);

} // namespace
