/* scale_bench.cpp - figures of the collector at a popular game's scale, not
 * a test. Fills a store with N reports over K signatures, V versions and D
 * days through the store's own write path (the only place where a report's
 * time is chosen; never on the wire), then starts crashcollect on it and
 * prints, in one run:
 *   - reports a second committed into the filled store from loopback
 *     senders, as a ratio over a bare accept-read-close loop measured just
 *     before with the same senders;
 *   - for SQLite, how long its search index then takes to settle (the
 *     removed reports dropped, its segments merged): the routes are timed
 *     after that;
 *   - p50/p99 of every page and API route (a text search that matches
 *     nothing, the newest version, the deepest page, the CSV exports...);
 *   - /api/stats while four searches run;
 *   - resident memory with idle connections open;
 *   - retention of the older half: the longest chunk transaction (the
 *     longest a commit waits behind it) and, for the SQLite file, the
 *     largest WAL seen.
 *
 *   scale_bench --collector build/bench/collector/crashcollect
 *               [--store postgresql://...] [--reports 1000000] [--signatures 20000]
 *               [--versions 6] [--days 90] [--senders 32] [--seconds 5] [--requests 20]
 *               [--baseline OTHER-crashcollect] [--from DIR]
 * Without --store the SQLite file is made in a temporary directory.
 * --baseline measures another crashcollect (a build of main, say) first, on
 * its own copy of the same SQLite fill, and prints the two side by side:
 * the routes' times and the memory of one sitting, so that the machine's
 * load is the same for both. --from takes the fill of a directory kept by
 * --fill-only or --keep instead of filling again (the file is copied).
 * --filled --db FILE (or --store URL) measures the routes and the memory
 * again on such a fill in place, without filling anew (no ingest or
 * retention, which would change it).
 */
#include <CLI/CLI.hpp>
#include <algorithm>
#include <arpa/inet.h>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <fstream>
#include <httplib.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <random>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "collector/cclock.h"
#include "collector/cdecode.h"
#include "collector/cgroup.h"
#include "collector/cstore.h"
#include "collector/cstore_groups.h"
#include "collector/tests/collect_fixture.h"
#include "collector/bench/benchwire.h"
#include "sbd/sbdpkt.h"

using asio::ip::tcp;
using clk = std::chrono::steady_clock;
using nlohmann::json;

using benchwire::Bare;
using benchwire::rss_kib;

namespace {

double since(clk::time_point t) { return std::chrono::duration<double>(clk::now() - t).count(); }

struct Shape {
    long reports = 100000;
    int signatures = 20000;
    int versions = 6;
    int days = 90;
};

/* Version v of V as "1.M.m.B": two minor versions per major step, so that
 * a prefix like "1.2" selects two of them. */
std::string version_text(int v) { return "1." + std::to_string(v / 2) + "." + std::to_string(v % 2) + "." + std::to_string(100 + v); }

/* Report i of the fill. Signature k has its own top frame offset; the
 * reports spread over the signatures unevenly (a few crash often, most
 * rarely), every signature at least once; versions follow time (the
 * newest only in the last days); one report in eight carries a comment;
 * every report lists render.dll among its loaded modules, in no frame. */
struct Gen {
    Shape sh;
    std::mt19937_64 rng{17};
    int64_t t0 = 0, span = 0;
    int signature_of(long i)
    {
        if (i < sh.signatures) return (int)i;
        const double u = std::uniform_real_distribution<double>(0, 1)(rng);
        return (int)(sh.signatures * u * u * u);
    }
    int64_t time_of(long i) const { return t0 + (int64_t)((double)span * (double)i / (double)sh.reports); }
    int version_of(long i) const
    {
        return std::min(sh.versions - 1, (int)((double)sh.versions * (double)i / (double)sh.reports));
    }
    SampleRecord record(long i, int k, int v)
    {
        SampleRecord r;
        r.modules = {{0x12345678u, "game.exe"}, {0x23456789u, "engine.dll"}, {0x3456789Au, "render.dll"},
                     {0x456789ABu, "sound.dll"}};
        r.frames = {{1, 0x1000u + (uint32_t)k * 16u}, {2, 0x2000u + (uint32_t)(k % 97) * 8u}, {1, 0x400u}};
        r.quad = true;
        r.version[0] = 1;
        r.version[1] = (uint16_t)(v / 2);
        r.version[2] = (uint16_t)(v % 2);
        r.version[3] = (uint16_t)(100 + v);
        r.code = k % 5 == 0 ? 0xC0000094u : 0xC0000005u;
        r.texts = {"level " + std::to_string(k % 40)};
        if (i % 8 == 0) r.texts.push_back("player " + std::to_string(i) + ": the game froze in the menu");
        return r;
    }
};

struct Filled {
    std::string top_signature, last_signature;
    int64_t some_id = 0;
    int64_t half_ms = 0;
};

/* What a later --from needs of the fill, beside its file. */
const char *const FILL_NOTE = "fill.txt";

bool save_fill(const std::string &dir, const Shape &sh, const Filled &f)
{
    std::ofstream out(dir + "/" + FILL_NOTE);
    out << sh.reports << ' ' << sh.signatures << ' ' << sh.versions << ' ' << sh.days << '\n'
        << f.top_signature << '\n' << f.last_signature << '\n' << f.some_id << ' ' << f.half_ms << '\n';
    return (bool)out;
}

bool load_fill(const std::string &dir, Shape *sh, Filled *f)
{
    std::ifstream in(dir + "/" + FILL_NOTE);
    in >> sh->reports >> sh->signatures >> sh->versions >> sh->days;
    in.ignore(1);
    std::getline(in, f->top_signature);
    std::getline(in, f->last_signature);
    in >> f->some_id >> f->half_ms;
    return (bool)in && !f->top_signature.empty();
}

/* The signature of signature k of the fill. */
std::string signature_text(const Shape &sh, int k)
{
    Gen g;
    g.sh = sh;
    const Bytes b = sample_report(g.record(1, k, 0));
    cdecode_report d;
    if (cdecode_parse(b.data(), (uint32_t)b.size(), &d) != CDECODE_OK) abort();
    std::string t = d.sigtext;
    cdecode_free(&d);
    return t;
}

/* The fill through Store::put, batches of 500 as the writer makes them. */
bool fill(const std::string &where, const Shape &sh, Filled *out)
{
    std::unique_ptr<Store> st;
    const char *err = "";
    if (cstore_open(where.c_str(), true, &st, &err) != CSTORE_OK) {
        fprintf(stderr, "cannot open the store: %s\n", err);
        return false;
    }
    Gen g;
    g.sh = sh;
    const int64_t now = cclock_now_ms();
    g.span = (int64_t)sh.days * CCLOCK_DAY_MS;
    g.t0 = now - g.span;
    out->half_ms = g.t0 + g.span / 2;
    const uint32_t batch = 500;
    std::vector<Bytes> data(batch);
    std::vector<cdecode_report> dec(batch);
    std::vector<cstore_report_in> in(batch);
    std::vector<int64_t> ids(batch);
    std::vector<long> per_sig((size_t)sh.signatures, 0);
    /* Grouped as the writer groups them, by the built-in rules that the
     * collector measured runs: it finds nothing to regroup at its start
     * (a pass over every report would run beside the routes measured). */
    const std::unique_ptr<cgroup_rules> rules = cgroup_rules::defaults();
    std::vector<std::string> keys(batch), gids(batch);
    const clk::time_point t = clk::now();
    clk::time_point shown = t;
    for (long i = 0; i < sh.reports;) {
        uint32_t n = 0;
        for (; n < batch && i < sh.reports; n++, i++) {
            const int k = g.signature_of(i);
            per_sig[(size_t)k]++;
            data[n] = sample_report(g.record(i, k, g.version_of(i)));
            if (cdecode_parse(data[n].data(), (uint32_t)data[n].size(), &dec[n]) != CDECODE_OK) abort();
            bool set = false;
            keys[n] = rules->key(cgroup_frames_of(dec[n], nullptr), dec[n].sigtext, &set);
            gids[n] = cgroup_id(keys[n]);
            in[n] = {g.time_of(i), "192.0.2.7", data[n].data(), (uint32_t)data[n].size(), &dec[n], nullptr};
            in[n].group_key = keys[n].c_str();
            in[n].group_rules = rules->version().c_str();
            in[n].group_settled = set ? 1 : 0;
            in[n].group_id = gids[n].c_str();
            if (k == sh.signatures - 1) out->last_signature = dec[n].sigtext;
        }
        const int rc = st->put(in.data(), n, nullptr, 0, ids.data());
        for (uint32_t j = 0; j < n; j++) cdecode_free(&dec[j]);
        if (rc != CSTORE_OK) {
            fprintf(stderr, "a fill batch failed: %s\n", st->last_error());
            return false;
        }
        st->maintain(false);
        if (i == (long)n) out->some_id = ids[0];
        if (since(shown) > 10) {
            shown = clk::now();
            printf("  filled %ld of %ld (%.0f reports/s)\n", i, sh.reports, (double)i / since(t));
            fflush(stdout);
        }
    }
    /* As a collector that always ran with these rules has it. */
    if (cstore_groups_rules_set(*st->groups(), rules->version()) != CSTORE_OK) {
        fprintf(stderr, "the rules' version cannot be kept: %s\n", st->last_error());
        return false;
    }
    st->maintain(true);
    const long top = (long)(std::max_element(per_sig.begin(), per_sig.end()) - per_sig.begin());
    out->top_signature = signature_text(sh, (int)top);
    printf("fill: %ld reports, %d signatures (the most frequent has %ld), %d versions, %d days in %.1f s "
           "(%.0f reports/s through the store's batch)\n",
           sh.reports, sh.signatures, per_sig[(size_t)top], sh.versions, sh.days, since(t),
           (double)sh.reports / since(t));
    return true;
}


std::vector<uint8_t> packet_for(int sender)
{
    Gen g;
    const Bytes data = sample_report(g.record(8, 7 * sender, 5));
    std::vector<uint8_t> p(SBDPKT_HEADER + data.size());
    sbdpkt_put_header(p.data(), (uint32_t)data.size());
    memcpy(p.data() + SBDPKT_HEADER, data.data(), data.size());
    return p;
}

/* Senders for the given time; returns the reports whose connection closed. */
uint64_t load(uint16_t port, int senders, double seconds)
{
    return benchwire::load(port, senders, seconds, [](int i) { return packet_for(i); });
}

/* The collector on the filled store. */
struct Service : benchwire::Collector {
    bool start(const std::string &exe, const std::string &dir, const std::string &where)
    {
        const bool pg = cstore_pg_where(where.c_str());
        return Collector::start(exe, {"--reports", "127.0.0.1:0", "--web", "127.0.0.1:0", pg ? "--store" : "--db",
                                      where, "--read-timeout", "60000"},
                                dir + "/out.txt", 60000);
    }
};

/* Milliseconds of n requests of path, one after another; the status of
 * the last one. */
std::vector<double> timed(uint16_t port, const std::string &path, int n, int *status, size_t *bytes)
{
    httplib::Client cl("127.0.0.1", port);
    cl.set_read_timeout(60, 0);
    std::vector<double> ms;
    for (int i = 0; i < n; i++) {
        const clk::time_point t = clk::now();
        auto r = cl.Get(path);
        ms.push_back(since(t) * 1000);
        *status = r ? r->status : -1;
        *bytes = r ? r->body.size() : 0;
    }
    return ms;
}

double pct(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = (size_t)(p * (double)(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

json get(uint16_t port, const std::string &path)
{
    httplib::Client cl("127.0.0.1", port);
    cl.set_read_timeout(60, 0);
    auto r = cl.Get(path);
    return r && r->status == 200 ? json::parse(r->body, nullptr, false) : json();
}

long file_size(const std::string &p)
{
    struct stat s;
    return stat(p.c_str(), &s) == 0 ? (long)s.st_size : 0;
}

/* Seconds since p was last written; 1e9 when it is missing. */
double file_age(const std::string &p)
{
    struct stat s;
    if (stat(p.c_str(), &s) != 0) return 1e9;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (double)(now.tv_sec - s.st_mtim.tv_sec) + (double)(now.tv_nsec - s.st_mtim.tv_nsec) / 1e9;
}

/* The removed reports the SQLite file at where still holds in its
 * search_gone (the search index has not dropped them all, or the writer
 * has not trimmed what it dropped); -1 when it cannot be read. */
long long gone_rows(const std::string &where)
{
    sqlite3 *db = nullptr;
    long long n = -1;
    if (sqlite3_open_v2(where.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 1000);
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM search_gone", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
}

bool shell(const std::string &cmd)
{
    if (system(cmd.c_str()) == 0) return true;
    fprintf(stderr, "failed: %s\n", cmd.c_str());
    return false;
}

/* A fresh copy of the filled SQLite file at to, with every file of its
 * beside it (its WAL, its search index's file and that one's WAL), the
 * shared-memory index files left out. */
bool copy_store(const std::string &from, const std::string &to)
{
    return shell("rm -f '" + to + "' '" + to + "'-* && for f in '" + from + "' '" + from +
                 "'-*; do case \"$f\" in *-shm) ;; *) [ -e \"$f\" ] && cp \"$f\" '" + to + "'\"${f#'" + from +
                 "'}\" ;; esac; done; [ -e '" + to + "' ]");
}

/* The resident memory of pid by kind, in KiB: anonymous (the heap, stacks,
 * page caches) and file (code and read-only data of the program and its
 * libraries). */
struct Rss {
    long total = -1, anon = -1, file = -1;
};

Rss rss_of(pid_t pid)
{
    Rss r;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) r.total = atol(line.c_str() + 6);
        if (line.rfind("RssAnon:", 0) == 0) r.anon = atol(line.c_str() + 8);
        if (line.rfind("RssFile:", 0) == 0) r.file = atol(line.c_str() + 8);
    }
    return r;
}

std::string rss_text(const Rss &r)
{
    char b[128];
    snprintf(b, sizeof b, "%.1f MiB (anonymous %.1f, files %.1f)", r.total / 1024.0, r.anon / 1024.0,
             r.file / 1024.0);
    return b;
}

struct Route {
    const char *label;
    std::string path;
};

/* One collector's figures on the filled store. */
struct Run {
    double ingest_rate = 0;
    std::vector<double> p50, p99;
    double stats_p50 = 0, stats_p99 = 0;
    double after_quiet_p50 = 0, after_quiet_max = 0;
    Rss start, routed, idle; /* at start, after the routes, then with the idle connections */
    size_t idle_open = 0;
};

struct Sitting {
    Shape sh;
    Filled f;
    std::string exe, dir, where;
    int senders = 32, idle = 1000, requests = 20, hold = 0;
    double seconds = 5, bare_rate = 0;
    bool filled = false; /* the routes only, on a fill measured in place */
};

/* Starts exe on where and takes every figure but the retention's (the
 * routes' only when the fill is measured in place). */
bool measure(Sitting &z, const std::string &exe, Run *run, std::vector<std::string> *labels)
{
    Service svc;
    unlink((z.dir + "/out.txt").c_str()); /* the ports of a collector measured before are not this one's */
    if (!svc.start(exe, z.dir, z.where)) {
        fprintf(stderr, "crashcollect did not start\n");
        svc.stop();
        return false;
    }
    const Shape &sh = z.sh;
    Filled &f = z.f;
    const int requests = z.requests;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    /* SQLite's search index is filled behind the commits: what the fill
     * left to it is taken in first, so that the figures below measure the
     * index, not the reports it has not taken yet. */
    auto index_wait = [&](const char *what) {
        const clk::time_point w = clk::now();
        long long first = -1, left = 0;
        for (;;) {
            const json st = get(svc.web, "/api/stats");
            left = st.is_object() && st["search_pending"].is_number() ? st["search_pending"].get<long long>() : -1;
            if (first < 0) first = left;
            if (left <= 0 || since(w) > 1800) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (first > 0)
            printf("search index %s: %lld reports taken in %.1f s (%.0f reports/s)%s\n", what, first, since(w),
                   (double)first / since(w), left > 0 ? ", not done" : "");
        fflush(stdout);
    };
    index_wait("after the fill");
    /* SQLite: the rest of the index's catch-up, once the tail is in: the
     * removed reports it drops, then the merging of its segments, after
     * which its thread, idle, cuts the index file's WAL back to nothing
     * (a build that does not may leave it as it is: untouched for 3 s
     * counts too). The routes are timed on the settled index. */
    auto index_settle = [&](const char *what) {
        if (cstore_pg_where(z.where.c_str())) return;
        const clk::time_point w = clk::now();
        const std::string wal = cstore_search_file(z.where.c_str()) + "-wal";
        const long long gone = gone_rows(z.where);
        int quiet = 0; /* checks in a row that found it settled */
        while (quiet < 3 && since(w) < 600) {
            quiet = gone_rows(z.where) <= 0 && (file_size(wal) == 0 || file_age(wal) >= 3) ? quiet + 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        printf("search index settled %s (%lld removed reports to drop, then its segments to merge): %.1f s%s\n", what,
               gone, since(w), quiet < 3 ? ", not done after 600 s" : "");
        fflush(stdout);
    };
    run->start = rss_of(svc.pid);
    if (z.filled) {
        const json top = get(svc.web, "/api/signatures?limit=1");
        if (!top.is_object() || top["signatures"].empty()) {
            fprintf(stderr, "the store holds no signatures\n");
            svc.stop();
            return false;
        }
        f.top_signature = top["signatures"][0]["signature"].get<std::string>();
    } else {
        const long long before = svc.stored();
        clk::time_point t = clk::now();
        const uint64_t read_n = load(svc.reports, z.senders, z.seconds);
        long long stored = 0;
        for (int i = 0; i < 3000 && (stored = svc.stored() - before) < (long long)read_n; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const double elapsed = since(t);
        run->ingest_rate = (double)stored / elapsed;
        printf("ingest into the filled store: %7.0f reports/s committed (%lld of %llu read), ratio to the bare loop "
               "%.2f\n",
               run->ingest_rate, stored, (unsigned long long)read_n, run->ingest_rate / z.bare_rate);
        fflush(stdout);
        index_wait("after the ingest");
    }
    index_settle(z.filled ? "after the start" : "after the ingest");

    /* The routes are measured with no regrouping pass beside them. */
    {
        const clk::time_point w = clk::now();
        bool running = true, waited = false;
        while (since(w) < 600) {
            const json stats = get(svc.web, "/api/stats");
            running = stats.is_object() && stats["regroup"].is_object() && stats["regroup"]["running"] == true;
            if (!running) break;
            waited = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        printf("regrouping pass: %s\n", running  ? "still running after 600 s (the figures below include it)"
                                         : waited ? "waited for its end"
                                                  : "none");
    }

    /* The routes, with the places they need found first. */
    const json deep = get(svc.web, "/api/signatures?limit=50&offset=" + std::to_string(sh.signatures - 100));
    const std::string cursor = deep.is_object() && deep["next"].is_string() ? deep["next"].get<std::string>() : "";
    const json one = get(svc.web, "/api/signatures/" + f.top_signature + "?limit=100");
    const std::string older =
        one.is_object() && !one["reports_next"].is_null() ? std::to_string(one["reports_next"].get<int64_t>()) : "1";
    const std::string newest = version_text(sh.versions - 1), prefix = "1." + std::to_string((sh.versions - 1) / 2);
    const std::string id = std::to_string(f.some_id);
    const json groups = get(svc.web, "/api/groups?limit=1");
    const std::string group = groups.is_object() && groups.contains("groups") && !groups["groups"].empty() &&
                                      groups["groups"][0]["group"].is_string()
                                  ? groups["groups"][0]["group"].get<std::string>()
                                  : "none";
    const std::vector<Route> routes = {
        {"/ (top groups page)", "/"},
        {"/?version= newest (page)", "/?version=" + newest},
        {"/signatures (list page)", "/signatures"},
        {"/api/groups", "/api/groups"},
        {"/api/groups?version= newest", "/api/groups?version=" + newest},
        {"/api/groups?q= no match", "/api/groups?q=nothing-has-this-text"},
        {"/api/groups/G (most reports)", "/api/groups/" + group},
        {"/groups/G (page)", "/groups/" + group},
        {"/api/versions", "/api/versions"},
        {"/api/versions/V newest", "/api/versions/" + newest},
        {"/versions (page)", "/versions"},
        {"/versions/V newest (page)", "/versions/" + newest},
        {"/api/stats", "/api/stats"},
        {"/api/signatures", "/api/signatures"},
        {"/api/signatures?q= no match", "/api/signatures?q=nothing-has-this-text"},
        {"/api/signatures?q= comments", "/api/signatures?q=froze"},
        {"/api/signatures?q=render.dll", "/api/signatures?q=render.dll"},
        {"/api/signatures?version= newest", "/api/signatures?version=" + newest},
        {"/api/signatures?version= prefix", "/api/signatures?version=" + prefix},
        {"/api/signatures?code=", "/api/signatures?code=C0000094"},
        {"/api/signatures?offset= deepest", "/api/signatures?limit=50&offset=" + std::to_string(sh.signatures - 50)},
        {"/api/signatures?after= deepest", "/api/signatures?limit=50&after=" + cursor},
        {"/signatures?q= no match (page)", "/signatures?q=nothing-has-this-text"},
        {"/api/signatures.csv", "/api/signatures.csv?limit=1000"},
        {"/api/signatures/SIG (most reports)", "/api/signatures/" + f.top_signature},
        {"/api/signatures/SIG?before= (older)", "/api/signatures/" + f.top_signature + "?limit=100&before=" + older},
        {"/api/signatures/SIG (fewest)", "/api/signatures/" + f.last_signature},
        {"/signatures/SIG (page)", "/signatures/" + f.top_signature},
        {"/api/signatures/SIG/reports.csv", "/api/signatures/" + f.top_signature + "/reports.csv"},
        {"/api/reports/ID", "/api/reports/" + id},
        {"/api/reports/ID/raw", "/api/reports/" + id + "/raw"},
        {"/reports/ID (page)", "/reports/" + id},
        {"/api/rejects", "/api/rejects"},
    };
    printf("%-40s %9s %9s %7s %9s   (%d requests each)\n", "route", "p50 ms", "p99 ms", "status", "bytes", requests);
    double worst = 0;
    for (const Route &r : routes) {
        int status = 0;
        size_t bytes = 0;
        const std::vector<double> ms = timed(svc.web, r.path, requests, &status, &bytes);
        run->p50.push_back(pct(ms, 0.5));
        run->p99.push_back(pct(ms, 0.99));
        worst = std::max(worst, run->p99.back());
        printf("%-40s %9.2f %9.2f %7d %9zu\n", r.label, run->p50.back(), run->p99.back(), status, bytes);
    }
    printf("slowest route p99: %.2f ms\n", worst);
    fflush(stdout);

    {
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> searches{0};
        std::vector<std::thread> ts;
        const char *texts[] = {"froze", "nothing-here", "level%203", "menu"};
        for (int i = 0; i < 4; i++)
            ts.emplace_back([&, i] {
                httplib::Client cl("127.0.0.1", svc.web);
                cl.set_read_timeout(60, 0);
                while (!stop) {
                    cl.Get(std::string("/api/signatures?q=") + texts[i]);
                    searches++;
                }
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        int status = 0;
        size_t bytes = 0;
        const std::vector<double> ms = timed(svc.web, "/api/stats", std::max(requests, 20), &status, &bytes);
        stop = true;
        for (auto &th : ts) th.join();
        run->stats_p50 = pct(ms, 0.5);
        run->stats_p99 = pct(ms, 0.99);
        printf("/api/stats while 4 searches run: p50 %.2f ms, p99 %.2f ms (%llu searches meanwhile)\n", run->stats_p50,
               run->stats_p99, (unsigned long long)searches.load());
    }

    run->routed = rss_of(svc.pid);
    const std::vector<int> fds = benchwire::open_idle(svc.reports, z.idle);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    run->idle = rss_of(svc.pid);
    run->idle_open = fds.size();
    printf("resident memory: %s at start, %s after the routes, %s with %zu idle connections after all the above\n",
           rss_text(run->start).c_str(), rss_text(run->routed).c_str(), rss_text(run->idle).c_str(), fds.size());
    /* What a quiet spell costs the request after it (its read handle may
     * have been closed meanwhile, with its page cache). */
    {
        std::vector<double> ms;
        for (int i = 0; i < 5; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            int status = 0;
            size_t bytes = 0;
            ms.push_back(timed(svc.web, "/api/signatures", 1, &status, &bytes)[0]);
        }
        run->after_quiet_p50 = pct(ms, 0.5);
        run->after_quiet_max = pct(ms, 1);
        printf("/api/signatures after a quiet second: p50 %.2f ms, max %.2f ms (5 requests)\n", run->after_quiet_p50,
               run->after_quiet_max);
    }
    if (z.hold > 0) {
        printf("holding pid %d for %d s\n", (int)svc.pid, z.hold);
        fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(z.hold));
    }
    for (int fd : fds) close(fd);
    svc.stop();
    fflush(stdout);
    if (labels) {
        labels->clear();
        for (const Route &r : routes) labels->push_back(r.label);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    Sitting z;
    Shape &sh = z.sh;
    std::string where, baseline, from, db;
    bool keep = false, fill_only = false, no_retention = false;
    CLI::App app{"scale_bench - the collector's figures on a filled store"};
    app.add_option("--collector", z.exe, "the crashcollect to measure (a Release build)")->required();
    app.add_option("--baseline", baseline,
                   "another crashcollect measured first on a copy of the same fill, side by side (SQLite only)");
    app.add_option("--store", where, "a postgresql:// database to fill (empty: a SQLite file of its own)");
    app.add_option("--from", from, "a directory kept by --fill-only or --keep: its fill, copied, instead of a new one");
    app.add_option("--reports", sh.reports, "N, the reports of the fill")->capture_default_str();
    app.add_option("--signatures", sh.signatures, "K, their signatures")->capture_default_str();
    app.add_option("--versions", sh.versions, "V, their versions")->capture_default_str();
    app.add_option("--days", sh.days, "D, the days they spread over")->capture_default_str();
    app.add_option("--senders", z.senders, "concurrent loopback senders")->capture_default_str();
    app.add_option("--seconds", z.seconds, "length of each load")->capture_default_str();
    app.add_option("--requests", z.requests, "requests of each route")->capture_default_str();
    app.add_option("--idle", z.idle, "idle connections for the memory figure")->capture_default_str();
    app.add_option("--hold", z.hold, "seconds each collector is left running after its memory figure, to look at")
        ->capture_default_str();
    app.add_flag("--keep", keep, "keep the SQLite file (its directory is printed) instead of removing it");
    app.add_flag("--no-retention", no_retention, "leave the retention's figure out (it takes minutes at 1 M)");
    app.add_flag("--fill-only", fill_only, "stop after the fill and keep the file, to look at or to run --from");
    app.add_option("--db", db, "with --filled: the SQLite file a --fill-only run kept");
    app.add_flag("--filled", z.filled,
                 "the store (--store, or the file of --db) already holds a fill of this shape: measure it in place, "
                 "the routes and memory only (no ingest or retention, which would change it)");
    CLI11_PARSE(app, argc, argv);
    if (sh.reports < sh.signatures || sh.signatures < 100 || sh.versions < 1 || sh.days < 2) {
        fprintf(stderr, "need reports >= signatures >= 100, versions >= 1, days >= 2\n");
        return 2;
    }
    if (!where.empty() && (!baseline.empty() || !from.empty())) {
        fprintf(stderr, "--baseline and --from need the SQLite file (no --store)\n");
        return 2;
    }
    if (z.filled && (where.empty() == db.empty() || !from.empty())) {
        fprintf(stderr, "--filled needs the store: --store or --db (and no --from)\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/scale-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    z.dir = tmpl;
    const bool lite = where.empty();
    /* The fill stays as filled in fill_db; each collector runs on its own
     * copy when there is a baseline to compare with. */
    const std::string fill_db = z.filled ? db : z.dir + "/scale.db";
    if (lite) where = fill_db;
    Filled &f = z.f;
    if (!from.empty()) {
        if (!load_fill(from, &sh, &f) || !copy_store(from + "/scale.db", fill_db)) {
            fprintf(stderr, "%s holds no kept fill\n", from.c_str());
            return 1;
        }
    }
    printf("store: %s; %ld reports, %d signatures, %d versions, %d days; %u processors\n",
           lite ? "SQLite" : "PostgreSQL", sh.reports, sh.signatures, sh.versions, sh.days,
           std::thread::hardware_concurrency());
    if (z.filled) {
        f.some_id = 1; /* the fill's first report; the most frequent signature is asked of the collector */
        f.last_signature = signature_text(sh, sh.signatures - 1);
    } else if (from.empty()) {
        if (!fill(where, sh, &f)) return 1;
        if (lite && !save_fill(z.dir, sh, f)) fprintf(stderr, "the fill's note could not be written\n");
    } else
        printf("fill: copied from %s\n", from.c_str());
    if (lite)
        printf("file: %.1f MiB, WAL %.1f MiB\n", file_size(where) / 1048576.0, file_size(where + "-wal") / 1048576.0);
    fflush(stdout);
    if (fill_only) {
        printf("kept: %s\n", z.dir.c_str());
        return 0;
    }

    clk::time_point t = clk::now();
    if (!z.filled) {
        Bare bare;
        const uint16_t bport = bare.start();
        const uint64_t bare_n = load(bport, z.senders, z.seconds);
        z.bare_rate = (double)bare_n / since(t);
        bare.stop();
        printf("bare accept-read-close loop: %8.0f packets/s (%d senders)\n", z.bare_rate, z.senders);
    }
    fflush(stdout); /* the service is forked: nothing buffered may be printed twice */

    /* Measured in place, nothing is written: both collectors run on it. */
    const bool compare = !baseline.empty(), copies = compare && !z.filled;
    Run base, run;
    std::vector<std::string> labels;
    z.where = copies ? z.dir + "/run.db" : where;
    if (compare) {
        printf("--- baseline: %s\n", baseline.c_str());
        fflush(stdout); /* before the fork */
        if ((copies && !copy_store(fill_db, z.where)) || !measure(z, baseline, &base, nullptr)) return 1;
        if (copies && !copy_store(fill_db, z.where)) return 1;
        printf("--- measured: %s\n", z.exe.c_str());
        fflush(stdout);
    }
    if (!measure(z, z.exe, &run, &labels)) return 1;
    if (compare) {
        printf("--- side by side (baseline, then measured; the ratio is measured over baseline)\n");
        printf("%-40s %19s %19s %6s\n", "route", "p50 ms", "p99 ms", "p99 x");
        for (size_t i = 0; i < labels.size() && i < base.p99.size(); i++)
            printf("%-40s %9.2f %9.2f %9.2f %9.2f %6.2f\n", labels[i].c_str(), base.p50[i], run.p50[i], base.p99[i],
                   run.p99[i], base.p99[i] > 0 ? run.p99[i] / base.p99[i] : 0);
        printf("%-40s %9.2f %9.2f %9.2f %9.2f %6.2f\n", "/api/stats while 4 searches run", base.stats_p50,
               run.stats_p50, base.stats_p99, run.stats_p99, base.stats_p99 > 0 ? run.stats_p99 / base.stats_p99 : 0);
        printf("%-40s %9.2f %9.2f %9.2f %9.2f (max)\n", "/api/signatures after a quiet second", base.after_quiet_p50,
               run.after_quiet_p50, base.after_quiet_max, run.after_quiet_max);
        if (!z.filled)
            printf("ingest over the bare loop: %.2f, then %.2f\n", base.ingest_rate / z.bare_rate,
                   run.ingest_rate / z.bare_rate);
        printf("resident memory at start: %s, then %s\n", rss_text(base.start).c_str(), rss_text(run.start).c_str());
        printf("resident memory just after the routes: %s, then %s\n", rss_text(base.routed).c_str(),
               rss_text(run.routed).c_str());
        printf("resident memory with %zu idle connections after all the routes: %s, then %s (%.2f of the "
               "baseline)\n",
               run.idle_open, rss_text(base.idle).c_str(), rss_text(run.idle).c_str(),
               base.idle.total > 0 ? (double)run.idle.total / (double)base.idle.total : 0);
        fflush(stdout);
    }
    where = z.where;

    /* Retention of the older half, chunk by chunk as the writer runs it
     * between batches: a commit waits at most one chunk. */
    if (!no_retention && !z.filled) {
        std::unique_ptr<Store> st;
        const char *err = "";
        if (cstore_open(where.c_str(), true, &st, &err) != CSTORE_OK) {
            fprintf(stderr, "cannot open the store: %s\n", err);
            return 1;
        }
        t = clk::now();
        double longest = 0;
        long wal = 0, chunks = 0;
        int64_t removed = 0, total = 0;
        do {
            const clk::time_point c = clk::now();
            if (st->retain(f.half_ms, &removed) != CSTORE_OK) {
                fprintf(stderr, "retention failed: %s\n", st->last_error());
                return 1;
            }
            st->maintain(false);
            longest = std::max(longest, since(c) * 1000);
            total += removed;
            chunks++;
            if (lite) wal = std::max(wal, file_size(where + "-wal"));
        } while (removed == CSTORE_RETAIN_CHUNK);
        st->maintain(true);
        printf("retention of the older half: %lld reports in %ld chunks, %.1f s, longest chunk %.1f ms", (long long)total,
               chunks, since(t), longest);
        if (lite)
            printf(", largest WAL %.1f MiB, %.1f MiB once idle", wal / 1048576.0, file_size(where + "-wal") / 1048576.0);
        printf("\n");
    }
    if (copies) shell("rm -f '" + z.where + "' '" + z.where + "'-*");
    if (keep)
        printf("kept: %s\n", z.dir.c_str());
    else
        shell("rm -rf '" + z.dir + "'");
    return 0;
}
