// crashrec_bench.cpp - decoding and encoding again one full 512-byte crash
// record, as the sender does once per report (decode, encode, release).
#include <benchmark/benchmark.h>

#include <stdint.h>

#include "bench/benchrec.h"
#include "crashrec/crashrec.h"

namespace {

void BM_crashrec_decode_encode(benchmark::State &state)
{
    recbuf in;
    bench_full_record(&in);
    if (in.length != RECBUF_MAX) {
        state.SkipWithError("record is not 512 bytes");
        return;
    }
    for (auto _ : state) {
        crashrec r;
        recbuf out;
        int a = crashrec_decode(&r, &in);
        int b = crashrec_encode(&r, &out);
        benchmark::DoNotOptimize(a + b);
        benchmark::DoNotOptimize(out.data[511]);
        crashrec_free(&r);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * RECBUF_MAX);
}
BENCHMARK(BM_crashrec_decode_encode);

} // namespace
