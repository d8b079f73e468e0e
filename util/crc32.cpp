/* crc32.cpp - CRC-32/BZIP2 three ways with one result: one table lookup
 * per byte (the definition, and short pieces such as the signature's),
 * sixteen tables for sixteen bytes per step, and folding by carry-less
 * multiplication on x86 processors that have it (chosen at run time, so
 * the rest of the build stays plain i686 / x86-64).
 *
 * The arithmetic behind the fast ways. With the bits of a message M taken
 * as a polynomial over GF(2), first byte highest, the running value after M
 * is (crc * x^(8n) + M * x^32) mod P, which is also (M' * x^32) mod P where
 * M' is M with crc added into its first four bytes. Any polynomial
 * congruent to M' modulo P therefore gives the same running value, and the
 * folding keeps a 128-bit one: moving a block A = H * x^64 + L forward by d
 * bits multiplies it by x^d, and H * (x^(d+64) mod P) + L * (x^d mod P) is
 * congruent to that and still fits in 128 bits (64 by 32 bits each). At
 * the end the 128 bits are handed back to the table as sixteen message
 * bytes fed from a running value of 0, which gives X * x^32 mod P. */
#include "util/crc32.h"

#include <stddef.h>
#include <string.h>

#include <atomic>

#if defined(__i386__) || defined(__x86_64__)
#define CRC32_HAVE_CLMUL 1
#include <cpuid.h>
#include <immintrin.h>
#else
#define CRC32_HAVE_CLMUL 0
#endif

uint32_t crc32_table[256];

namespace {

constexpr uint32_t CRC32_POLY = 0x04C11DB7u;
constexpr int SLICES = 16;
/* Below this many bytes the folding's set-up costs more than it saves. */
constexpr size_t CLMUL_MIN = 64;

/* Entry i of the one table: i as the top byte, shifted through the
 * polynomial eight times. */
constexpr uint32_t table_entry(uint32_t i)
{
    uint32_t c = i << 24;
    for (int k = 0; k < 8; k++) c = (c & 0x80000000u) ? (c << 1) ^ CRC32_POLY : (c << 1);
    return c;
}

/* x^n mod P. */
constexpr uint32_t xpow_mod(unsigned n)
{
    uint32_t r = 1;
    for (unsigned k = 0; k < n; k++) r = (r & 0x80000000u) ? (r << 1) ^ CRC32_POLY : (r << 1);
    return r;
}

/* Slice k, entry b: the running value that byte b followed by k zero bytes
 * leaves from 0. Filled at first use, in zeroed storage rather than in the
 * program image (16 KiB that the shipped executable need not carry), and
 * without a guarded static, whose locking would pull half of the C++
 * runtime into a small executable. Single-threaded like crc32_table: two
 * first uses at once would both write the same values. */
uint32_t slice_table[SLICES][256];
std::atomic<bool> slices_filled{false};

const uint32_t (*slices())[256]
{
    if (!slices_filled.load(std::memory_order_acquire)) {
        for (uint32_t i = 0; i < 256; i++) slice_table[0][i] = table_entry(i);
        for (int k = 1; k < SLICES; k++)
            for (uint32_t i = 0; i < 256; i++) {
                uint32_t c = slice_table[k - 1][i];
                slice_table[k][i] = (c << 8) ^ slice_table[0][c >> 24];
            }
        slices_filled.store(true, std::memory_order_release);
    }
    return slice_table;
}

inline uint32_t step_byte(const uint32_t *t0, uint32_t crc, uint8_t b)
{
    return t0[(b ^ (crc >> 24)) & 0xFF] ^ (crc << 8);
}

uint32_t update_byte(const uint8_t *p, size_t n, uint32_t crc)
{
    while (n--) crc = step_byte(crc32_table, crc, *p++);
    return crc;
}

uint32_t update_sliced(const uint8_t *p, size_t n, uint32_t crc)
{
    const uint32_t(*t)[256] = slices();
    while (n >= SLICES) {
        /* The running value joins the first four bytes; byte j of the
         * step is followed by 15 - j more and takes slice 15 - j. The
         * twelve lookups of the other bytes do not wait for the running
         * value, so they are summed apart: only four lookups and three
         * XORs stand between one step's value and the next. */
        uint32_t rest = ((t[11][p[4]] ^ t[10][p[5]]) ^ (t[9][p[6]] ^ t[8][p[7]])) ^
                        ((t[7][p[8]] ^ t[6][p[9]]) ^ (t[5][p[10]] ^ t[4][p[11]])) ^
                        ((t[3][p[12]] ^ t[2][p[13]]) ^ (t[1][p[14]] ^ t[0][p[15]]));
        uint32_t c = crc ^ ((uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 |
                            (uint32_t)p[3]);
        crc = ((t[15][c >> 24] ^ t[14][(c >> 16) & 0xFF]) ^
               (t[13][(c >> 8) & 0xFF] ^ t[12][c & 0xFF])) ^ rest;
        p += SLICES;
        n -= SLICES;
    }
    while (n--) crc = step_byte(t[0], crc, *p++);
    return crc;
}

#if CRC32_HAVE_CLMUL

/* 32-bit Windows keeps the stack 4-byte aligned; the vector code's spills
 * need 16, so that function realigns its own frame there. */
#define CRC32_VECTOR __attribute__((target("pclmul,ssse3")))
#if defined(__i386__)
#define CRC32_VECTOR_FRAME __attribute__((target("pclmul,ssse3"), force_align_arg_pointer))
#else
#define CRC32_VECTOR_FRAME CRC32_VECTOR
#endif

bool cpu_has_clmul()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    return (c & bit_PCLMUL) && (c & bit_SSSE3) && (d & bit_SSE2);
}

/* 0 not asked yet, 1 no, 2 yes. Racing first calls ask twice and store the
 * same answer; no lock, so a crash handler can never wait here. */
std::atomic<int> clmul_state{0};

bool clmul_available()
{
    int s = clmul_state.load(std::memory_order_relaxed);
    if (s == 0) {
        s = cpu_has_clmul() ? 2 : 1;
        clmul_state.store(s, std::memory_order_relaxed);
    }
    return s == 2;
}

/* The folding constants for a distance of d bits: x^(d+64) mod P for the
 * high half of a block and x^d mod P for its low half. */
struct FoldConst {
    uint32_t high, low;
};
constexpr FoldConst fold_const(unsigned d) { return {xpow_mod(d + 64), xpow_mod(d)}; }
constexpr FoldConst FOLD_128 = fold_const(128), FOLD_256 = fold_const(256),
                    FOLD_384 = fold_const(384), FOLD_512 = fold_const(512);

CRC32_VECTOR inline __m128i fold_vector(FoldConst k)
{
    return _mm_set_epi32(0, (int)k.high, 0, (int)k.low);
}

CRC32_VECTOR inline __m128i fold(__m128i x, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00));
}

CRC32_VECTOR inline __m128i load_swapped(const uint8_t *q, __m128i swap)
{
    return _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)q), swap);
}

/* n >= CLMUL_MIN. Loads reverse the bytes, so that the first byte of each
 * sixteen is the top of its 128-bit value, as in the message polynomial. */
CRC32_VECTOR_FRAME uint32_t update_clmul(const uint8_t *p, size_t n, uint32_t crc)
{
    const __m128i swap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i k128 = fold_vector(FOLD_128), k256 = fold_vector(FOLD_256),
                  k384 = fold_vector(FOLD_384), k512 = fold_vector(FOLD_512);

    __m128i x0 = _mm_xor_si128(load_swapped(p, swap), _mm_set_epi32((int)crc, 0, 0, 0));
    __m128i x1 = load_swapped(p + 16, swap), x2 = load_swapped(p + 32, swap),
            x3 = load_swapped(p + 48, swap);
    p += 64;
    n -= 64;
    /* Four lanes, each folded over the 512 bits that the other three take. */
    while (n >= 64) {
        x0 = _mm_xor_si128(fold(x0, k512), load_swapped(p, swap));
        x1 = _mm_xor_si128(fold(x1, k512), load_swapped(p + 16, swap));
        x2 = _mm_xor_si128(fold(x2, k512), load_swapped(p + 32, swap));
        x3 = _mm_xor_si128(fold(x3, k512), load_swapped(p + 48, swap));
        p += 64;
        n -= 64;
    }
    __m128i x = _mm_xor_si128(_mm_xor_si128(fold(x0, k384), fold(x1, k256)),
                              _mm_xor_si128(fold(x2, k128), x3));
    while (n >= 16) {
        x = _mm_xor_si128(fold(x, k128), load_swapped(p, swap));
        p += 16;
        n -= 16;
    }
    uint8_t tail[16];
    _mm_storeu_si128((__m128i *)tail, _mm_shuffle_epi8(x, swap));
    crc = update_sliced(tail, sizeof tail, 0);
    return update_sliced(p, n, crc);
}

#else

bool clmul_available() { return false; }
uint32_t update_clmul(const uint8_t *p, size_t n, uint32_t crc) { return update_sliced(p, n, crc); }

#endif

uint32_t update_fastest(const uint8_t *p, size_t n, uint32_t crc)
{
    /* The signature feeds four bytes at a time: no detour for those. */
    if (n < SLICES) return update_byte(p, n, crc);
    if (n >= CLMUL_MIN && clmul_available()) return update_clmul(p, n, crc);
    return update_sliced(p, n, crc);
}

void fill_table_once()
{
    if (crc32_table[1] == 0) crc32_init_table();
}

} // namespace

extern "C" void crc32_init_table(void)
{
    for (uint32_t i = 0; i < 256; i++) crc32_table[i] = table_entry(i);
}

extern "C" uint32_t crc32_update(const void *bytes, int32_t count, uint32_t crc)
{
    /* Missing bytes feed nothing, like a count of 0. */
    if (!bytes) return crc;
    fill_table_once();
    if (count <= 0) return crc;
    return update_fastest((const uint8_t *)bytes, (size_t)count, crc);
}

extern "C" uint32_t crc32_buf(const void *bytes, int32_t count)
{
    return ~crc32_update(bytes, count, 0xFFFFFFFFu);
}

extern "C" uint32_t crc32_file(FILE *stream)
{
    /* No stream reads as no bytes: the CRC of nothing. */
    if (!stream) return 0;
    fill_table_once();
    /* Large blocks: a read per 64 KiB instead of per 8 KiB is most of the
     * file form's speed once the CRC itself runs at memory speed. */
    uint8_t block[CRC32_FILE_BLOCK];
    uint32_t crc = 0xFFFFFFFFu;
    for (;;) {
        size_t got = fread(block, 1, sizeof block, stream);
        if (got == 0) return ~crc;
        crc = update_fastest(block, got, crc);
    }
}

extern "C" int crc32_way_available(crc32_way way)
{
    switch (way) {
    case CRC32_WAY_BYTE:
    case CRC32_WAY_SLICED:
        return 1;
    case CRC32_WAY_CLMUL:
        return clmul_available() ? 1 : 0;
    }
    return 0;
}

extern "C" uint32_t crc32_update_way(crc32_way way, const void *bytes, int32_t count, uint32_t crc)
{
    if (!bytes) return crc;
    fill_table_once();
    if (count <= 0) return crc;
    const uint8_t *p = (const uint8_t *)bytes;
    size_t n = (size_t)count;
    if (way == CRC32_WAY_SLICED) return update_sliced(p, n, crc);
    /* The folding takes whole 64-byte starts; shorter runs go by slices. */
    if (way == CRC32_WAY_CLMUL && clmul_available())
        return n >= CLMUL_MIN ? update_clmul(p, n, crc) : update_sliced(p, n, crc);
    return update_byte(p, n, crc);
}
