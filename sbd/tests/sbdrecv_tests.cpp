// Tests of the receiving tool's parts and of the sample-report builder:
// the header check, the packet reader over loopback fixtures (valid, wrong
// tag, bad lengths, short, slow, trailing bytes), the formatter on report
// data (entries, record fields, signature, escaping, malformed data), and
// mkreport's data and hexadecimal token.
#include <gtest/gtest.h>

#include <string.h>
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#endif

#include "crashlog/logentry.h"
#include "sbd/sbdrecv/sbdrecv_fmt.h"
#include "sbd/sbdrecv/sbdrecv_net.h"
#include "sbd/sbdrecv/sbdrecv_read.h"
#include "sbd/tools/mkreport_build.h"
#include "util/clock.h"
#include "util/crc32.h"
#include "util/heap.h"
#include "util/kern.h"

namespace {

const uint8_t kLoopback[4] = {127, 0, 0, 1};

std::vector<uint8_t> bytes(const char *s, size_t n) { return std::vector<uint8_t>(s, s + n); }

std::vector<uint8_t> packet(uint32_t n)
{
    std::vector<uint8_t> p = {'s', 'b', (uint8_t)(n & 0xFF), (uint8_t)(n >> 8)};
    for (uint32_t i = 0; i < n; i++) p.push_back((uint8_t)(i ^ 0x5A));
    return p;
}

// ---- the reader over loopback -------------------------------------------

class Reader : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(sbdrecv_net_start(), 0);
        ls = sbdrecv_listen(kLoopback, 0, &port);
        ASSERT_NE(ls, -1);
    }
    void TearDown() override
    {
        sbdrecv_net_close(ls);
        sbdrecv_net_stop();
    }

    enum End { CLOSE, KEEP_OPEN };

    // Sends the fixture from a connection of our own (small enough to sit
    // in the socket buffers), then reads it as the tool does.
    int read_fixture(const std::vector<uint8_t> &fixture, End end, int32_t timeout_ms,
                     uint32_t *len, uint8_t *buf)
    {
        int32_t c = sbdrecv_dial(kLoopback, port);
        EXPECT_NE(c, -1);
        EXPECT_EQ(sbdrecv_send_all(c, fixture.data(), (uint32_t)fixture.size()), 0);
        if (end == CLOSE) sbdrecv_net_close(c);
        int32_t s = sbdrecv_accept(ls, 2000, nullptr);
        EXPECT_NE(s, -1);
        int st = sbdrecv_read_packet(s, buf, len, timeout_ms);
        sbdrecv_net_close(s);
        if (end == KEEP_OPEN) sbdrecv_net_close(c);
        return st;
    }

    int32_t ls = -1;
    int port = 0;
};

TEST_F(Reader, Fixtures)
{
    std::vector<uint8_t> with_extra = packet(10);
    with_extra.push_back(0);
    std::vector<uint8_t> short_one = packet(10);
    short_one.resize(9);
    struct Case {
        const char *what;
        std::vector<uint8_t> fixture;
        End end;
        int status;
        uint32_t len;
    } cases[] = {
        {"one byte", packet(1), CLOSE, SBDRECV_OK, 5},
        {"largest", packet(1024), CLOSE, SBDRECV_OK, 1028},
        {"left open after the packet", packet(20), KEEP_OPEN, SBDRECV_OK, 24},
        {"wrong tag", bytes("xb\x01\x00Z", 5), KEEP_OPEN, SBDRECV_BADTAG, 1},
        {"length 0", bytes("sb\x00\x00", 4), CLOSE, SBDRECV_BADLEN, 4},
        {"length 1025", bytes("sb\x01\x04zzzz", 8), CLOSE, SBDRECV_BADLEN, 4},
        {"short", short_one, CLOSE, SBDRECV_SHORT, 9},
        {"short header", bytes("sb\x05", 3), CLOSE, SBDRECV_SHORT, 3},
        {"slow", short_one, KEEP_OPEN, SBDRECV_TIMEOUT, 9},
        {"bytes after the packet", with_extra, CLOSE, SBDRECV_TRAILING, 14},
        {"nothing", {}, CLOSE, SBDRECV_SHORT, 0},
    };
    for (const Case &c : cases) {
        uint8_t buf[SBDPKT_MAX];
        uint32_t len = 12345;
        int32_t start = clock_ms();
        int st = read_fixture(c.fixture, c.end, 300, &len, buf);
        EXPECT_EQ(st, c.status) << c.what << ": " << sbdrecv_status_text(st);
        EXPECT_LT(clock_diff(clock_ms(), start), 3000) << c.what << ": the read is bounded";
        if (c.status == SBDRECV_OK) {
            EXPECT_EQ(len, c.len) << c.what;
            EXPECT_EQ(0, memcmp(buf, c.fixture.data(), len)) << c.what;
        } else if (c.status != SBDRECV_BADTAG) {
            EXPECT_EQ(len, c.len) << c.what;
        }
    }
}

// A packet that arrives in pieces is put together.
TEST_F(Reader, PiecesAreJoined)
{
    std::vector<uint8_t> p = packet(600);
    std::thread sender([&] {
        int32_t c = sbdrecv_dial(kLoopback, port);
        if (c == -1) return;
        const uint32_t cuts[] = {0, 1, 3, 4, 200, 604};
        for (int i = 0; i + 1 < 6; i++) {
            sbdrecv_send_all(c, p.data() + cuts[i], cuts[i + 1] - cuts[i]);
            kern_sleep(20);
        }
        sbdrecv_net_close(c);
    });
    int32_t s = sbdrecv_accept(ls, 3000, nullptr);
    uint8_t buf[SBDPKT_MAX];
    uint32_t len = 0;
    int st = sbdrecv_read_packet(s, buf, &len, 3000);
    sbdrecv_net_close(s);
    sender.join();
    EXPECT_EQ(st, SBDRECV_OK) << sbdrecv_status_text(st);
    ASSERT_EQ(len, 604u);
    EXPECT_EQ(0, memcmp(buf, p.data(), len));
}

#ifndef _WIN32
std::atomic<int> g_alarms{0};

void count_alarm(int) { g_alarms++; }

// The reader waits inside a program that catches signals (a service's
// shutdown handler, a profiler's timer), installed without restart: every
// signal cuts the wait short, and the connection must not fail for it.
TEST_F(Reader, CaughtSignalsDoNotFailTheWait)
{
    struct sigaction sa, old_sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = count_alarm;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old_sa), 0);
    std::vector<uint8_t> p = packet(50);
    std::thread sender([&] {
        // The signals go to the reader's thread only.
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
        int32_t c = sbdrecv_dial(kLoopback, port);
        if (c == -1) return;
        kern_sleep(100);
        sbdrecv_send_all(c, p.data(), 2);
        kern_sleep(100);
        sbdrecv_send_all(c, p.data() + 2, (uint32_t)p.size() - 2);
        kern_sleep(100);
        sbdrecv_net_close(c);
    });
    int32_t s = sbdrecv_accept(ls, 3000, nullptr);
    g_alarms = 0;
    struct itimerval every = {{0, 10000}, {0, 10000}}, off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &every, nullptr);
    uint8_t buf[SBDPKT_MAX];
    uint32_t len = 0;
    int st = sbdrecv_read_packet(s, buf, &len, 3000);
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_sa, nullptr);
    sbdrecv_net_close(s);
    sender.join();
    EXPECT_GT(g_alarms.load(), 5) << "the signals came during the wait";
    EXPECT_EQ(st, SBDRECV_OK) << sbdrecv_status_text(st);
    ASSERT_EQ(len, p.size());
    EXPECT_EQ(0, memcmp(buf, p.data(), len));
}
#endif

TEST(RecvHost, ParsingAndLoopbackCheck)
{
    struct Case {
        const char *text;
        int ok;
        uint8_t addr[4];
        int loopback;
    } cases[] = {
        {"127.0.0.1", 1, {127, 0, 0, 1}, 1},
        {"localhost", 1, {127, 0, 0, 1}, 1},
        {"127.12.0.200", 1, {127, 12, 0, 200}, 1},
        {"0.0.0.0", 1, {0, 0, 0, 0}, 0},
        {"192.168.1.20", 1, {192, 168, 1, 20}, 0},
        {"256.0.0.1", 0, {}, 0},
        {"127.0.0", 0, {}, 0},
        {"127.0.0.1.", 0, {}, 0},
        {"127.0.0.01x", 0, {}, 0},
        {"1270.0.0.1", 0, {}, 0},
        {"", 0, {}, 0},
        {"example.org", 0, {}, 0},
    };
    for (const Case &c : cases) {
        uint8_t a[4] = {9, 9, 9, 9};
        EXPECT_EQ(sbdrecv_parse_host(c.text, a), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(0, memcmp(a, c.addr, 4)) << c.text;
            EXPECT_EQ(sbdrecv_is_loopback(a), c.loopback) << c.text;
        }
    }
}

// ---- the formatter --------------------------------------------------------

void collect(void *ctx, const char *text) { *(std::string *)ctx += text; }

std::string format(const std::vector<uint8_t> &data, int *result = nullptr)
{
    std::string out;
    int r = sbdrecv_format(data.data(), (uint32_t)data.size(), collect, &out);
    if (result) *result = r;
    return out;
}

std::vector<uint8_t> build(const mkreport_opts &o)
{
    uint8_t buf[1024];
    int32_t n = mkreport_build(&o, buf, sizeof buf);
    EXPECT_GT(n, 0);
    return std::vector<uint8_t>(buf, buf + (n > 0 ? n : 0));
}

// The 62-byte record of the encoding's worked example, in one log entry.
std::vector<uint8_t> worked_example_entry(uint32_t count)
{
    const uint8_t rec[62] = {
        0x05, 0x00, 0x00, 0xC0, 0x01, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0,
        0x01, 0, 0, 0, 0x10, 0, 0, 0, 0x01, 0, 0, 0, 0x20, 0, 0, 0, 0x02, 0, 0, 0, 0x61, 0x62,
        0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0x04, 0, 0, 0, 0x02, 0, 0, 0, 0x68, 0x69};
    const uint8_t head[12] = {0x16, 0x23, 0, 0, (uint8_t)count, 0, 0, 0, sizeof rec, 0, 0, 0};
    std::vector<uint8_t> e(sizeof head + sizeof rec);
    std::copy(head, head + sizeof head, e.begin());
    std::copy(rec, rec + sizeof rec, e.begin() + sizeof head);
    return e;
}

TEST(RecvFormat, WorkedExampleFieldByField)
{
    int r = -2;
    std::string out = format(worked_example_entry(3), &r);
    EXPECT_EQ(r, 0);
    const char *want[] = {
        "report: 74 bytes\n",
        "entry 1 at offset 0: count 3, record 62 bytes\n",
        "last entry: 1 at offset 0, count 3\n",
        "  code         0xC0000005 (access violation)\n",
        "  word1        0x00000001\n",
        "  word2        0x00000002\n",
        "  str_flag     0\n",
        "  str1         none\n",
        "  frames       1\n",
        "    #1 module 1 offset 0x00000010 \"ab\"\n",
        "  modules      1\n",
        "    #1 stamp 0x00000020 name \"ab\"\n",
        "  str3         none\n",
        "  quad         none\n",
        "  items        1\n",
        "    #1 ITEM_TEXT \"hi\"\n",
    };
    for (const char *w : want) EXPECT_NE(out.find(w), std::string::npos) << w << "\nin:\n" << out;
    // One frame (stamp 0x20, offset 0x10).
    const uint8_t pair[8] = {0x20, 0, 0, 0, 0x10, 0, 0, 0};
    char sig[32];
    uint32_t v = crc32_buf(pair, 8);
    snprintf(sig, sizeof sig, "signature: %04X-%04X\n", (unsigned)(v >> 16), (unsigned)(v & 0xFFFF));
    EXPECT_NE(out.find(sig), std::string::npos) << out;
}

TEST(RecvFormat, SampleReportWithEntriesAndSignature)
{
    mkreport_opts o;
    mkreport_defaults(&o);
    o.entries = 3;
    o.count = 7;
    o.text = "crashed while loading level 3";
    int r = -2;
    std::string out = format(build(o), &r);
    EXPECT_EQ(r, 0) << out;
    for (const char *w : {"entry 1 at offset 0: count 1", "entry 2 at offset", "entry 3 at offset",
                          ": count 7, record ", "last entry: 3 at offset", "(access violation)",
                          "\"game.exe\"", "\"render.dll\"", "ITEM_WORDS", "ITEM_RAW16 8B 48 10",
                          "ITEM_BYTE 0x01", "ITEM_TEXT \"crashed while loading level 3\"",
                          "quad         1 4 2 2231"})
        EXPECT_NE(out.find(w), std::string::npos) << w << "\nin:\n" << out;
    EXPECT_EQ(out.find("entry 4"), std::string::npos);

    // The signature over the four default frames' (stamp, offset) pairs.
    const uint32_t pairs[8] = {0x4F2A9B70u, 0x00013F80u, 0x4F2A9B70u, 0x00002B16u,
                               0x4F2A9C11u, 0x0000A2C4u, 0x4F2A9C11u, 0x00001E40u};
    uint8_t fed[32];
    for (int i = 0; i < 8; i++)
        for (int b = 0; b < 4; b++) fed[4 * i + b] = (uint8_t)(pairs[i] >> (8 * b));
    uint32_t v = crc32_buf(fed, 32);
    char sig[32];
    snprintf(sig, sizeof sig, "signature: %04X-%04X\n", (unsigned)(v >> 16), (unsigned)(v & 0xFFFF));
    EXPECT_NE(out.find(sig), std::string::npos) << sig << "\nin:\n" << out;
}

TEST(RecvFormat, TextsAreEscaped)
{
    mkreport_opts o;
    mkreport_defaults(&o);
    o.text = "a\"b\\c\nd\te\x01\x1B[2J\x7F\xFFz";
    std::string out = format(build(o));
    EXPECT_NE(out.find("ITEM_TEXT \"a\\\"b\\\\c\\nd\\te\\x01\\x1B[2J\\x7F\\xFFz\"\n"), std::string::npos)
        << out;
    for (char c : out) {
        unsigned u = (unsigned char)c;
        EXPECT_TRUE(u == '\n' || (u >= 0x20 && u <= 0x7E)) << "raw byte " << u << " printed";
    }
}

TEST(RecvFormat, LongTextIsPrintedWhole)
{
    std::string text(200, 'x');
    text[0] = '\x02';
    mkreport_opts o;
    mkreport_defaults(&o);
    o.frames = 0;
    o.text = text.c_str();
    std::string out = format(build(o));
    EXPECT_NE(out.find("\"\\x02" + std::string(199, 'x') + "\"\n"), std::string::npos);
}

TEST(RecvFormat, MalformedDataIsReported)
{
    std::vector<uint8_t> good = worked_example_entry(1);
    std::vector<uint8_t> bad_magic = good;
    bad_magic[0] = 0x17;
    std::vector<uint8_t> trailing = good;
    trailing.insert(trailing.end(), {1, 2, 3});
    std::vector<uint8_t> cut = good;
    cut.resize(good.size() - 1);
    std::vector<uint8_t> bad_record = {0x16, 0x23, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3};
    struct Case {
        const char *what;
        std::vector<uint8_t> data;
        const char *says;
    } cases[] = {
        {"wrong magic", bad_magic, "error: no valid log entry at offset 0 (74 bytes left)"},
        {"bytes after the last entry", trailing, "error: no valid log entry at offset 74 (3 bytes left)"},
        {"cut entry", cut, "error: no valid log entry at offset 0"},
        {"record does not decode", bad_record, "error: the last record does not decode (ST_BADDATA)"},
        {"no data", {}, "error: no log entry"},
    };
    for (const Case &c : cases) {
        int r = 0;
        std::string out = format(c.data, &r);
        EXPECT_EQ(r, -1) << c.what;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.what << "\nin:\n" << out;
    }
    // The entries before the bad bytes are still shown.
    std::string out = format(trailing);
    EXPECT_NE(out.find("ITEM_TEXT \"hi\""), std::string::npos) << out;
}

TEST(RecvFormat, NoLeaksOnAnyPath)
{
    long live = heap_live_blocks();
    mkreport_opts o;
    mkreport_defaults(&o);
    o.text = "x";
    std::vector<uint8_t> data = build(o);
    for (size_t cut = 0; cut <= data.size(); cut += 7) {
        std::vector<uint8_t> part(data.begin(), data.begin() + (long)cut);
        format(part);
    }
    // The record decoder's allocations failing one after the other.
    for (long k = 1; k < 40; k++) {
        heap_fail_at(k);
        format(data);
    }
    heap_fail_at(0);
    EXPECT_EQ(heap_live_blocks(), live);
}

// ---- mkreport ---------------------------------------------------------------

TEST(MkReport, HexToken)
{
    const uint8_t d[3] = {0x00, 0xAB, 0x7F};
    char out[16];
    EXPECT_EQ(mkreport_hex(d, 3, out), 10);
    EXPECT_STREQ(out, "030000AB7F");
    std::vector<uint8_t> big(300, 0x11);
    std::vector<char> hex(4 + 600 + 1);
    EXPECT_EQ(mkreport_hex(big.data(), 300, hex.data()), 604);
    EXPECT_EQ(std::string(hex.data(), 6), "2C0111");
    EXPECT_EQ(mkreport_hex(d, 0, out), -1);
    EXPECT_EQ(mkreport_hex(big.data(), 1025, hex.data()), -1);
}

TEST(MkReport, DataAreLogEntriesEndingInTheFullRecord)
{
    mkreport_opts o;
    mkreport_defaults(&o);
    o.entries = 4;
    std::vector<uint8_t> data = build(o);
    uint32_t off = 0, entries = 0, count = 0;
    recbuf rb;
    while (off < data.size()) {
        int32_t used = logentry_decode(&rb, &count, data.data() + off, (uint32_t)data.size() - off);
        ASSERT_GT(used, 0);
        off += (uint32_t)used;
        entries++;
    }
    EXPECT_EQ(entries, 4u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(rb.data[0] | rb.data[1] << 8 | rb.data[2] << 16 | (uint32_t)rb.data[3] << 24,
              0xC0000005u);
}

TEST(MkReport, RefusesWhatDoesNotFit)
{
    mkreport_opts o;
    mkreport_defaults(&o);
    o.entries = 20;
    o.frames = MKREPORT_MAX_FRAMES;
    uint8_t buf[1024];
    EXPECT_EQ(mkreport_build(&o, buf, sizeof buf), -1);
    mkreport_defaults(&o);
    o.frames = MKREPORT_MAX_FRAMES + 1;
    EXPECT_EQ(mkreport_build(&o, buf, sizeof buf), -1);
    mkreport_defaults(&o);
    o.entries = 0;
    EXPECT_EQ(mkreport_build(&o, buf, sizeof buf), -1);
}

TEST(MkReport, AllocationFailuresLeakNothing)
{
    long live = heap_live_blocks();
    mkreport_opts o;
    mkreport_defaults(&o);
    o.text = "comment";
    uint8_t buf[1024];
    int32_t good = mkreport_build(&o, buf, sizeof buf);
    ASSERT_GT(good, 0);
    long k = 1;
    for (; k < 100; k++) {
        heap_fail_at(k);
        int32_t n = mkreport_build(&o, buf, sizeof buf);
        bool fired = heap_injected();
        heap_fail_at(0);
        EXPECT_EQ(heap_live_blocks(), live) << "failure " << k;
        if (!fired) {
            EXPECT_EQ(n, good);
            break;
        }
        EXPECT_EQ(n, -1) << "failure " << k;
    }
    EXPECT_LT(k, 100);
}

} // namespace
