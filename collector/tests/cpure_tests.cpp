// cpure_tests.cpp - the collector's small pure parts: time texts, listen
// addresses, escaping, the per-peer cap, login sessions, the pages'
// treatment of hostile report texts, the search index's keys and the
// quiet-time trim of the heap.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "collector/cargs.h"
#include "collector/cclock.h"
#include "collector/cescape.h"
#include "collector/cmemory.h"
#include "collector/cpage.h"
#include "collector/cpolicy.h"
#include "collector/cproxy.h"
#include "collector/csession.h"
#include "collector/cstore_impl.h"
#include "collector/cweb.h"
#include "crashrec/crashrec.h"

using nlohmann::json;

TEST(CclockTest, WritesAndReadsUtcTimes)
{
    char b[CCLOCK_TEXT_MAX];
    cclock_iso(0, b);
    EXPECT_STREQ(b, "1970-01-01T00:00:00.000Z");
    int64_t ms = 0;
    ASSERT_EQ(cclock_parse("2026-12-18T07:04:05.123Z", &ms), 0);
    cclock_iso(ms, b);
    EXPECT_STREQ(b, "2026-12-18T07:04:05.123Z");
    cclock_day(ms, b);
    EXPECT_STREQ(b, "2026-12-18");
    ASSERT_EQ(cclock_parse("2024-02-29", &ms), 0);
    EXPECT_EQ(ms % CCLOCK_DAY_MS, 0);
    cclock_iso(ms - 1, b);
    EXPECT_STREQ(b, "2024-02-28T23:59:59.999Z");
    ASSERT_EQ(cclock_parse("2026-12-18T07:04:05Z", &ms), 0);
    ASSERT_EQ(cclock_parse("2026-12-18T07:04:05.5Z", &ms), 0);
    EXPECT_EQ(ms % 1000, 500);
    for (const char *bad : {"", "2026-12-1", "2026-13-01", "2025-02-29", "2026-12-18T24:00:00Z",
                            "2026-12-18T07:04:05", "2026-12-18 07:04:05Z", "1969-12-31", "2026-12-18T07:04:05.Z",
                            "2026-12-18T07:04:05.1234Z", "2026-12-18x"}) {
        int64_t keep = 77;
        EXPECT_EQ(cclock_parse(bad, &keep), -1) << bad;
        EXPECT_EQ(keep, 77) << bad;
    }
}

TEST(CargsTest, ListenAddresses)
{
    struct Case {
        const char *text;
        int ok;
        const char *host;
        uint16_t port;
        bool loopback;
    } cases[] = {
        {"127.0.0.1:0", 0, "127.0.0.1", 0, true},
        {"localhost:8080", 0, "127.0.0.1", 8080, true},
        {"0.0.0.0:7171", 0, "0.0.0.0", 7171, false},
        {"[::1]:65535", 0, "::1", 65535, true},
        {"127.9.9.9:1", 0, "127.9.9.9", 1, true},
        {"192.168.1.5:80", 0, "192.168.1.5", 80, false},
        {"127.0.0.1", -1, "", 0, false},
        {"127.0.0.1:", -1, "", 0, false},
        {"127.0.0.1:65536", -1, "", 0, false},
        {"127.0.0.1:-1", -1, "", 0, false},
        {"example.com:80", -1, "", 0, false},
        {":80", -1, "", 0, false},
    };
    for (const Case &c : cases) {
        std::string host, why;
        uint16_t port = 0;
        EXPECT_EQ(cargs_endpoint(c.text, &host, &port, &why), c.ok) << c.text;
        if (c.ok == 0) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
            EXPECT_EQ(cargs_loopback(host), c.loopback) << c.text;
        } else {
            EXPECT_FALSE(why.empty()) << c.text;
        }
    }
    EXPECT_EQ(cargs_show("::1", 80), "[::1]:80");
}

TEST(CescapeTest, HtmlCsvAndUrl)
{
    EXPECT_EQ(cescape_html("<script>alert('x')</script> & \"q\""),
              "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot;");
    EXPECT_EQ(cescape_html(std::string("a\x01\x1b" "b\n", 5)), "a&#xFFFD;&#xFFFD;b\n");
    EXPECT_EQ(cescape_csv("plain"), "\"plain\"");
    EXPECT_EQ(cescape_csv("say \"hi\", then\nleave"), "\"say \"\"hi\"\", then\nleave\"");
    EXPECT_EQ(cescape_csv("=HYPERLINK(\"x\")"), "\"'=HYPERLINK(\"\"x\"\")\"");
    EXPECT_EQ(cescape_csv("-1+2"), "\"'-1+2\"");
    EXPECT_EQ(cescape_csv(""), "\"\"");
    EXPECT_EQ(cescape_url("6516-D4AC"), "6516-D4AC");
    EXPECT_EQ(cescape_url("a b/\"<"), "a%20b%2F%22%3C");
}

TEST(CpolicyTest, PeerRateIsAFixedWindowPerPeer)
{
    cpolicy_rate off(0);
    for (int i = 0; i < 1000; i++) EXPECT_TRUE(off.allow("a", 0));
    EXPECT_EQ(off.peers(), 0u);

    cpolicy_rate r(2);
    EXPECT_TRUE(r.allow("a", 1000));
    EXPECT_TRUE(r.allow("a", 1001));
    EXPECT_FALSE(r.allow("a", 1002));
    EXPECT_TRUE(r.allow("b", 1002)); // another peer has its own count
    EXPECT_FALSE(r.allow("a", 1000 + CPOLICY_RATE_WINDOW_MS - 1));
    EXPECT_TRUE(r.allow("a", 1000 + CPOLICY_RATE_WINDOW_MS)); // a new window
    EXPECT_TRUE(r.allow("a", 1000 + CPOLICY_RATE_WINDOW_MS + 1));
    EXPECT_FALSE(r.allow("a", 1000 + CPOLICY_RATE_WINDOW_MS + 2));
}

TEST(CpolicyTest, PeerRateForgetsOldPeersToStayBounded)
{
    cpolicy_rate r(1);
    for (int i = 0; i < CPOLICY_RATE_PEERS_MAX; i++) r.allow('p' + std::to_string(i), 0);
    EXPECT_EQ(r.peers(), (size_t)CPOLICY_RATE_PEERS_MAX);
    EXPECT_TRUE(r.allow("new", CPOLICY_RATE_WINDOW_MS * 2));
    EXPECT_EQ(r.peers(), 1u);
}

TEST(CpolicyTest, LogCapWritesTheFirstFewOfEachReasonThenSums)
{
    cpolicy_logcap cap(3, 2, 1000);
    std::vector<uint64_t> unlogged;
    int lines = 0;
    for (int i = 0; i < 100; i++) lines += cap.note(0, 10 + i);
    EXPECT_EQ(lines, 2);
    EXPECT_TRUE(cap.note(2, 500)); // another reason has lines of its own
    EXPECT_FALSE(cap.due(1009, &unlogged)); // the interval began with the first refusal, at 10
    EXPECT_EQ(cap.ends(1009), 1010);
    ASSERT_TRUE(cap.due(1010, &unlogged));
    EXPECT_EQ(unlogged, (std::vector<uint64_t>{98, 0, 0}));
    // A quiet interval sums nothing; the next refusal starts one with its own lines.
    EXPECT_FALSE(cap.due(5000, &unlogged));
    EXPECT_TRUE(cap.note(0, 6000));
    EXPECT_FALSE(cap.due(6999, &unlogged));
    EXPECT_FALSE(cap.due(7000, &unlogged)); // over, but nothing went unlogged
    EXPECT_FALSE(cap.note(7, 7000));        // an unknown reason is never written
}

TEST(CpolicyTest, CommitCostSplitsTheFixedPartFromThePartPerRow)
{
    cpolicy_commit_cost c;
    EXPECT_EQ(c.expect(1000), 0.0); // nothing known yet

    // Commits of one size only: the slope is unknown, their time is the guess
    // whatever the size (a store held to small batches would never learn).
    for (int i = 0; i < 20; i++) c.note(4, 16.0);
    EXPECT_EQ(c.per_row_ms(), 0.0);
    EXPECT_DOUBLE_EQ(c.expect(2000), 16.0);

    // 15 ms a commit and 0.05 ms a row, sizes spread: both parts found.
    for (uint32_t n : {10u, 400u, 80u, 1500u, 3u, 700u, 250u, 1200u, 40u, 900u}) c.note(n, 15.0 + 0.05 * n);
    EXPECT_NEAR(c.per_row_ms(), 0.05, 0.01);
    EXPECT_NEAR(c.expect(2000), 115.0, 12.0);

    // One big commit stalled behind the disk does not stand for the store:
    // a line through it would hold every batch small from then on.
    c.note(1800, 900.0);
    for (uint32_t n : {20u, 60u, 35u, 90u}) c.note(n, 15.0 + 0.05 * n);
    EXPECT_NEAR(c.per_row_ms(), 0.05, 0.01);

    // The store grows slower: the recent commits replace the old ones.
    for (int round = 0; round < 6; round++)
        for (uint32_t n : {10u, 400u, 80u, 1500u, 3u, 700u}) c.note(n, 15.0 + 0.2 * n);
    EXPECT_NEAR(c.per_row_ms(), 0.2, 0.02);
    EXPECT_NEAR(c.fixed_ms(), 15.0, 3.0);

    // Noise that would give a negative part is taken as none.
    cpolicy_commit_cost d;
    d.note(1, 30.0);
    d.note(100, 10.0);
    EXPECT_EQ(d.per_row_ms(), 0.0);
    EXPECT_GT(d.fixed_ms(), 0.0);
    d.note(0, 1e9); // a commit of nothing is no evidence
    EXPECT_LT(d.expect(1), 100.0);
}

TEST(CargsTest, CountsAreDecimalDigitsOnly)
{
    struct Case {
        const char *text;
        int ok;
        uint32_t value;
    } cases[] = {
        {"5", 0, 5}, {"0", 0, 0}, {"1000000", 0, 1000000}, {"007", 0, 7}, {"4294967295", -1, 0},
        {"0x10", -1, 0}, {" 5", -1, 0}, {"5 ", -1, 0}, {"+5", -1, 0}, {"-1", -1, 0}, {"1e3", -1, 0},
        {"", -1, 0}, {"5.0", -1, 0}, {"99999999999", -1, 0}, {"1000001", -1, 0},
    };
    for (const Case &c : cases) {
        uint32_t v = 77;
        std::string why;
        EXPECT_EQ(cargs_uint(c.text, 0, 1000000, &v, &why), c.ok) << c.text;
        EXPECT_EQ(v, c.ok == 0 ? c.value : 77u) << c.text;
        EXPECT_EQ(why.empty(), c.ok == 0) << c.text;
    }
}

TEST(CproxyTest, VersionTwoHeaders)
{
    const std::string sig("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A", 12);
    auto header = [&](uint8_t vc, uint8_t fam, const std::string &rest) {
        return sig + std::string{(char)vc, (char)fam, (char)(rest.size() >> 8), (char)(rest.size() & 255)} + rest;
    };
    const std::string v4 = std::string("\xC0\x00\x02\x07\x0A\x00\x00\x01", 8) + "\x1F\x90\x1C\x03";
    std::string v6(36, '\0');
    v6[0] = '\x20', v6[1] = '\x01', v6[2] = '\x0d', v6[3] = '\xb8', v6[15] = '\x09';
    const std::string tlv = std::string("\x04\x00\x02xy", 5);
    struct {
        const char *name;
        std::string bytes;
        int want;
        uint32_t len;
        const char *client;
    } cases[] = {
        {"TCP over IPv4", header(0x21, 0x11, v4), CPROXY_OK, 28, "192.0.2.7"},
        {"TCP over IPv4 with a TLV", header(0x21, 0x11, v4 + tlv), CPROXY_OK, 33, "192.0.2.7"},
        {"TCP over IPv6", header(0x21, 0x21, v6), CPROXY_OK, 52, "2001:db8::9"},
        {"LOCAL: the connection's own address", header(0x20, 0x00, ""), CPROXY_OK, 16, ""},
        {"no address family", header(0x21, 0x00, ""), CPROXY_OK, 16, ""},
        {"part of the signature", sig.substr(0, 5), CPROXY_MORE, 16, nullptr},
        {"the fixed part, no addresses yet", header(0x21, 0x11, v4).substr(0, 20), CPROXY_MORE, 28, nullptr},
        {"a report instead", "sb\x00\x10rest-of-it....", CPROXY_BAD, 0, nullptr},
        {"version 1 text", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\n", CPROXY_BAD, 0, nullptr},
        {"version 3", header(0x31, 0x11, v4), CPROXY_BAD, 0, nullptr},
        {"command 2", header(0x22, 0x11, v4), CPROXY_BAD, 0, nullptr},
        {"IPv4 addresses cut short", header(0x21, 0x11, v4.substr(0, 8)), CPROXY_BAD, 0, nullptr},
        {"a unix socket", header(0x21, 0x31, std::string(216, 'a')), CPROXY_BAD, 0, nullptr},
        {"longer than taken", header(0x21, 0x11, v4 + std::string(CPROXY_MAX, 'a')), CPROXY_BAD, 0, nullptr},
    };
    for (const auto &c : cases) {
        uint32_t len = 0;
        std::string client = "unset";
        const int st = cproxy_parse((const uint8_t *)c.bytes.data(), (uint32_t)c.bytes.size(), &len, &client);
        EXPECT_EQ(st, c.want) << c.name;
        if (st != CPROXY_BAD) {
            EXPECT_EQ(len, c.len) << c.name;
        }
        if (c.client) {
            EXPECT_EQ(client, c.client) << c.name;
        }
    }
}

TEST(CsessionTest, RandomIdsThatExpireOrEnd)
{
    SessionTable t(1000);
    const std::string a = t.create(5000), b = t.create(5000);
    ASSERT_EQ(a.size(), 2u * CSESSION_ID_BYTES);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    struct {
        std::string id;
        int64_t at;
        bool valid;
    } cases[] = {
        {a, 5000, true}, {a, 5999, true}, {b, 5999, true}, {a, 6000, false}, /* expired, and forgotten: */
        {a, 5500, false}, {"", 5500, false}, {b.substr(1), 5500, false}, {std::string(64, '0'), 5500, false},
    };
    for (const auto &c : cases) EXPECT_EQ(t.valid(c.id, c.at), c.valid) << c.id << " at " << c.at;
    const std::string d = t.create(7000);
    EXPECT_TRUE(t.valid(d, 7000));
    t.end(d);
    EXPECT_FALSE(t.valid(d, 7000));
}

TEST(CsessionTest, StaysBoundedDroppingTheOneExpiringFirst)
{
    SessionTable t(1000);
    const std::string first = t.create(0);
    for (int i = 1; i < CSESSION_MAX; i++) ASSERT_FALSE(t.create(100).empty());
    EXPECT_EQ(t.size(), (size_t)CSESSION_MAX);
    const std::string last = t.create(200);
    EXPECT_EQ(t.size(), (size_t)CSESSION_MAX);
    EXPECT_FALSE(t.valid(first, 200));
    EXPECT_TRUE(t.valid(last, 200));
}

TEST(CwebTest, TokensThatTravelUnchanged)
{
    EXPECT_TRUE(cweb_token_ok("0123456789abcdef"));
    EXPECT_TRUE(cweb_token_ok("Abc-._~+/=0123456789"));
    EXPECT_FALSE(cweb_token_ok("short"));
    EXPECT_FALSE(cweb_token_ok("0123456789abcdef;x"));
    EXPECT_FALSE(cweb_token_ok("0123456789 abcdef"));
    EXPECT_FALSE(cweb_token_ok(std::string(257, 'a').c_str()));
    EXPECT_FALSE(cweb_token_ok(nullptr));
}

TEST(CpageTest, HostileTextsAreEscapedOnEveryPage)
{
    const std::string evil = "<img src=x onerror=alert(1)>\"'&";
    const std::string escaped = "&lt;img src=x onerror=alert(1)&gt;&quot;&#39;&amp;";
    const json list = {{"signatures",
                        {{{"signature", "6516-D4AC"}, {"reports", 2}, {"newest_comment", evil},
                          {"top_frame", {{"module", evil}, {"offset", "0x1"}}}, {"last_30_days", {0, 1, 2}}}}}};
    const json stats = {{"reports", 2}, {"signatures", 1}, {"rejected", {{"bad_tag", 3}}}};
    const std::string top = cpage_top(list, stats, {evil, "", evil, ""});
    EXPECT_EQ(top.find(evil), std::string::npos);
    EXPECT_NE(top.find(escaped), std::string::npos);
    EXPECT_NE(top.find("<svg"), std::string::npos);
    EXPECT_EQ(top.find("<script"), std::string::npos);
    EXPECT_EQ(top.find("http"), top.find("http://www.w3.org/2000/svg")); // nothing fetched from elsewhere

    const json sig = {{"signature", "6516-D4AC"}, {"frames", {{{"module", evil}}}},
                      {"daily", {{{"day", "2026-12-18"}, {"reports", 2}}}},
                      {"reports", {{{"id", 1}, {"comment", evil}, {"peer", evil}}}}};
    int64_t now = 0;
    ASSERT_EQ(cclock_parse("2026-12-20T10:00:00Z", &now), 0);
    const std::string sp = cpage_signature(sig, now);
    EXPECT_EQ(sp.find(evil), std::string::npos);
    EXPECT_NE(sp.find(escaped), std::string::npos);
    // The chart runs a month up to today, the quiet days included.
    EXPECT_NE(sp.find("2026-12-18: 2 reports"), std::string::npos);
    EXPECT_NE(sp.find("2026-12-20: 0 reports"), std::string::npos);
    EXPECT_NE(sp.find("2026-11-21: 0 reports"), std::string::npos);
    EXPECT_EQ(sp.find("2026-11-20:"), std::string::npos);

    const json rep = {{"id", 1}, {"comment", evil}, {"record", {{"program", evil}, {"items", {{{"kind", "text"}, {"text", evil}}}}}}};
    const uint8_t data[] = {'<', 'b', '>', 0};
    const std::string rp = cpage_report(rep, data, sizeof data);
    EXPECT_EQ(rp.find(evil), std::string::npos);
    EXPECT_EQ(rp.find("<b>"), std::string::npos); // the hex dump's text column too
    EXPECT_NE(rp.find("&lt;b&gt;."), std::string::npos);
}

// The pages name a code as the crashed system knows it: the record's own
// system text decides on a report's page, the top frame's module on a
// signature's. A Windows record keeps the Windows names (the control).
TEST(CpageTest, CodesAreNamedAsTheCrashedSystemKnowsThem)
{
    const struct {
        const char *code, *os, *module, *name;
    } cases[] = {
        {"C0000005", "Linux 6.1.0-18-amd64", "crashgame", "SIGSEGV"},
        {"C00000FD", "Linux 6.1.0-18-amd64", "crashgame", "SIGSEGV (stack overflow)"},
        {"C0000094", "FreeBSD 14.0", "libgame.so.1", "SIGFPE (integer divide by zero)"},
        {"C0000005", "Windows 6.1 build 7601", "crashgame.exe", "access violation"},
        {"C0000409", "Windows 10.0 build 19045", "game.exe", "stack buffer overrun"},
        {"E06D7363", "Windows 10.0 build 19045", "KERNELBASE.dll", "C++ exception"},
        {"C0000374", "Windows 10.0 build 19045", "ntdll.dll", "heap corruption"},
        {"C0000005", "Windows 10.0 build 19045", "GAME.EXE", "access violation"},
        {"C0000005", "", "", "access violation"}, // nothing says native
    };
    int64_t now = 0;
    ASSERT_EQ(cclock_parse("2026-12-20T10:00:00Z", &now), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.code) + " " + c.os);
        const std::string named = "<span class=\"code-name\">" + std::string(c.name) + "</span>";
        const json rep = {{"id", 1}, {"record", {{"code", c.code}, {"os", c.os}}}};
        EXPECT_NE(cpage_report(rep, nullptr, 0).find(named), std::string::npos);
        const json sig = {{"signature", "6516-D4AC"}, {"code", c.code},
                          {"top_frame", {{"module", c.module}, {"offset", "0x1"}}}};
        EXPECT_NE(cpage_signature(sig, now).find(named), std::string::npos);
        const json list = {{"signatures", {{{"signature", "6516-D4AC"}, {"code", c.code},
                                            {"top_frame", {{"module", c.module}, {"offset", "0x1"}}}}}}};
        EXPECT_NE(cpage_top(list, json::object(), {}).find(named), std::string::npos);
    }
}

TEST(CstoreImplTest, SearchKeysCarryTheSignature)
{
    const struct {
        uint32_t sig;
        int64_t id;
        bool fits;
    } cases[] = {
        {0x6516D4ACu, 1, true},           //
        {0xFFFFFFFFu, 0x7FFFFFFF, true},  // the largest key
        {0, 1, true},                     //
        {0x6516D4ACu, 0, false},          // ids start at 1
        {0x6516D4ACu, 0x80000000, false}, // past the id bits
        {0x6516D4ACu, -5, false},         //
    };
    for (const auto &c : cases) {
        const int64_t key = cstore_search_key(c.sig, c.id);
        EXPECT_EQ(key >= 0, c.fits) << c.id;
        if (!c.fits) continue;
        char text[16];
        crashrec_signature_text(c.sig, text);
        EXPECT_EQ(cstore_search_signature(key), text);
        uint32_t back = 0;
        ASSERT_TRUE(cstore_signature_number(text, &back));
        EXPECT_EQ(back, c.sig);
        EXPECT_EQ(key >> 32, c.id);
    }
    // Keys follow the ids, whatever the signatures: the index is appended to.
    EXPECT_LT(cstore_search_key(0xFFFFFFFFu, 1), cstore_search_key(0, 2));
    uint32_t n;
    for (const char *bad : {"6516D4AC", "6516-D4A", "6516-d4ac", "6516_D4AC", "", "6516-D4ACX"})
        EXPECT_FALSE(cstore_signature_number(bad, &n)) << bad;
}

namespace {

/* Waits at most 5 s for the trimmer to reach n trims. */
bool trims_reach(const Trimmer &t, uint64_t n)
{
    for (int i = 0; i < 500 && t.trims() < n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return t.trims() >= n;
}

} // namespace

TEST(CmemoryTest, TrimsOnceForEachQuietSpellThatFollowsWork)
{
    const int quiet_ms = 300;
    Trimmer t(quiet_ms);
    ASSERT_TRUE(t.started());
    // The shed runs at each quiet spell, just before its trim.
    std::atomic<uint64_t> sheds{0}, trims_at_shed{0};
    t.on_quiet([&] {
        trims_at_shed = t.trims();
        sheds++;
    });
    // The one trimmer of the process: a second one does nothing.
    EXPECT_FALSE(Trimmer(quiet_ms).started());

    // No work, no trim, however long it stays quiet.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * quiet_ms));
    EXPECT_EQ(t.trims(), 0u);

    cmemory_worked();
    ASSERT_TRUE(trims_reach(t, 1));
    // Once a spell: quiet on, still one.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * quiet_ms));
    EXPECT_EQ(t.trims(), 1u);

    // Work that goes on (from another thread, far more often than the
    // quiet spell) is never interrupted by a trim; its end is followed by one.
    std::atomic<bool> busy{true};
    std::thread worker([&] {
        while (busy) {
            cmemory_worked();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * quiet_ms));
    const uint64_t during = t.trims();
    busy = false;
    worker.join();
    EXPECT_EQ(during, 1u);
    EXPECT_TRUE(trims_reach(t, 2));
    EXPECT_EQ(sheds.load(), 2u);
    EXPECT_EQ(trims_at_shed.load(), 1u);
}
