// ctriage_tests.cpp - a group's states, the spike detector, and the pure
// parts of the webhooks: signature, body, URLs, back-off and both outboxes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <unistd.h>

#include "collector/calerts.h"
#include "collector/ctriage.h"
#include "collector/cwebhook.h"

using nlohmann::json;

namespace {

const int64_t MIN_MS = 60000;
const int64_t T0 = 1798761600000LL; /* 2027-01-01T00:00:00Z */

TriageGroup group_of(TriageState s, const std::string &in = "")
{
    TriageGroup g;
    g.state = s;
    g.resolved_in = in;
    return g;
}

} // namespace

TEST(TriageTest, AReportRegressesOnlyAResolvedGroupAtOrAboveItsVersion)
{
    struct Case {
        TriageState state;
        const char *resolved_in;
        const char *report;
        bool regresses;
    } cases[] = {
        {TriageState::resolved, "1.2.0.7", "1.2.0.6", false},
        {TriageState::resolved, "1.2.0.7", "1.2.0.7", true},
        {TriageState::resolved, "1.2.0.7", "1.2.0.10", true}, /* numeric, not text order */
        {TriageState::resolved, "1.10.0.0", "1.9.9.9", false},
        {TriageState::resolved, "1.2.0.7", "2.0.0.0", true},
        {TriageState::resolved, "1.2.0.7", "", false},          /* no version: no proof */
        {TriageState::resolved, "", "0.0.0.1", true},           /* resolved for good: any report */
        {TriageState::resolved, "", "", true},
        {TriageState::open, "", "9.9.9.9", false},
        {TriageState::ignored, "", "9.9.9.9", false},
        {TriageState::regressed, "1.2.0.7", "9.9.9.9", false}, /* already told */
    };
    for (const Case &c : cases) {
        const TriageGroup g = group_of(c.state, c.resolved_in);
        TriageChange ch;
        const bool r = triage_on_report(g, c.report, T0, &ch);
        EXPECT_EQ(r, c.regresses) << triage_state_name(c.state) << " in " << c.resolved_in << ", report " << c.report;
        if (!r) continue;
        EXPECT_EQ(ch.from, TriageState::resolved);
        EXPECT_EQ(ch.to, TriageState::regressed);
        EXPECT_EQ(ch.version, c.report);
        EXPECT_EQ(ch.actor, TriageActor::system);
        EXPECT_EQ(ch.at_ms, T0);
        TriageGroup after = g;
        triage_apply(&after, ch);
        EXPECT_EQ(after.state, TriageState::regressed);
        EXPECT_EQ(after.resolved_in, c.resolved_in) << "the fix that did not hold stays named";
    }
}

TEST(TriageTest, RequestsChangeWhatMayBeSetAndRecordWhoDidIt)
{
    struct Case {
        TriageGroup from;
        const char *to;
        const char *version;
        int status;
        bool changed;
        const char *resolved_in_after;
    } cases[] = {
        {group_of(TriageState::open), "resolved", "1.2.0.7", TRIAGE_OK, true, "1.2.0.7"},
        {group_of(TriageState::open), "resolved", "", TRIAGE_OK, true, ""},
        {group_of(TriageState::resolved, "1.2.0.7"), "resolved", "1.2.0.7", TRIAGE_OK, false, "1.2.0.7"},
        {group_of(TriageState::resolved, "1.2.0.7"), "resolved", "1.2.0.9", TRIAGE_OK, true, "1.2.0.9"},
        {group_of(TriageState::resolved, "1.2.0.7"), "resolved", "", TRIAGE_OK, true, ""},
        {group_of(TriageState::regressed, "1.2.0.7"), "resolved", "1.3.0.0", TRIAGE_OK, true, "1.3.0.0"},
        {group_of(TriageState::regressed, "1.2.0.7"), "open", "", TRIAGE_OK, true, ""},
        {group_of(TriageState::open), "ignored", "", TRIAGE_OK, true, ""},
        {group_of(TriageState::open), "open", "", TRIAGE_OK, false, ""},
        {group_of(TriageState::resolved), "regressed", "", TRIAGE_BAD, false, ""},
        {group_of(TriageState::open), "ignored", "1.2.0.7", TRIAGE_BAD, false, ""},
        {group_of(TriageState::open), "resolved", "1.2", TRIAGE_BAD, false, ""},
        {group_of(TriageState::open), "resolved", "1.2.0.70000", TRIAGE_BAD, false, ""},
    };
    for (const Case &c : cases) {
        TriageState to;
        ASSERT_TRUE(triage_state_parse(c.to, &to));
        TriageChange ch;
        bool changed = true;
        std::string why;
        const int st = triage_request(c.from, to, c.version, TriageActor::page, T0 + 5, &ch, &changed, &why);
        const std::string label = std::string(triage_state_name(c.from.state)) + " -> " + c.to + " " + c.version;
        EXPECT_EQ(st, c.status) << label;
        EXPECT_EQ(changed, c.changed) << label;
        if (st != TRIAGE_OK) {
            EXPECT_FALSE(why.empty()) << label;
        }
        if (!changed) continue;
        EXPECT_EQ(ch.from, c.from.state) << label;
        EXPECT_EQ(ch.to, to) << label;
        EXPECT_EQ(ch.actor, TriageActor::page);
        EXPECT_EQ(ch.at_ms, T0 + 5);
        TriageGroup after = c.from;
        triage_apply(&after, ch);
        EXPECT_EQ(after.state, to) << label;
        EXPECT_EQ(after.resolved_in, c.resolved_in_after) << label;
    }
    TriageState s = TriageState::ignored;
    for (const char *bad : {"", "Open", "closed", "resolved "}) EXPECT_FALSE(triage_state_parse(bad, &s)) << bad;
    EXPECT_EQ(s, TriageState::ignored);
    EXPECT_STREQ(triage_actor_name(TriageActor::api), "api");
    EXPECT_STREQ(triage_actor_name(TriageActor::system), "system");
}

namespace {

/* n reports of group spread evenly over [from, from + span). Returns how
 * many of them started a spike. */
int feed(TriageSpikes &s, const std::string &group, int64_t from, int64_t span, int n)
{
    int told = 0;
    for (int i = 0; i < n; i++)
        if (s.add(group, from + span * i / n)) told++;
    return told;
}

} // namespace

TEST(TriageSpikesTest, ARiseOverTheDaysRateIsToldOncePerSpike)
{
    const int64_t hour = 60 * MIN_MS, day = 24 * hour;
    struct Case {
        const char *what;
        int per_hour_before; /* over the day before the window */
        int in_window;       /* then this many within one window */
        int spikes;
    } cases[] = {
        {"quiet before, a rise over the minimum", 0, 60, 1},
        {"quiet before, a rise at the minimum only", 0, 50, 0},
        {"ten an hour before, sixty now", 10, 60, 1},
        {"a hundred an hour before, two hundred now: the usual load", 100, 200, 0},
        {"a hundred an hour before, three hundred and fifty now", 100, 350, 1},
        {"a flood in one window is one spike", 0, 5000, 1},
    };
    for (const Case &c : cases) {
        TriageSpikes s(60, 50);
        const int64_t start = T0 + 3 * hour;
        /* A group new to the detector has no rate yet: its first busy hour may count as a spike. */
        EXPECT_LE(feed(s, "g", start - day - hour, day, c.per_hour_before * 24), 1) << c.what;
        EXPECT_EQ(feed(s, "g", start, hour - MIN_MS, c.in_window), c.spikes) << c.what;
        /* A group beside it, at the same rate, is counted apart. */
        EXPECT_EQ(feed(s, "other", start, 10 * MIN_MS, 10), 0) << c.what;
    }
}

TEST(TriageSpikesTest, ASecondSpikeIsToldOnlyAfterAWindowWithoutTheRise)
{
    TriageSpikes s(60, 50);
    uint32_t in_window = 0;
    for (int i = 0; i < 50; i++) EXPECT_FALSE(s.add("g", T0 + i * 1000, &in_window));
    EXPECT_EQ(in_window, 50u);
    EXPECT_TRUE(s.add("g", T0 + 50000, &in_window)) << "the 51st report in the window";
    EXPECT_EQ(in_window, 51u);
    /* The rise goes on for two hours: still the same spike. */
    EXPECT_EQ(feed(s, "g", T0 + MIN_MS, 120 * MIN_MS, 400), 0);
    /* Quiet for more than a window, then a new rise: a new spike. */
    EXPECT_EQ(feed(s, "g", T0 + 200 * MIN_MS, 20 * MIN_MS, 40), 0);
    EXPECT_EQ(feed(s, "g", T0 + 300 * MIN_MS, 30 * MIN_MS, 300), 1);
    /* A dip shorter than a window inside a spike does not end it: the
     * rise last held at about T0 + 10 min and holds again before T0 + 70. */
    TriageSpikes d(60, 50);
    EXPECT_EQ(feed(d, "g", T0, 10 * MIN_MS, 60), 1);
    uint32_t n = 0;
    EXPECT_FALSE(d.add("g", T0 + 65 * MIN_MS, &n));
    EXPECT_LT(n, 50u) << "control: the rise does not hold here";
    EXPECT_EQ(feed(d, "g", T0 + 65 * MIN_MS, 2 * MIN_MS, 60), 0);
}

TEST(TriageSpikesTest, MemoryStaysBoundedOverManyGroups)
{
    TriageSpikes s(60, 50);
    for (int i = 0; i < TRIAGE_SPIKE_GROUPS_MAX + 5000; i++) s.add('g' + std::to_string(i), T0 + i);
    EXPECT_LE(s.groups(), (size_t)TRIAGE_SPIKE_GROUPS_MAX);
    /* A day later the old ones are gone at once when room is needed. */
    for (int i = 0; i < 10; i++) s.add("late" + std::to_string(i), T0 + 3 * 86400000LL);
    EXPECT_LE(s.groups(), (size_t)TRIAGE_SPIKE_GROUPS_MAX);
    EXPECT_GE(s.groups(), 10u);
}

TEST(WebhookTest, SignsTheBodyWithHmacSha256)
{
    /* RFC 4231, test case 2. */
    EXPECT_EQ(webhook_signature("Jefe", "what do ya want for nothing?"),
              "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_NE(webhook_signature("Jefe", "what do ya want for nothing!"),
              webhook_signature("Jefe", "what do ya want for nothing?"));
}

TEST(WebhookTest, TheBodyCarriesEveryFieldAndTheTextReadsAsOneLine)
{
    WebhookEvent e;
    e.event = "new_group";
    e.group = "1a2b3c4d";
    e.title = "render.dll+0x180 \"quoted\"\n";
    e.version = "1.2.0.7";
    e.reports = 1;
    e.first_seen_ms = T0 + 123;
    e.url = "https://crashes.example.com/groups/1a2b3c4d";
    e.text = alerts_text(e, 60, 0);
    const json j = json::parse(webhook_body(e));
    EXPECT_EQ(j["event"], "new_group");
    EXPECT_EQ(j["group"], "1a2b3c4d");
    EXPECT_EQ(j["title"], e.title);
    EXPECT_EQ(j["version"], "1.2.0.7");
    EXPECT_EQ(j["reports"], 1);
    EXPECT_EQ(j["first_seen"], "2027-01-01T00:00:00.123Z");
    EXPECT_EQ(j["url"], e.url);
    EXPECT_EQ(j["text"], e.text);
    EXPECT_NE(e.text.find("1.2.0.7"), std::string::npos);
    EXPECT_NE(e.text.find("(1 report)"), std::string::npos);
    EXPECT_NE(e.text.find(e.url), std::string::npos);
    e.event = "spike";
    e.reports = 900;
    const std::string spike = alerts_text(e, 60, 75);
    EXPECT_NE(spike.find("75 reports in the last 60 minutes"), std::string::npos) << spike;
}

TEST(WebhookTest, UrlsAreCheckedAndShownWithoutTheirPath)
{
    struct Case {
        const char *url;
        bool ok;
        const char *shown;
    } cases[] = {
        {"http://127.0.0.1:9000/hook", true, "http://127.0.0.1:9000/..."},
        {"https://hooks.example.com/services/T0/B0/SECRETPART", true, "https://hooks.example.com/..."},
        {"https://hooks.example.com", true, "https://hooks.example.com/"},
        {"http://[::1]:8000/x?y=1", true, "http://[::1]:8000/..."},
        {"ftp://example.com/x", false, nullptr},
        {"example.com/x", false, nullptr},
        {"http:///x", false, nullptr},
        {"http://:80/x", false, nullptr},
        {"http://user:pw@example.com/x", false, nullptr},
        {"http://example.com/a b", false, nullptr},
    };
    for (const Case &c : cases) {
        std::string why;
        EXPECT_EQ(webhook_url_ok(c.url, &why), c.ok) << c.url;
        if (!c.ok) {
            EXPECT_FALSE(why.empty()) << c.url;
        }
        if (c.shown) {
            EXPECT_EQ(webhook_url_shown(c.url), c.shown);
        }
    }
    std::string why;
    EXPECT_FALSE(webhook_url_ok("http://e.com/" + std::string(WEBHOOK_URL_MAX, 'a'), &why));
}

TEST(WebhookTest, TriesBackOffUpToTheirLongestPauseAndGiveUpAfterADay)
{
    const WebhookRetry r;
    struct Case {
        uint32_t tries;
        int64_t pause;
    } cases[] = {{1, 1000}, {2, 2000}, {3, 4000}, {10, 512000}, {11, 600000}, {40, 600000}, {4000000000u, 600000}};
    for (const Case &c : cases) EXPECT_EQ(webhook_next_try(r, c.tries, T0) - T0, c.pause) << c.tries;
    EXPECT_FALSE(webhook_given_up(r, T0, T0 + WEBHOOK_GIVE_UP_MS - 1));
    EXPECT_TRUE(webhook_given_up(r, T0, T0 + WEBHOOK_GIVE_UP_MS));
}

namespace {

std::string private_dir()
{
    char t[] = "/tmp/cwebhook-XXXXXX";
    return mkdtemp(t) ? t : "";
}

WebhookDelivery delivery(const std::string &url, const std::string &body)
{
    WebhookDelivery d;
    d.url = url;
    d.event = "new_group";
    d.delivery = "d-" + body;
    d.body = body;
    d.created_ms = T0;
    d.next_ms = T0;
    return d;
}

} // namespace

TEST(WebhookOutboxTest, BothOutboxesKeepDeliveriesInOrderUntilRemoved)
{
    const std::string dir = private_dir();
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/outbox.db";
    std::string why;
    for (int kind = 0; kind < 2; kind++) {
        std::unique_ptr<WebhookOutbox> o = kind ? webhook_outbox_sqlite(path, &why) : webhook_outbox_memory();
        ASSERT_TRUE(o) << why;
        std::vector<WebhookDelivery> batch = {delivery("http://a/", "1"), delivery("http://b/", "1"),
                                              delivery("http://a/", "2")};
        ASSERT_TRUE(o->add(&batch));
        EXPECT_LT(batch[0].id, batch[1].id);
        EXPECT_LT(batch[1].id, batch[2].id);
        ASSERT_TRUE(o->retry(batch[0].id, 3, T0 + 8000));
        ASSERT_TRUE(o->remove(batch[1].id));
        std::vector<WebhookDelivery> held;
        ASSERT_TRUE(o->pending(&held));
        ASSERT_EQ(held.size(), 2u);
        EXPECT_EQ(held[0].body, "1");
        EXPECT_EQ(held[0].url, "http://a/");
        EXPECT_EQ(held[0].tries, 3u);
        EXPECT_EQ(held[0].next_ms, T0 + 8000);
        EXPECT_EQ(held[0].delivery, "d-1");
        EXPECT_EQ(held[1].body, "2");
    }
    /* The file's outbox, opened again as after a restart. */
    auto again = webhook_outbox_sqlite(path, &why);
    ASSERT_TRUE(again) << why;
    std::vector<WebhookDelivery> held;
    ASSERT_TRUE(again->pending(&held));
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].tries, 3u);
    std::vector<WebhookDelivery> more = {delivery("http://a/", "3")};
    ASSERT_TRUE(again->add(&more));
    EXPECT_GT(more[0].id, held[1].id) << "ids keep increasing after a restart";
    /* Not an outbox: refused, not damaged. */
    const std::string junk = dir + "/junk";
    FILE *f = fopen(junk.c_str(), "wb");
    ASSERT_TRUE(f);
    fputs("this is not a database, it is a text file that is long enough to not look empty at all", f);
    fclose(f);
    EXPECT_FALSE(webhook_outbox_sqlite(junk, &why));
    EXPECT_FALSE(why.empty());
    unlink(junk.c_str());
    unlink(path.c_str());
    unlink((path + "-wal").c_str());
    unlink((path + "-shm").c_str());
    rmdir(dir.c_str());
}
