// crashrec_codec_tests.cpp - the byte encoding of a crash record: exact
// layouts, the overflow rules of the writer, the reader's failure statuses,
// its refusal of impossible list counts, its allocation failures, and the
// cursor steps both sides are built from.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "crashrec/crashrec.h"
#include "crashrec/tests/testrec.h"
#include "util/bytes.h"
#include "util/heap.h"
#include "util/progress.h"

namespace {

const char *const CODEC_PATH = "crashrec/crashrec_codec.cpp";

class Codec : public HeapBalance {
protected:
    crashrec rec;  // built by a test
    crashrec back; // filled by decode
    recbuf rb;
    void SetUp() override
    {
        HeapBalance::SetUp();
        memset(&rec, 0, sizeof rec);
        memset(&back, 0, sizeof back);
        memset(&rb, 0, sizeof rb);
    }
    void TearDown() override
    {
        crashrec_free(&rec);
        crashrec_free(&back);
        HeapBalance::TearDown();
    }
    // Decodes bytes into back (releasing what back held).
    int decode(const Bytes &bytes)
    {
        crashrec_free(&back);
        recbuf in;
        th_set(&in, bytes);
        return crashrec_decode(&back, &in);
    }
    uint32_t word_at(size_t off) const { return bytes_get_le32(rb.data + off); }
};

void expect_codec_mark()
{
    EXPECT_STREQ(progress_path, CODEC_PATH);
    EXPECT_GT(progress_line, 0);
}

std::string text_of(size_t n, char c = 'a')
{
    return std::string(n, c);
}

// ---- exact layouts ----

TEST_F(Codec, FullRecordOf62Bytes)
{
    rec.code = CRASHREC_CODE_ACCESS;
    rec.word1 = 1;
    rec.word2 = 2;
    th_set_frames(&rec, {{1, 16}});
    th_set_modules(&rec, {{32, "ab"}});
    th_push_item(&rec, ITEM_TEXT, th_dup("hi"));
    const Bytes want = th_hex("05 00 00 C0, 01 00 00 00, 02 00 00 00, 00 00 00 00, 01 00 00 00,"
                              "01 00 00 00, 10 00 00 00, 01 00 00 00, 20 00 00 00, 02 00 00 00,"
                              "61 62, 00 00 00 00, 00 00, 01 00 00 00, 04 00 00 00, 02 00 00 00,"
                              "68 69");
    ASSERT_EQ(want.size(), 62u);
    ASSERT_EQ(crashrec_encode(&rec, &rb), ST_OK);
    expect_codec_mark();
    EXPECT_EQ(th_bytes(rb), want);

    ASSERT_EQ(decode(want), ST_OK);
    expect_codec_mark();
    EXPECT_TRUE(th_reads_back_as(&rec, &back));
    EXPECT_EQ(back.frames[0].module, 1u);
    EXPECT_EQ(back.frames[0].offset, 16u);
    EXPECT_EQ(back.modules[0].stamp, 32u);
    EXPECT_STREQ(back.modules[0].name, "ab");
    EXPECT_EQ(back.str3, nullptr);
    EXPECT_STREQ((const char *)back.items[0].data, "hi");
}

struct ShortCase {
    uint32_t str_flag;
    const char *str1;
    const char *bytes;
};

TEST_F(Codec, ShortRecords)
{
    const ShortCase cases[] = {
        {7, "x", "01 00 00 E0, 07 00 00 00, 01 00 00 00, 78"},
        {0, "x", "01 00 00 E0"}, // without the flag the text does not travel
        {0, nullptr, "01 00 00 E0"},
        {1, nullptr, "01 00 00 E0, 01 00 00 00, 00 00 00 00"},
    };
    for (const ShortCase &c : cases) {
        SCOPED_TRACE(c.bytes);
        crashrec_free(&rec);
        memset(&rec, 0, sizeof rec);
        rec.code = CRASHREC_CODE_SHORT;
        rec.word1 = 5; // never travels in a short record
        rec.str_flag = c.str_flag;
        rec.str1 = th_dup(c.str1);
        rec.str3 = th_dup("never written");
        th_set_frames(&rec, {{1, 2}});
        ASSERT_EQ(crashrec_encode(&rec, &rb), ST_OK);
        EXPECT_EQ(th_bytes(rb), th_hex(c.bytes));
        ASSERT_EQ(decode(th_bytes(rb)), ST_OK);
        EXPECT_TRUE(th_reads_back_as(&rec, &back));
    }
}

TEST_F(Codec, ShortRecordReadsTextEvenWithoutFlag)
{
    ASSERT_EQ(decode(th_hex("01 00 00 E0, 00 00 00 00, 02 00 00 00, 71 72, EE EE")), ST_OK);
    EXPECT_EQ(back.str_flag, 0u);
    EXPECT_STREQ(back.str1, "qr"); // trailing bytes ignored
    ASSERT_EQ(crashrec_encode(&back, &rb), ST_OK);
    EXPECT_EQ(th_bytes(rb), th_hex("01 00 00 E0"));
}

TEST_F(Codec, SmallestFullRecordIs34Bytes)
{
    rec.code = 0x80000003;
    ASSERT_EQ(crashrec_encode(&rec, &rb), ST_OK);
    EXPECT_EQ(rb.length, 34u);
    Bytes want(34, 0);
    bytes_put_le32(want.data(), 0x80000003);
    EXPECT_EQ(th_bytes(rb), want);
    ASSERT_EQ(decode(th_bytes(rb)), ST_OK);
    EXPECT_TRUE(th_reads_back_as(&rec, &back));
    EXPECT_EQ(back.frames, nullptr);
    EXPECT_EQ(back.modules, nullptr);
    EXPECT_EQ(back.items, nullptr);
}

TEST_F(Codec, RichRecordsRoundTrip)
{
    const uint32_t codes[] = {CRASHREC_CODE_ACCESS, 0x40000015, 0};
    for (uint32_t code : codes) {
        SCOPED_TRACE(code);
        crashrec_free(&rec);
        th_rich_record(&rec, code);
        rec.frame_aux = nullptr;
        ASSERT_EQ(crashrec_encode(&rec, &rb), ST_OK);
        ASSERT_EQ(decode(th_bytes(rb)), ST_OK);
        EXPECT_TRUE(th_reads_back_as(&rec, &back));
        // Read back, the record writes the same bytes again.
        recbuf again;
        ASSERT_EQ(crashrec_encode(&back, &again), ST_OK);
        EXPECT_EQ(th_bytes(again), th_bytes(rb));
    }
}

TEST_F(Codec, QuadValuesTravelOnlyWhenPresent)
{
    rec.code = 1;
    rec.quad[0] = 0xAAAA;
    ASSERT_EQ(crashrec_encode(&rec, &rb), ST_OK);
    EXPECT_EQ(rb.length, 34u);
    rec.quad_present = 0x0100;
    rec.quad[1] = 0x1234;
    ASSERT_EQ(crashrec_encode(&rec, &rb), ST_OK);
    ASSERT_EQ(rb.length, 42u);
    EXPECT_EQ(Bytes(rb.data + 28, rb.data + 38), th_hex("00 01, AA AA, 34 12, 00 00, 00 00"));
    ASSERT_EQ(decode(th_bytes(rb)), ST_OK);
    EXPECT_TRUE(th_reads_back_as(&rec, &back));
}

// Item sizes after the smallest full record's 34 bytes, by code.
struct ItemSizeCase {
    uint32_t code;
    uint32_t type;
    size_t size;
};

TEST_F(Codec, ItemSizesDependOnTheAccessCode)
{
    const ItemSizeCase cases[] = {
        {CRASHREC_CODE_ACCESS, ITEM_WORDS, 72}, {0x1234, ITEM_WORDS, 68},
        {CRASHREC_CODE_ACCESS, ITEM_BYTE, 5},   {0x1234, ITEM_BYTE, 4},
        {CRASHREC_CODE_ACCESS, ITEM_RAW16, 20}, {0x1234, ITEM_RAW16, 20},
        {CRASHREC_CODE_ACCESS, 9, 4},           {0x1234, 0, 4},
    };
    for (const ItemSizeCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << "code " << c.code << " type " << c.type);
        crashrec_free(&rec);
        memset(&rec, 0, sizeof rec);
        rec.code = c.code;
        void *data = nullptr;
        if (c.type == ITEM_WORDS) data = th_words_block(0x01020304);
        if (c.type == ITEM_RAW16) data = th_raw_block(0x10);
        if (c.type == ITEM_BYTE) data = th_byte_block(0x99);
        th_push_item(&rec, c.type, data);
        ASSERT_EQ(crashrec_encode(&rec, &rb), ST_OK);
        EXPECT_EQ(rb.length, 34 + c.size);
        EXPECT_EQ(word_at(34), c.type);
        ASSERT_EQ(decode(th_bytes(rb)), ST_OK);
        EXPECT_TRUE(th_reads_back_as(&rec, &back));
        if (c.type == ITEM_WORDS) {
            EXPECT_EQ(word_at(38), 0x01020304u);
            EXPECT_EQ(((uint32_t *)back.items[0].data)[16], c.code == CRASHREC_CODE_ACCESS ? 0x01020314u : 0u);
        }
        if (c.type == 9 || c.type == 0) {
            EXPECT_EQ(back.items[0].data, nullptr);
        }
    }
}

// ---- the writer's overflow ----

struct FrameOverflowCase {
    uint32_t frames;
    int status;
    uint32_t length;
    uint32_t stored_count;
    int decoded; // status of decoding the output
};

TEST_F(Codec, FrameListOverflow)
{
    const FrameOverflowCase cases[] = {
        {59, ST_OK, 506, 59, ST_OK},
        {60, ST_TRUNC, 510, 60, ST_OK},        // the item count does not fit
        {61, ST_TRUNC, 512, 61, ST_TRUNC},     // the length of str3 does not fit
        {62, ST_TRUNC, 508, 61, ST_BADDATA},   // frame 62 cut: count repaired
        {200, ST_TRUNC, 508, 61, ST_BADDATA},
    };
    for (const FrameOverflowCase &c : cases) {
        SCOPED_TRACE(c.frames);
        crashrec_free(&rec);
        memset(&rec, 0, sizeof rec);
        rec.code = 0x10;
        std::vector<std::pair<uint32_t, uint32_t>> frames;
        for (uint32_t i = 0; i < c.frames; i++) frames.push_back({i + 1, 0x100 * i});
        th_set_frames(&rec, frames);
        memset(rb.data, 0xEE, sizeof rb.data);
        EXPECT_EQ(crashrec_encode(&rec, &rb), c.status);
        expect_codec_mark();
        EXPECT_EQ(rb.length, c.length);
        EXPECT_EQ(word_at(16), c.stored_count);
        for (uint32_t i = 0; i < c.stored_count; i++) {
            ASSERT_EQ(word_at(20 + 8 * i), i + 1);
            ASSERT_EQ(word_at(24 + 8 * i), 0x100 * i);
        }
        EXPECT_EQ(decode(th_bytes(rb)), c.decoded);
        expect_codec_mark();
        if (c.decoded == ST_OK) {
            EXPECT_EQ(back.frame_count, c.stored_count);
            EXPECT_EQ(back.item_count, 0u);
        }
    }
}

TEST_F(Codec, ModuleListOverflowRepairsTheCount)
{
    // 24 bytes before the first module; a module with a 100-character name
    // takes 108. Five fit, the fifth with its name cut to 48 characters.
    rec.code = 0x10;
    std::string name = text_of(100, 'n');
    std::vector<std::pair<uint32_t, const char *>> mods;
    for (uint32_t i = 0; i < 7; i++) mods.push_back({0xA0 + i, name.c_str()});
    th_set_modules(&rec, mods);
    EXPECT_EQ(crashrec_encode(&rec, &rb), ST_TRUNC);
    EXPECT_EQ(rb.length, 512u);
    EXPECT_EQ(word_at(20), 5u);       // repaired from 7
    EXPECT_EQ(word_at(456), 0xA4u);   // fifth stamp
    EXPECT_EQ(word_at(460), 48u);     // its name cut, still counted
    EXPECT_EQ(decode(th_bytes(rb)), ST_TRUNC); // str3 is missing
    EXPECT_EQ(back.module_count, 5u);
    ASSERT_NE(back.modules, nullptr);
    EXPECT_STREQ(back.modules[4].name, text_of(48, 'n').c_str());
}

TEST_F(Codec, ModuleWhoseNameLengthDoesNotFitIsNotCounted)
{
    // Four modules end at 506: the fifth's stamp fits, its name length not.
    rec.code = 0x10;
    std::string a = text_of(112, 'a'), b = text_of(113, 'b');
    th_set_modules(&rec, {{1, a.c_str()}, {2, a.c_str()}, {3, b.c_str()}, {4, b.c_str()}, {5, "x"}});
    EXPECT_EQ(crashrec_encode(&rec, &rb), ST_TRUNC);
    EXPECT_EQ(rb.length, 506u);
    EXPECT_EQ(word_at(20), 4u);
    EXPECT_EQ(decode(th_bytes(rb)), ST_BADDATA);
}

TEST_F(Codec, TextAtTheEndIsCutToFill)
{
    rec.code = 0;
    std::string long_text = text_of(600, 'c');
    th_push_item(&rec, ITEM_TEXT, th_dup(long_text));
    ASSERT_EQ(crashrec_encode(&rec, &rb), ST_OK);
    EXPECT_EQ(rb.length, 512u);
    EXPECT_EQ(word_at(38), 470u);
    ASSERT_EQ(decode(th_bytes(rb)), ST_OK);
    EXPECT_STREQ((const char *)back.items[0].data, text_of(470, 'c').c_str());
}

TEST_F(Codec, ShortRecordTextIsCutToFill)
{
    rec.code = CRASHREC_CODE_SHORT;
    rec.str_flag = 1;
    rec.str1 = th_dup(text_of(600, 's'));
    ASSERT_EQ(crashrec_encode(&rec, &rb), ST_OK);
    EXPECT_EQ(rb.length, 512u);
    EXPECT_EQ(word_at(8), 500u);
    ASSERT_EQ(decode(th_bytes(rb)), ST_OK);
    EXPECT_EQ(strlen(back.str1), 500u);
}

// Records whose overflow falls in the item list or in a cut text.
struct OverflowCase {
    const char *name;
    void (*build)(crashrec *);
    uint32_t length;
    uint32_t item_count_word; // at offset 30 when the record has no texts before
};

void build_cut_str1(crashrec *r)
{
    r->code = 0x10;
    r->str_flag = 1;
    r->str1 = th_dup(text_of(600));
}

void build_cut_text_not_last(crashrec *r)
{
    r->code = 0x10;
    th_push_item(r, ITEM_TEXT, th_dup(text_of(600)));
    th_push_item(r, 9, nullptr);
}

void build_words_partly_fit(crashrec *r)
{
    // 34 + 8 + 452 = 494; the words item's type and three words fit.
    r->code = 0x10;
    th_push_item(r, ITEM_TEXT, th_dup(text_of(452)));
    th_push_item(r, ITEM_WORDS, th_words_block(1));
}

void build_raw_does_not_fit(crashrec *r)
{
    // 34 + 8 + 456 + 4 = 502: ten bytes left for a 16-byte block.
    r->code = 0x10;
    th_push_item(r, ITEM_TEXT, th_dup(text_of(456)));
    th_push_item(r, ITEM_RAW16, th_raw_block(1));
}

void build_byte_does_not_fit(crashrec *r)
{
    r->code = CRASHREC_CODE_ACCESS;
    th_push_item(r, ITEM_TEXT, th_dup(text_of(466)));
    th_push_item(r, ITEM_BYTE, th_byte_block(1));
    th_push_item(r, ITEM_BYTE, th_byte_block(2));
}

TEST_F(Codec, OverflowInItemsKeepsTheCountAndWhatWasWritten)
{
    const OverflowCase cases[] = {
        {"cut str1 leaves no room for str2", build_cut_str1, 512, 0},
        {"cut text not last", build_cut_text_not_last, 512, 2},
        {"words partly fit", build_words_partly_fit, 510, 2},
        {"raw block whole or nothing", build_raw_does_not_fit, 502, 2},
        {"byte after its type word", build_byte_does_not_fit, 512, 3},
    };
    for (const OverflowCase &c : cases) {
        SCOPED_TRACE(c.name);
        crashrec_free(&rec);
        memset(&rec, 0, sizeof rec);
        c.build(&rec);
        EXPECT_EQ(crashrec_encode(&rec, &rb), ST_TRUNC);
        expect_codec_mark();
        EXPECT_EQ(rb.length, c.length);
        if (c.item_count_word) {
            EXPECT_EQ(word_at(30), c.item_count_word);
        }
        // The reader takes the output as data that end too early.
        EXPECT_EQ(decode(th_bytes(rb)), rb.length == RECBUF_MAX ? ST_TRUNC : ST_BADDATA);
    }
}

TEST_F(Codec, EncodeRefusesMissingArguments)
{
    rb.length = 77;
    memset(rb.data, 0xEE, sizeof rb.data);
    EXPECT_EQ(crashrec_encode(nullptr, &rb), ST_BADARG);
    expect_codec_mark();
    EXPECT_EQ(crashrec_encode(&rec, nullptr), ST_BADARG);
    EXPECT_EQ(rb.length, 77u);
    for (uint8_t b : rb.data) ASSERT_EQ(b, 0xEE);
}

// ---- the reader's failures ----

struct BadDataCase {
    const char *name;
    const char *bytes;
};

TEST_F(Codec, DataThatEndTooEarly)
{
    const BadDataCase cases[] = {
        {"empty", ""},
        {"code cut", "01 00 00"},
        {"short + 1", "01 00 00 E0, 01"},
        {"short + 3", "01 00 00 E0, 01 00 00"},
        {"short flag without str1", "01 00 00 E0, 01 00 00 00"},
        {"short str1 length beyond data", "01 00 00 E0, 01 00 00 00, 03 00 00 00, 61 62"},
        {"full words cut", "00 00 00 00, 01 00 00 00, 02 00"},
        {"str2 missing", "00 00 00 00, 01 00 00 00, 02 00 00 00, 01 00 00 00, 00 00 00 00"},
        {"frame count 1000 in 40 bytes",
         "00 00 00 00, 00 00 00 00, 00 00 00 00, 00 00 00 00, E8 03 00 00,"
         "01 00 00 00, 02 00 00 00, 03 00 00 00, 04 00 00 00, 05 00 00 00"},
        {"frame cut", "00 00 00 00, 00 00 00 00, 00 00 00 00, 00 00 00 00, 01 00 00 00, 01 00 00 00"},
        {"module name beyond data",
         "00 00 00 00, 00 00 00 00, 00 00 00 00, 00 00 00 00, 00 00 00 00, 01 00 00 00,"
         "07 00 00 00, 05 00 00 00, 61 62 63"},
        {"str3 length beyond data",
         "00 00 00 00, 00 00 00 00, 00 00 00 00, 00 00 00 00, 00 00 00 00, 00 00 00 00,"
         "0A 00 00 00, 61 62 63 64 65 66"},
        {"quad_present cut", "00 00 00 00, 00 00 00 00, 00 00 00 00, 00 00 00 00, 00 00 00 00,"
                             "00 00 00 00, 00 00 00 00, 01"},
        {"quad values cut", "00 00 00 00, 00 00 00 00, 00 00 00 00, 00 00 00 00, 00 00 00 00,"
                            "00 00 00 00, 00 00 00 00, 01 00, 01 00 02 00 03 00"},
        {"item type cut", "00 00 00 00, 00 00 00 00, 00 00 00 00, 00 00 00 00, 00 00 00 00,"
                          "00 00 00 00, 00 00 00 00, 00 00, 01 00 00 00, 04 00"},
        {"raw block beyond data", "00 00 00 00, 00 00 00 00, 00 00 00 00, 00 00 00 00, 00 00 00 00,"
                                  "00 00 00 00, 00 00 00 00, 00 00, 01 00 00 00, 03 00 00 00,"
                                  "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"},
        {"words cut", "00 00 00 00, 00 00 00 00, 00 00 00 00, 00 00 00 00, 00 00 00 00,"
                      "00 00 00 00, 00 00 00 00, 00 00, 01 00 00 00, 02 00 00 00, 01 00 00 00"},
        {"17th word missing", "05 00 00 C0, 00 00 00 00, 00 00 00 00, 00 00 00 00, 00 00 00 00,"
                              "00 00 00 00, 00 00 00 00, 00 00, 01 00 00 00, 02 00 00 00,"
                              "01 00 00 00, 02 00 00 00, 03 00 00 00, 04 00 00 00,"
                              "05 00 00 00, 06 00 00 00, 07 00 00 00, 08 00 00 00,"
                              "09 00 00 00, 0A 00 00 00, 0B 00 00 00, 0C 00 00 00,"
                              "0D 00 00 00, 0E 00 00 00, 0F 00 00 00, 10 00 00 00"},
        {"access byte missing", "05 00 00 C0, 00 00 00 00, 00 00 00 00, 00 00 00 00, 00 00 00 00,"
                                "00 00 00 00, 00 00 00 00, 00 00, 01 00 00 00, 01 00 00 00"},
        {"item text beyond data", "00 00 00 00, 00 00 00 00, 00 00 00 00, 00 00 00 00, 00 00 00 00,"
                                  "00 00 00 00, 00 00 00 00, 00 00, 01 00 00 00, 04 00 00 00,"
                                  "FF FF FF FF, 61"},
    };
    for (const BadDataCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(th_hex(c.bytes)), ST_BADDATA);
        expect_codec_mark();
    }
}

// 512-byte payloads that run out: the buffer was full, so the record was cut
// by it (ST_TRUNC); one byte shorter, the same data are malformed.
void full_str3_beyond(Bytes &b)
{
    bytes_put_le32(&b[24], 1000);
}

void full_second_item_missing(Bytes &b)
{
    bytes_put_le32(&b[30], 2);
    bytes_put_le32(&b[34], ITEM_TEXT);
    bytes_put_le32(&b[38], 470); // the text fills the buffer exactly
}

void full_raw_beyond(Bytes &b)
{
    bytes_put_le32(&b[30], 2);
    bytes_put_le32(&b[34], ITEM_TEXT);
    bytes_put_le32(&b[38], 458); // ends at 500: 8 bytes left for 16
    bytes_put_le32(&b[500], ITEM_RAW16);
}

void full_words_beyond(Bytes &b)
{
    bytes_put_le32(&b[30], 2);
    bytes_put_le32(&b[34], ITEM_TEXT);
    bytes_put_le32(&b[38], 458);
    bytes_put_le32(&b[500], ITEM_WORDS); // three of the sixteen words
}

void full_module_name_beyond(Bytes &b)
{
    bytes_put_le32(&b[20], 1);
    bytes_put_le32(&b[28], 485); // 480 bytes follow the length
}

TEST_F(Codec, FullBufferThatRunsOutIsTruncNotBadData)
{
    struct {
        const char *name;
        void (*fill)(Bytes &);
    } cases[] = {
        {"str3 beyond", full_str3_beyond},
        {"second item missing", full_second_item_missing},
        {"raw block beyond", full_raw_beyond},
        {"words beyond", full_words_beyond},
        {"module name beyond", full_module_name_beyond},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b(RECBUF_MAX, 0);
        c.fill(b);
        EXPECT_EQ(decode(b), ST_TRUNC);
        expect_codec_mark();
        b.resize(RECBUF_MAX - 1);
        EXPECT_EQ(decode(b), ST_BADDATA);
    }
}

TEST_F(Codec, RecordEndingAroundItemCountHasNoItems)
{
    // The 30 bytes before the item count, then the bytes the length covers;
    // what lies beyond the length would be an item if it were read.
    Bytes base(30, 0);
    for (uint32_t extra = 0; extra <= 3; extra++) {
        SCOPED_TRACE(extra);
        recbuf in;
        memset(&in, 0, sizeof in);
        memcpy(in.data, base.data(), base.size());
        bytes_put_le32(in.data + 30, 1);
        bytes_put_le32(in.data + 34, ITEM_TEXT);
        bytes_put_le32(in.data + 38, 1);
        in.data[42] = 'z';
        in.length = 30 + extra;
        crashrec_free(&back);
        ASSERT_EQ(crashrec_decode(&back, &in), ST_OK);
        EXPECT_EQ(back.item_count, 0u);
        EXPECT_EQ(back.items, nullptr);
    }
}

TEST_F(Codec, ItemOfUnknownTypeHasNoData)
{
    Bytes bytes(30, 0);
    Bytes tail = th_hex("02 00 00 00, 09 00 00 00, 04 00 00 00, 00 00 00 00, EE");
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    ASSERT_EQ(decode(bytes), ST_OK);
    ASSERT_EQ(back.item_count, 2u);
    EXPECT_EQ(back.items[0].type, 9u);
    EXPECT_EQ(back.items[0].data, nullptr);
    EXPECT_EQ(back.items[1].type, ITEM_TEXT);
    EXPECT_EQ(back.items[1].data, nullptr); // an empty text reads as absent
}

TEST_F(Codec, TextWithANulReadsShortened)
{
    ASSERT_EQ(decode(th_hex("01 00 00 E0, 01 00 00 00, 03 00 00 00, 61 00 62")), ST_OK);
    EXPECT_STREQ(back.str1, "a");
}

TEST_F(Codec, DecodeRefusesBadArgumentsWithoutTouchingTheRecord)
{
    recbuf in;
    memset(&in, 0, sizeof in);
    in.length = 34;
    EXPECT_EQ(crashrec_decode(nullptr, &in), ST_BADARG);
    expect_codec_mark();
    memset(&back, 0xA5, sizeof back);
    EXPECT_EQ(crashrec_decode(&back, nullptr), ST_BADARG);
    // A length beyond the data area would read past the buffer.
    in.length = RECBUF_MAX + 1;
    EXPECT_EQ(crashrec_decode(&back, &in), ST_BADARG);
    in.length = 0xFFFFFFFF;
    EXPECT_EQ(crashrec_decode(&back, &in), ST_BADARG);
    for (size_t i = 0; i < sizeof back; i++) ASSERT_EQ(((uint8_t *)&back)[i], 0xA5);
    memset(&back, 0, sizeof back);
}

TEST_F(Codec, DecodeClearsTheRecordFirst)
{
    // Fields a short record leaves out, and frame_aux, read back as zero.
    memset(&back, 0x5A, sizeof back);
    recbuf in;
    th_set(&in, th_hex("01 00 00 E0"));
    ASSERT_EQ(crashrec_decode(&back, &in), ST_OK);
    crashrec zero;
    memset(&zero, 0, sizeof zero);
    zero.code = CRASHREC_CODE_SHORT;
    EXPECT_EQ(memcmp(&zero, &back, sizeof back), 0);
}

// ---- list counts the payload cannot hold ----

enum ListKind { FRAMES, MODULES, ITEMS };

// A record with nothing but the given count, placed in a payload of total
// bytes (zeros after the count).
Bytes with_count(ListKind kind, uint32_t count, size_t total)
{
    Bytes b(total, 0);
    size_t at = kind == FRAMES ? 16 : kind == MODULES ? 20 : 30;
    bytes_put_le32(&b[at], count);
    return b;
}

size_t bytes_after_count(ListKind kind, size_t total)
{
    return total - (kind == FRAMES ? 20 : kind == MODULES ? 24 : 34);
}

struct HugeCountCase {
    ListKind kind;
    size_t entry_min;
};

TEST_F(Codec, ImpossibleCountsAreRefusedBeforeAllocating)
{
    const HugeCountCase kinds[] = {{FRAMES, 8}, {MODULES, 8}, {ITEMS, 4}};
    const size_t totals[] = {40, 100, 511, 512};
    for (const HugeCountCase &k : kinds) {
        for (size_t total : totals) {
            const size_t fit = bytes_after_count(k.kind, total) / k.entry_min;
            // On a 32-bit target 0x20000000 entries of 8 bytes overflow
            // size_t; on every target they overflow the payload.
            const uint32_t counts[] = {(uint32_t)fit + 1, 1000, 0x1FFFFFFF, 0x20000000,
                                       0x40000000, 0x80000000, 0xFFFFFFFF};
            for (uint32_t count : counts) {
                SCOPED_TRACE(::testing::Message() << "kind " << k.kind << " total " << total
                                                  << " count " << count);
                long calls = heap_alloc_calls();
                EXPECT_EQ(decode(with_count(k.kind, count, total)),
                          total == RECBUF_MAX ? ST_TRUNC : ST_BADDATA);
                EXPECT_EQ(heap_alloc_calls(), calls) << "no allocation for an impossible count";
                expect_codec_mark();
            }
        }
    }
}

TEST_F(Codec, CountThatExactlyFitsIsRead)
{
    // 119 items of a type without payload fill a 512-byte payload.
    ASSERT_EQ(decode(with_count(ITEMS, 119, 512)), ST_OK);
    EXPECT_EQ(back.item_count, 119u);
    ASSERT_NE(back.items, nullptr);
    EXPECT_EQ(back.items[118].type, 0u);
    // 61 frames fit; then the record runs out at str3.
    long calls = heap_alloc_calls();
    EXPECT_EQ(decode(with_count(FRAMES, 61, 512)), ST_TRUNC);
    EXPECT_EQ(heap_alloc_calls(), calls + 1);
    EXPECT_EQ(back.frame_count, 61u);
    EXPECT_NE(back.frames, nullptr);
    // 61 modules, each a stamp and an empty name.
    EXPECT_EQ(decode(with_count(MODULES, 61, 512)), ST_TRUNC);
    EXPECT_EQ(back.module_count, 61u);
    EXPECT_NE(back.modules, nullptr);
}

// ---- allocation failures ----

TEST_F(Codec, EveryAllocationFailureOfADecodeIsNoMem)
{
    const uint32_t codes[] = {CRASHREC_CODE_ACCESS, 0x1234};
    for (uint32_t code : codes) {
        SCOPED_TRACE(code);
        crashrec_free(&rec);
        th_rich_record(&rec, code);
        ASSERT_EQ(crashrec_encode(&rec, &rb), ST_OK);
        recbuf in = rb;
        long failures = 0;
        for (long n = 1;; n++) {
            crashrec r;
            long live = heap_live_blocks();
            heap_fail_at(n);
            int st = crashrec_decode(&r, &in);
            bool injected = heap_injected();
            heap_fail_at(0);
            expect_codec_mark();
            if (!injected) {
                ASSERT_EQ(st, ST_OK);
                EXPECT_TRUE(th_reads_back_as(&rec, &r));
                crashrec_free(&r);
                EXPECT_EQ(heap_live_blocks(), live);
                break;
            }
            ASSERT_EQ(st, ST_NOMEM) << "failing allocation " << n;
            crashrec_free(&r); // what a failed decode holds is fit for release
            ASSERT_EQ(heap_live_blocks(), live) << "failing allocation " << n;
            failures++;
            ASSERT_LT(n, 100);
        }
        // Lists, texts and item blocks: one allocation each.
        long blocks = 3 /* lists */ + 5 /* str1 str2 str3 2 names */ + 3 /* words raw text */ +
                      (code == CRASHREC_CODE_ACCESS ? 1 : 0);
        EXPECT_EQ(failures, blocks);
    }
}

// Each way out of an operation leaves a mark of its own, so the marker tells
// a success from each kind of failure once the operation has returned.
TEST_F(Codec, EachOutcomeLeavesItsOwnMark)
{
    std::vector<int32_t> lines;
    auto outcome = [&](int got, int want) {
        EXPECT_EQ(got, want);
        expect_codec_mark();
        lines.push_back(progress_line);
    };
    rec.code = 0x10;
    outcome(crashrec_encode(&rec, &rb), ST_OK);
    outcome(crashrec_encode(nullptr, &rb), ST_BADARG);
    std::vector<std::pair<uint32_t, uint32_t>> frames(70, {1, 2});
    th_set_frames(&rec, frames);
    outcome(crashrec_encode(&rec, &rb), ST_TRUNC);

    outcome(decode(Bytes(34, 0)), ST_OK);
    outcome(decode(Bytes(22, 0)), ST_BADDATA);
    outcome(crashrec_decode(nullptr, &rb), ST_BADARG);
    heap_fail_at(1);
    outcome(decode(th_hex("01 00 00 E0, 01 00 00 00, 01 00 00 00, 61")), ST_NOMEM);
    heap_fail_at(0);

    // The encoder's three outcomes apart, and the decoder's four.
    for (size_t i = 0; i < lines.size(); i++) {
        for (size_t j = i + 1; j < lines.size(); j++) {
            if ((j < 3) == (i < 3)) {
                EXPECT_NE(lines[i], lines[j]) << "outcomes " << i << " and " << j;
            }
        }
    }
}

TEST_F(Codec, EncodeAllocatesNothing)
{
    th_rich_record(&rec, CRASHREC_CODE_ACCESS);
    long calls = heap_alloc_calls();
    heap_fail_from(1);
    EXPECT_EQ(crashrec_encode(&rec, &rb), ST_OK);
    heap_fail_at(0);
    EXPECT_EQ(heap_alloc_calls(), calls);
}

// ---- the steps ----

TEST(CodecSteps, PutFixedChecksRoomFirst)
{
    uint8_t buf[8];
    memset(buf, 0xEE, sizeof buf);
    uint8_t *cur = buf;
    const uint8_t src[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(crashrec_put_fixed(&cur, src, 5, buf + 4), -1);
    expect_codec_mark();
    EXPECT_EQ(cur, buf);
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(crashrec_put_fixed(&cur, src, 4, buf + 4), 0);
    expect_codec_mark();
    EXPECT_EQ(cur, buf + 4);
    EXPECT_EQ(memcmp(buf, src, 4), 0);
    EXPECT_EQ(buf[4], 0xEE);
    // A cursor beyond the end has no room at all.
    cur = buf + 6;
    EXPECT_EQ(crashrec_put_fixed(&cur, src, 1, buf + 4), -1);
    EXPECT_EQ(cur, buf + 6);
    EXPECT_EQ(crashrec_put_fixed(nullptr, src, 1, buf + 4), -1);
}

struct PutStrCase {
    const char *text;
    size_t room;
    int result;
    const char *bytes; // written bytes
};

TEST(CodecSteps, PutStrCutsToTheRoomLeft)
{
    const PutStrCase cases[] = {
        {"hello", 3, -1, ""},
        {nullptr, 3, -1, ""},
        {nullptr, 4, 0, "00 00 00 00"},
        {"", 8, 0, "00 00 00 00"},
        {"hello", 4, 0, "00 00 00 00"},
        {"hello", 6, 0, "02 00 00 00 68 65"},
        {"hello", 9, 0, "05 00 00 00 68 65 6C 6C 6F"},
        {"hello", 20, 0, "05 00 00 00 68 65 6C 6C 6F"},
    };
    for (const PutStrCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.text ? c.text : "(null)") << " room " << c.room);
        uint8_t buf[32];
        memset(buf, 0xEE, sizeof buf);
        uint8_t *cur = buf;
        EXPECT_EQ(crashrec_put_str(&cur, c.text, buf + c.room), c.result);
        expect_codec_mark();
        Bytes want = th_hex(c.bytes);
        EXPECT_EQ(Bytes(buf, cur), want);
        EXPECT_EQ(buf[want.size()], 0xEE);
    }
}

TEST(CodecSteps, PutOverflowSetsTheLength)
{
    recbuf rb;
    memset(&rb, 0, sizeof rb);
    EXPECT_EQ(crashrec_put_overflow(rb.data + 37, &rb), ST_TRUNC);
    expect_codec_mark();
    EXPECT_EQ(rb.length, 37u);
    EXPECT_EQ(crashrec_put_overflow(rb.data + RECBUF_MAX, &rb), ST_TRUNC);
    EXPECT_EQ(rb.length, 512u);
}

TEST(CodecSteps, GetFixedChecksBytesLeftFirst)
{
    const uint8_t buf[6] = {1, 2, 3, 4, 5, 6};
    const uint8_t *cur = buf;
    uint8_t dst[8];
    memset(dst, 0xEE, sizeof dst);
    EXPECT_EQ(crashrec_get_fixed(&cur, dst, 5, buf + 4), -1);
    EXPECT_EQ(cur, buf);
    EXPECT_EQ(dst[0], 0xEE);
    EXPECT_EQ(crashrec_get_fixed(&cur, dst, 4, buf + 4), 0);
    expect_codec_mark();
    EXPECT_EQ(cur, buf + 4);
    EXPECT_EQ(memcmp(dst, buf, 4), 0);
    EXPECT_EQ(crashrec_get_fixed(&cur, dst, 0, buf + 4), 0);
    cur = buf + 5;
    EXPECT_EQ(crashrec_get_fixed(&cur, dst, 1, buf + 4), -1);
}

class GetStr : public HeapBalance {};

TEST_F(GetStr, ReadsLengthAndText)
{
    Bytes b = th_hex("03 00 00 00 61 62 63 EE");
    const uint8_t *cur = b.data();
    char *out = nullptr;
    ASSERT_EQ(crashrec_get_str(&cur, &out, b.data() + b.size()), 0);
    expect_codec_mark();
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(cur, b.data() + 7);
    heap_free(out);
}

TEST_F(GetStr, FailsWhenDataEndEarly)
{
    char sentinel = 0;
    const char *cases[] = {"", "03 00 00", "03 00 00 00 61 62", "FF FF FF FF 61", "00 00 00 80"};
    for (const char *hex : cases) {
        SCOPED_TRACE(hex);
        Bytes b = th_hex(hex);
        b.push_back(0x61); // beyond the end given
        const uint8_t *cur = b.data();
        char *out = &sentinel;
        EXPECT_EQ(crashrec_get_str(&cur, &out, b.data() + b.size() - 1), -1);
        expect_codec_mark();
        EXPECT_EQ(out, &sentinel);
    }
}

TEST_F(GetStr, EmptyStringLeavesDestination)
{
    Bytes b = th_hex("00 00 00 00");
    const uint8_t *cur = b.data();
    char sentinel = 0;
    char *out = &sentinel;
    EXPECT_EQ(crashrec_get_str(&cur, &out, b.data() + 4), 0);
    EXPECT_EQ(out, &sentinel);
    EXPECT_EQ(cur, b.data() + 4);
}

TEST_F(GetStr, AllocationFailureIsNoMem)
{
    Bytes b = th_hex("02 00 00 00 61 62");
    const uint8_t *cur = b.data();
    char *out = nullptr;
    heap_fail_at(1);
    EXPECT_EQ(crashrec_get_str(&cur, &out, b.data() + b.size()), ST_NOMEM);
    expect_codec_mark();
    EXPECT_EQ(out, nullptr);
}

} // namespace
