// Tests of the shared utilities: CRC-32, progress marker, millisecond clock,
// heap seam, byte cursors and the kernel layer's POSIX side.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "util/bytes.h"
#include "util/clock.h"
#include "util/crc32.h"
#include "util/heap.h"
#include "util/kern.h"
#include "util/progress.h"
#include "util/utf8.h"

// --- progress marker (first: "before any mark" needs a fresh process) ---

TEST(Progress, BeforeAnyMarkIsZeroAndEmpty)
{
    int32_t line = -1;
    char *copy = nullptr;
    char *ret = progress_get(&line, &copy);
    ASSERT_NE(ret, nullptr);
    EXPECT_EQ(ret, copy);
    EXPECT_EQ(line, 0);
    EXPECT_STREQ(copy, "");
    heap_free(copy);
}

TEST(Progress, LastMarkWinsAndShortPathLeavesNoTail)
{
    progress_mark(10, "crashrec/a_rather_long_source_name.cpp");
    progress_mark(20, "x.c");
    int32_t line = 0;
    char *copy = progress_get(&line, nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(line, 20);
    EXPECT_STREQ(copy, "x.c");
    for (size_t i = 3; i < PROGRESS_PATH_MAX; i++) ASSERT_EQ(progress_path[i], '\0') << i;
    heap_free(copy);
}

TEST(Progress, LongPathsAreStoredTerminated)
{
    struct Case { size_t len; size_t stored; } cases[] = {{259, 259}, {260, 259}, {1000, 259}};
    for (const Case &c : cases) {
        std::string path(c.len, 'p');
        progress_mark(1, path.c_str());
        char *copy = progress_get(nullptr, nullptr);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(strlen(copy), c.stored) << c.len;
        EXPECT_EQ(progress_path[PROGRESS_PATH_MAX - 1], '\0');
        heap_free(copy);
    }
}

TEST(Progress, CopiesAreIndependentOfLaterMarks)
{
    progress_mark(5, "first.c");
    char *a = progress_get(nullptr, nullptr);
    char *b = progress_get(nullptr, nullptr);
    progress_mark(6, "second.c");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_STREQ(a, "first.c");
    EXPECT_STREQ(b, "first.c");
    heap_free(a);
    heap_free(b);
}

// What a debugger or a dump of the process reads: the line, and the whole
// buffer holding the path (cut at 259) and NULs to its end.
static void expect_marker_memory(int32_t line, const std::string &path)
{
    std::string image = path.substr(0, PROGRESS_PATH_MAX - 1);
    image.resize(PROGRESS_PATH_MAX, '\0');
    EXPECT_EQ(progress_line, line);
    EXPECT_EQ(std::string(progress_path, PROGRESS_PATH_MAX), image) << "after the mark of " << path;
}

// Marks from call sites (the same unchanging text again and again) mixed
// with marks from any text: after each one the marker's memory is exactly
// what a full copy would have left.
TEST(Progress, MemoryIsAlwaysTheLastMarkWhateverItsSource)
{
    static const char site_a[] = "crashrec/crashrec_codec.cpp";
    static const char site_b[] = "crashlog/crashlog.cpp";
    const std::string long_path(300, 'L'), its_prefix(10, 'L');
    char changing[32] = "util/first.cpp";
    struct Step { bool site; const char *path; };
    const Step steps[] = {
        {true, site_a},  {true, site_a},  {true, site_b},  {true, site_a},
        {false, "x.c"},  {true, site_a},  // a site after other text is copied again
        {false, site_a}, {true, site_a},  // the same text from either side
        {false, long_path.c_str()}, {true, site_b}, {false, long_path.c_str()},
        {false, its_prefix.c_str()}, // a prefix of the stored text is not that text
        {false, changing},
    };
    int32_t line = 100;
    for (const Step &st : steps) {
        if (st.site)
            progress_mark_site(++line, st.path);
        else
            progress_mark(++line, st.path);
        expect_marker_memory(line, st.path);
    }
    // Text that changes in place under the same pointer is copied again,
    // shorter and longer.
    strcpy(changing, "util/2.cpp");
    progress_mark(++line, changing);
    expect_marker_memory(line, changing);
    strcpy(changing, "util/a_third_and_longer.cpp");
    progress_mark(++line, changing);
    expect_marker_memory(line, changing);
    // A site mark that follows keeps its own text, not the last pointer's.
    progress_mark_site(++line, site_b);
    expect_marker_memory(line, site_b);
    PROGRESS_MARK();
    expect_marker_memory(__LINE__ - 1, "util/tests/util_tests.cpp");
}

TEST(Progress, FailedCopyGivesNullButStoresLine)
{
    progress_mark(77, "f.c");
    int32_t line = 0;
    char *copy = (char *)1;
    heap_fail_at(1);
    EXPECT_EQ(progress_get(&line, &copy), nullptr);
    heap_fail_at(0);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(line, 77);
}

// --- CRC-32 ---

TEST(Crc32, TableAndCheckValues)
{
    EXPECT_EQ(crc32_buf("123456789", 9), 0xFC891918u);
    EXPECT_EQ(crc32_table[0], 0u);
    EXPECT_EQ(crc32_table[1], 0x04C11DB7u);
    EXPECT_EQ(crc32_buf("", 0), 0u);
    EXPECT_EQ(crc32_buf("123", -5), 0u);
    EXPECT_EQ(crc32_update("123", -1, 0x1234u), 0x1234u);
}

TEST(Crc32, PiecesEqualTheWhole)
{
    const char *s = "The quick brown fox jumps over the lazy dog";
    int32_t n = (int32_t)strlen(s);
    for (int32_t cut = 0; cut <= n; cut += 7) {
        uint32_t crc = crc32_update(s, cut, 0xFFFFFFFFu);
        crc = crc32_update(s + cut, n - cut, crc);
        EXPECT_EQ(~crc, crc32_buf(s, n)) << cut;
    }
}

// The definition: one lookup in the filled table per byte.
static uint32_t crc_by_definition(const uint8_t *p, size_t n, uint32_t crc)
{
    while (n--) crc = crc32_table[(*p++ ^ (crc >> 24)) & 0xFF] ^ (crc << 8);
    return crc;
}

static std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t &b : v) b = (uint8_t)gen();
    return v;
}

// Every way the CRC can be computed, at every length from 0 to 1024 and
// every start from 0 to 15 bytes past an aligned address, from a running
// value of its own each time, gives the definition's value.
TEST(Crc32, EveryWayEqualsTheTableAtEveryLengthAndStart)
{
    crc32_init_table();
    const size_t max_len = 1024, max_start = 15;
    std::vector<uint8_t> bytes = random_bytes(max_len + max_start + 64, 1);
    // Start offsets are counted from a 64-byte boundary.
    uint8_t *base = bytes.data() + (64 - (uintptr_t)bytes.data() % 64) % 64;
    std::mt19937 gen(2);
    std::string compared;
    for (crc32_way way : {CRC32_WAY_BYTE, CRC32_WAY_SLICED, CRC32_WAY_CLMUL}) {
        if (!crc32_way_available(way)) continue;
        compared += ' ';
        compared += std::to_string((int)way);
        for (size_t start = 0; start <= max_start; start++)
            for (size_t len = 0; len <= max_len; len++) {
                uint32_t crc = (uint32_t)gen();
                uint32_t want = crc_by_definition(base + start, len, crc);
                ASSERT_EQ(crc32_update_way(way, base + start, (int32_t)len, crc), want)
                    << "way " << way << " start " << start << " length " << len;
            }
    }
    // The entry points take the fastest way; they must agree as well.
    for (size_t start = 0; start <= max_start; start++)
        for (size_t len = 0; len <= max_len; len++) {
            uint32_t crc = (uint32_t)gen();
            ASSERT_EQ(crc32_update(base + start, (int32_t)len, crc),
                      crc_by_definition(base + start, len, crc)) << start << " " << len;
            ASSERT_EQ(crc32_buf(base + start, (int32_t)len),
                      ~crc_by_definition(base + start, len, 0xFFFFFFFFu)) << start << " " << len;
        }
    RecordProperty("ways_compared", compared);
    printf("CRC-32 ways compared:%s (0 byte, 1 sliced, 2 clmul)\n", compared.c_str());
#if defined(__i386__) || defined(__x86_64__)
    // The control: where the compiler's own detection finds the folding
    // instructions, the folding was among the ways compared.
    if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3")) {
        EXPECT_TRUE(crc32_way_available(CRC32_WAY_CLMUL));
    }
#endif
}

// Long buffers cut at random points: each fast way carries its running
// value across calls exactly as the definition does.
TEST(Crc32, RandomPiecesOfALongBufferEqualTheWhole)
{
    crc32_init_table();
    std::vector<uint8_t> bytes = random_bytes((1u << 20) + 77, 3);
    const uint32_t whole = crc_by_definition(bytes.data(), bytes.size(), 0xFFFFFFFFu);
    EXPECT_EQ(crc32_buf(bytes.data(), (int32_t)bytes.size()), ~whole);
    std::mt19937 gen(4);
    for (crc32_way way : {CRC32_WAY_SLICED, CRC32_WAY_CLMUL}) {
        if (!crc32_way_available(way)) continue;
        for (int round = 0; round < 20; round++) {
            uint32_t crc = 0xFFFFFFFFu;
            size_t at = 0;
            while (at < bytes.size()) {
                size_t piece = std::min<size_t>(bytes.size() - at, gen() % 20000);
                crc = crc32_update_way(way, bytes.data() + at, (int32_t)piece, crc);
                at += piece;
            }
            ASSERT_EQ(crc, whole) << "way " << way << " round " << round;
        }
    }
}

// A stream over a file in a private temporary directory, holding the
// bytes; close_temp closes it and removes the directory.
static std::filesystem::path temp_dir;

static FILE *temp_stream_with(const std::vector<uint8_t> &bytes)
{
    static int serial;
    temp_dir = std::filesystem::temp_directory_path() /
               ("crs_util_test_" + std::to_string(kern_get_tick_count()) + "_" +
                std::to_string(serial++));
    std::error_code ec;
    if (!std::filesystem::create_directory(temp_dir, ec)) return nullptr;
    FILE *f = fopen((temp_dir / "data.bin").string().c_str(), "w+b");
    if (f && !bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    if (f) rewind(f);
    return f;
}

static void close_temp(FILE *f)
{
    fclose(f);
    std::error_code ec;
    std::filesystem::remove_all(temp_dir, ec);
}

TEST(Crc32, FileMatchesBufferAcrossBlocks)
{
    std::vector<uint8_t> data(CRC32_FILE_BLOCK * 2 + 123);
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 31 + 7);
    FILE *f = temp_stream_with(data);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(crc32_file(f), crc32_buf(data.data(), (int32_t)data.size()));
    // Now at its end: nothing left to read.
    EXPECT_EQ(crc32_file(f), 0u);
    // From the middle: only the rest counts.
    fseek(f, 100, SEEK_SET);
    EXPECT_EQ(crc32_file(f), crc32_buf(data.data() + 100, (int32_t)data.size() - 100));
    close_temp(f);

    FILE *empty = temp_stream_with({});
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(crc32_file(empty), 0u);
    close_temp(empty);
}

// --- heap seam ---

TEST(Heap, InjectionHitsExactlyTheNthAllocation)
{
    long live = heap_live_blocks();
    heap_fail_at(2);
    void *a = heap_malloc(8);
    void *b = heap_malloc(8);
    void *c = heap_malloc(8);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    EXPECT_TRUE(heap_injected());
    heap_free(a);
    heap_free(c);
    EXPECT_EQ(heap_live_blocks(), live);

    heap_fail_from(1);
    EXPECT_EQ(heap_strdup("x"), nullptr);
    EXPECT_EQ(heap_calloc(1, 1), nullptr);
    EXPECT_EQ(heap_realloc(nullptr, 4), nullptr);
    heap_fail_at(0);
    void *d = heap_realloc(nullptr, 4);
    EXPECT_NE(d, nullptr);
    d = heap_realloc(d, 400);
    heap_free(d);
    EXPECT_EQ(heap_live_blocks(), live);
}

// Threads that decode at once (the collector's) allocate at once: every
// call is counted and every block is accounted for.
TEST(Heap, CountsHoldWhileThreadsAllocateAtOnce)
{
    const long calls = heap_alloc_calls(), live = heap_live_blocks();
    const int threads = 4, each = 100000;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([] {
            for (int i = 0; i < each; i++) heap_free(heap_malloc(16));
        });
    for (std::thread &t : ts) t.join();
    EXPECT_EQ(heap_alloc_calls() - calls, (long)threads * each);
    EXPECT_EQ(heap_live_blocks(), live);
}

TEST(Heap, CallocRefusesSizeOverflow)
{
    EXPECT_EQ(heap_calloc(SIZE_MAX / 2 + 1, 2), nullptr);
    EXPECT_EQ(heap_calloc(SIZE_MAX, SIZE_MAX), nullptr);
}

// --- byte cursors ---

TEST(Bytes, CursorsAdvanceAndPackLittleEndian)
{
    uint8_t buf[8] = {0};
    uint8_t *w = buf;
    uint32_t v = 0x11223344u;
    uint8_t le[4];
    bytes_put_le32(le, v);
    put_bytes(&w, le, 4);
    put_bytes(&w, "ab", 2);
    EXPECT_EQ(w, buf + 6);
    const uint8_t expect[6] = {0x44, 0x33, 0x22, 0x11, 'a', 'b'};
    EXPECT_EQ(memcmp(buf, expect, 6), 0);
    const uint8_t *r = buf;
    uint8_t got[4];
    get_bytes(&r, got, 4);
    EXPECT_EQ(r, buf + 4);
    EXPECT_EQ(bytes_get_le32(got), v);
}

// --- clock over a fake tick count and UTC time ---

static uint32_t fake_tick;
static kern_systime fake_utc;
static uint32_t fk_tick(void) { return fake_tick; }
static void fk_time(kern_systime *t) { *t = fake_utc; }

TEST(Clock, StartsAtUtcTimeOfDayAndFollowsTheTickCount)
{
    kern_ops ops = kern_platform;
    ops.get_tick_count = fk_tick;
    ops.get_system_time = fk_time;
    kern_install(&ops);
    fake_utc = {23, 59, 59, 900};          // 100 ms before midnight
    fake_tick = 0xFFFFFF00u;               // close to the tick wrap too
    int32_t t0 = clock_ms();
    EXPECT_EQ(t0, ((23 * 60 + 59) * 60 + 59) * 1000 + 900);
    // The wall clock jumps; only the tick count moves the clock.
    fake_utc = {3, 0, 0, 0};
    fake_tick += 250;                      // wraps the tick count, passes midnight
    int32_t t1 = clock_ms();
    EXPECT_EQ(clock_diff(t1, t0), 250);
    EXPECT_EQ(t1, t0 + 250);
    kern_install(nullptr);
}

TEST(Clock, DifferencesAreSignedAcrossTheWrap)
{
    struct Case { int32_t a, b, diff; } cases[] = {
        {100, 50, 50},
        {50, 100, -50},
        {INT32_MIN + 10, INT32_MAX - 9, 20},
        {INT32_MAX - 9, INT32_MIN + 10, -20},
    };
    for (const Case &c : cases) EXPECT_EQ(clock_diff(c.a, c.b), c.diff);
    EXPECT_EQ(clock_add(INT32_MAX, 1), INT32_MIN);
}

static int32_t fixed_source(void) { return 4242; }

TEST(Clock, ReplaceableSource)
{
    clock_set_source(fixed_source);
    EXPECT_EQ(clock_ms(), 4242);
    clock_set_source(nullptr);
}

// --- kernel layer: what its callers rely on ---

TEST(Kern, EnvironmentLookupSizes)
{
    char buf[256];
#ifdef _WIN32
    auto set = [](const char *v) { _putenv_s("CRS_TEST_VAR", v ? v : ""); };
#else
    auto set = [](const char *v) {
        if (v) setenv("CRS_TEST_VAR", v, 1);
        else unsetenv("CRS_TEST_VAR");
    };
#endif
    set(nullptr);
    EXPECT_EQ(kern_get_env("CRS_TEST_VAR", buf, sizeof buf), 0u);
    set("Y");
    EXPECT_EQ(kern_get_env("CRS_TEST_VAR", buf, sizeof buf), 1u);
    EXPECT_STREQ(buf, "Y");
    std::string v255(255, 'a'), v256(256, 'a');
    set(v255.c_str());
    EXPECT_EQ(kern_get_env("CRS_TEST_VAR", buf, sizeof buf), 255u);
    set(v256.c_str());
    EXPECT_GT(kern_get_env("CRS_TEST_VAR", buf, sizeof buf), 256u - 1);
    set(nullptr);
}

TEST(Kern, TempPathFitsOrReportsTheSizeNeeded)
{
    char buf[300];
    uint32_t n = kern_get_temp_path(sizeof buf, buf);
    ASSERT_GT(n, 0u);
    ASSERT_LT(n, sizeof buf);
    EXPECT_EQ(strlen(buf), n);
    char tiny[2] = {'x', 'x'};
    EXPECT_GT(kern_get_temp_path(sizeof tiny, tiny), (uint32_t)sizeof tiny - 1);
}

#ifndef _WIN32
TEST(Kern, CommandLineIsRebuiltWithQuotes)
{
    const char *argv[] = {"/opt/my game/crashsend", "127.0.0.1", "1024", "0100AB"};
    kern_set_args(4, (char **)argv);
    EXPECT_STREQ(kern_get_command_line(), "\"/opt/my game/crashsend\" 127.0.0.1 1024 0100AB");
}
#endif

TEST(Kern, NamedMutexExistsWhileHeld)
{
    const char *name = "CrsUtilTestMutex";
    void *first = kern_create_mutex(name);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(kern_get_last_error(), KERN_ERROR_ALREADY_EXISTS);
    void *second = kern_create_mutex(name);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(kern_get_last_error(), KERN_ERROR_ALREADY_EXISTS);
    kern_close_handle(second);
    kern_close_handle(first);
    void *again = kern_create_mutex(name);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(kern_get_last_error(), KERN_ERROR_ALREADY_EXISTS);
    kern_close_handle(again);
}

// --- UTF-8 cuts ---

TEST(Utf8, CutsFallBetweenCharacters)
{
    // "é" is C3 A9, "€" E2 82 AC, "𝄞" F0 9D 84 9E.
    struct Case {
        const char *name;
        std::string text;
        size_t len;
        size_t cut;
    } cases[] = {
        {"ascii", "abcdef", 4, 4},
        {"room for all", "ab\xc3\xa9", 9, 4},
        {"exactly all", "ab\xc3\xa9", 4, 4},
        {"inside a two-byte character", "ab\xc3\xa9", 3, 2},
        {"after a two-byte character", "\xc3\xa9x", 2, 2},
        {"inside a three-byte character", "a\xe2\x82\xac", 3, 1},
        {"inside a four-byte character", "\xf0\x9d\x84\x9e", 3, 0},
        {"after a four-byte character", "\xf0\x9d\x84\x9ez", 4, 4},
        {"nothing fits", "\xc3\xa9", 0, 0},
        {"a lead without its continuation is a byte of its own", "a\xc3z", 2, 2},
        {"a stray continuation is a byte of its own", "\xa9\xa9\xa9", 2, 2},
        {"a lead cut off by the end is a byte of its own", "ab\xe2\x82", 3, 3},
        {"bytes that lead nothing", "\xf8\xff\xfe", 2, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8_cut(c.text.data(), c.len, c.text.size()), c.cut);
    }
}

TEST(Utf8, LeadLengthsAndContinuations)
{
    struct Case {
        unsigned char c;
        size_t lead;
        int continuation;
    } cases[] = {
        {0x00, 1, 0}, {0x7f, 1, 0}, {0x80, 1, 1}, {0xbf, 1, 1}, {0xc0, 2, 0}, {0xdf, 2, 0},
        {0xe0, 3, 0}, {0xef, 3, 0}, {0xf0, 4, 0}, {0xf7, 4, 0}, {0xf8, 1, 0}, {0xff, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.c);
        EXPECT_EQ(utf8_lead_length(c.c), c.lead);
        EXPECT_EQ(utf8_is_continuation(c.c), c.continuation);
    }
}
