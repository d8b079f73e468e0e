// cstore_tests.cpp - the SQLite store on real files: what a batch leaves,
// the queries, retention, restart, the upgrade of a previous-version file,
// and the writer's group commit against a store that fails on demand.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sqlite3.h>
#include <string.h>
#include <thread>
#include <vector>

#include "collector/cclock.h"
#include "collector/cdecode.h"
#include "collector/cgroup.h"
#include "collector/cstore.h"
#include "collector/cstore_groups.h"
#include "collector/cstore_impl.h"
#include "collector/cweb_json.h"
#include "collector/cwriter.h"
#include "collector/tests/collect_fixture.h"

using nlohmann::json;

namespace {

const int64_t DAY = CCLOCK_DAY_MS;
const int64_t T0 = 20000 * DAY + 3600000; // 2024-10-04 01:00 UTC

struct Handle {
    std::unique_ptr<Store> own;
    Store *s = nullptr;
    Handle(const std::string &path, int writable)
    {
        const char *err = "";
        EXPECT_EQ(cstore_open_sqlite(path.c_str(), writable != 0, &own, &err), CSTORE_OK) << err;
        s = own.get();
    }
};

struct Report {
    Bytes data;
    cdecode_report dec;
    explicit Report(const SampleRecord &r) : data(sample_report(r))
    {
        EXPECT_EQ(cdecode_parse(data.data(), (uint32_t)data.size(), &dec), CDECODE_OK);
    }
    ~Report() { cdecode_free(&dec); }
    cstore_report_in in(int64_t when, const char *peer = "127.0.0.1") const
    {
        return {when, peer, data.data(), (uint32_t)data.size(), &dec, nullptr};
    }
};

// The answers as the API gives them, made from the rows as the web side does.
json list(Store *s, cstore_filter f, int64_t now = T0)
{
    if (!f.limit) f.limit = 100;
    std::vector<cstore_listed> rows;
    EXPECT_EQ(s->signatures(f, now, &rows), CSTORE_OK);
    return cweb_json_signatures(rows)["signatures"];
}

// The signatures of the list, page after page from the last row of the
// page before, at most pages of them.
std::vector<std::string> keyset_pages(Store *s, cstore_filter f, int pages)
{
    std::vector<std::string> walked;
    for (int page = 0; page < pages; page++) {
        std::vector<cstore_listed> rows;
        EXPECT_EQ(s->signatures(f, T0, &rows), CSTORE_OK);
        if (rows.empty()) break;
        for (const cstore_listed &l : rows) walked.push_back(l.sig.signature);
        f.has_after = true;
        f.after_reports = rows.back().sig.reports;
        f.after_last_ms = rows.back().sig.last_ms;
        f.after_signature = rows.back().sig.signature;
    }
    return walked;
}

json sig(Store *s, const char *name)
{
    cstore_sig_detail d;
    EXPECT_EQ(s->signature(name, 100, 0, 0, &d), CSTORE_OK);
    return cweb_json_signature(d);
}

json rejects(Store *s, uint32_t limit)
{
    std::vector<cstore_reject_row> rows;
    EXPECT_EQ(s->rejects(limit, &rows), CSTORE_OK);
    return cweb_json_rejects(rows)["rejects"];
}

SampleRecord at(uint32_t offset, std::vector<std::string> texts = {})
{
    SampleRecord r;
    r.frames = {{1, offset}};
    r.texts = std::move(texts);
    return r;
}

sqlite3 *raw_db(const std::string &path)
{
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    return db;
}

// The version the file's header holds, -1 when it cannot be read.
int user_version(const std::string &path)
{
    sqlite3 *db = raw_db(path);
    sqlite3_stmt *st = nullptr;
    int v = -1;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        v = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return v;
}

} // namespace

TEST(CstoreTest, BatchGroupsBySignatureWithDailyCounts)
{
    TempDir dir;
    Handle w(dir.file("c.db"), 1);
    SampleRecord rich = at(0x1000, {"ctx", "first comment"});
    rich.quad = true;
    Report a(rich), b(at(0x1000)), c(at(0x2000, {"ctx", "other"}));
    const cstore_report_in in[] = {a.in(T0), b.in(T0 + DAY), c.in(T0 + 10)};
    int64_t ids[3] = {};
    ASSERT_EQ(w.s->put(in, 3, nullptr, 0, ids), CSTORE_OK);
    EXPECT_EQ(ids[0] + 1, ids[1]);

    Handle r(dir.file("c.db"), 0);
    const json l = list(r.s, {}, T0 + DAY);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0]["signature"], "6516-D4AC"); // most reports first
    EXPECT_EQ(l[0]["reports"], 2);
    EXPECT_EQ(l[0]["comments"], 1);
    EXPECT_EQ(l[0]["newest_comment"], "first comment");
    EXPECT_EQ(l[0]["top_frame"]["module"], "game.exe");
    EXPECT_EQ(l[0]["top_frame"]["offset"], "0x00001000");
    char first[CCLOCK_TEXT_MAX], last[CCLOCK_TEXT_MAX];
    cclock_iso(T0, first);
    cclock_iso(T0 + DAY, last);
    EXPECT_EQ(l[0]["first_seen"], first);
    EXPECT_EQ(l[0]["last_seen"], last);
    const json chart = l[0]["last_30_days"];
    ASSERT_EQ(chart.size(), (size_t)CSTORE_CHART_DAYS);
    EXPECT_EQ(chart[CSTORE_CHART_DAYS - 1], 1);
    EXPECT_EQ(chart[CSTORE_CHART_DAYS - 2], 1);

    const json g = sig(r.s, "6516-D4AC");
    EXPECT_EQ(g["report_count"], 2);
    ASSERT_EQ(g["daily"].size(), 2u);
    EXPECT_EQ(g["daily"][0]["reports"], 1);
    ASSERT_EQ(g["reports"].size(), 2u);
    EXPECT_EQ(g["reports"][0]["id"], ids[1]); // newest first
    EXPECT_TRUE(g["reports"][0]["comment"].is_null());
    EXPECT_EQ(g["reports"][1]["comment"], "first comment");
    EXPECT_EQ(g["reports"][1]["version"], "1.2.3.4");
    EXPECT_EQ(g["frames"][0]["stamp"], "0x12345678");

    cstore_raw raw;
    ASSERT_EQ(r.s->report(ids[0], &raw), CSTORE_OK);
    EXPECT_EQ(Bytes(raw.data, raw.data + raw.n), a.data);
    EXPECT_STREQ(raw.peer, "127.0.0.1");
    EXPECT_EQ(r.s->report(ids[2] + 1, &raw), CSTORE_NOTFOUND);
    cstore_sig_detail none;
    EXPECT_EQ(r.s->signature("0000-0000", 10, 0, 0, &none), CSTORE_NOTFOUND);
}

TEST(CstoreTest, FiltersSelectSignatures)
{
    TempDir dir;
    Handle w(dir.file("c.db"), 1);
    SampleRecord v = at(0x1000, {"ctx", "100% broken_here"});
    v.quad = true;
    SampleRecord other = at(0x2000);
    other.code = 0xC0000094u;
    other.modules = {{0x12345678u, "physics.dll"}};
    Report a(v), b(other), c(at(0x3000));
    const cstore_report_in in[] = {a.in(T0), b.in(T0 + 5), c.in(T0 - 3 * DAY)};
    ASSERT_EQ(w.s->put(in, 3, nullptr, 0, nullptr), CSTORE_OK);
    auto names = [&](cstore_filter f) {
        std::vector<std::string> out;
        for (const json &g : list(w.s, f)) out.push_back(g["signature"]);
        return out;
    };
    const std::string sa = a.dec.sigtext, sb = b.dec.sigtext, sc = c.dec.sigtext;
    cstore_filter f{};
    EXPECT_EQ(names(f).size(), 3u);
    f = {};
    f.has_code = 1;
    f.code = 0xC0000094u;
    EXPECT_EQ(names(f), std::vector<std::string>{sb});
    f = {};
    f.version = "1.2.3.4";
    EXPECT_EQ(names(f), std::vector<std::string>{sa});
    f = {};
    f.text = "100%";
    EXPECT_EQ(names(f), std::vector<std::string>{sa});
    f.text = "0% b"; // the % is a character, not a wildcard
    EXPECT_EQ(names(f), std::vector<std::string>{sa});
    f.text = "1_0"; // nor is _
    EXPECT_TRUE(names(f).empty());
    f.text = "PHYSICS"; // module names, without regard to case
    EXPECT_EQ(names(f), std::vector<std::string>{sb});
    f = {};
    f.since_ms = T0 - DAY;
    EXPECT_EQ(names(f).size(), 2u);
    f = {};
    f.limit = 1;
    f.offset = 2;
    EXPECT_EQ(names(f).size(), 1u);
}

TEST(CstoreTest, VersionPrefixesAndKeysetPages)
{
    TempDir dir;
    Handle w(dir.file("c.db"), 1);
    // Five signatures with 5..1 reports, each of its own version.
    const struct {
        uint16_t v[4];
    } versions[] = {{{1, 1, 0, 0}}, {{1, 10, 0, 0}}, {{1, 1, 5, 2}}, {{2, 0, 0, 1}}, {{1, 2, 0, 0}}};
    std::vector<std::unique_ptr<Report>> reps;
    std::vector<std::string> order;
    std::vector<cstore_report_in> in;
    for (int k = 0; k < 5; k++) {
        SampleRecord r = at(0x1000 + 0x100 * k);
        r.quad = true;
        memcpy(r.version, versions[k].v, sizeof r.version);
        reps.push_back(std::make_unique<Report>(r));
        order.push_back(reps.back()->dec.sigtext);
        for (int n = 0; n < 5 - k; n++) in.push_back(reps.back()->in(T0 + n));
    }
    int64_t ids[15];
    ASSERT_EQ(w.s->put(in.data(), (uint32_t)in.size(), nullptr, 0, ids), CSTORE_OK);
    auto names = [&](cstore_filter f) {
        std::vector<std::string> out;
        for (const json &g : list(w.s, f)) out.push_back(g["signature"]);
        return out;
    };
    const struct {
        const char *version;
        std::vector<int> want;
    } cases[] = {
        {"1.1", {0, 2}},       // 1.1.x.y, not 1.10
        {"1.10", {1}},         //
        {"1", {0, 1, 2, 4}},   //
        {"1.1.5.2", {2}},      // a whole version
        {"1.1.5", {2}},        //
        {"2.0.0.1", {3}},      //
        {"3", {}},             //
    };
    for (const auto &c : cases) {
        cstore_filter f{};
        f.version = c.version;
        std::vector<std::string> want;
        for (int k : c.want) want.push_back(order[(size_t)k]);
        EXPECT_EQ(names(f), want) << c.version;
    }

    // Pages of two after the last row of the page before: every signature
    // once, in the order of one long list, as offsets give them.
    EXPECT_EQ(names({}), order);
    std::vector<std::string> walked;
    cstore_filter f{};
    f.limit = 2;
    for (int page = 0; page < 4; page++) {
        std::vector<cstore_listed> rows;
        ASSERT_EQ(w.s->signatures(f, T0, &rows), CSTORE_OK);
        cstore_filter by_offset{};
        by_offset.limit = 2;
        by_offset.offset = (uint32_t)(2 * page);
        std::vector<std::string> here;
        for (const cstore_listed &l : rows) here.push_back(l.sig.signature);
        EXPECT_EQ(here, names(by_offset)) << page;
        walked.insert(walked.end(), here.begin(), here.end());
        if (rows.empty()) break;
        f.has_after = true;
        f.after_reports = rows.back().sig.reports;
        f.after_last_ms = rows.back().sig.last_ms;
        f.after_signature = rows.back().sig.signature;
    }
    EXPECT_EQ(walked, order);

    // A signature's reports older than a given id, newest first.
    cstore_sig_detail d;
    ASSERT_EQ(w.s->signature(order[0], 2, 0, ids[3], &d), CSTORE_OK);
    ASSERT_EQ(d.reports.size(), 2u);
    EXPECT_EQ(d.reports[0].id, ids[2]);
    EXPECT_EQ(d.reports[1].id, ids[1]);
    EXPECT_EQ(d.sig.reports, 5);
}

// A version that few signatures have and one that many have (from
// CSTORE_VERSION_COMMON_AT on, SQLite reads them another way): the same
// signatures in the same order as the whole list less the others.
TEST(CstoreTest, VersionFiltersOfRareAndCommonVersionsListTheSame)
{
    TempDir dir;
    Handle w(dir.file("c.db"), 1);
    const int common = CSTORE_VERSION_COMMON_AT + 60;
    // Every signature has 1..3 reports of 1.1.0.1; of every 100th one the
    // newest report is of 1.2.0.1 instead, and of every 7th it is of
    // 1.1.0.2 (the prefix 1.1 then takes it once).
    std::vector<std::unique_ptr<Report>> reps;
    std::vector<cstore_report_in> in;
    std::map<std::string, std::vector<std::string>> of; // version filter -> its signatures
    for (int k = 0; k < common; k++) {
        const int n = 1 + k % 3;
        for (int i = 0; i < n; i++) {
            uint16_t minor = 1, patch = 1;
            if (i == n - 1 && k % 100 == 0) minor = 2;
            else if (i == n - 1 && k % 7 == 0) patch = 2;
            SampleRecord r = at(0x1000 + 0x10 * (uint32_t)k);
            r.quad = true;
            const uint16_t v[4] = {1, minor, 0, patch};
            memcpy(r.version, v, sizeof r.version);
            reps.push_back(std::make_unique<Report>(r));
            in.push_back(reps.back()->in(T0 + k * 10 + i));
        }
        const std::string sig = reps.back()->dec.sigtext;
        const bool rare = k % 100 == 0, other = !rare && k % 7 == 0;
        if (n > 1 || (!rare && !other)) of["1.1.0.1"].push_back(sig);
        if (rare) of["1.2"].push_back(sig);
        if (other) of["1.1.0.2"].push_back(sig);
        if (n > 1 || !rare) of["1.1"].push_back(sig);
    }
    ASSERT_EQ(w.s->put(in.data(), (uint32_t)in.size(), nullptr, 0, nullptr), CSTORE_OK);
    auto names = [&](const cstore_filter &f) { return keyset_pages(w.s, f, 1); };
    const std::vector<std::string> all = names({});
    ASSERT_EQ(all.size(), (size_t)common);
    ASSERT_GE(of["1.1"].size(), (size_t)CSTORE_VERSION_COMMON_AT);
    ASSERT_GE(of["1.1.0.1"].size(), (size_t)CSTORE_VERSION_COMMON_AT);
    ASSERT_LT(of["1.1.0.2"].size(), (size_t)CSTORE_VERSION_COMMON_AT);
    for (auto &[version, sigs] : of) {
        std::vector<std::string> want;
        for (const std::string &n : all)
            if (std::find(sigs.begin(), sigs.end(), n) != sigs.end()) want.push_back(n);
        cstore_filter f{};
        f.version = version;
        EXPECT_EQ(names(f), want) << version;
        // A page from an offset, and every page after the last row of the
        // one before.
        f.limit = 7;
        f.offset = 20;
        const std::vector<std::string> slice(want.begin() + std::min<size_t>(20, want.size()),
                                             want.begin() + std::min<size_t>(27, want.size()));
        EXPECT_EQ(names(f), slice) << version;
        f.offset = 0;
        f.limit = 50;
        EXPECT_EQ(keyset_pages(w.s, f, 20), want) << version;
    }
}

TEST(CstoreTest, RetentionKeepsDailyTotalsAndRestartKeepsAll)
{
    TempDir dir;
    const std::string path = dir.file("c.db");
    {
        Handle w(path, 1);
        Report old(at(0x1000, {"ctx", "gone soon"})), fresh(at(0x1000, {"ctx", "kept"}));
        const cstore_report_in in[] = {old.in(T0 - 40 * DAY), fresh.in(T0)};
        ASSERT_EQ(w.s->put(in, 2, nullptr, 0, nullptr), CSTORE_OK);
        cstore_filter f{};
        f.text = "gone soon";
        EXPECT_EQ(list(w.s, f).size(), 1u);
        int64_t removed = -1;
        ASSERT_EQ(w.s->retain(T0 - 30 * DAY, &removed), CSTORE_OK);
        EXPECT_EQ(removed, 1);
        // The removed report's texts leave the search with it.
        EXPECT_EQ(list(w.s, f).size(), 0u);
        f.text = "kept";
        EXPECT_EQ(list(w.s, f).size(), 1u);
    }
    Handle w(path, 1); // a restart: the same file opened again
    int64_t reports = 0, sigs = 0;
    ASSERT_EQ(w.s->counts(&reports, &sigs), CSTORE_OK);
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(sigs, 1);
    const json g = sig(w.s, "6516-D4AC");
    EXPECT_EQ(g["report_count"], 2); // totals outlive the reports
    ASSERT_EQ(g["daily"].size(), 2u);
    ASSERT_EQ(g["reports"].size(), 1u);
    EXPECT_EQ(g["reports"][0]["comment"], "kept");
    // So does the crash group's count; its list of reports lost the old one.
    cstore_group_detail d;
    ASSERT_EQ(cstore_group_get(*w.s->groups(), cgroup_id("6516-D4AC"), 0, 0, &d), CSTORE_OK);
    EXPECT_EQ(d.group.reports, 2);
    ASSERT_EQ(d.reports.size(), 1u);
    EXPECT_EQ(d.reports[0].comment.value_or(""), "kept");
    sqlite3 *db = raw_db(path);
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM report_groups", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 1); // the removed report's row went with it
    sqlite3_finalize(st);
    sqlite3_close(db);
}

TEST(CstoreTest, GroupStatesChangeOnlyFromTheStateLastRead)
{
    TempDir dir;
    const std::string path = dir.file("c.db");
    Handle w(path, 1);
    struct Step {
        const char *from, *before, *to, *in, *version, *actor;
        bool changed;
        const char *state_after, *in_after;
    } steps[] = {
        {"open", "", "resolved", "1.2.0.7", "1.2.0.7", "api", true, "resolved", "1.2.0.7"},
        // Two changes decided on the same read: the second finds it moved.
        {"open", "", "ignored", "", "", "page", false, "resolved", "1.2.0.7"},
        // The resolved_in read must match too.
        {"resolved", "1.2.0.8", "regressed", "1.2.0.8", "1.2.0.9", "system", false, "resolved", "1.2.0.7"},
        {"resolved", "1.2.0.7", "regressed", "1.2.0.7", "1.2.0.7", "system", true, "regressed", "1.2.0.7"},
        {"regressed", "1.2.0.7", "open", "", "", "api", true, "open", ""},
    };
    int64_t at = T0;
    size_t kept = 0;
    for (const Step &st : steps) {
        SCOPED_TRACE(std::string(st.from) + " -> " + st.to);
        bool changed = !st.changed;
        const cstore_state_change c{at++, st.from, st.to, st.version, st.actor};
        ASSERT_EQ(w.s->set_group_state("6516-D4AC", st.before, c, st.in, &changed), CSTORE_OK);
        EXPECT_EQ(changed, st.changed);
        kept += st.changed;
        cstore_group_state g;
        ASSERT_EQ(w.s->group_state("6516-D4AC", &g), CSTORE_OK);
        EXPECT_EQ(g.state, st.state_after);
        EXPECT_EQ(g.resolved_in, st.in_after);
        ASSERT_EQ(g.history.size(), kept);
        if (st.changed) {
            EXPECT_EQ(g.history[0].at_ms, c.at_ms);
            EXPECT_EQ(g.history[0].from, st.from);
            EXPECT_EQ(g.history[0].to, st.to);
            EXPECT_EQ(g.history[0].version, st.version);
            EXPECT_EQ(g.history[0].actor, st.actor);
        }
    }
    // Another group, and one never set, are apart; a read handle sees the
    // states and cannot change them.
    Handle r(path, 0);
    cstore_group_state g;
    ASSERT_EQ(r.s->group_state("0000-0001", &g), CSTORE_OK);
    EXPECT_EQ(g.state, "open");
    EXPECT_TRUE(g.history.empty());
    ASSERT_EQ(r.s->group_state("6516-D4AC", &g), CSTORE_OK);
    EXPECT_EQ(g.history.size(), kept);
    bool changed = false;
    EXPECT_EQ(r.s->set_group_state("6516-D4AC", "", {at, "open", "ignored", "", "api"}, "", &changed), CSTORE_BADARG);
}

TEST(CstoreTest, RejectsAreBoundedAndFailedBatchesLeaveNothing)
{
    TempDir dir;
    Handle w(dir.file("c.db"), 1);
    std::vector<cstore_reject_in> rj;
    const uint8_t bytes[] = {1, 2, 3};
    for (int i = 0; i < CSTORE_REJECTS_KEPT + 5; i++) rj.push_back({T0 + i, "10.1.1.1", "bad_record", bytes, 3});
    ASSERT_EQ(w.s->put(nullptr, 0, rj.data(), (uint32_t)rj.size(), nullptr), CSTORE_OK);
    const json j = rejects(w.s, 2);
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0]["hex"], "010203");
    EXPECT_EQ(j[0]["reason"], "bad_record");
    sqlite3 *db = raw_db(dir.file("c.db"));
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*), min(id) FROM rejects", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), CSTORE_REJECTS_KEPT);
    EXPECT_EQ(sqlite3_column_int(st, 1), 6); // the oldest five went
    sqlite3_finalize(st);
    sqlite3_close(db);

    // A batch with one bad row is refused whole.
    Report a(at(0x1000));
    cstore_report_in in[] = {a.in(T0), a.in(T0)};
    in[1].dec = nullptr;
    EXPECT_EQ(w.s->put(in, 2, nullptr, 0, nullptr), CSTORE_BADARG);
    int64_t reports = -1, sigs = -1;
    ASSERT_EQ(w.s->counts(&reports, &sigs), CSTORE_OK);
    EXPECT_EQ(reports, 0);
}

TEST(CstoreTest, UpgradesAPreviousVersionFileInPlace)
{
    TempDir dir;
    const std::string path = dir.file("old.db");
    Report a(at(0x1000, {"ctx", "from the old file"})), b(at(0x1000));
    {
        // The previous version kept each report's time, peer and bytes.
        sqlite3 *db = raw_db(path);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE reports(id INTEGER PRIMARY KEY, received_ms INTEGER NOT NULL, "
                               "peer TEXT NOT NULL, data BLOB NOT NULL); PRAGMA user_version = 1;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO reports(received_ms, peer, data) VALUES(?,?,?)", -1, &st, nullptr);
        const Bytes broken = {1, 2, 3};
        const Bytes *rows[] = {&a.data, &b.data, &broken};
        for (int i = 0; i < 3; i++) {
            sqlite3_bind_int64(st, 1, T0 + i);
            sqlite3_bind_text(st, 2, "192.0.2.1", -1, SQLITE_STATIC);
            sqlite3_bind_blob(st, 3, rows[i]->data(), (int)rows[i]->size(), SQLITE_STATIC);
            ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    {
        Handle w(path, 1);
        ASSERT_NE(w.s, nullptr);
        const json g = sig(w.s, "6516-D4AC");
        EXPECT_EQ(g["report_count"], 2);
        EXPECT_EQ(g["reports"][1]["comment"], "from the old file");
        const json rj = rejects(w.s, 10);
        ASSERT_EQ(rj.size(), 1u); // kept, though it no longer decodes
        EXPECT_EQ(rj[0]["hex"], "010203");
        cstore_raw raw;
        ASSERT_EQ(w.s->report(1, &raw), CSTORE_OK);
        EXPECT_EQ(Bytes(raw.data, raw.data + raw.n), a.data);
    }
    EXPECT_EQ(user_version(path), CSTORE_SQLITE_VERSION);
}

TEST(CstoreTest, UpgradesAVersionTwoFileWithItsTotalsAndReports)
{
    TempDir dir;
    const std::string path = dir.file("v2.db");
    // Signature A: two reports, the older with a comment; B: one report
    // without a version. Every report lists render.dll among its loaded
    // modules, in no frame.
    SampleRecord ra = at(0x1000, {"ctx", "from the old file"});
    ra.quad = true;
    ra.modules.push_back({0x2222u, "render.dll"});
    SampleRecord rb = at(0x2000);
    rb.modules.push_back({0x2222u, "render.dll"});
    Report a1(ra), a2(at(0x1000)), b(rb);
    const std::string sa = a1.dec.sigtext, sb = b.dec.sigtext;
    ASSERT_EQ(sa, a2.dec.sigtext);
    {
        // The tables and rows as the previous version wrote them: a JSON
        // frames text, a decoded text nothing read, a search text with
        // every loaded module.
        sqlite3 *db = raw_db(path);
        ASSERT_EQ(sqlite3_exec(db, R"SQL(
CREATE TABLE reports(id INTEGER PRIMARY KEY, received_ms INTEGER NOT NULL, peer TEXT NOT NULL, data BLOB NOT NULL,
    signature TEXT NOT NULL, code INTEGER NOT NULL, count INTEGER NOT NULL, version TEXT, comment TEXT,
    decoded TEXT NOT NULL, search TEXT NOT NULL);
CREATE INDEX reports_by_signature ON reports(signature, id);
CREATE INDEX reports_by_time ON reports(received_ms);
CREATE TABLE signatures(signature TEXT PRIMARY KEY, first_ms INTEGER NOT NULL, last_ms INTEGER NOT NULL,
    reports INTEGER NOT NULL, comments INTEGER NOT NULL, code INTEGER NOT NULL, frames TEXT NOT NULL,
    newest_comment TEXT) WITHOUT ROWID;
CREATE INDEX signatures_by_reports ON signatures(reports DESC);
CREATE TABLE signature_days(signature TEXT NOT NULL, day TEXT NOT NULL, reports INTEGER NOT NULL,
    PRIMARY KEY(signature, day)) WITHOUT ROWID;
CREATE TABLE rejects(id INTEGER PRIMARY KEY, received_ms INTEGER NOT NULL, peer TEXT NOT NULL, reason TEXT NOT NULL,
    data BLOB NOT NULL);
PRAGMA user_version = 2;)SQL",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO reports(received_ms, peer, data, signature, code, count, version, comment, "
                           "decoded, search) VALUES(?1, '192.0.2.1', ?2, ?3, 3221225477, 1, ?4, ?5, '{}', "
                           "'game.exe\nrender.dll\n' || coalesce(?5, ''))",
                           -1, &st, nullptr);
        struct Row {
            int64_t when;
            const Report *r;
            const char *version, *comment;
        } rows[] = {{T0 - DAY, &a1, "1.2.3.4", "from the old file"}, {T0, &a2, nullptr, nullptr},
                    {T0, &b, nullptr, nullptr}};
        for (const Row &r : rows) {
            sqlite3_bind_int64(st, 1, r.when);
            sqlite3_bind_blob(st, 2, r.r->data.data(), (int)r.r->data.size(), SQLITE_STATIC);
            sqlite3_bind_text(st, 3, r.r->dec.sigtext, -1, SQLITE_STATIC);
            sqlite3_bind_text(st, 4, r.version, -1, SQLITE_STATIC);
            sqlite3_bind_text(st, 5, r.comment, -1, SQLITE_STATIC);
            ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        char d0[CCLOCK_TEXT_MAX], d1[CCLOCK_TEXT_MAX];
        cclock_day(T0 - DAY, d0);
        cclock_day(T0, d1);
        const std::string frames = R"([{"module":"game.exe","stamp":"0x12345678","offset":"0x00001000"}])";
        const std::string rest =
            "INSERT INTO signatures VALUES('" + sa + "', " + std::to_string(T0 - DAY) + ", " + std::to_string(T0) +
            ", 2, 1, 3221225477, '" + frames + "', 'from the old file');" + "INSERT INTO signatures VALUES('" + sb +
            "', " + std::to_string(T0) + ", " + std::to_string(T0) +
            R"(, 1, 0, 3221225477, '[{"module":"game.exe","stamp":"0x12345678","offset":"0x00002000"}]', NULL);)" +
            "INSERT INTO signature_days VALUES('" + sa + "', '" + d0 + "', 1), ('" + sa + "', '" + d1 + "', 1), ('" +
            sb + "', '" + d1 + "', 1);" +
            "INSERT INTO rejects(received_ms, peer, reason, data) VALUES(1, '192.0.2.9', 'bad_entries', x'0102');";
        ASSERT_EQ(sqlite3_exec(db, rest.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    Handle w(path, 1);
    ASSERT_NE(w.s, nullptr);
    int64_t reports = 0, sigs = 0;
    ASSERT_EQ(w.s->counts(&reports, &sigs), CSTORE_OK);
    EXPECT_EQ(reports, 3);
    EXPECT_EQ(sigs, 2);
    auto names = [&](cstore_filter f) {
        std::vector<std::string> out;
        for (const json &g : list(w.s, f)) out.push_back(g["signature"]);
        return out;
    };
    const json l = list(w.s, {});
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0]["signature"], sa);
    EXPECT_EQ(l[0]["newest_comment"], "from the old file");
    EXPECT_EQ(l[0]["top_frame"]["offset"], "0x00001000"); // the old JSON frames, rewritten
    EXPECT_EQ(l[1]["top_frame"]["offset"], "0x00002000");
    cstore_filter f{};
    f.version = "1.2";
    EXPECT_EQ(names(f), std::vector<std::string>{sa}); // the version counts, made from the reports
    f = {};
    f.text = "OLD FILE";
    EXPECT_EQ(names(f), std::vector<std::string>{sa}); // the search texts, made again from the bytes
    f.text = "render.dll";
    EXPECT_TRUE(names(f).empty()); // a loaded module in no frame is no longer searched
    f.text = "game.exe";
    EXPECT_EQ(names(f).size(), 2u);
    const json g = sig(w.s, sa.c_str());
    EXPECT_EQ(g["report_count"], 2);
    ASSERT_EQ(g["daily"].size(), 2u);
    ASSERT_EQ(g["reports"].size(), 2u);
    EXPECT_EQ(g["reports"][1]["comment"], "from the old file");
    ASSERT_EQ(rejects(w.s, 10).size(), 1u);

    // The upgraded file takes batches and keeps its totals going.
    const cstore_report_in more[] = {a1.in(T0 + 5)};
    ASSERT_EQ(w.s->put(more, 1, nullptr, 0, nullptr), CSTORE_OK);
    ASSERT_EQ(w.s->counts(&reports, &sigs), CSTORE_OK);
    EXPECT_EQ(reports, 4);
    EXPECT_EQ(sigs, 2);
    EXPECT_EQ(sig(w.s, sa.c_str())["report_count"], 3);
    f = {};
    f.version = "1.2.3.4";
    EXPECT_EQ(names(f), std::vector<std::string>{sa});

    EXPECT_EQ(user_version(path), CSTORE_SQLITE_VERSION);
}

namespace {

// True once f holds, checked every 10 ms for at most 10 s.
template <class F> bool eventually_ok(F f)
{
    for (int i = 0; i < 1000; i++) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

// Rows of one of the file's tables.
int rows_of(const std::string &path, const char *table)
{
    sqlite3 *db = raw_db(path);
    sqlite3_stmt *st = nullptr;
    int n = -1;
    if (sqlite3_prepare_v2(db, (std::string("SELECT count(*) FROM ") + table).c_str(), -1, &st, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

// Waits (bounded) until the index file holds every report, then lets the
// writer trim what it took: the tail is empty after that.
bool index_caught_up(Store *s)
{
    const bool done = eventually_ok([&] {
        int64_t n = -1;
        return s->search_pending(&n) == CSTORE_OK && n == 0;
    });
    s->maintain(true);
    return done;
}

std::vector<std::string> found(Store *s, const char *text)
{
    cstore_filter f{};
    f.text = text;
    std::vector<std::string> out;
    for (const json &g : list(s, f)) out.push_back(g["signature"]);
    return out;
}

void remove_index_file(const std::string &path)
{
    for (const char *end : {"", "-wal", "-shm"}) std::remove((cstore_search_file(path.c_str()) + end).c_str());
}

} // namespace

TEST(CstoreTest, SearchIndexFileTakesTheTailAndIsMadeAgain)
{
    TempDir dir;
    const std::string path = dir.file("s.db");
    Report a(at(0x1000, {"ctx", "needle in the index"})), b(at(0x2000, {"ctx", "gone with retention"}));
    const std::string sa = a.dec.sigtext;
    {
        Handle w(path, 1);
        const cstore_report_in in[] = {a.in(T0), b.in(T0 - 40 * DAY)};
        ASSERT_EQ(w.s->put(in, 2, nullptr, 0, nullptr), CSTORE_OK);
        // Found at once (through the tail), and once the index has taken it.
        EXPECT_EQ(found(w.s, "NEEDLE"), std::vector<std::string>{sa});
        ASSERT_TRUE(index_caught_up(w.s));
        EXPECT_EQ(rows_of(path, "search_tail"), 0); // so what follows is found through the index
        EXPECT_EQ(found(w.s, "needle"), std::vector<std::string>{sa});
        EXPECT_EQ(found(w.s, "dl"), std::vector<std::string>{sa}); // too short for trigrams
        EXPECT_EQ(found(w.s, "retention").size(), 1u);
        // A removed report leaves the search at once, before the index drops it.
        int64_t removed = 0;
        ASSERT_EQ(w.s->retain(T0 - 30 * DAY, &removed), CSTORE_OK);
        ASSERT_EQ(removed, 1);
        EXPECT_TRUE(found(w.s, "retention").empty());
        EXPECT_EQ(found(w.s, "needle"), std::vector<std::string>{sa});
        ASSERT_TRUE(eventually_ok([&] {
            w.s->maintain(true);
            return rows_of(path, "search_gone") == 0;
        }));
        EXPECT_TRUE(found(w.s, "retention").empty());
    }
    // The index file lost, replaced by another database's, or the file of
    // the version that kept the index inside the database: the next open
    // makes it again from the reports.
    {
        TempDir other;
        Handle o(other.file("o.db"), 1);
        const cstore_report_in in[] = {b.in(T0)};
        ASSERT_EQ(o.s->put(in, 1, nullptr, 0, nullptr), CSTORE_OK);
        ASSERT_TRUE(index_caught_up(o.s));
        o.own.reset();
        struct Case {
            const char *name;
            std::function<void()> damage;
        } cases[] = {
            {"lost", [&] { remove_index_file(path); }},
            {"another database's",
             [&] {
                 remove_index_file(path);
                 std::filesystem::copy_file(cstore_search_file(other.file("o.db").c_str()),
                                            cstore_search_file(path.c_str()));
             }},
            {"inside the database (version 3)",
             [&] {
                 sqlite3 *db = raw_db(path);
                 const std::string v3 =
                     "ATTACH '" + cstore_search_file(path.c_str()) + "' AS search;"
                     "CREATE VIRTUAL TABLE main.report_search USING fts5(version UNINDEXED, text, tokenize = 'trigram');"
                     "INSERT INTO main.report_search(rowid, version, text) SELECT rowid, version, text FROM "
                     "search.report_search UNION SELECT key, version, text FROM search_tail;"
                     "DROP TABLE search_tail; DROP TABLE search_gone; DROP TABLE search_index; DETACH search;"
                     "PRAGMA user_version = 3;";
                 EXPECT_EQ(sqlite3_exec(db, v3.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
                 sqlite3_close(db);
                 remove_index_file(path);
             }},
        };
        for (const Case &c : cases) {
            c.damage();
            Handle w(path, 1);
            ASSERT_NE(w.s, nullptr) << c.name;
            EXPECT_EQ(user_version(path), CSTORE_SQLITE_VERSION) << c.name;
            EXPECT_EQ(found(w.s, "needle"), std::vector<std::string>{sa}) << c.name;
            EXPECT_TRUE(found(w.s, "retention").empty()) << c.name; // the other database's report is not ours
            ASSERT_TRUE(index_caught_up(w.s)) << c.name;
            EXPECT_EQ(rows_of(path, "search_tail"), 0) << c.name;
            EXPECT_EQ(found(w.s, "needle"), std::vector<std::string>{sa}) << c.name;
            // A read-only handle reads the same index.
            Handle r(path, 0);
            EXPECT_EQ(found(r.s, "needle"), std::vector<std::string>{sa}) << c.name;
        }
    }
}

TEST(CstoreTest, TextSearchListsEverySignatureWithAMatchingReport)
{
    TempDir dir;
    Handle w(dir.file("c.db"), 1);
    // Twelve signatures with 12..1 reports (the list's order). Of every
    // third one only the oldest report holds "hidden gem", and it alone is
    // of 1.0.0.1 (the others of 1.0.0.2); signatures 1 and 5 have "zq" (too
    // short for trigrams) in their newest report.
    std::vector<std::unique_ptr<Report>> reps;
    std::vector<std::string> order;
    std::vector<cstore_report_in> in;
    for (int k = 0; k < 12; k++) {
        for (int n = 0; n < 12 - k; n++) {
            std::vector<std::string> texts = {"level " + std::to_string(k)};
            if (k % 3 == 0 && n == 0) texts.push_back("a hidden gem");
            if ((k == 1 || k == 5) && n == 11 - k) texts.push_back("zq");
            SampleRecord r = at(0x1000 + 0x100 * (uint32_t)k, texts);
            r.quad = true;
            const uint16_t v[4] = {1, 0, 0, (uint16_t)(k % 3 == 0 && n == 0 ? 1 : 2)};
            memcpy(r.version, v, sizeof r.version);
            reps.push_back(std::make_unique<Report>(r));
            in.push_back(reps.back()->in(T0 + n));
        }
        order.push_back(reps.back()->dec.sigtext);
    }
    ASSERT_EQ(w.s->put(in.data(), (uint32_t)in.size(), nullptr, 0, nullptr), CSTORE_OK);
    auto names = [&](cstore_filter f) {
        std::vector<std::string> out;
        for (const json &g : list(w.s, f)) out.push_back(g["signature"]);
        return out;
    };
    const struct {
        const char *text, *version;
        std::vector<int> want;
    } cases[] = {
        {"hidden gem", "", {0, 3, 6, 9}},          // any report of the signature, not only its newest
        {"HIDDEN", "", {0, 3, 6, 9}},              //
        {"zq", "", {1, 5}},                        // a text too short for trigrams
        {"level 1", "", {1, 10, 11}},              // every report of these
        {"hidden gem", "1.0.0.1", {0, 3, 6, 9}},   // the text and the version on one report
        {"hidden gem", "1.0.0.2", {}},             //
        {"hidden gem", "1.0", {0, 3, 6, 9}},       //
        {"zq", "1.0.0.1", {}},                     //
        {"level 4", "1.0.0.2", {4}},               //
        {"nothing has this", "", {}},              //
    };
    // Through the search tail (the rows the index has not taken yet, or
    // some of them), then through the index alone.
    for (const char *through : {"tail", "index"}) {
        if (!strcmp(through, "index")) {
            ASSERT_TRUE(index_caught_up(w.s));
            ASSERT_EQ(rows_of(dir.file("c.db"), "search_tail"), 0);
        }
        for (const auto &c : cases) {
            cstore_filter f{};
            f.text = c.text;
            f.version = c.version;
            std::vector<std::string> want;
            for (int k : c.want) want.push_back(order[(size_t)k]);
            EXPECT_EQ(names(f), want) << c.text << " " << c.version << " through the " << through;
        }
    }

    // Pages of one after the last row of the page before, with the text:
    // the same signatures in the same order as one long list.
    cstore_filter f{};
    f.text = "hidden gem";
    f.limit = 1;
    EXPECT_EQ(keyset_pages(w.s, f, 6), (std::vector<std::string>{order[0], order[3], order[6], order[9]}));
}

// A text that more reports hold than SQLite gathers at first: the list
// still holds exactly the signatures with a matching report, in order,
// whether they are among the first matches, found in their own newest
// reports, or the walk gives up and gathers every match.
TEST(CstoreTest, TextThatManyReportsHoldListsTheSameAsTheWholeSet)
{
    TempDir dir;
    Handle w(dir.file("c.db"), 1);
    const int each = CSTORE_SEARCH_FIRST_MATCHES / 16; // reports of a signature that all hold the text
    std::vector<std::unique_ptr<Report>> reps;
    auto report = [&](uint32_t k, const char *text) {
        reps.push_back(std::make_unique<Report>(at(0x1000 + 0x100 * k, {text})));
        return reps.back().get();
    };
    std::vector<cstore_report_in> in;
    int64_t when = T0 - 4 * DAY;
    auto put = [&](const Report *r, int n) {
        for (int i = 0; i < n; i++) in.push_back(r->in(when++));
    };
    std::set<std::string> holds;
    // Signatures 1..18 hold the text in every report, oldest first: the
    // last of them are past the first matches.
    for (uint32_t k = 1; k <= 18; k++) {
        const Report *r = report(k, "a common crash");
        put(r, each);
        holds.insert(r->dec.sigtext);
    }
    // Signature 0 comes first in the list, and only its newest report
    // holds the text; signature 30 has a few reports and never the text.
    put(report(0, "plain"), each + 50);
    const Report *newest = report(0, "a common crash");
    put(newest, 1);
    holds.insert(newest->dec.sigtext);
    put(report(30, "plain"), 3);
    auto store = [&] {
        for (size_t at = 0; at < in.size(); at += 2000) {
            const uint32_t n = (uint32_t)std::min<size_t>(2000, in.size() - at);
            ASSERT_EQ(w.s->put(in.data() + at, n, nullptr, 0, nullptr), CSTORE_OK);
        }
        in.clear();
        ASSERT_TRUE(index_caught_up(w.s));
    };
    store();
    auto names = [&](const cstore_filter &f) { return keyset_pages(w.s, f, 1); };
    auto check = [&](const char *when) {
        std::vector<std::string> want;
        for (const std::string &n : names({}))
            if (holds.count(n)) want.push_back(n);
        ASSERT_EQ(want.size(), holds.size()) << when;
        EXPECT_EQ(want.front(), newest->dec.sigtext) << when; // the control: first in the list
        cstore_filter f{};
        f.text = "COMMON crash";
        EXPECT_EQ(names(f), want) << when;
        f.limit = 4;
        f.offset = 3;
        EXPECT_EQ(names(f), std::vector<std::string>(want.begin() + 3, want.begin() + 7)) << when;
        f.offset = 0;
        EXPECT_EQ(keyset_pages(w.s, f, 10), want) << when;
    };
    check("walked");
    // A signature high in the list with more reports than are looked at,
    // none of them with the text: the whole set, after all.
    put(report(31, "plain"), CSTORE_SEARCH_PROBES + each);
    store();
    check("gathered whole");
}

TEST(CstoreTest, SearchIndexDropsEveryRemovedReportBeforeTheWriterTrims)
{
    // More removed reports than the index drops in one step, and no batch
    // or idle moment of the writer to trim what it dropped: the index must
    // still go on to the rest instead of dropping the same keys again.
    TempDir dir;
    const std::string path = dir.file("g.db");
    Handle w(path, 1);
    Report r(at(0x1000, {"ctx", "removed soon"}));
    const uint32_t batch = 500, batches = 9; // 4 500 reports
    std::vector<cstore_report_in> in(batch, r.in(T0 - 40 * DAY));
    for (uint32_t b = 0; b < batches; b++) ASSERT_EQ(w.s->put(in.data(), batch, nullptr, 0, nullptr), CSTORE_OK);
    ASSERT_TRUE(index_caught_up(w.s));
    const std::string index = cstore_search_file(path.c_str());
    ASSERT_EQ(rows_of(index, "report_search"), (int)(batch * batches));
    int64_t removed = 0, all = 0;
    do {
        ASSERT_EQ(w.s->retain(T0 - 30 * DAY, &removed), CSTORE_OK);
        all += removed;
    } while (removed > 0);
    ASSERT_EQ(all, (int64_t)(batch * batches));
    EXPECT_TRUE(found(w.s, "removed soon").empty());
    EXPECT_TRUE(eventually_ok([&] { return rows_of(index, "report_search") == 0; }));
    EXPECT_EQ(rows_of(path, "search_gone"), (int)(batch * batches)); // not trimmed yet: the writer was busy
    // An idle writer trims what the index has dropped. The index tells the
    // writer of a step's keys just after that step's commit, which the
    // count above may have seen first: idle moments until all are gone.
    EXPECT_TRUE(eventually_ok([&] {
        w.s->maintain(true);
        return rows_of(path, "search_gone") == 0;
    }));
}

namespace {

// 1 when the FTS5 table report_search of the file at path holds a level of
// two segments or more (a merge step with usermerge 2 finds work: FTS5
// then counts two changes or more), 0 when not, -1 when it cannot tell.
// The step is rolled back: the file is left as it was.
int has_level_to_merge(const std::string &path)
{
    sqlite3 *db = raw_db(path);
    sqlite3_busy_timeout(db, 5000);
    int out = -1;
    if (sqlite3_exec(db, "BEGIN IMMEDIATE; INSERT INTO report_search(report_search, rank) VALUES('usermerge', 2)",
                     nullptr, nullptr, nullptr) == SQLITE_OK) {
        const sqlite3_int64 before = sqlite3_total_changes64(db);
        if (sqlite3_exec(db, "INSERT INTO report_search(report_search, rank) VALUES('merge', 1)", nullptr, nullptr,
                         nullptr) == SQLITE_OK)
            out = sqlite3_total_changes64(db) - before >= 2 ? 1 : 0;
    }
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return out;
}

} // namespace

TEST(CstoreTest, SearchIndexMergesItsSegmentsWhileSearchesFindEverything)
{
    // Each report taken in alone is a segment of the index of its own;
    // FTS5 by itself merges segments this small only once sixteen wait on
    // a level. Once nothing waits in the tail the index thread merges on
    // until no level holds two, while every search finds every report.
    const int n = 24;
    TempDir dir;
    const std::string path = dir.file("m.db"), index = cstore_search_file(path.c_str());
    std::vector<std::unique_ptr<Report>> reps;
    std::vector<std::string> all;
    auto texts = [](int k) { return std::vector<std::string>{"ctx", "merged needle " + std::to_string(k)}; };
    {
        Handle w(path, 1);
        auto finds_all = [&] {
            std::vector<std::string> f = found(w.s, "MERGED needle");
            std::sort(f.begin(), f.end());
            return f == all;
        };
        for (int k = 0; k < n; k++) {
            reps.push_back(std::make_unique<Report>(at(0x1000 + 0x100 * (uint32_t)k, texts(k))));
            const cstore_report_in in[] = {reps.back()->in(T0 + k)};
            ASSERT_EQ(w.s->put(in, 1, nullptr, 0, nullptr), CSTORE_OK);
            all.push_back(reps.back()->dec.sigtext);
            std::sort(all.begin(), all.end());
            ASSERT_TRUE(index_caught_up(w.s)) << k;
            EXPECT_TRUE(finds_all()) << k;
        }
        EXPECT_EQ(rows_of(path, "search_tail"), 0); // found through the index alone
        EXPECT_TRUE(eventually_ok([&] {
            EXPECT_TRUE(finds_all());
            return has_level_to_merge(index) == 0;
        }));
        EXPECT_TRUE(finds_all());
        EXPECT_EQ(found(w.s, "needle 17"), std::vector<std::string>{reps[17]->dec.sigtext});
    }
    // Control: the same steps into a table of the same kind that nothing
    // merges leave levels to merge.
    const std::string plain = dir.file("plain.db");
    sqlite3 *db = raw_db(plain);
    ASSERT_EQ(sqlite3_exec(db, "CREATE VIRTUAL TABLE report_search USING fts5(version UNINDEXED, text, tokenize = 'trigram')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    for (int k = 0; k < n; k++) {
        sqlite3_stmt *st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO report_search(version, text) VALUES('1.0.0.0', ?1)", -1, &st, nullptr),
                  SQLITE_OK);
        const std::string t = texts(k)[1];
        sqlite3_bind_text(st, 1, t.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    EXPECT_EQ(has_level_to_merge(plain), 1);
}

TEST(CstoreTest, RefusesFilesItCannotTrust)
{
    TempDir dir;
    struct Case {
        const char *name;
        const char *setup;
    } cases[] = {
        {"newer", "PRAGMA user_version = 99;"},
        {"foreign", "CREATE TABLE t(x);"},
        {"unknown version", "CREATE TABLE t(x); PRAGMA user_version = 77;"},
    };
    int i = 0;
    for (const Case &c : cases) {
        const std::string path = dir.file(("f" + std::to_string(i++) + ".db").c_str());
        sqlite3 *db = raw_db(path);
        ASSERT_EQ(sqlite3_exec(db, c.setup, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        std::unique_ptr<Store> s;
        const char *err = "";
        EXPECT_EQ(cstore_open_sqlite(path.c_str(), true, &s, &err), CSTORE_FAIL) << c.name;
        EXPECT_EQ(s, nullptr);
        EXPECT_STRNE(err, "") << c.name;
    }
    FILE *f = fopen(dir.file("text.db").c_str(), "w");
    fputs("this is not a database, just some text that is long enough to be a header", f);
    fclose(f);
    std::unique_ptr<Store> s;
    EXPECT_NE(cstore_open_sqlite(dir.file("text.db").c_str(), true, &s, nullptr), CSTORE_OK);
    EXPECT_NE(cstore_open_sqlite(dir.file("missing/x.db").c_str(), true, &s, nullptr), CSTORE_OK);
}

// --- the writer, against the real store wrapped by a switch that makes
// its commits fail --------------------------------------------------------

namespace {

// Passes everything to the real store but fails its commits while fail is set.
class Failing final : public Store {
public:
    Store *real = nullptr;
    std::atomic<bool> fail{false};
    std::atomic<int> tries{0};

    const char *name() const override { return "failing"; }
    const char *last_error() const override { return "database or disk is full"; }
    int put(const cstore_report_in *r, uint32_t nr, const cstore_reject_in *j, uint32_t nj, int64_t *ids) override
    {
        tries++;
        if (fail) return CSTORE_UNAVAILABLE;
        return real->put(r, nr, j, nj, ids);
    }
    int retain(int64_t before, int64_t *removed) override { return real->retain(before, removed); }
    int group_state(const std::string &g, cstore_group_state *out) override { return real->group_state(g, out); }
    int set_group_state(const std::string &g, const std::string &before, const cstore_state_change &c,
                        const std::string &in, bool *changed) override
    {
        return real->set_group_state(g, before, c, in, changed);
    }
    int signatures(const cstore_filter &f, int64_t now, std::vector<cstore_listed> *out) override
    {
        return real->signatures(f, now, out);
    }
    int signature(const std::string &sig, uint32_t limit, uint32_t offset, int64_t before_id,
                  cstore_sig_detail *out) override
    {
        return real->signature(sig, limit, offset, before_id, out);
    }
    int report(int64_t id, cstore_raw *out) override { return real->report(id, out); }
    int rejects(uint32_t limit, std::vector<cstore_reject_row> *out) override { return real->rejects(limit, out); }
    int counts(int64_t *reports, int64_t *sigs) override { return real->counts(reports, sigs); }
    void maintain(bool idle) override { real->maintain(idle); }
};

struct FakeClock {
    std::atomic<int64_t> steady{1000};
    int64_t wall = T0;
};
int64_t fc_steady(void *c) { return static_cast<FakeClock *>(c)->steady; }
int64_t fc_wall(void *c) { return static_cast<FakeClock *>(c)->wall; }

struct Lines {
    std::mutex mu;
    std::vector<std::string> all;
    static void add(void *ctx, const char *line)
    {
        Lines *l = static_cast<Lines *>(ctx);
        std::lock_guard<std::mutex> g(l->mu);
        l->all.push_back(line);
    }
    int count(const char *prefix)
    {
        std::lock_guard<std::mutex> g(mu);
        int n = 0;
        for (auto &s : all) n += s.rfind(prefix, 0) == 0;
        return n;
    }
};

template <class F> bool eventually(F f, int ms = 5000)
{
    for (int i = 0; i < ms / 10; i++) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

// A real store behind the failing switch (failing from the start), a fake
// clock and the log lines, for a writer to be started on.
struct WriterBench {
    TempDir dir;
    Handle real{dir.file("c.db"), 1};
    Failing f;
    FakeClock clock;
    const cwriter_clock ck{fc_steady, fc_wall, &clock};
    Lines lines;
    WriterBench()
    {
        f.real = real.s;
        f.fail = true;
    }
    cwriter *start(bool fake_clock = true, bool log_reports = true)
    {
        cwriter_config cfg{&f, 0, fake_clock ? &ck : nullptr, Lines::add, &lines, log_reports};
        return cwriter_start(&cfg);
    }
};

} // namespace

TEST(CwriterTest, HoldsReportsWhileTheStoreFailsAndCountsOnlyCommits)
{
    WriterBench b;
    Failing &f = b.f;
    FakeClock &clock = b.clock;
    Lines &lines = b.lines;
    cwriter *w = b.start();
    ASSERT_NE(w, nullptr);

    const Bytes data = sample_report(at(0x1000, {"ctx", "held"}));
    for (int i = 0; i < 3; i++) {
        cdecode_report d;
        ASSERT_EQ(cdecode_parse(data.data(), (uint32_t)data.size(), &d), CDECODE_OK);
        ASSERT_EQ(cwriter_put_report(w, T0, "127.0.0.1", data.data(), (uint32_t)data.size(), &d), CWRITER_OK);
        EXPECT_EQ(d.rec.items, nullptr); // taken over
    }
    ASSERT_TRUE(eventually([&] { return f.tries >= 3; })); // retried, not given up
    EXPECT_EQ(cwriter_stored(w), 0);
    EXPECT_EQ(cwriter_pending(w), 3u);
    EXPECT_EQ(lines.count("report stored"), 0);
    EXPECT_EQ(lines.count("store failing"), 1); // once, however many tries

    clock.steady += CWRITER_FAULT_LOG_MS;
    ASSERT_TRUE(eventually([&] { return lines.count("store failing") == 2; }));

    f.fail = false;
    ASSERT_TRUE(eventually([&] { return cwriter_stored(w) == 3; }));
    EXPECT_EQ(lines.count("report stored"), 3);
    EXPECT_EQ(lines.count("store recovered"), 1);
    EXPECT_EQ(cwriter_stop(w), 0u);
    int64_t reports = 0, sigs = 0;
    ASSERT_EQ(b.real.s->counts(&reports, &sigs), CSTORE_OK);
    EXPECT_EQ(reports, 3);
}

TEST(CwriterTest, LogsOneLinePerCommittedBatchUnlessAskedForEachReport)
{
    for (const bool each : {false, true}) {
        WriterBench b; // the store fails at first, so the five wait and commit in few batches
        cwriter *w = b.start(true, each);
        ASSERT_NE(w, nullptr);
        for (uint32_t off : {0x1000u, 0x1000u, 0x2000u, 0x3000u, 0x1000u}) {
            const Bytes data = sample_report(at(off));
            cdecode_report d;
            ASSERT_EQ(cdecode_parse(data.data(), (uint32_t)data.size(), &d), CDECODE_OK);
            ASSERT_EQ(cwriter_put_report(w, T0, "127.0.0.1", data.data(), (uint32_t)data.size(), &d), CWRITER_OK);
        }
        ASSERT_TRUE(eventually([&] { return cwriter_pending(w) == 5 && b.f.tries >= 1; }));
        b.f.fail = false;
        ASSERT_TRUE(eventually([&] { return cwriter_stored(w) == 5; }));
        EXPECT_EQ(cwriter_stop(w), 0u);
        // However the five fell into batches, the batch lines account for each once.
        int counted = 0, batches = 0;
        const std::regex shape("reports stored count=([0-9]+) ids=[0-9]+\\.\\.[0-9]+ signatures=[1-3] rejects=0 top=.+");
        for (const std::string &l : b.lines.all) {
            std::smatch m;
            if (std::regex_match(l, m, shape)) {
                counted += std::stoi(m[1]);
                batches++;
            }
        }
        EXPECT_EQ(counted, 5) << each;
        EXPECT_EQ(b.lines.count("reports stored"), batches) << each;
        EXPECT_EQ(b.lines.count("report stored id="), each ? 5 : 0);
    }
}

TEST(CwriterTest, StopCommitsEverythingQueuedAndRefusesPastTheBound)
{
    WriterBench b; // nothing commits until the stop, so the queue fills
    Failing &f = b.f;
    cwriter *w = b.start(false);
    ASSERT_NE(w, nullptr);
    const uint8_t junk[] = {9, 9};
    int refused = 0;
    for (int i = 0; i < CWRITER_QUEUE_MAX + 10; i++)
        refused += cwriter_put_reject(w, T0, "p", "bad_record", junk, 2) == CWRITER_FULL;
    EXPECT_EQ(refused, 10);
    f.fail = false;
    EXPECT_EQ(cwriter_stop(w), 0u);
    const json j = rejects(b.real.s, CSTORE_LIMIT_MAX);
    EXPECT_EQ(j.size(), (size_t)CSTORE_LIMIT_MAX);
}

TEST(CwriterTest, StopGivesUpOnAStoreThatNeverRecovers)
{
    WriterBench b;
    Failing &f = b.f;
    FakeClock &clock = b.clock;
    cwriter *w = b.start();
    const uint8_t junk[] = {1};
    ASSERT_EQ(cwriter_put_reject(w, T0, "p", "bad_record", junk, 1), CWRITER_OK);
    ASSERT_EQ(cwriter_put_reject(w, T0, "p", "bad_record", junk, 1), CWRITER_OK);
    ASSERT_TRUE(eventually([&] { return f.tries >= 1; }));
    std::atomic<bool> stopped{false};
    std::thread later([&] {
        // The stop's patience runs out, whenever it started counting.
        while (!stopped) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            clock.steady += CWRITER_STOP_GIVEUP_MS;
        }
    });
    EXPECT_EQ(cwriter_stop(w), 2u);
    stopped = true;
    later.join();
    EXPECT_GE(f.tries, 2); // it did try again after the stop
}

TEST(CwriterTest, RetentionRunsAtStart)
{
    TempDir dir;
    Handle real(dir.file("c.db"), 1);
    Report old(at(0x1000)), fresh(at(0x1000));
    const cstore_report_in in[] = {old.in(T0 - 8 * DAY), fresh.in(T0 - DAY)};
    ASSERT_EQ(real.s->put(in, 2, nullptr, 0, nullptr), CSTORE_OK);
    FakeClock clock;
    const cwriter_clock ck{fc_steady, fc_wall, &clock};
    Lines lines;
    cwriter_config cfg{real.s, 7, &ck, Lines::add, &lines, 0};
    cwriter *w = cwriter_start(&cfg);
    ASSERT_TRUE(eventually([&] { return lines.count("retention removed=1") == 1; }));
    cwriter_stop(w);
    int64_t reports = 0, sigs = 0;
    ASSERT_EQ(real.s->counts(&reports, &sigs), CSTORE_OK);
    EXPECT_EQ(reports, 1);
}
