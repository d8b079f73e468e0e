// crc_bench.cpp - CRC-32 throughput: the table-driven crc32_buf beside
// zlib's crc32 over the same 1 MiB buffer (different polynomials' bit
// orders, same amount of work per byte for a byte-wise table).
#include <benchmark/benchmark.h>

#include <stdint.h>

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

} // namespace
