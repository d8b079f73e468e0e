// Tests of the whole run: the launch refusals, the walk of the log
// entries, the dialog phase, the comment merge and the delivery loop,
// driven through scripted stand-ins of the dialog, the report client, the
// kernel layer and the clock. Report data are built with the library's
// own encoders, plus one byte fixture written out by hand.
#include <gtest/gtest.h>

#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crashlog/logentry.h"
#include "crashrec/crashmap.h"
#include "crashrec/crashrec.h"
#include "launcher/launch.h"
#include "launcher/sendbox.h"
#include "launcher/tests/fake_kern.h"
#include "launcher/tests/fake_run.h"
#include "util/heap.h"
#include "util/kern.h"

typedef std::vector<uint8_t> Bytes;

// --- report data ---

// A log entry written out by hand: count 1 and a 62-byte full record (code
// 0xC0000005, words 1 and 2, one frame (module 1, offset 16), one module
// (stamp 32, name "ab"), no third text, no quad, one text item "hi").
static const uint8_t kHandEntry[] = {
    0x16, 0x23, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3E, 0x00, 0x00, 0x00, // frame header
    0x05, 0x00, 0x00, 0xC0, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, // code, words
    0x00, 0x00, 0x00, 0x00,                                                 // str_flag
    0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, // 1 frame
    0x01, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, // 1 module
    0x61, 0x62,                                                             // "ab"
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                                     // str3, quad
    0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, // 1 text item
    0x68, 0x69,                                                             // "hi"
};
static const char kHandSignature[] = "3E9F-3B24"; // CRC-32/BZIP2 of 20 00 00 00 10 00 00 00
static const size_t kHandItemCountAt = 12 + 48;   // offset of the item count word

static Bytes hand_entry(void) { return Bytes(kHandEntry, kHandEntry + sizeof kHandEntry); }

static Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

static Bytes frame_entry(const recbuf &rb, uint32_t count)
{
    uint8_t buf[LOGENTRY_HEADER + RECBUF_MAX];
    int32_t w = logentry_encode(&rb, count, buf, sizeof buf);
    EXPECT_GT(w, 0);
    return w > 0 ? Bytes(buf, buf + w) : Bytes();
}

// A full record with the given frames (all in one module), an optional
// first text (str_flag 1) and an optional last text item, encoded by the
// library and framed with the given count. Its payload is
// 50 + 8 * frames bytes, plus 8 + strlen(str1) with str1, plus
// 8 + strlen(text) with the text item.
struct EntrySpec {
    uint32_t frames = 1;
    std::string text;       // the text item; none when has_text is false
    bool has_text = true;
    std::string str1;       // with str_flag 1 when not empty
    uint32_t count = 1;
    uint32_t stamp = 0x12345678;
    bool drop_item_count = false; // cut the trailing item count (no items)
    uint32_t code = CRASHREC_CODE_ACCESS;
};

static Bytes library_entry(const EntrySpec &s, recbuf *payload_out = nullptr)
{
    std::vector<crashrec_frame> frames(s.frames);
    for (uint32_t i = 0; i < s.frames; i++) frames[i] = {1, 0x1000 + 16 * i};
    crashrec_module mod = {s.stamp, (char *)"game.exe"};
    std::string text = s.text;
    crashrec_item item = {ITEM_TEXT, (void *)text.c_str()};
    std::string str1 = s.str1;
    crashrec r;
    memset(&r, 0, sizeof r);
    r.code = s.code;
    r.word1 = 1;
    r.word2 = 2;
    if (!str1.empty()) {
        r.str_flag = 1;
        r.str1 = (char *)str1.c_str();
    }
    r.frame_count = s.frames;
    r.frames = s.frames ? frames.data() : nullptr;
    r.module_count = 1;
    r.modules = &mod;
    if (s.has_text) {
        r.item_count = 1;
        r.items = &item;
    }
    recbuf rb;
    EXPECT_EQ(crashrec_encode(&r, &rb), ST_OK);
    if (s.drop_item_count) {
        EXPECT_FALSE(s.has_text);
        rb.length -= 4;
    }
    if (payload_out) *payload_out = rb;
    return frame_entry(rb, s.count);
}

// A library-built entry of exactly `size` bytes (78 to 524), padded with
// its text item.
static Bytes sized_entry(size_t size, uint32_t count = 1)
{
    EntrySpec s;
    s.text = std::string(size - 12 - 66, 't');
    s.count = count;
    Bytes e = library_entry(s);
    EXPECT_EQ(e.size(), size);
    return e;
}

// A frame written by hand around any payload.
static Bytes raw_entry(const Bytes &payload, uint32_t count = 1, uint32_t magic = LOGENTRY_MAGIC)
{
    Bytes e(12 + payload.size());
    uint32_t words[3] = {magic, count, (uint32_t)payload.size()};
    for (int w = 0; w < 3; w++)
        for (int b = 0; b < 4; b++) e[(size_t)(4 * w + b)] = (uint8_t)(words[w] >> (8 * b));
    std::copy(payload.begin(), payload.end(), e.begin() + 12);
    return e;
}

// A short record (what the capture sends when it has no room for more)
// with text as its one string, encoded into rb; crashrec_encode's status.
static int short_record(const char *text, recbuf *rb)
{
    crashrec r;
    memset(&r, 0, sizeof r);
    r.code = CRASHREC_CODE_SHORT;
    r.str_flag = 1;
    r.str1 = (char *)text;
    return crashrec_encode(&r, rb);
}

static std::string hex_of(const Bytes &bytes, bool lower = false)
{
    std::string out;
    char two[3];
    for (uint8_t b : bytes) {
        snprintf(two, sizeof two, lower ? "%02x" : "%02X", b);
        out += two;
    }
    return out;
}

// Token 3: the little-endian length, then the data.
static std::string token_for(const Bytes &data, bool lower = false)
{
    Bytes len = {(uint8_t)(data.size() & 0xFF), (uint8_t)(data.size() >> 8)};
    return hex_of(len, lower) + hex_of(data, lower);
}

// --- running the run ---

static const char kProg[] = "C:\\Games\\crashsend.exe";
static const char kHost[] = "127.0.0.1";

static int run_tokens(std::vector<std::string> toks, int32_t count)
{
    std::vector<char *> ptrs;
    for (std::string &t : toks) ptrs.push_back(&t[0]);
    while (ptrs.size() < 4) ptrs.push_back(nullptr);
    return report_run_with(&fake_launch_ops, count, ptrs.data());
}

static int32_t reason_tokens(std::vector<std::string> toks, int32_t count)
{
    std::vector<char *> ptrs;
    for (std::string &t : toks) ptrs.push_back(&t[0]);
    while (ptrs.size() < 4) ptrs.push_back(nullptr);
    return report_run_reason_with(&fake_launch_ops, count, ptrs.data());
}

static int run_token(const std::string &hex, const std::string &port = "1024")
{
    return run_tokens({kProg, kHost, port, hex}, 4);
}

static int run_data(const Bytes &data) { return run_token(token_for(data)); }

class ReportRun : public ::testing::Test {
  protected:
    long live_at_start = 0;
    void SetUp() override
    {
        fake_kern_install();
        fake_run_reset();
        heap_fail_at(0);
        launch_show_cmd = 7;
        fake_sbdclnt.steps_script = {FAKE_STEP_N};
        live_at_start = heap_live_blocks();
    }
    void TearDown() override
    {
        heap_fail_at(0);
        fake_kern_remove();
        // The run leaves no heap block behind on any path.
        EXPECT_EQ(heap_live_blocks(), live_at_start);
        EXPECT_FALSE(fake_sbdclnt.bad_handle);
    }
    void reset_fakes()
    {
        fake_kern_install();
        fake_run_reset();
        fake_sbdclnt.steps_script = {FAKE_STEP_N};
    }
    // Nothing was shown and nothing was sent.
    void expect_refused_early()
    {
        EXPECT_EQ(fake_sendbox.opens, 0);
        EXPECT_EQ(fake_sbdclnt.opens, 0);
        EXPECT_EQ(fake_kern.sleeps, 0);
    }
};

// --- the hand-written fixture against the library ---

TEST_F(ReportRun, HandFixtureIsWhatTheLibraryWrites)
{
    crashrec_frame frame = {1, 16};
    crashrec_module mod = {32, (char *)"ab"};
    crashrec_item item = {ITEM_TEXT, (void *)"hi"};
    crashrec r;
    memset(&r, 0, sizeof r);
    r.code = CRASHREC_CODE_ACCESS;
    r.word1 = 1;
    r.word2 = 2;
    r.frame_count = 1;
    r.frames = &frame;
    r.module_count = 1;
    r.modules = &mod;
    r.item_count = 1;
    r.items = &item;
    recbuf rb;
    ASSERT_EQ(crashrec_encode(&r, &rb), ST_OK);
    EXPECT_EQ(frame_entry(rb, 1), hand_entry());
    char text[CRASHREC_SIGTEXT_MAX];
    crashrec_signature_text(crashrec_signature(&r), text);
    EXPECT_STREQ(text, kHandSignature);
}

// --- launch refusals ---

TEST_F(ReportRun, LaunchTableOfCases)
{
    const std::string good = token_for(hand_entry());
    Bytes big = cat({sized_entry(524), sized_entry(500)}); // exactly 1024 bytes
    struct Case {
        const char *name;
        bool env_set;
        const char *env;
        bool mutex_null;
        uint32_t mutex_error;
        int32_t count;
        std::string port;
        std::string hex;
        int exit_code;
        bool reaches_mutex;
        bool reaches_dialog;
        int32_t reason;
    } cases[] = {
        {"all good", true, "Y", false, 0, 4, "1024", good, 0, true, true, LAUNCH_DELIVERED},
        {"flag unset", false, "", false, 0, 4, "1024", good, 1, false, false, LAUNCH_BAD_FLAG},
        {"flag empty", true, "", false, 0, 4, "1024", good, 1, false, false, LAUNCH_BAD_FLAG},
        {"flag lower-case", true, "y", false, 0, 4, "1024", good, 1, false, false, LAUNCH_BAD_FLAG},
        {"flag YY", true, "YY", false, 0, 4, "1024", good, 1, false, false, LAUNCH_BAD_FLAG},
        {"second instance", true, "Y", false, KERN_ERROR_ALREADY_EXISTS, 4, "1024", good, 1, true, false, LAUNCH_LOCKED},
        {"no mutex at all", true, "Y", true, 0, 4, "1024", good, 0, true, true, LAUNCH_DELIVERED},
        {"split failed", true, "Y", false, 0, -1, "1024", good, 1, true, false, LAUNCH_NO_MEMORY},
        {"three tokens", true, "Y", false, 0, 3, "1024", good, 1, true, false, LAUNCH_BAD_ARGS},
        {"no tokens", true, "Y", false, 0, 0, "1024", good, 1, true, false, LAUNCH_BAD_ARGS},
        {"port 1023", true, "Y", false, 0, 4, "1023", good, 1, true, false, LAUNCH_BAD_PORT},
        {"port 65535", true, "Y", false, 0, 4, "65535", good, 0, true, true, LAUNCH_DELIVERED},
        {"port 65536", true, "Y", false, 0, 4, "65536", good, 1, true, false, LAUNCH_BAD_PORT},
        {"port without digits", true, "Y", false, 0, 4, "http", good, 1, true, false, LAUNCH_BAD_PORT},
        {"port huge", true, "Y", false, 0, 4, "4294968320", good, 1, true, false, LAUNCH_BAD_PORT},
        {"port negative", true, "Y", false, 0, 4, "-2000", good, 1, true, false, LAUNCH_BAD_PORT},
        {"port with letters after", true, "Y", false, 0, 4, "2000abc", good, 0, true, true, LAUNCH_DELIVERED},
        {"port with blanks and sign", true, "Y", false, 0, 4, "\t +2000", good, 0, true, true, LAUNCH_DELIVERED},
        {"length not hex", true, "Y", false, 0, 4, "1024", "4G00" + good.substr(4), 1, true, false, LAUNCH_BAD_LENGTH},
        {"length cut short", true, "Y", false, 0, 4, "1024", "4A0", 1, true, false, LAUNCH_BAD_LENGTH},
        {"empty payload token", true, "Y", false, 0, 4, "1024", "", 1, true, false, LAUNCH_BAD_LENGTH},
        {"length 0", true, "Y", false, 0, 4, "1024", "0000" + good.substr(4), 1, true, false, LAUNCH_BAD_LENGTH},
        {"length 0 alone", true, "Y", false, 0, 4, "1024", "0000", 1, true, false, LAUNCH_BAD_LENGTH},
        {"length 1025", true, "Y", false, 0, 4, "1024", "0104" + hex_of(big) + "00", 1, true, false, LAUNCH_BAD_LENGTH},
        {"length 1024", true, "Y", false, 0, 4, "1024", token_for(big), 0, true, true, LAUNCH_DELIVERED},
        {"length 65535", true, "Y", false, 0, 4, "1024", "FFFF" + good.substr(4), 1, true, false, LAUNCH_BAD_LENGTH},
        {"one digit too few", true, "Y", false, 0, 4, "1024", good.substr(0, good.size() - 1), 1, true, false, LAUNCH_BAD_DIGITS},
        {"one byte too few", true, "Y", false, 0, 4, "1024", good.substr(0, good.size() - 2), 1, true, false, LAUNCH_BAD_DIGITS},
        {"one digit too many", true, "Y", false, 0, 4, "1024", good + "0", 1, true, false, LAUNCH_BAD_DIGITS},
        {"one byte too many", true, "Y", false, 0, 4, "1024", good + "00", 1, true, false, LAUNCH_BAD_DIGITS},
        {"text after the digits", true, "Y", false, 0, 4, "1024", good + "x", 1, true, false, LAUNCH_BAD_DIGITS},
        {"tab after the digits", true, "Y", false, 0, 4, "1024", good + "\t", 1, true, false, LAUNCH_BAD_DIGITS},
        {"non-digit among them", true, "Y", false, 0, 4, "1024", good.substr(0, 20) + "g" + good.substr(21), 1, true, false, LAUNCH_BAD_DIGITS},
        {"high byte among them", true, "Y", false, 0, 4, "1024", good.substr(0, 20) + "\xb9" + good.substr(21), 1, true, false, LAUNCH_BAD_DIGITS},
        {"lower-case digits", true, "Y", false, 0, 4, "1024", token_for(hand_entry(), true), 0, true, true, LAUNCH_DELIVERED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_fakes();
        fake_kern.env_set = c.env_set;
        fake_kern.env_value = c.env;
        fake_kern.mutex_handle = c.mutex_null ? nullptr : (void *)(intptr_t)0x99;
        fake_kern.mutex_error = c.mutex_error;
        EXPECT_EQ(reason_tokens({kProg, kHost, c.port, c.hex}, c.count), c.reason);
        EXPECT_EQ(fake_kern.mutex_calls, c.reaches_mutex ? 1 : 0);
        EXPECT_EQ(fake_sendbox.opens, c.reaches_dialog ? 1 : 0);
        if (!c.reaches_dialog) expect_refused_early();
        if (c.mutex_error == KERN_ERROR_ALREADY_EXISTS) {
            EXPECT_EQ(fake_kern.close_calls, 1);
        }
        // The same launch through the entry the program uses: its exit code.
        reset_fakes();
        fake_kern.env_set = c.env_set;
        fake_kern.env_value = c.env;
        fake_kern.mutex_handle = c.mutex_null ? nullptr : (void *)(intptr_t)0x99;
        fake_kern.mutex_error = c.mutex_error;
        EXPECT_EQ(run_tokens({kProg, kHost, c.port, c.hex}, c.count), c.exit_code);
    }
}

TEST_F(ReportRun, PassesTheDecodedDataHostAndPortOn)
{
    const Bytes data = hand_entry();
    std::string mixed = token_for(data);
    for (size_t i = 0; i < mixed.size(); i += 3) mixed[i] = (char)tolower((unsigned char)mixed[i]);
    EXPECT_EQ(run_tokens({kProg, "reports.example", "2000abc", mixed}, 4), 0);
    EXPECT_EQ(fake_sbdclnt.data, data);
    EXPECT_EQ(fake_sbdclnt.n, data.size());
    EXPECT_EQ(fake_sbdclnt.host, "reports.example");
    EXPECT_EQ(fake_sbdclnt.port, 2000);
}

TEST_F(ReportRun, MissingTokenPointersAreRefused)
{
    char prog[] = "p", port[] = "1024";
    std::string hex = token_for(hand_entry());
    char *tokens[4] = {prog, nullptr, port, &hex[0]};
    EXPECT_EQ(report_run_with(&fake_launch_ops, 4, tokens), 1);
    EXPECT_EQ(report_run_with(&fake_launch_ops, 4, nullptr), 1);
    expect_refused_early();
}

// --- walking the log entries ---

TEST_F(ReportRun, ParseLastFindsTheLastEntryAndItsCount)
{
    EntrySpec a, b, c;
    a.count = 5;
    b.count = 6;
    b.frames = 3;
    c.count = 0xFFFFFFFF;
    c.text = "last";
    Bytes ea = library_entry(a), eb = library_entry(b), ec = library_entry(c);
    struct Case {
        const char *name;
        Bytes data;
        int32_t offset;
        uint32_t count;
    } cases[] = {
        {"single", ea, 0, 5},
        {"hand-written", hand_entry(), 0, 1},
        {"three", cat({ea, eb, ec}), (int32_t)(ea.size() + eb.size()), 0xFFFFFFFF},
        {"earlier payload no record", cat({raw_entry({'a', 'b', 'c'}, 9), ea}), 15, 5},
        {"earlier empty payload", cat({raw_entry({}, 9), ea}), 12, 5},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        crashrec rec;
        memset(&rec, 0, sizeof rec);
        uint32_t count = 0;
        EXPECT_EQ(report_parse_last(k.data.data(), (int32_t)k.data.size(), &rec, &count), k.offset);
        EXPECT_EQ(count, k.count);
        EXPECT_EQ(rec.code, CRASHREC_CODE_ACCESS);
        ASSERT_EQ(rec.item_count, 1u);
        crashrec_free(&rec);
    }
}

TEST_F(ReportRun, ParseLastRefusesMalformedData)
{
    Bytes good = hand_entry();
    Bytes bad_magic = good;
    bad_magic[0] ^= 1;
    Bytes overlong = raw_entry(Bytes(513, 0));
    struct Case {
        const char *name;
        Bytes data;
    } cases[] = {
        {"wrong magic in the first of two", cat({bad_magic, good})},
        {"wrong magic in the last", cat({good, bad_magic})},
        {"last payload no record", cat({good, raw_entry({'a', 'b', 'c'})})},
        {"last payload empty", raw_entry({})},
        {"payload above 512", overlong},
        {"entry longer than the data", Bytes(good.begin(), good.end() - 1)},
        {"header only, claiming a payload", Bytes(good.begin(), good.begin() + 12)},
        {"fewer than 12 bytes", Bytes(good.begin(), good.begin() + 11)},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        crashrec rec;
        memset(&rec, 0, sizeof rec);
        uint32_t count = 1234;
        EXPECT_EQ(report_parse_last(k.data.data(), (int32_t)k.data.size(), &rec, &count), -1);
        crashrec_free(&rec);
    }
    for (size_t rest = 1; rest <= 11; rest++) {
        SCOPED_TRACE(rest);
        Bytes data = cat({good, Bytes(rest, 0x16)});
        crashrec rec;
        memset(&rec, 0, sizeof rec);
        uint32_t count = 0;
        EXPECT_EQ(report_parse_last(data.data(), (int32_t)data.size(), &rec, &count), -1);
        crashrec_free(&rec);
    }
    crashrec rec;
    memset(&rec, 0, sizeof rec);
    uint32_t count = 0;
    EXPECT_EQ(report_parse_last(nullptr, 10, &rec, &count), -1);
    EXPECT_EQ(report_parse_last(good.data(), 0, &rec, &count), -1);
    EXPECT_EQ(report_parse_last(good.data(), (int32_t)good.size(), nullptr, &count), -1);
    EXPECT_EQ(report_parse_last(good.data(), (int32_t)good.size(), &rec, nullptr), -1);
}

TEST_F(ReportRun, MalformedEntriesEndTheRunBeforeAnyWindow)
{
    Bytes good = hand_entry();
    Bytes bad_magic = good;
    bad_magic[1] = 0;
    std::vector<std::pair<std::string, Bytes>> cases = {
        {"wrong magic first of two", cat({bad_magic, good})},
        {"last payload no record", cat({good, raw_entry({1, 2, 3})})},
        {"payload above 512", raw_entry(Bytes(513, 0))},
        {"entry claims more than is left", Bytes(good.begin(), good.end() - 1)},
    };
    for (size_t rest = 1; rest <= 11; rest++)
        cases.push_back({"rest of " + std::to_string(rest), cat({good, Bytes(rest, 0)})});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        reset_fakes();
        EXPECT_EQ(run_data(c.second), 1);
        expect_refused_early();
    }
}

TEST_F(ReportRun, EarlierEntriesAreFramesOnly)
{
    Bytes data = cat({raw_entry({'n', 'o', 't'}, 3), hand_entry()});
    EXPECT_EQ(run_data(data), 0);
    EXPECT_EQ(fake_sbdclnt.data, data);
}

// --- the dialog phase ---

TEST_F(ReportRun, DialogIsOpenedWithTheSignatureAndPolledUntilDecided)
{
    fake_sendbox.polls_script = {0, 0, 0, SENDBOX_ACCEPTED};
    EXPECT_EQ(run_data(hand_entry()), 0);
    EXPECT_EQ(fake_sendbox.opens, 1);
    EXPECT_EQ(fake_sendbox.show, 7);
    EXPECT_EQ(fake_sendbox.text, kHandSignature);
    EXPECT_EQ(fake_sendbox.limit, 70);
    EXPECT_EQ(fake_sendbox.timeout_s, 120);
    EXPECT_EQ(fake_sendbox.polls, 4);
    EXPECT_EQ(fake_sendbox.closes, 1);
    EXPECT_EQ(fake_sendbox.sleeps_at_close, 3); // the first poll comes at once
    EXPECT_EQ(fake_sbdclnt.opens, 1);
}

TEST_F(ReportRun, DialogAsksAboutTheKindOfRecord)
{
    recbuf short_rb;
    ASSERT_EQ(short_record("texture pool exhausted", &short_rb), ST_OK);
    EntrySpec nonfatal;
    nonfatal.code = CRASHMAP_CODE_NONFATAL;
    struct Case {
        const char *name;
        Bytes data;
        int32_t kind;
    } cases[] = {
        {"access violation", hand_entry(), SENDBOX_KIND_CRASH},
        {"short report", frame_entry(short_rb, 1), SENDBOX_KIND_NONFATAL},
        {"full non-fatal report", library_entry(nonfatal), SENDBOX_KIND_NONFATAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_fakes();
        EXPECT_EQ(run_data(c.data), 0);
        EXPECT_EQ(fake_sendbox.kind, c.kind);
    }
}

TEST_F(ReportRun, SignatureZeroIsShownLikeAnyOther)
{
    EntrySpec s;
    s.frames = 0;
    EXPECT_EQ(run_data(library_entry(s)), 0);
    EXPECT_EQ(fake_sendbox.text, "0000-0000");
}

TEST_F(ReportRun, DecliningEndsWithZeroAndNoConnection)
{
    struct Case {
        const char *name;
        std::vector<int> polls;
    } cases[] = {
        {"cancel", {SENDBOX_DECLINED}},
        {"time-out after a while", {0, 0, 0, 0, SENDBOX_DECLINED}},
        {"any other state", {0, 3}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_fakes();
        fake_sendbox.polls_script = c.polls;
        fake_sendbox.comment = "should never be merged";
        EXPECT_EQ(run_data(hand_entry()), 0);
        EXPECT_EQ(fake_sendbox.polls, (int)c.polls.size());
        EXPECT_EQ(fake_sendbox.closes, 1);
        EXPECT_EQ(fake_sbdclnt.opens, 0);
    }
}

TEST_F(ReportRun, DialogThatCannotOpenEndsWithOneAndNoConnection)
{
    for (int result : {1, 2}) {
        SCOPED_TRACE(result);
        reset_fakes();
        fake_sendbox.open_result = result;
        fake_sendbox.polls_script = {0}; // would wait for ever if polled
        EXPECT_EQ(run_data(hand_entry()), 1);
        EXPECT_EQ(fake_sendbox.opens, 1);
        EXPECT_EQ(fake_sendbox.polls, 0);
        EXPECT_EQ(fake_sendbox.closes, 1);
        EXPECT_EQ(fake_sbdclnt.opens, 0);
        EXPECT_EQ(fake_kern.sleeps, 0);
    }
}

// --- the comment merge ---

TEST_F(ReportRun, EmptyCommentSendsTheDataUnchanged)
{
    Bytes data = cat({sized_entry(200), hand_entry()});
    fake_sendbox.comment = "";
    EXPECT_EQ(run_data(data), 0);
    EXPECT_EQ(fake_sbdclnt.data, data);
    EXPECT_EQ(fake_sbdclnt.n, data.size());
}

TEST_F(ReportRun, CommentRewritesTheSingleEntry)
{
    // Expected by hand: the item count goes to 2, a text item is appended
    // and the frame's length grows by 8 + 3.
    Bytes expected = hand_entry();
    expected[8] = 62 + 11;
    expected[kHandItemCountAt] = 2;
    const uint8_t tail[] = {0x04, 0, 0, 0, 0x03, 0, 0, 0, 'o', 'k', '!'};
    expected.insert(expected.end(), tail, tail + sizeof tail);

    fake_sendbox.comment = "ok!";
    EXPECT_EQ(run_data(hand_entry()), 0);
    EXPECT_EQ(fake_sbdclnt.data, expected);
    EXPECT_EQ(fake_sbdclnt.n, expected.size());
}

TEST_F(ReportRun, CommentLeavesEarlierEntriesByteForByte)
{
    EntrySpec a, b, c;
    a.count = 11;
    b.count = 22;
    b.frames = 4;
    c.count = 33;
    c.text = "before";
    Bytes ea = library_entry(a), eb = library_entry(b), ec = library_entry(c);
    const char *comment = "the game froze when I opened the map";
    fake_sendbox.comment = comment;
    EXPECT_EQ(run_data(cat({ea, eb, ec})), 0);

    const Bytes &sent = fake_sbdclnt.data;
    size_t last = ea.size() + eb.size();
    ASSERT_EQ(sent.size(), last + ec.size() + 8 + strlen(comment));
    EXPECT_EQ(fake_sbdclnt.n, sent.size());
    EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + (long)last, cat({ea, eb}).begin()));

    recbuf rb;
    uint32_t count = 0;
    ASSERT_EQ(logentry_decode(&rb, &count, sent.data() + last, (uint32_t)(sent.size() - last)),
              (int32_t)(sent.size() - last));
    EXPECT_EQ(count, 33u);
    crashrec rec;
    ASSERT_EQ(crashrec_decode(&rec, &rb), ST_OK);
    ASSERT_EQ(rec.item_count, 2u);
    EXPECT_STREQ((const char *)rec.items[0].data, "before");
    EXPECT_EQ(rec.items[1].type, ITEM_TEXT);
    EXPECT_STREQ((const char *)rec.items[1].data, comment);
    crashrec_free(&rec);
}

// The last text item of the last entry's record in sent data, and that
// record's payload length.
struct SentComment {
    bool ok = false;
    std::string text;
    uint32_t items = 0;
    uint32_t payload = 0;
};

static SentComment sent_comment(const Bytes &sent)
{
    SentComment out;
    recbuf rb;
    uint32_t count = 0;
    int32_t last = logentry_walk(sent.data(), (uint32_t)sent.size(), &rb, &count, nullptr);
    if (last < 0) return out;
    crashrec rec;
    if (crashrec_decode(&rec, &rb) == ST_OK && rec.item_count > 0 &&
        rec.items[rec.item_count - 1].type == ITEM_TEXT) {
        out.ok = true;
        out.text = (const char *)rec.items[rec.item_count - 1].data;
        out.items = rec.item_count;
        out.payload = rb.length;
    }
    crashrec_free(&rec);
    return out;
}

TEST_F(ReportRun, CommentIsCutToTheLongestPrefixThatFits)
{
    const std::string c69(69, 'c');
    const std::string abc = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-+*/=";
    // Re-encoding adds the item count that the original omitted, so the
    // entry's room, not the data's size test, is what cuts here.
    EntrySpec no_count;
    no_count.has_text = false;
    no_count.drop_item_count = true;
    no_count.str1 = std::string(349, 's');
    Bytes short_last = library_entry(no_count);
    ASSERT_EQ(short_last.size(), 423u);
    struct Case {
        const char *name;
        Bytes data;
        std::string comment;
        size_t kept;        // bytes of the comment that arrive
        size_t n;           // the data length sent
    } cases[] = {
        // 524 + 423 = 947 bytes: 69 + 947 + 8 = 1024, the longest that fits whole.
        {"data limit: fits whole", cat({sized_entry(524), sized_entry(423)}), c69, 69, 1024},
        {"data limit: one byte more", cat({sized_entry(524), sized_entry(424)}), c69, 68, 1024},
        // A 480-byte payload leaves 24 bytes for the text: the record at 512.
        {"record limit: fits whole", cat({sized_entry(300), sized_entry(12 + 480)}), abc.substr(0, 24),
         24, 300 + 12 + 512},
        {"record limit: one byte more", cat({sized_entry(300), sized_entry(12 + 480)}), abc.substr(0, 25),
         24, 300 + 12 + 512},
        {"record limit: long comment", cat({sized_entry(300), sized_entry(12 + 480)}), abc, 24,
         300 + 12 + 512},
        {"record limit: one byte left", sized_entry(12 + 503), "xy", 1, 12 + 512},
        {"entry limit", cat({sized_entry(524), short_last}), c69, 65, 1024},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_fakes();
        fake_sendbox.comment = c.comment;
        EXPECT_EQ(run_data(c.data), 0);
        EXPECT_EQ(fake_sbdclnt.n, c.n);
        ASSERT_EQ(fake_sbdclnt.data.size(), c.n);
        SentComment got = sent_comment(fake_sbdclnt.data);
        ASSERT_TRUE(got.ok);
        EXPECT_EQ(got.text, c.comment.substr(0, c.kept));
        EXPECT_LE(got.payload, (uint32_t)RECBUF_MAX);
        // The entries before the last one arrive byte for byte.
        recbuf rb;
        uint32_t count = 0;
        int32_t last = logentry_walk(c.data.data(), (uint32_t)c.data.size(), &rb, &count, nullptr);
        ASSERT_GE(last, 0);
        EXPECT_TRUE(std::equal(c.data.begin(), c.data.begin() + last, fake_sbdclnt.data.begin()));
    }
}

TEST_F(ReportRun, CommentWithNoRoomLeavesTheDataAsTheyCame)
{
    // A record of 508 or 510 bytes has no room for a text item at all; data
    // of 1016 bytes leave none for the comment's bytes; a short record
    // carries no items, so a comment cannot travel with it.
    recbuf short_rb;
    ASSERT_EQ(short_record("assertion failed", &short_rb), ST_OK);
    struct Case {
        const char *name;
        Bytes data;
    } cases[] = {
        {"record of 508 bytes", sized_entry(12 + 508)},
        {"record of 510 bytes", sized_entry(12 + 510)},
        {"record of 512 bytes", sized_entry(12 + 512)},
        {"data of 1016 bytes", cat({sized_entry(524), sized_entry(492)})},
        {"short record", frame_entry(short_rb, 4)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_fakes();
        fake_sendbox.comment = "this will not fit";
        EXPECT_EQ(run_data(c.data), 0);
        EXPECT_EQ(fake_sbdclnt.data, c.data);
        EXPECT_EQ(fake_sbdclnt.n, c.data.size());
    }
}

TEST_F(ReportRun, CommentCutKeepsWholeCharacters)
{
    // A 480-byte payload leaves room for 24 bytes of comment. "\xc3\xa9" is
    // a two-byte character, "\xe2\x82\xac" three bytes, "\xf0\x9f\x8e\xae" four.
    const Bytes data = sized_entry(12 + 480);
    const std::string e2 = "\xc3\xa9", e3 = "\xe2\x82\xac", e4 = "\xf0\x9f\x8e\xae";
    struct Case {
        const char *name;
        std::string comment;
        size_t utf8_kept; // where the comment is UTF-8; elsewhere 24 bytes
    } cases[] = {
        {"two-byte character across the cut", std::string(23, 'a') + e2 + "z", 23},
        {"two-byte character ends at the cut", std::string(22, 'a') + e2 + "z", 24},
        {"three-byte character across the cut", std::string(22, 'a') + e3, 22},
        {"four-byte character across the cut", std::string(21, 'a') + e4, 21},
        {"four-byte characters only", e4 + e4 + e4 + e4 + e4 + e4 + e4, 24},
        {"four-byte character one byte past", std::string(23, 'a') + e4, 23},
        // Continuation bytes without a lead are no character: cut at the byte.
        {"stray continuation bytes", std::string(30, '\x80'), 24},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_fakes();
        fake_sendbox.comment = c.comment;
        EXPECT_EQ(run_data(data), 0);
        SentComment got = sent_comment(fake_sbdclnt.data);
        ASSERT_TRUE(got.ok);
        size_t kept = SENDBOX_COMMENT_UTF8 ? c.utf8_kept : 24;
        EXPECT_EQ(got.text, c.comment.substr(0, kept));
        EXPECT_EQ(fake_sbdclnt.n, 12 + 480 + 8 + kept);
    }
}

TEST_F(ReportRun, MergeRefusesBadArgumentsAndLeavesAnEmptyCommentAlone)
{
    Bytes data = hand_entry();
    data.resize(REPORT_DATA_MAX);
    const int32_t n = (int32_t)sizeof kHandEntry;
    crashrec rec;
    memset(&rec, 0, sizeof rec);
    uint32_t count = 0;
    ASSERT_EQ(report_parse_last(data.data(), n, &rec, &count), 0);
    const Bytes before = data;
    struct Case {
        const char *name;
        crashrec *rec;
        uint8_t *data;
        int32_t n, last;
        const char *comment;
        int32_t result;
    } cases[] = {
        {"no record", nullptr, data.data(), n, 0, "x", -1},
        {"no data", &rec, nullptr, n, 0, "x", -1},
        {"n 0", &rec, data.data(), 0, 0, "x", -1},
        {"n 1025", &rec, data.data(), 1025, 0, "x", -1},
        {"last negative", &rec, data.data(), n, -1, "x", -1},
        {"last at n", &rec, data.data(), n, n, "x", -1},
        {"null comment", &rec, data.data(), n, 0, nullptr, n},
        {"empty comment", &rec, data.data(), n, 0, "", n},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(report_merge_comment(c.rec, c.comment, c.data, c.n, c.last, count), c.result);
        EXPECT_EQ(data, before);
        EXPECT_EQ(rec.item_count, 1u);
    }
    // Control: the same record and data take a comment.
    EXPECT_EQ(report_merge_comment(&rec, "ok", data.data(), n, 0, count), n + 10);
    EXPECT_EQ(rec.item_count, 2u);
    crashrec_free(&rec);
}

TEST_F(ReportRun, SuccessNeedsTheGrownLength)
{
    const Bytes data = hand_entry();
    struct Case {
        const char *name;
        int step;
        int exit_code;
    } cases[] = {
        {"grown length", (int)data.size() + 8 + 5, 0},
        {"length from the command line", (int)data.size(), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_fakes();
        fake_sendbox.comment = "12345";
        fake_sbdclnt.steps_script = {0, c.step};
        EXPECT_EQ(run_data(data), c.exit_code);
        EXPECT_EQ(fake_sbdclnt.n, data.size() + 13);
        EXPECT_EQ(fake_sbdclnt.steps, 2);
        EXPECT_EQ(fake_sbdclnt.closes, 1);
    }
}

// --- allocation failures ---

TEST_F(ReportRun, AllocationFailureWhileDecodingEndsBeforeAnyWindow)
{
    Bytes data = cat({sized_entry(100), library_entry(EntrySpec())});
    bool finished = false;
    for (long k = 1; k < 100 && !finished; k++) {
        SCOPED_TRACE(k);
        reset_fakes();
        heap_fail_at(k);
        int code = run_data(data);
        if (heap_injected()) {
            EXPECT_EQ(code, 1);
            expect_refused_early();
        } else {
            EXPECT_EQ(code, 0);
            EXPECT_GT(k, 1); // the decode allocates
            finished = true;
        }
    }
    heap_fail_at(0);
    EXPECT_TRUE(finished);
}

static long arm_at;
static void arm_heap_failure(void) { heap_fail_at(arm_at); }

TEST_F(ReportRun, AllocationFailureWhileMergingSendsTheDataUnchanged)
{
    const Bytes data = hand_entry();
    bool finished = false;
    for (arm_at = 1; arm_at < 20 && !finished; arm_at++) {
        SCOPED_TRACE(arm_at);
        reset_fakes();
        fake_sendbox.comment = "comment";
        fake_sendbox.on_accept = arm_heap_failure;
        EXPECT_EQ(run_data(data), 0);
        if (heap_injected()) {
            EXPECT_EQ(fake_sbdclnt.data, data);
        } else {
            EXPECT_GT(arm_at, 1); // appending the text allocates
            heap_fail_at(0);
            EXPECT_EQ(sent_comment(fake_sbdclnt.data).text, "comment");
            finished = true;
        }
    }
    heap_fail_at(0);
    EXPECT_TRUE(finished);
}

// --- delivery ---

TEST_F(ReportRun, DeliveryTableOfCases)
{
    struct Case {
        const char *name;
        bool open_fails;
        std::vector<int> steps;
        int after;
        int32_t start;
        int32_t step_cost;
        int exit_code;
        int steps_made;
        int sleeps;
    } cases[] = {
        {"first step sends all", false, {FAKE_STEP_N}, 0, 1000, 0, 0, 1, 0},
        {"a few zeros, then all", false, {0, 0, 0, FAKE_STEP_N}, 0, 1000, 0, 0, 4, 3},
        {"failure after zeros", false, {0, 0, -1, FAKE_STEP_N}, 0, 1000, 0, 1, 3, 2},
        {"failure at once", false, {-1}, FAKE_STEP_N, 1000, 0, 1, 1, 0},
        {"another non-zero result", false, {0, 5}, FAKE_STEP_N, 1000, 0, 1, 2, 1},
        {"every step zero", false, {}, 0, 1000, 0, 1, 300, 300},
        {"every step zero, clock wraps", false, {}, 0, INT32_MAX - 15000, 0, 1, 300, 300},
        {"every step zero, clock at -1", false, {}, 0, -1, 0, 1, 300, 300},
        {"slow steps", false, {}, 0, 1000, 50, 1, 200, 200},
        {"open fails", true, {FAKE_STEP_N}, 0, 1000, 0, 1, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_fakes();
        fake_kern.now = c.start;
        fake_sbdclnt.open_fails = c.open_fails;
        fake_sbdclnt.steps_script = c.steps;
        fake_sbdclnt.step_after = c.after;
        fake_sbdclnt.step_cost_ms = c.step_cost;
        EXPECT_EQ(run_data(hand_entry()), c.exit_code);
        EXPECT_EQ(fake_sbdclnt.opens, 1);
        EXPECT_EQ(fake_sbdclnt.steps, c.steps_made);
        EXPECT_EQ(fake_sbdclnt.closes, c.open_fails ? 0 : 1);
        EXPECT_EQ(fake_kern.sleeps - fake_sbdclnt.sleeps_at_open, c.sleeps);
        // No step at or after the deadline.
        for (int32_t t : fake_sbdclnt.step_times)
            EXPECT_LT((int32_t)((uint32_t)t - (uint32_t)fake_sbdclnt.opened_at), 30000);
    }
}

TEST_F(ReportRun, DeliveryDeadlineStartsWhenTheClientIsOpened)
{
    fake_sendbox.polls_script = std::vector<int>(50, SENDBOX_PENDING);
    fake_sendbox.polls_script.push_back(SENDBOX_ACCEPTED);
    fake_sbdclnt.steps_script = {};
    EXPECT_EQ(run_data(hand_entry()), 1);
    EXPECT_EQ(fake_sbdclnt.sleeps_at_open, 50);
    EXPECT_EQ(fake_sbdclnt.steps, 300);
    EXPECT_EQ(fake_sbdclnt.closes, 1);
}

// --- why the run ended, and the diagnostic ---

TEST_F(ReportRun, FailuresAfterTheLaunchNameTheirReason)
{
    struct Case {
        const char *name;
        int open_result;
        std::vector<int> polls;
        bool client_fails;
        std::vector<int> steps;
        int32_t reason;
    } cases[] = {
        {"delivered", 0, {SENDBOX_ACCEPTED}, false, {FAKE_STEP_N}, LAUNCH_DELIVERED},
        {"declined", 0, {SENDBOX_DECLINED}, false, {FAKE_STEP_N}, LAUNCH_DECLINED},
        {"no dialog", 1, {0}, false, {FAKE_STEP_N}, LAUNCH_NO_DIALOG},
        {"no connection", 0, {SENDBOX_ACCEPTED}, true, {FAKE_STEP_N}, LAUNCH_NO_CONNECTION},
        {"connection failed", 0, {SENDBOX_ACCEPTED}, false, {0, -1}, LAUNCH_SEND_FAILED},
        {"time-out", 0, {SENDBOX_ACCEPTED}, false, {}, LAUNCH_SEND_TIMEOUT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_fakes();
        fake_sendbox.open_result = c.open_result;
        fake_sendbox.polls_script = c.polls;
        fake_sbdclnt.open_fails = c.client_fails;
        fake_sbdclnt.steps_script = c.steps;
        EXPECT_EQ(reason_tokens({kProg, kHost, "1024", token_for(hand_entry())}, 4), c.reason);
    }
    // Malformed entries have a reason of their own.
    reset_fakes();
    EXPECT_EQ(reason_tokens({kProg, kHost, "1024", token_for(cat({hand_entry(), Bytes(3, 0)}))}, 4),
              LAUNCH_BAD_ENTRIES);
}

TEST_F(ReportRun, DiagnosticTellsTheReasonOnlyWhenAskedFor)
{
    // Every reason has a text of its own, and the texts differ.
    std::vector<std::string> texts;
    for (int32_t r = 0; r < LAUNCH_REASON_COUNT; r++) texts.push_back(launch_reason_text(r));
    std::vector<std::string> sorted = texts;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());

    struct Case {
        const char *name;
        std::string debug;   // CRASHSEND_DEBUG, unset when empty
        std::string port;
        int polls;           // the dialog's decision
        std::string line;    // what standard error gets
    } cases[] = {
        {"refusal, asked for", "1", "80", SENDBOX_ACCEPTED,
         std::string("crashsend: ") + launch_reason_text(LAUNCH_BAD_PORT) + "\n"},
        {"refusal, a long value", std::string(300, 'y'), "80", SENDBOX_ACCEPTED,
         std::string("crashsend: ") + launch_reason_text(LAUNCH_BAD_PORT) + "\n"},
        {"refusal, not asked for", "", "80", SENDBOX_ACCEPTED, ""},
        {"delivered, asked for", "1", "1024", SENDBOX_ACCEPTED, ""},
        {"declined, asked for", "1", "1024", SENDBOX_DECLINED, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_fakes();
        fake_kern.debug_value = c.debug;
        fake_sendbox.polls_script = {c.polls};
        ::testing::internal::CaptureStderr();
        int code = run_token(token_for(hand_entry()), c.port);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, c.port == "80" ? 1 : 0);
        EXPECT_EQ(err, c.line);
    }
    // Control: the unasked refusal above did look for the variable.
    reset_fakes();
    EXPECT_EQ(run_token(token_for(hand_entry()), "80"), 1);
    EXPECT_EQ(fake_kern.debug_calls, 1);
}
