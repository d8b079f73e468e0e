// logentry_tests.cpp - the log entry frame: its exact bytes, the bounds on
// the length and on the room or bytes available, and what a failed decode
// leaves in its outputs.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "crashlog/logentry.h"
#include "util/bytes.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// A recbuf holding length bytes 0, 1, 2, ... (mod 251).
recbuf payload(uint32_t length)
{
    recbuf rb;
    memset(&rb, 0, sizeof rb);
    rb.length = length;
    for (uint32_t i = 0; i < length && i < RECBUF_MAX; i++) rb.data[i] = (uint8_t)(i % 251);
    return rb;
}

// A frame built by hand: magic, count, length, then the payload bytes.
Bytes frame(uint32_t magic, uint32_t count, uint32_t length, const Bytes &body)
{
    Bytes b(12);
    bytes_put_le32(&b[0], magic);
    bytes_put_le32(&b[4], count);
    bytes_put_le32(&b[8], length);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

TEST(LogEntry, FifteenByteFrame)
{
    recbuf rb;
    memset(&rb, 0, sizeof rb);
    rb.length = 3;
    memcpy(rb.data, "abc", 3);
    uint8_t out[32];
    memset(out, 0xEE, sizeof out);
    ASSERT_EQ(logentry_encode(&rb, 1, out, sizeof out), 15);
    const uint8_t want[15] = {0x16, 0x23, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0x61, 0x62, 0x63};
    EXPECT_EQ(memcmp(out, want, 15), 0);
    EXPECT_EQ(out[15], 0xEE);

    recbuf back;
    memset(&back, 0, sizeof back);
    uint32_t count = 0;
    ASSERT_EQ(logentry_decode(&back, &count, want, 15), 15);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(back.length, 3u);
    EXPECT_EQ(memcmp(back.data, "abc", 3), 0);
}

TEST(LogEntry, RoundTripAcrossLengthsAndCounts)
{
    const uint32_t lengths[] = {0, 1, 3, 100, 511, 512};
    const uint32_t counts[] = {0, 1, 0x80000000u, 0xFFFFFFFFu};
    for (uint32_t len : lengths) {
        for (uint32_t count : counts) {
            SCOPED_TRACE(::testing::Message() << "length " << len << " count " << count);
            recbuf rb = payload(len);
            uint8_t out[LOGENTRY_HEADER + RECBUF_MAX];
            int32_t n = logentry_encode(&rb, count, out, sizeof out);
            ASSERT_EQ(n, (int32_t)(12 + len));
            EXPECT_EQ(bytes_get_le32(out + 4), count);
            EXPECT_EQ(bytes_get_le32(out + 8), len);

            recbuf back;
            memset(&back, 0xCC, sizeof back);
            uint32_t got = ~count;
            ASSERT_EQ(logentry_decode(&back, &got, out, (uint32_t)n), n);
            EXPECT_EQ(got, count);
            EXPECT_EQ(back.length, len);
            EXPECT_EQ(memcmp(back.data, rb.data, len), 0);
        }
    }
}

TEST(LogEntry, AllBitsCountIsStoredAsFF)
{
    recbuf rb = payload(0);
    uint8_t out[12];
    ASSERT_EQ(logentry_encode(&rb, 0xFFFFFFFFu, out, sizeof out), 12);
    const uint8_t want[12] = {0x16, 0x23, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(out, want, 12), 0);
}

struct EncodeCase {
    uint32_t length;
    uint32_t capacity;
    int32_t result;
};

TEST(LogEntry, EncodeBounds)
{
    const EncodeCase cases[] = {
        {0, 12, 12},   {0, 11, -1},   {0, 0, -1},
        {3, 15, 15},   {3, 14, -1},
        {512, 524, 524}, {512, 523, -1}, {512, 0xFFFFFFFF, 524},
        {513, 525, -1},  {513, 0xFFFFFFFF, -1},
        // Lengths that would wrap a 32-bit sum past a small capacity.
        {0xFFFFFFF4u, 0, -1}, {0xFFFFFFFFu, 11, -1}, {0xFFFFFFFFu, 0xFFFFFFFF, -1},
    };
    for (const EncodeCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << "length " << c.length << " capacity " << c.capacity);
        recbuf rb = payload(c.length);
        static uint8_t out[1024];
        memset(out, 0xEE, sizeof out);
        EXPECT_EQ(logentry_encode(&rb, 7, out, c.capacity), c.result);
        if (c.result < 0) {
            for (uint8_t b : out) ASSERT_EQ(b, 0xEE) << "written on failure";
        } else {
            EXPECT_EQ(out[c.result], 0xEE);
        }
    }
}

TEST(LogEntry, EncodeRefusesMissingArguments)
{
    recbuf rb = payload(1);
    uint8_t out[16];
    EXPECT_EQ(logentry_encode(nullptr, 1, out, sizeof out), -1);
    EXPECT_EQ(logentry_encode(&rb, 1, nullptr, sizeof out), -1);
}

TEST(LogEntry, DecodeNeedsTwelveBytes)
{
    const Bytes f = frame(LOGENTRY_MAGIC, 5, 0, {});
    recbuf rb;
    memset(&rb, 0xCC, sizeof rb);
    uint32_t count = 0xABCD;
    EXPECT_EQ(logentry_decode(&rb, &count, f.data(), 11), -1);
    EXPECT_EQ(count, 0xABCDu); // nothing read
    EXPECT_EQ(rb.length, 0xCCCCCCCCu);
    EXPECT_EQ(logentry_decode(&rb, &count, f.data(), 0), -1);
    EXPECT_EQ(logentry_decode(nullptr, &count, f.data(), 12), -1);
    EXPECT_EQ(logentry_decode(&rb, &count, nullptr, 12), -1);
    EXPECT_EQ(count, 0xABCDu);

    // A frame of length 0 is exactly its header.
    EXPECT_EQ(logentry_decode(&rb, &count, f.data(), 12), 12);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(rb.length, 0u);
}

// The header alone: the frame's full size from 12 bytes, whether or not the
// payload is there, and the same refusals as the whole-frame decode.
TEST(LogEntry, HeaderDecodeGivesTheFrameSize)
{
    struct Case {
        const char *name;
        uint32_t magic, length, avail;
        int32_t result;
        bool stored; // count and length taken from the header
    };
    const Case cases[] = {
        {"empty payload", LOGENTRY_MAGIC, 0, 12, 12, true},
        {"payload not there", LOGENTRY_MAGIC, 512, 12, 524, true},
        {"wrong magic", 8983, 3, 15, -1, true},
        {"length 513", LOGENTRY_MAGIC, 513, 12, -1, true},
        {"eleven bytes", LOGENTRY_MAGIC, 0, 11, -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes f = frame(c.magic, 0x0A0B0C0D, c.length, Bytes(3, 0));
        uint32_t count = 1, length = 2;
        EXPECT_EQ(logentry_decode_header(f.data(), c.avail, &count, &length), c.result);
        EXPECT_EQ(count, c.stored ? 0x0A0B0C0Du : 1u);
        EXPECT_EQ(length, c.stored ? c.length : 2u);
    }
    const Bytes f = frame(LOGENTRY_MAGIC, 1, 0, {});
    uint32_t count, length;
    EXPECT_EQ(logentry_decode_header(nullptr, 12, &count, &length), -1);
    EXPECT_EQ(logentry_decode_header(f.data(), 12, nullptr, &length), -1);
    EXPECT_EQ(logentry_decode_header(f.data(), 12, &count, nullptr), -1);
    recbuf rb;
    EXPECT_EQ(logentry_decode(&rb, nullptr, f.data(), 12), -1);
}

struct DecodeFailCase {
    const char *name;
    uint32_t magic;
    uint32_t length;
    uint32_t body; // payload bytes present
};

TEST(LogEntry, DecodeFailuresLeaveTheHeaderInTheOutputs)
{
    const DecodeFailCase cases[] = {
        {"wrong magic", 8983, 3, 3},
        {"magic with swapped bytes", 0x1623, 3, 3},
        {"length 513", LOGENTRY_MAGIC, 513, 513},
        {"length all bits", LOGENTRY_MAGIC, 0xFFFFFFFF, 0},
        {"one byte short", LOGENTRY_MAGIC, 10, 9},
        {"one byte short at 512", LOGENTRY_MAGIC, 512, 511},
        {"no payload", LOGENTRY_MAGIC, 1, 0},
    };
    for (const DecodeFailCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes f = frame(c.magic, 0x01020304, c.length, Bytes(c.body, 0x77));
        recbuf rb;
        memset(&rb, 0xCC, sizeof rb);
        uint32_t count = 0;
        EXPECT_EQ(logentry_decode(&rb, &count, f.data(), (uint32_t)f.size()), -1);
        EXPECT_EQ(count, 0x01020304u);
        EXPECT_EQ(rb.length, c.length);
        for (uint8_t b : rb.data) ASSERT_EQ(b, 0xCC) << "data area touched";
    }
}

TEST(LogEntry, DecodeExactAndOneShort)
{
    for (uint32_t len : {1u, 200u, 512u}) {
        SCOPED_TRACE(len);
        recbuf rb = payload(len);
        uint8_t buf[LOGENTRY_HEADER + RECBUF_MAX];
        int32_t n = logentry_encode(&rb, 9, buf, sizeof buf);
        ASSERT_EQ(n, (int32_t)(12 + len));
        recbuf back;
        uint32_t count = 0;
        EXPECT_EQ(logentry_decode(&back, &count, buf, (uint32_t)n), n);
        memset(&back, 0, sizeof back);
        count = 0;
        EXPECT_EQ(logentry_decode(&back, &count, buf, (uint32_t)n - 1), -1);
        EXPECT_EQ(count, 9u);
        EXPECT_EQ(back.length, len);
    }
}

TEST(LogEntry, FramesFollowOneAnother)
{
    // Two frames end to end, then bytes that are the caller's business.
    uint8_t buf[64];
    memset(buf, 0x55, sizeof buf);
    recbuf a = payload(5), b = payload(0);
    int32_t na = logentry_encode(&a, 1, buf, sizeof buf);
    ASSERT_EQ(na, 17);
    int32_t nb = logentry_encode(&b, 2, buf + na, (uint32_t)(sizeof buf - na));
    ASSERT_EQ(nb, 12);

    recbuf back;
    uint32_t count = 0;
    uint32_t pos = 0;
    ASSERT_EQ(logentry_decode(&back, &count, buf + pos, sizeof buf - pos), 17);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(back.length, 5u);
    pos += 17;
    ASSERT_EQ(logentry_decode(&back, &count, buf + pos, sizeof buf - pos), 12);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(back.length, 0u);
    pos += 12;
    EXPECT_EQ(logentry_decode(&back, &count, buf + pos, sizeof buf - pos), -1); // 0x55 magic
}

// Report data of three entries (5, 0 and 9 payload bytes, counts 1..3).
Bytes three_entries()
{
    Bytes d;
    uint32_t lens[] = {5, 0, 9};
    for (uint32_t i = 0; i < 3; i++) {
        recbuf rb = payload(lens[i]);
        uint8_t buf[LOGENTRY_HEADER + RECBUF_MAX];
        int32_t w = logentry_encode(&rb, i + 1, buf, sizeof buf);
        d.insert(d.end(), buf, buf + w);
    }
    return d;
}

TEST(LogEntryWalk, CursorVisitsEveryEntryThenStopsAndHoldsAtABadOne)
{
    Bytes d = three_entries();
    d.push_back(0x55); // a stray byte: no whole entry
    logentry_cursor cur;
    logentry_cursor_init(&cur, d.data(), (uint32_t)d.size());
    recbuf rb;
    uint32_t count = 0, off = 99;
    const uint32_t want_off[] = {0, 17, 29};
    for (uint32_t i = 0; i < 3; i++) {
        ASSERT_EQ(logentry_next(&cur, &rb, &count, &off), 1) << i;
        EXPECT_EQ(count, i + 1);
        EXPECT_EQ(off, want_off[i]);
    }
    EXPECT_EQ(logentry_next(&cur, &rb, &count, &off), -1);
    EXPECT_EQ(cur.pos, 50u) << "the cursor stays at the bad bytes";
    cur.n = 50; // without the stray byte the data end cleanly
    EXPECT_EQ(logentry_next(&cur, &rb, &count, &off), 0);
}

TEST(LogEntryWalk, LastEntryOfWholeDataAndEveryRefusal)
{
    Bytes d = three_entries();
    recbuf last;
    uint32_t count = 0, entries = 0;
    ASSERT_EQ(logentry_walk(d.data(), (uint32_t)d.size(), &last, &count, &entries), 29);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(entries, 3u);
    EXPECT_EQ(last.length, 9u);
    EXPECT_EQ(last.data[8], 8);

    // Every cut inside the data leaves a torn entry: refused.
    for (uint32_t cut = 1; cut < d.size(); cut++) {
        bool whole = cut == 17 || cut == 29;
        int32_t r = logentry_walk(d.data(), cut, &last, &count, nullptr);
        EXPECT_EQ(r >= 0, whole) << "cut at " << cut;
    }
    EXPECT_EQ(logentry_walk(d.data(), 0, &last, &count, nullptr), -1);
    EXPECT_EQ(logentry_walk(nullptr, 5, &last, &count, nullptr), -1);
    EXPECT_EQ(logentry_walk(d.data(), 5, nullptr, &count, nullptr), -1);
    EXPECT_EQ(logentry_walk(d.data(), 5, &last, nullptr, nullptr), -1);
}

} // namespace
