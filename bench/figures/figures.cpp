// figures.cpp - the benchmark figures for targets without Google Benchmark
// (the i686 Windows build, run under Wine): CRC-32 throughput over 1 MiB,
// crc32_buf beside zlib's crc32, each way of the CRC, crc32_file over a
// file of the same bytes, the full-record decode plus encode, and the crash
// capture's install and uninstall beside the least any capture does (on
// Windows: the exception filter set and a handler thread started and
// ended; elsewhere: an alternate stack mapped and six handlers set). Each
// figure is the best of several timed batches. Prints one line a figure
// and exits 1 if a way disagrees with the one-table value.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <zlib.h>

#include "bench/benchcapture.h"
#include "bench/benchrec.h"
#include "crashcatch/crashcatch.h"
#include "crashrec/crashrec.h"
#include "util/crc32.h"

namespace {

const size_t FIG_CRC_BYTES = 1u << 20;
const int FIG_BATCHES = 7;
const double FIG_BATCH_SECONDS = 0.1;

volatile uint32_t fig_sink; // keeps each result alive

// Best nanoseconds per call of fn over FIG_BATCHES batches.
double best_ns(const std::function<void()> &fn)
{
    using clk = std::chrono::steady_clock;
    // Size a batch to about FIG_BATCH_SECONDS.
    long calls = 1;
    for (;;) {
        auto t0 = clk::now();
        for (long i = 0; i < calls; i++) fn();
        double s = std::chrono::duration<double>(clk::now() - t0).count();
        if (s >= FIG_BATCH_SECONDS / 4 || calls > (1L << 28)) break;
        calls *= 2;
    }
    calls *= 4;
    double best = 1e300;
    for (int b = 0; b < FIG_BATCHES; b++) {
        auto t0 = clk::now();
        for (long i = 0; i < calls; i++) fn();
        double ns = std::chrono::duration<double, std::nano>(clk::now() - t0).count() / (double)calls;
        if (ns < best) best = ns;
    }
    return best;
}

double gib_per_s(double ns_per_call, size_t bytes)
{
    return (double)bytes / ns_per_call * 1e9 / (1024.0 * 1024.0 * 1024.0);
}

} // namespace

int main()
{
    std::vector<uint8_t> buf(FIG_CRC_BYTES);
    uint32_t x = 0x12345678u;
    for (uint8_t &v : buf) {
        x = x * 1103515245u + 12345u;
        v = (uint8_t)(x >> 24);
    }
    const int32_t n = (int32_t)buf.size();
    const uint32_t want = crc32_update_way(CRC32_WAY_BYTE, buf.data(), n, 0xFFFFFFFFu);
    int bad = 0;

    printf("%-28s %12s %10s\n", "figure (1 MiB unless said)", "ns/call", "GiB/s");
    double buf_ns = best_ns([&] { fig_sink = crc32_buf(buf.data(), n); });
    if (crc32_buf(buf.data(), n) != ~want) bad = 1;
    printf("%-28s %12.0f %10.2f\n", "crc32_buf", buf_ns, gib_per_s(buf_ns, buf.size()));
    double zlib_ns = best_ns([&] { fig_sink = (uint32_t)crc32(0L, buf.data(), (uInt)buf.size()); });
    printf("%-28s %12.0f %10.2f\n", "zlib crc32", zlib_ns, gib_per_s(zlib_ns, buf.size()));

    const char *way_names[] = {"crc32 way byte", "crc32 way sliced", "crc32 way clmul"};
    for (crc32_way way : {CRC32_WAY_BYTE, CRC32_WAY_SLICED, CRC32_WAY_CLMUL}) {
        if (!crc32_way_available(way)) {
            printf("%-28s %12s\n", way_names[way], "absent");
            continue;
        }
        if (crc32_update_way(way, buf.data(), n, 0xFFFFFFFFu) != want) bad = 1;
        double ns = best_ns([&] { fig_sink = crc32_update_way(way, buf.data(), n, 0xFFFFFFFFu); });
        printf("%-28s %12.0f %10.2f\n", way_names[way], ns, gib_per_s(ns, buf.size()));
    }

    std::error_code ec;
    std::filesystem::path path = std::filesystem::temp_directory_path(ec) /
                                 ("crs_figures_" + std::to_string(std::chrono::steady_clock::now()
                                                                      .time_since_epoch().count()));
    FILE *f = ec ? nullptr : fopen(path.string().c_str(), "w+b");
    if (f && fwrite(buf.data(), 1, buf.size(), f) == buf.size()) {
        rewind(f);
        if (crc32_file(f) != ~want) bad = 1;
        double ns = best_ns([&] {
            rewind(f);
            fig_sink = crc32_file(f);
        });
        printf("%-28s %12.0f %10.2f\n", "crc32_file", ns, gib_per_s(ns, buf.size()));
    } else {
        printf("%-28s %12s\n", "crc32_file", "no file");
    }
    if (f) fclose(f);
    std::filesystem::remove(path, ec);

    recbuf in;
    bench_full_record(&in);
    if (in.length != RECBUF_MAX) {
        printf("record is %u bytes, not %u\n", (unsigned)in.length, (unsigned)RECBUF_MAX);
        return 1;
    }
    double rt_ns = best_ns([&] {
        crashrec r;
        recbuf out;
        int st = crashrec_decode(&r, &in) + crashrec_encode(&r, &out);
        fig_sink = (uint32_t)st + out.data[511];
        crashrec_free(&r);
    });
    printf("%-28s %12.0f\n", "record decode+encode (512 B)", rt_ns);

    crashcatch_config cfg;
    bench_capture_config(&cfg, "Figures");
    double install_ns = best_ns([&] {
        if (crashcatch_install(&cfg) != CRASHCATCH_OK) bad = 1;
        crashcatch_uninstall();
    });
    double base_ns = best_ns(bench_capture_baseline);
    printf("%-28s %12.0f\n", "capture install+uninstall", install_ns);
    printf("%-28s %12.0f\n", "capture baseline", base_ns);
    printf("capture install / baseline: %.2f\n", install_ns / base_ns);
    printf("crc32_buf / zlib crc32 throughput: %.2f\n", zlib_ns / buf_ns);
    if (bad) printf("a way of the CRC disagrees with the one-table value, or install failed\n");
    return bad;
}
