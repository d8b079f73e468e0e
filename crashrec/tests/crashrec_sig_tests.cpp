// crashrec_sig_tests.cpp - the crash signature and its text form.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "crashrec/crashrec.h"
#include "crashrec/tests/testrec.h"
#include "util/bytes.h"
#include "util/crc32.h"
#include "util/heap.h"
#include "util/progress.h"

namespace {

class Signature : public RecordFixture {
protected:
    void frames(const std::vector<std::pair<uint32_t, uint32_t>> &f)
    {
        heap_free(rec.frames);
        th_set_frames(&rec, f);
    }
};

TEST_F(Signature, OneFrameInOneModule)
{
    th_set_modules(&rec, {{0x12345678, "game.exe"}});
    frames({{1, 0x1000}});
    EXPECT_EQ(crashrec_signature(&rec), 0x6516D4ACu);
    // The same value as the whole CRC of the bytes fed.
    const Bytes fed = th_hex("78 56 34 12 00 10 00 00");
    EXPECT_EQ(crc32_buf(fed.data(), (int32_t)fed.size()), 0x6516D4ACu);

    frames({{1, 0x1000}, {0, 0x5555}}); // a frame without a module adds nothing
    EXPECT_EQ(crashrec_signature(&rec), 0x6516D4ACu);
    frames({{0, 0x5555}, {1, 0x1000}});
    EXPECT_EQ(crashrec_signature(&rec), 0x6516D4ACu);
    frames({{1, 0x1000}, {2, 0x30}}); // module 2 of 1: no signature
    EXPECT_EQ(crashrec_signature(&rec), 0u);
}

TEST_F(Signature, OrderMatters)
{
    th_set_modules(&rec, {{0x12345678, "a"}, {0x9ABCDEF0, "b"}});
    frames({{1, 0x1000}, {2, 0x30}}); // module 2 of 2 is valid
    EXPECT_EQ(crashrec_signature(&rec), 0xF786B1A2u);
    frames({{2, 0x30}, {1, 0x1000}});
    EXPECT_EQ(crashrec_signature(&rec), 0xA0C593BEu);
}

TEST_F(Signature, ModuleBeyondCountStopsWhateverWasFed)
{
    th_set_modules(&rec, {{0x12345678, "a"}, {0x9ABCDEF0, "b"}});
    frames({{1, 0x1000}, {2, 0x30}, {3, 0}});
    EXPECT_EQ(crashrec_signature(&rec), 0u);
    frames({{0xFFFFFFFF, 0}, {1, 0x1000}});
    EXPECT_EQ(crashrec_signature(&rec), 0u);
}

TEST_F(Signature, FrameCountLimits)
{
    th_set_modules(&rec, {{0xCAFEBABE, "m"}});
    for (uint32_t n : {1u, 63u, 64u, 65u, 200u}) {
        SCOPED_TRACE(n);
        std::vector<std::pair<uint32_t, uint32_t>> f;
        Bytes fed;
        for (uint32_t i = 0; i < n; i++) {
            f.push_back({1, 0x100 + i});
            uint8_t pair[8];
            bytes_put_le32(pair, 0xCAFEBABE);
            bytes_put_le32(pair + 4, 0x100 + i);
            fed.insert(fed.end(), pair, pair + 8);
        }
        frames(f);
        uint32_t want = n <= SIGNATURE_MAX_FRAMES ? crc32_buf(fed.data(), (int32_t)fed.size()) : 0u;
        EXPECT_EQ(crashrec_signature(&rec), want);
        if (n <= SIGNATURE_MAX_FRAMES) {
            EXPECT_NE(want, 0u);
        }
    }
    frames({});
    EXPECT_EQ(crashrec_signature(&rec), 0u);
    EXPECT_EQ(crashrec_signature(nullptr), 0u);
}

TEST_F(Signature, FramesWithoutModulesGiveZero)
{
    frames({{0, 1}, {0, 2}});
    EXPECT_EQ(crashrec_signature(&rec), 0u);
}

TEST_F(Signature, OnlyStampsAndOffsetsCount)
{
    th_rich_record(&rec, CRASHREC_CODE_ACCESS);
    const uint32_t base = crashrec_signature(&rec);
    EXPECT_NE(base, 0u);

    rec.code = 0x1234;
    rec.word1 = 9;
    heap_free(rec.modules[0].name);
    rec.modules[0].name = th_dup("renamed.exe");
    heap_free(rec.str1);
    rec.str1 = nullptr;
    rec.quad_present = 0;
    ((uint32_t *)rec.items[1].data)[0] ^= 1;
    rec.modules[2].stamp ^= 1; // module 3 is named by no frame
    EXPECT_EQ(crashrec_signature(&rec), base);

    rec.modules[0].stamp ^= 1;
    EXPECT_NE(crashrec_signature(&rec), base);
    rec.modules[0].stamp ^= 1;
    rec.frames[1].offset++;
    EXPECT_NE(crashrec_signature(&rec), base);
}

TEST_F(Signature, NeitherAllocatesNorMarks)
{
    th_rich_record(&rec, 0);
    progress_mark(777, "tests/sentinel");
    long calls = heap_alloc_calls();
    (void)crashrec_signature(&rec);
    char text[CRASHREC_SIGTEXT_MAX];
    (void)crashrec_signature_text(1, text);
    EXPECT_EQ(heap_alloc_calls(), calls);
    EXPECT_EQ(progress_line, 777);
    EXPECT_STREQ(progress_path, "tests/sentinel");
}

// The CRC steps the signature is built on take no missing pointer: missing
// bytes feed nothing and a missing stream reads as no bytes.
TEST(SignatureCrc, MissingInputFeedsNothing)
{
    EXPECT_EQ(crc32_update(nullptr, 8, 0x12345678u), 0x12345678u);
    EXPECT_EQ(crc32_buf(nullptr, 8), 0u);
    EXPECT_EQ(crc32_file(nullptr), 0u);
}

TEST(SignatureText, FourAndFourUpperCaseDigits)
{
    const struct {
        uint32_t sig;
        const char *text;
    } cases[] = {
        {0x6516D4AC, "6516-D4AC"}, {0x0001ABCD, "0001-ABCD"}, {0, "0000-0000"},
        {0xFFFFFFFF, "FFFF-FFFF"}, {0x000A0000, "000A-0000"},
    };
    for (const auto &c : cases) {
        char buf[16];
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(crashrec_signature_text(c.sig, buf), 9);
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(buf[10], 'x'); // nothing written past the terminator
    }
}

} // namespace
