// cpure_tests.cpp - the collector's small pure parts: time texts, listen
// addresses, escaping, the per-peer cap and the pages' treatment of
// hostile report texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "collector/cargs.h"
#include "collector/cclock.h"
#include "collector/cescape.h"
#include "collector/cpage.h"
#include "collector/cpolicy.h"
#include "collector/cweb.h"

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
    for (int i = 0; i < CPOLICY_RATE_PEERS_MAX; i++) r.allow("p" + std::to_string(i), 0);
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
