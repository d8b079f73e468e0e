// ccrec_tests.cpp - the capture's record building, stack walk and crash
// log collection: synthetic crashes and a synthetic memory, real files.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <filesystem>

#include <map>
#include <string>
#include <vector>

#include "crashcatch/cc_internal.h"
#include "crashcatch/ccrec.h"
#include "crashlog/crashlog.h"
#include "crashlog/logentry.h"
#include "crashrec/crashrec.h"
#include "util/kern.h"

namespace {

ccrec_module module(uint64_t base, uint32_t size, uint32_t stamp, const char *name)
{
    ccrec_module m;
    memset(&m, 0, sizeof m);
    m.base = m.lo = base;
    m.hi = base + size;
    m.code_lo = base + 0x1000;
    m.code_hi = base + size / 2;
    m.stamp = stamp;
    snprintf(m.name, sizeof m.name, "%s", name);
    return m;
}

ccrec_product product(const char *context = "level 3")
{
    ccrec_product p;
    memset(&p, 0, sizeof p);
    snprintf(p.program, sizeof p.program, "crashgame");
    snprintf(p.version, sizeof p.version, "Crash Game 1.2.3.4 build 77");
    snprintf(p.os, sizeof p.os, "Linux 6.1.0");
    p.quad[0] = 1, p.quad[1] = 2, p.quad[2] = 3, p.quad[3] = 4;
    snprintf(p.context, sizeof p.context, "%s", context);
    return p;
}

// A game, its renderer and the C library, loaded at base + k * 1 MiB.
ccrec_modules modules_at(uint64_t base)
{
    ccrec_modules t;
    memset(&t, 0, sizeof t);
    t.mod[t.count++] = module(base, 0x100000, 0x11223344, "crashgame");
    t.mod[t.count++] = module(base + 0x100000, 0x100000, 0x55667788, "librender.so");
    t.mod[t.count++] = module(base + 0x200000, 0x100000, 0, "libc.so.6");
    return t;
}

ccrec_crash access_crash(uint64_t base)
{
    ccrec_crash c;
    memset(&c, 0, sizeof c);
    c.code = CRASHMAP_CODE_ACCESS;
    c.pc = base + 0x100000 + 0x2345; // in the renderer
    c.addr = 0x10;
    c.access = CRASHMAP_ACCESS_WRITE;
    for (uint32_t i = 0; i < 16; i++) c.regs[i] = 0x100 + i;
    for (uint32_t i = 0; i < 16; i++) c.code_bytes[i] = (uint8_t)(0xA0 + i);
    uint64_t f[] = {c.pc, base + 0x1111, base + 0x100000 + 0x3000, 0x7FFF0000u,
                    base + 0x200000 + 0x4444, base + 0x2222};
    c.frame_count = sizeof f / sizeof f[0];
    memcpy(c.frames, f, sizeof f);
    return c;
}

struct Decoded {
    crashrec rec;
    Decoded() { memset(&rec, 0, sizeof rec); }
    ~Decoded() { crashrec_free(&rec); }
};

TEST(CcrecBuild, SyntheticCrashGivesTheMappedRecord)
{
    const uint64_t base = 0x555500000000ull;
    ccrec_modules mods = modules_at(base);
    ccrec_crash c = access_crash(base);
    ccrec_product p = product();
    recbuf rb;
    uint32_t kept = 0;
    ASSERT_EQ(ccrec_build(&c, &p, &mods, &rb, &kept), ST_OK);
    EXPECT_EQ(kept, c.frame_count);
    EXPECT_LE(rb.length, (uint32_t)CCREC_RECORD_LIMIT);

    Decoded d;
    ASSERT_EQ(crashrec_decode(&d.rec, &rb), ST_OK);
    const crashrec &r = d.rec;
    EXPECT_EQ(r.code, CRASHMAP_CODE_ACCESS);
    EXPECT_EQ(r.word1, (uint32_t)c.pc);
    EXPECT_EQ(r.word2, 0x10u);
    EXPECT_STREQ(r.str1, "crashgame");
    EXPECT_STREQ(r.str2, "Crash Game 1.2.3.4 build 77");
    EXPECT_STREQ(r.str3, "Linux 6.1.0");
    ASSERT_EQ(r.quad_present, 1);
    EXPECT_EQ(r.quad[3], 4);

    // Modules in the order the frames first name them: renderer, game, libc.
    ASSERT_EQ(r.module_count, 3u);
    EXPECT_STREQ(r.modules[0].name, "librender.so");
    EXPECT_EQ(r.modules[0].stamp, 0x55667788u);
    EXPECT_STREQ(r.modules[1].name, "crashgame");
    EXPECT_STREQ(r.modules[2].name, "libc.so.6");
    EXPECT_EQ(r.modules[2].stamp, 0u);
    const uint32_t want[][2] = {{1, 0x2345}, {2, 0x1111}, {1, 0x3000}, {0, 0x7FFF0000u},
                                {3, 0x4444}, {2, 0x2222}};
    ASSERT_EQ(r.frame_count, 6u);
    for (uint32_t i = 0; i < 6; i++) {
        EXPECT_EQ(r.frames[i].module, want[i][0]) << i;
        EXPECT_EQ(r.frames[i].offset, want[i][1]) << i;
    }

    // Items: context, access kind, registers (accessed address 17th), code.
    ASSERT_EQ(r.item_count, 4u);
    EXPECT_EQ(r.items[0].type, ITEM_TEXT);
    EXPECT_STREQ((const char *)r.items[0].data, "level 3");
    EXPECT_EQ(r.items[1].type, ITEM_BYTE);
    EXPECT_EQ(*(const uint8_t *)r.items[1].data, CRASHMAP_ACCESS_WRITE);
    EXPECT_EQ(r.items[2].type, ITEM_WORDS);
    const uint32_t *words = (const uint32_t *)r.items[2].data;
    EXPECT_EQ(words[CRASHMAP_REG_EIP], 0x108u);
    EXPECT_EQ(words[CRASHMAP_REG_ACCESSED], 0x10u);
    EXPECT_EQ(r.items[3].type, ITEM_RAW16);
    EXPECT_EQ(memcmp(r.items[3].data, c.code_bytes, 16), 0);
}

TEST(CcrecBuild, OtherCodesCarryNoAccessKindAndNoEmptyContext)
{
    ccrec_modules mods = modules_at(0x400000);
    ccrec_crash c = access_crash(0x400000);
    c.code = CRASHMAP_CODE_ILLEGAL;
    ccrec_product p = product("");
    recbuf rb;
    ASSERT_EQ(ccrec_build(&c, &p, &mods, &rb, nullptr), ST_OK);
    Decoded d;
    ASSERT_EQ(crashrec_decode(&d.rec, &rb), ST_OK);
    EXPECT_EQ(d.rec.word2, 0u);
    ASSERT_EQ(d.rec.item_count, 2u);
    EXPECT_EQ(d.rec.items[0].type, ITEM_WORDS);
    EXPECT_EQ(d.rec.items[1].type, ITEM_RAW16);
}

TEST(CcrecBuild, AStackOverflowBeginsWithTheReturnAddresses)
{
    // The same recursion meeting the end of the stack at two instructions:
    // the same signature, and log forms the crash log counts as one crash.
    ccrec_modules mods = modules_at(0x400000);
    uint32_t sig[2];
    recbuf log[2], other_log[2];
    for (int i = 0; i < 2; i++) {
        ccrec_crash c;
        memset(&c, 0, sizeof c);
        c.code = CRASHMAP_CODE_STACK;
        c.pc = 0x400000 + 0x1200 + 4 * i;
        memset(c.code_bytes, 0x89 + 0x5f * i, sizeof c.code_bytes); // the instruction there
        c.frame_count = 8;
        c.frames[0] = c.pc;
        for (uint32_t k = 1; k < c.frame_count; k++) c.frames[k] = 0x400000 + 0x1230;
        ccrec_product p = product();
        recbuf rb;
        uint32_t kept = 0;
        ASSERT_EQ(ccrec_build(&c, &p, &mods, &rb, &kept), ST_OK);
        ASSERT_EQ(ccrec_build_log_form(&c, &p, &mods, kept, &log[i]), ST_OK);
        Decoded d;
        ASSERT_EQ(crashrec_decode(&d.rec, &rb), ST_OK);
        EXPECT_EQ(d.rec.word1, (uint32_t)c.pc);
        ASSERT_EQ(d.rec.frame_count, 7u);
        EXPECT_EQ(d.rec.frames[0].offset, 0x1230u);
        // The report still tells the instruction.
        const crashrec_item &raw = d.rec.items[d.rec.item_count - 1];
        ASSERT_EQ(raw.type, ITEM_RAW16);
        EXPECT_EQ(((const uint8_t *)raw.data)[0], c.code_bytes[0]);
        sig[i] = crashrec_signature(&d.rec);
        // Control: any other code keeps the faulting instruction first, and
        // its code bytes in the log form.
        c.code = CRASHMAP_CODE_ACCESS;
        ASSERT_EQ(ccrec_build(&c, &p, &mods, &rb, &kept), ST_OK);
        Decoded e;
        ASSERT_EQ(crashrec_decode(&e.rec, &rb), ST_OK);
        EXPECT_EQ(e.rec.frames[0].offset, 0x1200u + 4 * i);
        c.frames[0] = 0x400000 + 0x1200; // the same frames: only the code bytes differ
        ASSERT_EQ(ccrec_build_log_form(&c, &p, &mods, kept, &other_log[i]), ST_OK);
    }
    EXPECT_EQ(sig[0], sig[1]);
    ASSERT_EQ(log[0].length, log[1].length);
    EXPECT_EQ(memcmp(log[0].data, log[1].data, log[0].length), 0);
    ASSERT_EQ(other_log[0].length, other_log[1].length);
    EXPECT_NE(memcmp(other_log[0].data, other_log[1].data, other_log[0].length), 0);
}

TEST(CcrecBuild, SameCrashAtOtherLoadAddressesHasTheSameSignature)
{
    uint32_t sig[2];
    const uint64_t bases[2] = {0x555500000000ull, 0x7f0012340000ull};
    for (int i = 0; i < 2; i++) {
        ccrec_modules mods = modules_at(bases[i]);
        ccrec_crash c = access_crash(bases[i]);
        ccrec_product p = product(i ? "another level" : "level 3");
        recbuf rb;
        ASSERT_EQ(ccrec_build(&c, &p, &mods, &rb, nullptr), ST_OK);
        Decoded d;
        ASSERT_EQ(crashrec_decode(&d.rec, &rb), ST_OK);
        sig[i] = crashrec_signature(&d.rec);
    }
    EXPECT_NE(sig[0], 0u);
    EXPECT_EQ(sig[0], sig[1]);
}

TEST(CcrecBuild, TheLogFormOfARepeatIsTheSameAtOtherAddresses)
{
    recbuf full[2], log[2];
    const uint64_t bases[2] = {0x555500000000ull, 0x7f0012340000ull};
    for (int i = 0; i < 2; i++) {
        ccrec_modules mods = modules_at(bases[i]);
        ccrec_crash c = access_crash(bases[i]);
        c.regs[CRASHMAP_REG_ESP] = (uint32_t)(bases[i] >> 8); // a stack address
        ccrec_product p = product(i ? "level 9" : "level 3");
        uint32_t kept = 0;
        ASSERT_EQ(ccrec_build(&c, &p, &mods, &full[i], &kept), ST_OK);
        ASSERT_EQ(ccrec_build_log_form(&c, &p, &mods, kept, &log[i]), ST_OK);
        EXPECT_LT(log[i].length, full[i].length);
    }
    // Control: the full records differ; their log forms do not.
    EXPECT_NE(memcmp(full[0].data, full[1].data, full[0].length), 0);
    ASSERT_EQ(log[0].length, log[1].length);
    EXPECT_EQ(memcmp(log[0].data, log[1].data, log[0].length), 0);
    Decoded d;
    ASSERT_EQ(crashrec_decode(&d.rec, &log[0]), ST_OK);
    EXPECT_EQ(d.rec.word1, 0u);
    EXPECT_EQ(d.rec.frame_count, 6u);
    EXPECT_EQ(crashrec_signature(&d.rec), [&] {
        Decoded f;
        EXPECT_EQ(crashrec_decode(&f.rec, &full[0]), ST_OK);
        return crashrec_signature(&f.rec);
    }());
}

TEST(CcrecBuild, FramesAreTrimmedFromTheBottomUntilACommentFits)
{
    // Every frame in a module of its own with a long name: far too much.
    ccrec_modules mods;
    memset(&mods, 0, sizeof mods);
    ccrec_crash c;
    memset(&c, 0, sizeof c);
    c.code = CRASHMAP_CODE_ACCESS;
    for (uint32_t i = 0; i < CCREC_FRAMES_MAX; i++) {
        char name[CCREC_NAME_MAX];
        snprintf(name, sizeof name, "libmodule_with_a_long_name%02u.so", i);
        mods.mod[mods.count++] = module(0x10000000ull + i * 0x100000ull, 0x100000, i, name);
        c.frames[i] = 0x10000000ull + i * 0x100000ull + 0x1000 + i;
    }
    c.frame_count = CCREC_FRAMES_MAX;
    c.pc = c.frames[0];
    ccrec_product p = product("a context text that is rather long, 47 bytes..");
    recbuf rb;
    uint32_t kept = 0;
    ASSERT_EQ(ccrec_build(&c, &p, &mods, &rb, &kept), ST_OK);
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, (uint32_t)CCREC_FRAMES_MAX);
    EXPECT_LE(rb.length, (uint32_t)CCREC_RECORD_LIMIT);

    // Control: one frame more would not have left the room.
    ccrec_crash more = c;
    more.frame_count = kept + 1;
    recbuf big;
    uint32_t kept_more = 0;
    ASSERT_EQ(ccrec_build(&more, &p, &mods, &big, &kept_more), ST_OK);
    EXPECT_EQ(kept_more, kept);

    // The top frames stayed, and the longest comment still fits.
    Decoded d;
    ASSERT_EQ(crashrec_decode(&d.rec, &rb), ST_OK);
    EXPECT_EQ(d.rec.frames[0].offset, 0x1000u);
    EXPECT_EQ(d.rec.frames[kept - 1].offset, 0x1000u + kept - 1);
    ASSERT_EQ(crashrec_add_text(&d.rec, std::string(69, 'c').c_str()), ST_OK);
    recbuf merged;
    memset(&merged, 0, sizeof merged);
    ASSERT_EQ(crashrec_encode(&d.rec, &merged), ST_OK);
    EXPECT_EQ(merged.length, rb.length + CCREC_COMMENT_ROOM);
}

TEST(CcrecBuild, ArgumentsAndTheShortRecord)
{
    ccrec_modules mods = modules_at(0x400000);
    ccrec_crash c = access_crash(0x400000);
    ccrec_product p = product();
    recbuf rb;
    EXPECT_EQ(ccrec_build(nullptr, &p, &mods, &rb, nullptr), ST_BADARG);
    c.frame_count = CCREC_FRAMES_MAX + 1;
    EXPECT_EQ(ccrec_build(&c, &p, &mods, &rb, nullptr), ST_BADARG);

    ASSERT_EQ(ccrec_build_report(std::string(300, 'm').c_str(), &rb), ST_OK);
    Decoded d;
    ASSERT_EQ(crashrec_decode(&d.rec, &rb), ST_OK);
    EXPECT_EQ(d.rec.code, CRASHMAP_CODE_REPORT);
    EXPECT_EQ(strlen(d.rec.str1), (size_t)CCREC_MESSAGE_MAX - 1);
    EXPECT_EQ(ccrec_build_report(nullptr, &rb), ST_BADARG);
}

TEST(CcrecText, CutsAtACharacterBoundary)
{
    char out[6];
    EXPECT_EQ(ccrec_copy_text(out, sizeof out, "abcd\xC3\xA9"), 4u); // é would be cut
    EXPECT_STREQ(out, "abcd");
    EXPECT_EQ(ccrec_copy_text(out, sizeof out, "ab\xC3\xA9"), 4u);
    EXPECT_STREQ(out, "ab\xC3\xA9");
    EXPECT_EQ(ccrec_copy_text(out, sizeof out, nullptr), 0u);
    EXPECT_STREQ(out, "");
}

TEST(CcrecSegv, NearTheStackPointerIsAStackOverflow)
{
    const uint64_t sp = 0x7ffd00001000ull;
    EXPECT_EQ(ccrec_segv_code(sp - 8, sp), CRASHMAP_CODE_STACK);
    EXPECT_EQ(ccrec_segv_code(sp + 100, sp), CRASHMAP_CODE_STACK);
    EXPECT_EQ(ccrec_segv_code(0, sp), CRASHMAP_CODE_ACCESS);
    EXPECT_EQ(ccrec_segv_code(0x555500001000ull, sp), CRASHMAP_CODE_ACCESS);
}

// --- the stack walk over a synthetic memory ---------------------------------

// Memory made of regions; anything else is unreadable.
struct Memory {
    std::map<uint64_t, std::vector<uint8_t>> regions;
    void put(uint64_t at, const std::vector<uint8_t> &bytes)
    {
        for (auto &r : regions) {
            if (at >= r.first && at + bytes.size() <= r.first + r.second.size()) {
                memcpy(r.second.data() + (at - r.first), bytes.data(), bytes.size());
                return;
            }
        }
        ADD_FAILURE() << "no region at " << at;
    }
    void word(uint64_t at, uint64_t v, uint32_t w)
    {
        std::vector<uint8_t> b(w);
        for (uint32_t i = 0; i < w; i++) b[i] = (uint8_t)(v >> (8 * i));
        put(at, b);
    }
    static int read(void *ctx, uint64_t addr, void *dst, uint32_t n)
    {
        Memory *m = (Memory *)ctx;
        for (auto &r : m->regions)
            if (addr >= r.first && addr + n <= r.first + r.second.size()) {
                memcpy(dst, r.second.data() + (addr - r.first), n);
                return 0;
            }
        return -1;
    }
};

const uint64_t CODE = 0x401000, STACK = 0x20000;

struct WalkFixture : ::testing::Test {
    Memory mem;
    ccrec_modules mods;
    ccrec_walk_in in;
    void SetUp() override
    {
        mem.regions[CODE - 0x1000] = std::vector<uint8_t>(0x3000, 0x90); // nops
        mem.regions[STACK] = std::vector<uint8_t>(0x1000, 0);
        memset(&mods, 0, sizeof mods);
        mods.count = 1;
        mods.mod[0] = module(CODE - 0x1000, 0x4000, 1, "game.exe");
        mods.mod[0].code_lo = CODE, mods.mod[0].code_hi = CODE + 0x2000;
        memset(&in, 0, sizeof in);
        in.word = 4, in.read = Memory::read, in.ctx = &mem, in.mods = &mods;
        in.stack_hi = STACK + 0x1000;
    }
    // A return address at ra: a call E8 rel32 to target right before it.
    uint64_t call_site(uint64_t ra, uint64_t target = CODE)
    {
        uint32_t rel = (uint32_t)(target - ra);
        mem.put(ra - 5, {0xE8, (uint8_t)rel, (uint8_t)(rel >> 8), (uint8_t)(rel >> 16),
                         (uint8_t)(rel >> 24)});
        return ra;
    }
};

TEST_F(WalkFixture, CallForms)
{
    struct Case {
        std::vector<uint8_t> before;
        int is_call;
    } cases[] = {
        {{0xE8, 1, 2, 3, 4}, 1},             // call rel32
        {{0xFF, 0xD0}, 1},                   // call eax
        {{0xFF, 0x15, 1, 2, 3, 4}, 1},       // call [disp32]
        {{0xFF, 0x55, 0x08}, 1},             // call [ebp+8]
        {{0xFF, 0x14, 0x24}, 1},             // call [esp]
        {{0xFF, 0x94, 0x24, 1, 2, 3, 4}, 1}, // call [esp+disp32]
        {{0xFF, 0xE0}, 0},                   // jmp eax
        {{0x90, 0x90}, 0},                   // no call
        {{0xFF, 0x55, 0x08, 0x90}, 0},       // a call, but not right before
    };
    uint64_t ra = CODE + 0x100;
    for (const Case &k : cases) {
        mem.put(ra - 8, std::vector<uint8_t>(8, 0x90));
        mem.put(ra - k.before.size(), k.before);
        EXPECT_EQ(ccrec_is_return(&in, ra), k.is_call) << (int)k.before[0] << " " << k.before.size();
        ra += 0x40;
    }
    // Outside the code: never, whatever precedes it.
    EXPECT_EQ(ccrec_is_return(&in, CODE + 0x2000 + 0x100), 0);
    EXPECT_EQ(ccrec_is_return(&in, STACK + 0x10), 0);
}

TEST_F(WalkFixture, FollowsTheChainAndTheFramesWithoutAFramePointerBetween)
{
    // Three frames: fp0 -> fp1 -> fp2 -> 0, return addresses beside each.
    uint64_t fp0 = STACK + 0x100, fp1 = STACK + 0x180, fp2 = STACK + 0x200;
    // Each call leads into the function of the frame below it.
    uint64_t r1 = call_site(CODE + 0x300, CODE + 0x800), r2 = call_site(CODE + 0x500, CODE + 0x200),
             r3 = call_site(CODE + 0x700, CODE + 0x400);
    mem.word(fp0, fp1, 4), mem.word(fp0 + 4, r1, 4);
    mem.word(fp1, fp2, 4), mem.word(fp1 + 4, r2, 4);
    mem.word(fp2, 0, 4), mem.word(fp2 + 4, r3, 4);
    // Below the first link, a function without a frame pointer (the
    // runtime's) left its return address; beside it data and a code
    // address without a call before it.
    uint64_t r0 = call_site(CODE + 0x900);
    mem.word(STACK + 0xF0, 0x1234, 4);
    mem.word(STACK + 0xF4, CODE + 0x40, 4);
    mem.word(STACK + 0xF8, r0, 4);
    in.pc = CODE + 0x10, in.sp = STACK + 0xF0, in.fp = fp0;
    uint64_t f[8];
    uint32_t n = ccrec_walk(&in, f, 8);
    ASSERT_EQ(n, 5u);
    EXPECT_EQ(f[0], in.pc);
    EXPECT_EQ(f[1], r0);
    EXPECT_EQ(f[2], r1);
    EXPECT_EQ(f[3], r2);
    EXPECT_EQ(f[4], r3);
}

TEST_F(WalkFixture, ScansWhereThereIsNoFramePointer)
{
    // No chain (ebp holds a counter); the stack holds data words, a code
    // address not preceded by a call, then two return addresses.
    in.pc = CODE + 0x10, in.sp = STACK + 0x100, in.fp = 7;
    mem.word(STACK + 0x100, 0x12345678, 4);
    mem.word(STACK + 0x104, CODE + 0x40, 4); // nop before it: no return address
    uint64_t r1 = call_site(CODE + 0x300), r2 = call_site(CODE + 0x600);
    mem.word(STACK + 0x10C, r1, 4);
    mem.word(STACK + 0x130, r2, 4);
    uint64_t f[8];
    uint32_t n = ccrec_walk(&in, f, 8);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(f[1], r1);
    EXPECT_EQ(f[2], r2);
}

TEST_F(WalkFixture, DepthIsBounded)
{
    in.pc = CODE + 0x10, in.sp = STACK, in.fp = 0;
    uint64_t r = call_site(CODE + 0x300);
    for (uint64_t a = STACK; a < STACK + 0x1000; a += 4) mem.word(a, r, 4);
    uint64_t f[CCREC_FRAMES_MAX];
    EXPECT_EQ(ccrec_walk(&in, f, 5), 5u);
    EXPECT_EQ(ccrec_walk(&in, f, CCREC_FRAMES_MAX), (uint32_t)CCREC_FRAMES_MAX);
    // An unreadable stack ends the walk after the faulting instruction.
    in.sp = 0x900000;
    EXPECT_EQ(ccrec_walk(&in, f, 8), 1u);
    EXPECT_EQ(ccrec_walk(nullptr, f, 8), 0u);
}

// --- the crash log and the report data ----------------------------------------

// The counted write and the report data, as a game's code outside a crash
// does them (the crash log's library) and as the crash path does them (the
// platform's file calls on memory of its own): every case holds for both.
using Collect = int32_t (*)(const char *, const recbuf *, const recbuf *, uint32_t, uint32_t,
                            uint8_t *, uint32_t, int *);

int32_t collect_raw(const char *path, const recbuf *rec, const recbuf *log_rec, uint32_t history,
                    uint32_t limit, uint8_t *out, uint32_t cap, int *logged)
{
    static uint8_t image[CCREC_LOG_IMAGE];
    return ccrec_log_collect_raw(&ccplat_log_file, path, image, rec, log_rec, history, limit, out,
                                 cap, logged);
}

struct LogFixture : ::testing::TestWithParam<Collect> {
    std::string dir, path;
    void SetUp() override
    {
        namespace fs = std::filesystem;
        for (int i = 0; dir.empty() && i < 1000; i++) {
            fs::path d = fs::temp_directory_path() /
                         ("ccrec_tests." + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                          "." + std::to_string(clock()) + "." + std::to_string(i));
            std::error_code ec;
            if (fs::create_directory(d, ec)) dir = d.string();
        }
        ASSERT_FALSE(dir.empty());
        path = dir + "/crash.log";
    }
    static int32_t collect(const char *path, const recbuf *rec, const recbuf *log_rec,
                           uint32_t history, uint32_t limit, uint8_t *out, uint32_t cap,
                           int *logged)
    {
        return GetParam()(path, rec, log_rec, history, limit, out, cap, logged);
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    static recbuf report(const char *text)
    {
        recbuf rb;
        EXPECT_EQ(ccrec_build_report(text, &rb), ST_OK);
        return rb;
    }
    // The entries of report data as (count, first text byte after the header).
    static std::vector<std::pair<uint32_t, std::string>> entries(const uint8_t *d, int32_t n)
    {
        std::vector<std::pair<uint32_t, std::string>> out;
        logentry_cursor cur;
        logentry_cursor_init(&cur, d, (uint32_t)n);
        recbuf rb;
        uint32_t count;
        while (logentry_next(&cur, &rb, &count, nullptr) == 1) {
            crashrec r;
            memset(&r, 0, sizeof r);
            EXPECT_EQ(crashrec_decode(&r, &rb), ST_OK);
            out.emplace_back(count, r.str1 ? r.str1 : "");
            crashrec_free(&r);
        }
        EXPECT_EQ(cur.pos, (uint32_t)n);
        return out;
    }
};

TEST_P(LogFixture, RepeatRaisesTheCountAndHistoryComesFirst)
{
    uint8_t out[REPORT_DATA_MAX];
    int logged = 0;
    recbuf a = report("a"), b = report("b"), c = report("c");
    int32_t n = collect(path.c_str(), &a, nullptr, 2, CCREC_LOG_LIMIT, out, sizeof out, &logged);
    EXPECT_EQ(logged, 1);
    EXPECT_EQ(entries(out, n), (std::vector<std::pair<uint32_t, std::string>>{{1, "a"}}));
    n = collect(path.c_str(), &a, nullptr, 2, CCREC_LOG_LIMIT, out, sizeof out, &logged);
    EXPECT_EQ(entries(out, n), (std::vector<std::pair<uint32_t, std::string>>{{2, "a"}}));
    collect(path.c_str(), &b, nullptr, 2, CCREC_LOG_LIMIT, out, sizeof out, &logged);
    collect(path.c_str(), &c, nullptr, 2, CCREC_LOG_LIMIT, out, sizeof out, &logged);
    // a again: the latest two others, oldest first, then a with its count.
    n = collect(path.c_str(), &a, nullptr, 2, CCREC_LOG_LIMIT, out, sizeof out, &logged);
    EXPECT_EQ(entries(out, n),
              (std::vector<std::pair<uint32_t, std::string>>{{1, "b"}, {1, "c"}, {3, "a"}}));
    n = collect(path.c_str(), &b, nullptr, 1, CCREC_LOG_LIMIT, out, sizeof out, &logged);
    EXPECT_EQ(entries(out, n), (std::vector<std::pair<uint32_t, std::string>>{{1, "c"}, {2, "b"}}));
    n = collect(path.c_str(), &c, nullptr, 0, CCREC_LOG_LIMIT, out, sizeof out, &logged);
    EXPECT_EQ(entries(out, n), (std::vector<std::pair<uint32_t, std::string>>{{2, "c"}}));
}

TEST_P(LogFixture, TheLogCountsTheLogFormAndTheReportCarriesTheFullRecord)
{
    uint8_t out[REPORT_DATA_MAX];
    recbuf full1 = report("full record, first run"), full2 = report("full record, second run");
    recbuf log = report("log form");
    collect(path.c_str(), &full1, &log, 2, CCREC_LOG_LIMIT, out, sizeof out, nullptr);
    int32_t n = collect(path.c_str(), &full2, &log, 2, CCREC_LOG_LIMIT, out, sizeof out,
                                  nullptr);
    EXPECT_EQ(entries(out, n),
              (std::vector<std::pair<uint32_t, std::string>>{{2, "full record, second run"}}));
}

TEST_P(LogFixture, HistoryIsCutOldestFirstToFitTheData)
{
    uint8_t out[REPORT_DATA_MAX];
    // Reports of 208 bytes, entries of 220: four fit 1024 bytes, five not.
    auto text = [](char c) { return std::string(1, c) + std::string(195, 'x'); };
    for (char c : {'1', '2', '3', '4'}) {
        recbuf rb = report(text(c).c_str());
        int32_t n = collect(path.c_str(), &rb, nullptr, 8, CCREC_LOG_LIMIT, out, sizeof out,
                                      nullptr);
        ASSERT_EQ(n, (c - '0') * 220);
    }
    recbuf five = report(text('5').c_str());
    int32_t n = collect(path.c_str(), &five, nullptr, 8, CCREC_LOG_LIMIT, out, sizeof out, nullptr);
    auto e = entries(out, n);
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].second[0], '2');
    EXPECT_EQ(e[3].second[0], '5');
    // A smaller room keeps the newest earlier entry only.
    n = collect(path.c_str(), &five, nullptr, 8, CCREC_LOG_LIMIT, out, 500, nullptr);
    e = entries(out, n);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].second[0], '4');
    EXPECT_EQ(e[1], (std::pair<uint32_t, std::string>{2, text('5')}));
}

TEST_P(LogFixture, AnUnwritableLogStillGivesTheRecord)
{
    uint8_t out[REPORT_DATA_MAX];
    int logged = 1;
    recbuf a = report("a");
    std::string bad = dir + "/missing/dir/crash.log";
    int32_t n = collect(bad.c_str(), &a, nullptr, 2, CCREC_LOG_LIMIT, out, sizeof out, &logged);
    EXPECT_EQ(logged, 0);
    EXPECT_EQ(entries(out, n), (std::vector<std::pair<uint32_t, std::string>>{{1, "a"}}));
    EXPECT_EQ(collect(path.c_str(), &a, nullptr, 2, CCREC_LOG_LIMIT, out, 12, nullptr), -1);
    EXPECT_EQ(collect(nullptr, &a, nullptr, 2, CCREC_LOG_LIMIT, out, sizeof out, nullptr), -1);
}

TEST_P(LogFixture, ALogHeldByAnotherWriterIsLeftAloneAndTheRecordGoes)
{
    uint8_t out[REPORT_DATA_MAX];
    recbuf a = report("a"), b = report("b");
    ASSERT_GT(collect(path.c_str(), &b, nullptr, 2, CCREC_LOG_LIMIT, out, sizeof out, nullptr), 0);
    FILE *holder = fopen(path.c_str(), "r+b");
    ASSERT_NE(holder, nullptr);
    ASSERT_EQ(kern_lock_file(holder), 1);
    int logged = 1;
    int32_t n = collect(path.c_str(), &a, nullptr, 2, CCREC_LOG_LIMIT, out, sizeof out, &logged);
    EXPECT_EQ(logged, 0);
    EXPECT_EQ(entries(out, n), (std::vector<std::pair<uint32_t, std::string>>{{1, "a"}}));
    kern_unlock_file(holder);
    fclose(holder);
    // Control: with the lock free, the same call counts and carries history.
    n = collect(path.c_str(), &a, nullptr, 2, CCREC_LOG_LIMIT, out, sizeof out, &logged);
    EXPECT_EQ(logged, 1);
    EXPECT_EQ(entries(out, n), (std::vector<std::pair<uint32_t, std::string>>{{1, "b"}, {1, "a"}}));
}

INSTANTIATE_TEST_SUITE_P(Library, LogFixture, ::testing::Values(&ccrec_log_collect));
INSTANTIATE_TEST_SUITE_P(CrashPath, LogFixture, ::testing::Values(&collect_raw));

// The crash path's counted write leaves the very file the library's does,
// and gives the same report data, from every state a log can be in.
TEST(CrashPathLog, WritesTheFileTheLibraryWrites)
{
    recbuf a, b, c;
    ASSERT_EQ(ccrec_build_report("a", &a), ST_OK);
    ASSERT_EQ(ccrec_build_report("b", &b), ST_OK);
    ASSERT_EQ(ccrec_build_report("c", &c), ST_OK);
    auto frame = [](const recbuf &r, uint32_t count) {
        std::string f(LOGENTRY_FRAME_MAX, '\0');
        int32_t n = logentry_encode(&r, count, (uint8_t *)f.data(), (uint32_t)f.size());
        f.resize(n < 0 ? 0 : (size_t)n);
        return f;
    };
    std::string bad = frame(b, 1);
    bad[0] ^= 0x55; // a wrong magic
    struct Case {
        const char *name;
        bool exists;
        std::string start;
        uint32_t limit;
        bool changes = true; /* the file is no longer what it was */
    } cases[] = {
        {"no file", false, "", CCREC_LOG_LIMIT},
        {"an empty file", true, "", CCREC_LOG_LIMIT},
        {"the same entry, counted", true, frame(b, 1) + frame(a, 4) + frame(c, 2), CCREC_LOG_LIMIT},
        {"the count at its largest", true, frame(a, 0x7FFFFFFF), CCREC_LOG_LIMIT, false},
        {"a negative count", true, frame(a, 0xFFFFFFFE), CCREC_LOG_LIMIT},
        {"others only", true, frame(b, 1) + frame(c, 3), CCREC_LOG_LIMIT},
        {"a torn header", true, frame(b, 1) + frame(c, 1).substr(0, 7), CCREC_LOG_LIMIT},
        {"a torn payload", true, frame(b, 1) + frame(c, 1).substr(0, 20), CCREC_LOG_LIMIT},
        {"the same entry torn", true, frame(b, 1) + frame(a, 1).substr(0, 14), CCREC_LOG_LIMIT},
        {"an unreadable entry", true, frame(b, 1) + bad + frame(a, 1), CCREC_LOG_LIMIT},
        {"past the limit", true, frame(b, 1) + frame(c, 1) + frame(a, 1), 40},
        {"at the limit", true, frame(b, 1), (uint32_t)frame(b, 1).size()},
    };
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() /
                   ("ccrec_rawlog." + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                    "." + std::to_string(clock()));
    fs::create_directories(dir);
    auto slurp = [](const fs::path &p) {
        FILE *f = fopen(p.string().c_str(), "rb");
        std::string s;
        if (!f) return s;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        fclose(f);
        return s;
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        fs::path lib = dir / "library.log", raw = dir / "raw.log";
        fs::remove(lib), fs::remove(raw);
        if (k.exists) {
            for (const fs::path &p : {lib, raw}) {
                FILE *f = fopen(p.string().c_str(), "wb");
                ASSERT_NE(f, nullptr);
                fwrite(k.start.data(), 1, k.start.size(), f);
                fclose(f);
            }
        }
        uint8_t out_lib[REPORT_DATA_MAX], out_raw[REPORT_DATA_MAX];
        int logged_lib = -1, logged_raw = -1;
        int32_t n_lib = ccrec_log_collect(lib.string().c_str(), &a, nullptr, 2, k.limit, out_lib,
                                          sizeof out_lib, &logged_lib);
        int32_t n_raw = collect_raw(raw.string().c_str(), &a, nullptr, 2, k.limit, out_raw,
                                    sizeof out_raw, &logged_raw);
        EXPECT_EQ(logged_lib, 1);
        EXPECT_EQ(logged_raw, logged_lib);
        EXPECT_EQ(slurp(lib) != k.start, k.changes); // control: the write happened
        EXPECT_EQ(slurp(raw), slurp(lib));
        ASSERT_GT(n_lib, 0);
        ASSERT_EQ(n_raw, n_lib);
        EXPECT_EQ(memcmp(out_raw, out_lib, (size_t)n_lib), 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

} // namespace
