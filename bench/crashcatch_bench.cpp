// The crash path's own cost, what a crashed game spends before the sender
// starts: building the record (with the trim), walking a stack, and the
// crash log's counted write with the history read back, in a log of a
// hundred entries (the size limit's worth).
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/benchcapture.h"
#include "crashcatch/cc_internal.h"
#include "crashcatch/ccrec.h"
#include "crashcatch/crashcatch.h"

namespace {

const uint64_t CODE = 0x401000, STACK = 0x100000;
const uint32_t STACK_WORDS = 8192;

struct Image {
    std::vector<uint8_t> code = std::vector<uint8_t>(0x10000, 0x90);
    std::vector<uint32_t> stack = std::vector<uint32_t>(STACK_WORDS, 0x1234);
    ccrec_modules mods;
    Image()
    {
        memset(&mods, 0, sizeof mods);
        for (uint32_t i = 0; i < 16; i++) {
            ccrec_module &m = mods.mod[mods.count++];
            m.base = m.lo = CODE + i * 0x1000;
            m.hi = m.code_hi = m.lo + 0x1000;
            m.code_lo = m.lo;
            m.stamp = 0x5000 + i;
            snprintf(m.name, sizeof m.name, "module%02u.dll", i);
        }
        // A return address every 64 words, after an E8 call into the
        // function at CODE (so each fits the frame below), no frame
        // pointers, no unwind tables: the scan's worst case.
        for (uint32_t k = 0; k < STACK_WORDS / 64; k++) {
            uint32_t ra = (uint32_t)(CODE + 0x100 + k * 0x200);
            uint32_t rel = (uint32_t)(CODE - ra);
            code[ra - CODE - 5] = 0xE8;
            memcpy(&code[ra - CODE - 4], &rel, 4);
            stack[k * 64 + 63] = ra;
        }
    }
    static int read(void *ctx, uint64_t addr, void *dst, uint32_t n)
    {
        Image *im = (Image *)ctx;
        if (addr >= CODE && addr + n <= CODE + im->code.size()) {
            memcpy(dst, im->code.data() + (addr - CODE), n);
            return 0;
        }
        if (addr >= STACK && addr + n <= STACK + 4ull * STACK_WORDS) {
            memcpy(dst, (const uint8_t *)im->stack.data() + (addr - STACK), n);
            return 0;
        }
        return -1;
    }
};

void BM_CrashWalk(benchmark::State &state)
{
    Image im;
    ccrec_walk_in in;
    memset(&in, 0, sizeof in);
    in.pc = CODE + 0x10, in.sp = STACK, in.fp = 0, in.word = 4;
    in.stack_hi = STACK + 4ull * STACK_WORDS;
    in.read = Image::read, in.ctx = &im, in.mods = &im.mods;
    uint64_t frames[CCREC_FRAMES_MAX];
    uint32_t n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(n = ccrec_walk(&in, frames, CCREC_FRAMES_MAX));
    state.counters["frames"] = n;
}
BENCHMARK(BM_CrashWalk);

void BM_CrashBuild(benchmark::State &state)
{
    Image im;
    ccrec_crash c;
    memset(&c, 0, sizeof c);
    c.code = CRASHMAP_CODE_ACCESS;
    c.frame_count = CCREC_FRAMES_MAX;
    for (uint32_t i = 0; i < c.frame_count; i++) c.frames[i] = CODE + (i % 16) * 0x1000 + 0x10 + i;
    c.pc = c.frames[0];
    ccrec_product p;
    memset(&p, 0, sizeof p);
    snprintf(p.program, sizeof p.program, "game.exe");
    snprintf(p.version, sizeof p.version, "Game 1.4.2.0 build 2231");
    snprintf(p.os, sizeof p.os, "Windows 5.1 build 2600");
    snprintf(p.context, sizeof p.context, "level 3");
    recbuf rb;
    uint32_t kept = 0;
    for (auto _ : state) benchmark::DoNotOptimize(ccrec_build(&c, &p, &im.mods, &rb, &kept));
    state.counters["frames_kept"] = kept;
    state.counters["bytes"] = rb.length;
}
BENCHMARK(BM_CrashBuild);

// The crash log's counted write and the report data: through the log's
// library (stdio, arg 0) and as the crash path does it (system calls on
// memory of its own, arg 1), on a log of 100 entries.
int32_t collect_raw(const char *path, const recbuf *rec, uint8_t *out, uint32_t cap)
{
    static uint8_t image[CCREC_LOG_IMAGE];
    return ccrec_log_collect_raw(&ccplat_log_file, path, image, rec, nullptr, 2, CCREC_LOG_LIMIT,
                                 out, cap, nullptr);
}

void BM_CrashLogCollect(benchmark::State &state)
{
    const bool raw = state.range(0) == 1;
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/crashcatch_benchXXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        state.SkipWithError("no temporary directory");
        return;
    }
    std::string path = std::string(buf.data()) + "/crash.log";
    uint8_t out[REPORT_DATA_MAX];
    recbuf rb;
    for (int i = 0; i < 100; i++) {
        std::string text = "earlier crash " + std::to_string(i) + std::string(400, 'x');
        ccrec_build_report(text.c_str(), &rb);
        ccrec_log_collect(path.c_str(), &rb, nullptr, 2, CCREC_LOG_LIMIT, out, sizeof out, nullptr);
    }
    ccrec_build_report("this crash", &rb);
    int32_t n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            n = raw ? collect_raw(path.c_str(), &rb, out, sizeof out)
                    : ccrec_log_collect(path.c_str(), &rb, nullptr, 2, CCREC_LOG_LIMIT, out,
                                        sizeof out, nullptr));
    state.counters["data_bytes"] = n;
    unlink(path.c_str());
    rmdir(buf.data());
}
BENCHMARK(BM_CrashLogCollect)->Arg(0)->Arg(1);

// What install costs a game at start-up, beside the least any capture of
// fatal signals does (an alternate stack mapped and set, six handlers set
// and put back).
void BM_InstallUninstall(benchmark::State &state)
{
    crashcatch_config cfg;
    bench_capture_config(&cfg, "Bench");
    for (auto _ : state) {
        if (crashcatch_install(&cfg) != CRASHCATCH_OK) {
            state.SkipWithError("install refused");
            return;
        }
        crashcatch_uninstall();
    }
}
BENCHMARK(BM_InstallUninstall);

void BM_InstallBaseline(benchmark::State &state)
{
    for (auto _ : state) bench_capture_baseline();
}
BENCHMARK(BM_InstallBaseline);

} // namespace
