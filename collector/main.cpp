/* main.cpp - crashcollect: the report listener, the store's writer and the
 * web side in one process, started from the command line and stopped by
 * SIGTERM or SIGINT with everything read committed. */
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <signal.h>
#include <stdio.h>
#include <memory>
#include <string>
#include <vector>
#include <sys/resource.h>

#include "collector/calerts.h"
#include "collector/cargs.h"
#include "collector/cclock.h"
#include "collector/cgroup.h"
#include "collector/cingest.h"
#include "collector/cmemory.h"
#include "collector/csession.h"
#include "collector/cregroup.h"
#include "collector/cstore.h"
#include "collector/csyms.h"
#include "collector/ctriage.h"
#include "collector/cweb.h"
#include "collector/cwebhook.h"
#include "collector/cwriter.h"
#include "util/crc32.h"

namespace {

#define EXIT_USAGE 2
#define FD_RESERVE 64 /* descriptors kept for the store, the web side and the log */

std::mutex log_mu;

/* One line per event on standard output, flushed: time, then the event. */
void log_line(void *, const char *line)
{
    char when[CCLOCK_TEXT_MAX];
    cclock_iso(cclock_now_ms(), when);
    std::lock_guard<std::mutex> g(log_mu);
    fprintf(stdout, "%s %s\n", when, line);
    fflush(stdout);
}

void say(const std::string &line)
{
    std::lock_guard<std::mutex> g(log_mu);
    fprintf(stdout, "%s\n", line.c_str());
    fflush(stdout);
}

int usage_error(const std::string &msg)
{
    fprintf(stderr, "crashcollect: %s\n", msg.c_str());
    return EXIT_USAGE;
}

/* The token file's first line, without its line end. */
bool read_token(const std::string &path, std::string *token)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    *token = line;
    return true;
}

/* Room for the connection limit: the soft descriptor limit goes up to the
 * hard one; returns the connections that fit. */
uint32_t fit_connections(uint32_t wanted)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return wanted;
    if (rl.rlim_cur < rl.rlim_max) {
        rlim_t want = (rlim_t)wanted + FD_RESERVE;
        rlimit up = rl;
        up.rlim_cur = want < rl.rlim_max ? want : rl.rlim_max;
        if (up.rlim_cur > rl.rlim_cur && setrlimit(RLIMIT_NOFILE, &up) == 0) rl = up;
    }
    if (rl.rlim_cur <= FD_RESERVE) return 1;
    const rlim_t room = rl.rlim_cur - FD_RESERVE;
    return room < wanted ? (uint32_t)room : wanted;
}

/* A writer torn down on an early exit; the normal exit stops it itself to
 * learn what could not be committed. */
struct WriterStop {
    void operator()(cwriter *w) const { cwriter_stop(w); }
};

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    cmemory_tune();
    /* Reports are decoded on the reading threads, the web's and the
     * writer's at once: the CRC's table is filled before any of them
     * starts (filled lazily by two threads at once, one could read
     * entries the other has not written yet and give a wrong signature). */
    crc32_init_table();

    std::string reports_at = "127.0.0.1:7171", web_at = "127.0.0.1:8080", db = "crashcollect.db", token_file, store_at;
    uint32_t session_hours = CSESSION_HOURS_DEFAULT;
    uint32_t io_threads = 0, max_conn = CINGEST_MAX_CONNECTIONS, read_timeout = CINGEST_READ_TIMEOUT_MS, retain_days = 0, peer_rate = 0;
    uint32_t max_symbol_mib = CSYMS_UPLOAD_MIB_DEFAULT;
    bool log_reports = false;
    uint32_t spike_window = TRIAGE_SPIKE_WINDOW_MIN, spike_min = TRIAGE_SPIKE_MIN;

    /* Counts are taken as text and read by cargs_uint: CLI11's own
     * conversion takes "0x10" and " 5" as numbers. */
    const std::string io_help = "threads that read report connections (0: one a core, at most " +
                                std::to_string(CINGEST_THREADS_AUTO) + ")";
    struct Count {
        const char *name;
        uint32_t *value;
        uint32_t lo, hi;
        const char *help;
        std::string text = "";
    } counts[] = {
        {"--max-connections", &max_conn, 1, 1000000,
         "report connections open at once; at the limit an incomplete one makes room, or new ones wait"},
        {"--io-threads", &io_threads, 0, CINGEST_THREADS_MAX, io_help.c_str()},
        {"--read-timeout", &read_timeout, 1, 3600000, "milliseconds a connection has to deliver its packet"},
        {"--retain-days", &retain_days, 0, 100000, "remove reports older than this many days (0 keeps them)"},
        {"--peer-rate", &peer_rate, 0, 1000000, "reports a minute accepted from one address (0: no cap)"},
        {"--session-hours", &session_hours, 1, CSESSION_HOURS_MAX, "how long a login to the web page lasts"},
        {"--max-symbol-mib", &max_symbol_mib, 1, 1048576, "the largest symbol file an upload may bring, in MiB"},
        {"--spike-window", &spike_window, 1, TRIAGE_SPIKE_WINDOW_MAX_MIN,
         "minutes over which a crash group's spike of reports is counted"},
        {"--spike-min", &spike_min, 1, 100000000, "reports in the window above which a crash group may spike"},
    };

    CLI::App app{"crashcollect - receives crash reports, stores them and shows them to the studio"};
    app.add_option("--reports", reports_at, "HOST:PORT of the report listener (port 0 picks a free one)")
        ->capture_default_str();
    app.add_option("--web", web_at, "HOST:PORT of the web page and the JSON API")->capture_default_str();
    auto *db_opt = app.add_option("--db", db, "the SQLite file of the store")->capture_default_str();
    auto *store_opt = app.add_option("--store", store_at,
                                     "postgresql://USER@HOST:PORT/DB: a PostgreSQL database shared with other "
                                     "collectors instead of the SQLite file")
                          ->excludes(db_opt);
    for (Count &c : counts) {
        c.text = std::to_string(*c.value);
        app.add_option(c.name, c.text, c.help)->capture_default_str();
    }
    app.add_option("--web-token-file", token_file,
                   "a file whose first line is the token every page and API request must carry");
    std::string symbols_dir;
    app.add_option("--symbols", symbols_dir,
                   "a directory of symbol files (crashtool symbols) to load at start; uploads are kept there");
    std::string tls_cert, tls_key;
    app.add_option("--tls-cert", tls_cert, "a PEM certificate chain: the web side is served over HTTPS");
    app.add_option("--tls-key", tls_key, "the PEM private key of --tls-cert");
    bool proxy_protocol = false;
    std::vector<std::string> trusted_texts;
    app.add_flag("--proxy-protocol", proxy_protocol,
                 "report connections from a --trusted-proxy begin with a PROXY protocol v2 header naming the player");
    app.add_option("--trusted-proxy", trusted_texts,
                   "the numeric address of a load balancer that sends PROXY protocol v2 (may be repeated)");
    app.add_flag("--log-reports", log_reports, "one log line per stored report (by default one per committed batch)");
    std::string rules_file;
    bool print_rules = false;
    app.add_option("--grouping-rules", rules_file,
                   "a file of rules (skip REGEX, prefix REGEX, frames N) that replaces the built-in ones for "
                   "grouping reports into crashes");
    app.add_flag("--print-grouping-rules", print_rules, "print the built-in grouping rules and exit");

    /* Alerts: webhooks told of new and spiking crash groups. */
    std::vector<std::string> webhook_urls;
    std::string webhook_secret_file, public_url;
    app.add_option("--webhook", webhook_urls,
                   "an http:// or https:// URL told of new crash groups and spikes (repeatable)");
    app.add_option("--webhook-secret-file", webhook_secret_file,
                   "a file whose first line is the secret that signs every webhook's body");
    std::string outbox_file;
    app.add_option("--webhook-outbox", outbox_file,
                   "the SQLite file where webhook deliveries wait until acknowledged (default: the --db file's "
                   "name with -webhooks; needed with --store)");
    app.add_option("--public-url", public_url,
                   "the address studios open the web side at, for the links in webhooks");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::string msg = e.what();
        for (char &ch : msg)
            if (ch == '\n' || ch == '\r') ch = ' ';
        return usage_error(msg);
    }
    for (const Count &c : counts) {
        std::string why;
        if (cargs_uint(c.text, c.lo, c.hi, c.value, &why) != 0) return usage_error(std::string(c.name) + " " + why);
    }
    if (store_opt->count() > 0 && store_at.empty()) return usage_error("--store needs a postgresql:// address");
    if (tls_cert.empty() != tls_key.empty()) return usage_error("--tls-cert and --tls-key go together");
    std::vector<std::string> trusted;
    for (const std::string &t : trusted_texts) {
        std::string a, why;
        if (cargs_address(t, &a, &why) != 0) return usage_error("--trusted-proxy " + t + " " + why);
        trusted.push_back(a);
    }
    if (proxy_protocol && trusted.empty()) return usage_error("--proxy-protocol needs at least one --trusted-proxy");
    if (!proxy_protocol && !trusted.empty()) return usage_error("--trusted-proxy is only for --proxy-protocol");
    std::vector<const char *> trusted_c;
    for (const std::string &t : trusted) trusted_c.push_back(t.c_str());

    if (print_rules) {
        fputs(cgroup_rules::default_text(), stdout);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    std::unique_ptr<cgroup_rules> rules;
    {
        std::string rules_why;
        rules = rules_file.empty() ? cgroup_rules::defaults() : cgroup_rules::load(rules_file, &rules_why);
        if (!rules) return usage_error("--grouping-rules " + rules_file + ": " + rules_why);
    }

    std::string rhost, whost, why;
    uint16_t rport = 0, wport = 0;
    if (cargs_endpoint(reports_at, &rhost, &rport, &why) != 0) return usage_error("--reports " + why);
    if (cargs_endpoint(web_at, &whost, &wport, &why) != 0) return usage_error("--web " + why);
    std::string token;
    if (!token_file.empty()) {
        if (!read_token(token_file, &token)) return usage_error("--web-token-file cannot be read");
        if (!cweb_token_ok(token.c_str()))
            return usage_error("--web-token-file must hold one token of 16 to 256 letters, digits or -._~+/=");
    }
    if (!cargs_loopback(whost) && token.empty())
        return usage_error("--web " + cargs_show(whost, wport) +
                           " is outside loopback: players' comments and crash data would be open to the network; "
                           "give --web-token-file");

    std::string webhook_secret;
    if (!webhook_secret_file.empty()) {
        if (!read_token(webhook_secret_file, &webhook_secret))
            return usage_error("--webhook-secret-file cannot be read");
        if (webhook_secret.empty() || webhook_secret.size() > WEBHOOK_SECRET_MAX)
            return usage_error("--webhook-secret-file must hold a secret of 1 to " +
                               std::to_string(WEBHOOK_SECRET_MAX) + " bytes on its first line");
    }
    if (!webhook_urls.empty() && !store_at.empty() && outbox_file.empty())
        return usage_error("--webhook with --store needs --webhook-outbox FILE, this collector's own file of the "
                           "deliveries not yet acknowledged");
    if (!public_url.empty()) {
        if (!webhook_url_ok(public_url, &why)) return usage_error("--public-url " + why);
        while (public_url.back() == '/') public_url.pop_back();
    }

    const uint32_t wanted_conn = max_conn;
    /* The web side's connections take descriptors of their own. */
    const uint32_t fit = fit_connections(max_conn + CWEB_MAX_CONNECTIONS);
    max_conn = fit > CWEB_MAX_CONNECTIONS ? std::min(max_conn, fit - CWEB_MAX_CONNECTIONS) : 1;

    std::unique_ptr<csyms> syms = csyms::create(symbols_dir);
    if (!syms) return usage_error("no room for the symbols' files");
    if (!symbols_dir.empty()) {
        uint32_t loaded = 0, skipped = 0;
        if (syms->load_dir([](const std::string &l) { log_line(nullptr, l.c_str()); }, &loaded, &skipped, true) !=
            CSYMS_OK)
            return usage_error("--symbols " + symbols_dir + " cannot be read");
        log_line(nullptr, ("symbols loaded files=" + std::to_string(loaded) + " skipped=" + std::to_string(skipped)).c_str());
    }

    std::string where = db, shown = db;
    if (!store_at.empty()) {
        if (!cstore_pg_where(store_at.c_str())) return usage_error("--store must be a postgresql:// address");
        char b[512];
        cstore_pg_shown(store_at.c_str(), b, sizeof b);
        where = store_at;
        shown = b;
    }
    /* Declared in the order they start: they go in the reverse one, so the
     * web side and the listener stop before the writer and the store. */
    std::unique_ptr<Store> store;
    const char *err = "";
    const int st = store_at.empty() ? cstore_open_sqlite(where.c_str(), true, &store, &err)
                                    : cstore_open_pg(where.c_str(), true, &store, &err);
    if (st != CSTORE_OK) {
        fprintf(stderr, "crashcollect: %s: %s\n", shown.c_str(), err);
        return 1;
    }
    cregroup regroup(store.get(), rules.get(), syms.get());
    std::unique_ptr<WebhookOutbox> outbox;
    std::unique_ptr<WebhookDispatcher> webhooks;
    const auto event_log = [](const std::string &line) { log_line(nullptr, line.c_str()); };
    if (!webhook_urls.empty()) {
        /* A file of its own, so that it never contends for the store's
         * write lock, and local to this collector when several share a
         * PostgreSQL database. */
        outbox = webhook_outbox_sqlite(outbox_file.empty() ? db + "-webhooks" : outbox_file, &why);
        WebhookConfig hc;
        hc.urls = webhook_urls;
        hc.secret = webhook_secret;
        hc.outbox = outbox.get();
        hc.log = event_log;
        if (outbox) webhooks = webhook_start(hc, &why);
        if (!webhooks) {
            fprintf(stderr, "crashcollect: %s\n", why.c_str());
            return 1;
        }
        log_line(nullptr, ("webhook urls=" + std::to_string(webhook_urls.size()) +
                           " signed=" + (webhook_secret.empty() ? "no" : "yes")).c_str());
    }
    /* The groups' states (a regression is seen with or without webhooks). */
    AlertsConfig ac;
    ac.webhooks = webhooks.get();
    ac.store_where = where;
    ac.page_base = public_url;
    ac.spike_window_min = spike_window;
    ac.spike_min = spike_min;
    ac.log = event_log;
    std::unique_ptr<Alerts> alerts = alerts_start(ac, &why);
    if (!alerts) {
        fprintf(stderr, "crashcollect: %s\n", why.c_str());
        return 1;
    }
    /* A deleted or replaced database file stops the listener: nothing more
     * is taken that could only go to a file nobody can open again. */
    static std::atomic<cingest *> stop_on_loss{nullptr};
    cwriter_config wc{store.get(), retain_days, nullptr, log_line, nullptr, log_reports,
                      alerts_committed, alerts.get(),
                      store_at.empty() ? where.c_str() : nullptr,
                      [](void *) {
                          if (cingest *in = stop_on_loss.load()) cingest_abort(in);
                      },
                      nullptr};
    wc.rules = rules.get();
    wc.syms = syms.get();
    wc.regroup = &regroup;
    std::unique_ptr<cwriter, WriterStop> writer(cwriter_start(&wc));
    if (!writer) {
        fprintf(stderr, "crashcollect: the store's writer cannot start\n");
        return 1;
    }
    cingest_config ic{rhost.c_str(), rport, max_conn, read_timeout, peer_rate, writer.get(), log_line, nullptr,
                      proxy_protocol, trusted_c.data(), (uint32_t)trusted_c.size(),
                      io_threads ? io_threads : cingest_threads_default()};
    std::unique_ptr<cingest, decltype(&cingest_free)> ingest(cingest_create(&ic, &err), &cingest_free);
    if (!ingest) {
        fprintf(stderr, "crashcollect: %s\n", err);
        return 1;
    }
    stop_on_loss = ingest.get();
    if (cwriter_file_lost(writer.get())) cingest_abort(ingest.get());
    cweb_config webc{whost.c_str(), wport, token.c_str(), where.c_str(), ingest.get(), writer.get(), log_line,
                     nullptr, syms.get(), (uint64_t)max_symbol_mib << 20, webhooks.get(), &regroup, session_hours,
                     tls_cert.empty() ? nullptr : tls_cert.c_str(), tls_key.empty() ? nullptr : tls_key.c_str(),
                     alerts.get()};
    std::unique_ptr<cweb, decltype(&cweb_stop)> web(cweb_create(&webc, &err), &cweb_stop);
    if (web && cweb_start(web.get()) != 0) {
        err = "the web side cannot start";
        web.reset();
    }
    if (!web) {
        fprintf(stderr, "crashcollect: %s\n", err);
        return 1;
    }
    const std::string web_base =
        std::string(tls_cert.empty() ? "http" : "https") + "://" + cargs_show(whost, cweb_port(web.get()));
    if (public_url.empty()) alerts->set_page_base(web_base);

    /* What a busy moment freed goes back to the system once it is over. */
    auto trimmer = std::make_unique<Trimmer>();
    trimmer->on_quiet([&web] { cweb_shed(web.get()); });
    say("reports on " + cargs_show(rhost, cingest_port(ingest.get())));
    say("web on " + web_base + "/");
    if (max_conn < wanted_conn)
        log_line(nullptr, ("limit connections=" + std::to_string(max_conn) + " wanted=" +
                           std::to_string(wanted_conn) + " reason=descriptor_limit").c_str());

    cingest_run(ingest.get());
    trimmer.reset();
    stop_on_loss = nullptr;
    /* Everything read is committed (or counted as lost) before the exit. */
    web.reset(); /* it reads the writer's counts */
    const bool file_lost = cwriter_file_lost(writer.get());
    const uint32_t lost = cwriter_stop(writer.release());
    alerts.reset(); /* tells what the last commits brought */
    log_line(nullptr, ("stopped outcome=" + std::string(file_lost ? "store_lost" : lost ? "lost" : "ok") +
                       " uncommitted=" + std::to_string(lost)).c_str());
    return lost || file_lost ? 1 : 0;
}
