/* cwebhook.cpp - the webhook outbox and its sending threads. */
#include "collector/cwebhook.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <string.h>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "collector/cclock.h"
#include "collector/reportjson.h"

using nlohmann::json;

namespace {

int64_t steady_now()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

/* scheme, "host[:port]" and the rest (path and query, "/" when none). */
struct UrlParts {
    std::string scheme, authority, path;
};

bool split_url(const std::string &url, UrlParts *p)
{
    const size_t colon = url.find("://");
    if (colon == std::string::npos) return false;
    p->scheme = url.substr(0, colon);
    const size_t start = colon + 3;
    const size_t slash = url.find_first_of("/?#", start);
    p->authority = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    p->path = slash == std::string::npos ? "/" : url.substr(slash);
    if (!p->path.empty() && p->path[0] != '/') p->path = "/" + p->path;
    const size_t hash = p->path.find('#');
    if (hash != std::string::npos) p->path.resize(hash);
    return true;
}

std::string hex_of(const unsigned char *b, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; i++) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

/* ---- the outbox in memory ---- */

class MemoryOutbox : public WebhookOutbox {
public:
    bool add(std::vector<WebhookDelivery> *batch) override
    {
        for (auto &d : *batch) d.id = ++last_;
        for (const auto &d : *batch) rows_[d.id] = d;
        return true;
    }
    bool pending(std::vector<WebhookDelivery> *out) override
    {
        out->clear();
        for (const auto &r : rows_) out->push_back(r.second);
        return true;
    }
    bool retry(int64_t id, uint32_t tries, int64_t next_ms) override
    {
        auto it = rows_.find(id);
        if (it != rows_.end()) {
            it->second.tries = tries;
            it->second.next_ms = next_ms;
        }
        return true;
    }
    bool remove(int64_t id) override
    {
        rows_.erase(id);
        return true;
    }

private:
    int64_t last_ = 0;
    std::map<int64_t, WebhookDelivery> rows_;
};

/* ---- the outbox in a SQLite file ---- */

struct StmtFree {
    void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFree>;

class SqliteOutbox : public WebhookOutbox {
public:
    ~SqliteOutbox() override { sqlite3_close(db_); }

    bool open(const std::string &path, std::string *why)
    {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            *why = "the webhook outbox cannot be opened";
            return false;
        }
        sqlite3_busy_timeout(db_, 2000);
        const char *setup = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                            "CREATE TABLE IF NOT EXISTS webhook_outbox ("
                            " id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT NOT NULL, event TEXT NOT NULL,"
                            " delivery TEXT NOT NULL, body TEXT NOT NULL, created_ms INTEGER NOT NULL,"
                            " tries INTEGER NOT NULL DEFAULT 0, next_ms INTEGER NOT NULL DEFAULT 0)";
        if (sqlite3_exec(db_, setup, nullptr, nullptr, nullptr) != SQLITE_OK) {
            *why = std::string("the webhook outbox cannot be set up: ") + sqlite3_errmsg(db_);
            return false;
        }
        return true;
    }

    bool add(std::vector<WebhookDelivery> *batch) override
    {
        if (!exec("BEGIN IMMEDIATE")) return false;
        Stmt st = prepare("INSERT INTO webhook_outbox(url, event, delivery, body, created_ms, tries, next_ms)"
                          " VALUES(?,?,?,?,?,?,?)");
        bool ok = (bool)st;
        for (auto &d : *batch) {
            if (!ok) break;
            sqlite3_bind_text(st.get(), 1, d.url.data(), (int)d.url.size(), SQLITE_STATIC);
            sqlite3_bind_text(st.get(), 2, d.event.data(), (int)d.event.size(), SQLITE_STATIC);
            sqlite3_bind_text(st.get(), 3, d.delivery.data(), (int)d.delivery.size(), SQLITE_STATIC);
            sqlite3_bind_text(st.get(), 4, d.body.data(), (int)d.body.size(), SQLITE_STATIC);
            sqlite3_bind_int64(st.get(), 5, d.created_ms);
            sqlite3_bind_int64(st.get(), 6, d.tries);
            sqlite3_bind_int64(st.get(), 7, d.next_ms);
            ok = sqlite3_step(st.get()) == SQLITE_DONE;
            d.id = sqlite3_last_insert_rowid(db_);
            sqlite3_reset(st.get());
        }
        st.reset();
        if (ok && exec("COMMIT")) return true;
        exec("ROLLBACK");
        return false;
    }

    bool pending(std::vector<WebhookDelivery> *out) override
    {
        out->clear();
        Stmt st = prepare("SELECT id, url, event, delivery, body, created_ms, tries, next_ms"
                          " FROM webhook_outbox ORDER BY id");
        if (!st) return false;
        int rc;
        while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
            WebhookDelivery d;
            d.id = sqlite3_column_int64(st.get(), 0);
            d.url = text(st.get(), 1);
            d.event = text(st.get(), 2);
            d.delivery = text(st.get(), 3);
            d.body = text(st.get(), 4);
            d.created_ms = sqlite3_column_int64(st.get(), 5);
            d.tries = (uint32_t)sqlite3_column_int64(st.get(), 6);
            d.next_ms = sqlite3_column_int64(st.get(), 7);
            out->push_back(std::move(d));
        }
        return rc == SQLITE_DONE;
    }

    bool retry(int64_t id, uint32_t tries, int64_t next_ms) override
    {
        Stmt st = prepare("UPDATE webhook_outbox SET tries=?, next_ms=? WHERE id=?");
        if (!st) return false;
        sqlite3_bind_int64(st.get(), 1, tries);
        sqlite3_bind_int64(st.get(), 2, next_ms);
        sqlite3_bind_int64(st.get(), 3, id);
        return sqlite3_step(st.get()) == SQLITE_DONE;
    }

    bool remove(int64_t id) override
    {
        Stmt st = prepare("DELETE FROM webhook_outbox WHERE id=?");
        if (!st) return false;
        sqlite3_bind_int64(st.get(), 1, id);
        return sqlite3_step(st.get()) == SQLITE_DONE;
    }

private:
    bool exec(const char *sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    Stmt prepare(const char *sql)
    {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) return Stmt();
        return Stmt(s);
    }
    static std::string text(sqlite3_stmt *st, int col)
    {
        const unsigned char *t = sqlite3_column_text(st, col);
        return t ? std::string((const char *)t, (size_t)sqlite3_column_bytes(st, col)) : std::string();
    }
    sqlite3 *db_ = nullptr;
};

/* ---- sending ---- */

/* What one try came to. */
struct TryResult {
    int status = 0;    /* the HTTP status, 0 when no answer came */
    std::string error; /* why no answer came */
};

/* One URL's queue and the thread that empties it. */
struct Sender {
    std::string url, shown;
    UrlParts parts;
    std::thread thread;
    std::deque<WebhookDelivery> queue; /* under Dispatcher::mu */
    WebhookUrlStatus st;
    httplib::Client *in_flight = nullptr; /* under Dispatcher::mu; the watchdog cuts it off */
    int64_t deadline = 0;                 /* steady ms; 0 once cut off */
    bool cut = false;
};

class Dispatcher : public WebhookDispatcher {
public:
    explicit Dispatcher(const WebhookConfig &cfg) : cfg_(cfg)
    {
        if (!cfg_.wall_ms) cfg_.wall_ms = [] { return cclock_now_ms(); };
    }

    ~Dispatcher() override
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            stopping_ = true;
            for (auto &s : senders_)
                if (s->in_flight) s->in_flight->stop();
        }
        cv_.notify_all();
        watch_cv_.notify_all();
        for (auto &s : senders_)
            if (s->thread.joinable()) s->thread.join();
        if (watchdog_.joinable()) watchdog_.join();
    }

    bool start(std::string *why)
    {
        std::vector<WebhookDelivery> held;
        if (!cfg_.outbox->pending(&held)) {
            *why = "the webhook outbox cannot be read";
            return false;
        }
        for (const auto &u : cfg_.urls) {
            auto s = std::make_unique<Sender>();
            s->url = u;
            s->shown = webhook_url_shown(u);
            split_url(u, &s->parts);
            s->st.url = s->shown;
            senders_.push_back(std::move(s));
        }
        uint64_t orphans = 0;
        for (auto &d : held) {
            Sender *s = find(d.url);
            if (s) {
                s->queue.push_back(std::move(d));
            } else {
                cfg_.outbox->remove(d.id);
                orphans++;
            }
        }
        if (orphans) log("webhook removed deliveries=" + std::to_string(orphans) + " reason=url_not_configured");
        for (auto &s : senders_) {
            s->st.queued = s->queue.size();
            if (!s->queue.empty()) s->st.next_try_ms = s->queue.front().next_ms;
        }
        try {
            for (auto &s : senders_) {
                Sender *p = s.get();
                p->thread = std::thread([this, p] { run(p); });
            }
            watchdog_ = std::thread([this] { watch(); });
        } catch (const std::system_error &) {
            *why = "a webhook thread cannot start";
            return false;
        }
        return true;
    }

    bool post(const WebhookEvent &e) override
    {
        const std::string body = webhook_body(e);
        const int64_t now = cfg_.wall_ms();
        std::vector<WebhookDelivery> batch;
        std::vector<Sender *> to;
        std::lock_guard<std::mutex> g(mu_);
        for (auto &s : senders_) {
            if (s->queue.size() >= WEBHOOK_QUEUE_MAX) {
                s->st.refused++;
                log("webhook refused url=" + s->shown + " event=" + e.event + " reason=queue_full");
                continue;
            }
            WebhookDelivery d;
            d.url = s->url;
            d.event = e.event;
            d.delivery = new_delivery_id();
            d.body = body;
            d.created_ms = now;
            d.next_ms = now;
            batch.push_back(std::move(d));
            to.push_back(s.get());
        }
        if (batch.empty()) return true;
        /* On disk before any thread may send it: a restart sends it again. */
        if (!cfg_.outbox->add(&batch)) {
            log("webhook failed event=" + e.event + " reason=outbox_unwritable");
            return false;
        }
        for (size_t i = 0; i < batch.size(); i++) {
            to[i]->queue.push_back(std::move(batch[i]));
            to[i]->st.queued = to[i]->queue.size();
            if (to[i]->queue.size() == 1) to[i]->st.next_try_ms = to[i]->queue.front().next_ms;
        }
        cv_.notify_all();
        return true;
    }

    std::vector<WebhookUrlStatus> status() override
    {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<WebhookUrlStatus> out;
        for (auto &s : senders_) out.push_back(s->st);
        return out;
    }

private:
    Sender *find(const std::string &url)
    {
        for (auto &s : senders_)
            if (s->url == url) return s.get();
        return nullptr;
    }

    void log(const std::string &line)
    {
        if (cfg_.log) cfg_.log(line);
    }

    static std::string new_delivery_id()
    {
        unsigned char b[16];
        if (RAND_bytes(b, sizeof b) != 1) {
            /* Unique is what the receiver needs; unpredictable is not. */
            static std::atomic<uint64_t> n{0};
            const uint64_t t = (uint64_t)steady_now(), c = ++n;
            memcpy(b, &t, 8);
            memcpy(b + 8, &c, 8);
        }
        return hex_of(b, sizeof b);
    }

    /* The head of s's queue when it is due, waiting for it otherwise;
     * false at the stop. */
    bool next_due(Sender *s, WebhookDelivery *d)
    {
        std::unique_lock<std::mutex> lk(mu_);
        for (;;) {
            if (stopping_) return false;
            if (!s->queue.empty()) {
                const int64_t wait = s->queue.front().next_ms - cfg_.wall_ms();
                if (wait <= 0) {
                    *d = s->queue.front();
                    return true;
                }
                cv_.wait_for(lk, std::chrono::milliseconds(std::min<int64_t>(wait, 1000)));
            } else {
                cv_.wait(lk);
            }
        }
    }

    TryResult send_one(Sender *s, const WebhookDelivery &d)
    {
        TryResult r;
        httplib::Client cli(s->parts.scheme + "://" + s->parts.authority);
        const auto bound = std::chrono::milliseconds(cfg_.try_ms);
        cli.set_connection_timeout(bound);
        cli.set_read_timeout(bound);
        cli.set_write_timeout(bound);
        cli.set_keep_alive(false);
        if (s->parts.scheme == "https") {
            cli.enable_server_certificate_verification(true);
            if (!cfg_.ca_file.empty()) cli.set_ca_cert_path(cfg_.ca_file);
        }
        httplib::Request req;
        req.method = "POST";
        req.path = s->parts.path;
        req.headers = {{"Content-Type", "application/json"},
                       {"User-Agent", "crashcollect"},
                       {"X-Crashcollect-Event", d.event},
                       {"X-Crashcollect-Delivery", d.delivery}};
        if (!cfg_.secret.empty()) req.headers.emplace("X-Crashcollect-Signature", webhook_signature(cfg_.secret, d.body));
        req.body = d.body;
        /* The answer's body says nothing we use: read and drop it, bounded. */
        size_t seen = 0;
        req.content_receiver = [&seen](const char *, size_t n, uint64_t, uint64_t) {
            seen += n;
            return seen <= WEBHOOK_ANSWER_MAX;
        };
        {
            std::lock_guard<std::mutex> g(mu_);
            if (stopping_) {
                r.error = "stopped";
                return r;
            }
            s->in_flight = &cli;
            s->deadline = steady_now() + cfg_.try_ms;
            s->cut = false;
        }
        watch_cv_.notify_all();
        httplib::Response res;
        httplib::Error err = httplib::Error::Success;
        const bool ok = cli.send(req, res, err);
        bool cut = false;
        {
            std::lock_guard<std::mutex> g(mu_);
            s->in_flight = nullptr;
            s->deadline = 0;
            cut = s->cut;
        }
        if (res.status > 0 && (ok || err == httplib::Error::Canceled)) r.status = res.status;
        else r.error = cut ? "timeout" : httplib::to_string(err);
        if (!ok && r.status == 0 && r.error.empty()) r.error = "no_answer";
        return r;
    }

    void run(Sender *s)
    {
        WebhookDelivery d;
        while (next_due(s, &d)) {
            const int64_t now = cfg_.wall_ms();
            if (webhook_given_up(cfg_.retry, d.created_ms, now)) {
                finish(s, d, false);
                continue;
            }
            const TryResult r = send_one(s, d);
            const int64_t after = cfg_.wall_ms();
            const bool acked = r.status >= 200 && r.status < 300;
            {
                std::lock_guard<std::mutex> g(mu_);
                s->st.last_status = r.status;
                s->st.last_error = r.error;
                s->st.last_try_ms = after;
                if (stopping_ && !acked) return; /* cut off by the stop: it stays as it was */
            }
            if (acked) {
                finish(s, d, true);
                log("webhook delivered url=" + s->shown + " event=" + d.event + " delivery=" + d.delivery +
                    " status=" + std::to_string(r.status) + " tries=" + std::to_string(d.tries + 1));
                continue;
            }
            const uint32_t tries = d.tries + 1;
            const int64_t next = webhook_next_try(cfg_.retry, tries, after);
            std::lock_guard<std::mutex> g(mu_);
            cfg_.outbox->retry(d.id, tries, next);
            if (!s->queue.empty() && s->queue.front().id == d.id) {
                s->queue.front().tries = tries;
                s->queue.front().next_ms = next;
                s->st.next_try_ms = next;
            }
            log("webhook failed url=" + s->shown + " event=" + d.event + " delivery=" + d.delivery +
                (r.status ? " status=" + std::to_string(r.status) : " reason=" + r.error) +
                " tries=" + std::to_string(tries) + " next_in_ms=" + std::to_string(next - after));
        }
    }

    /* The head is done with: acknowledged, or given up. */
    void finish(Sender *s, const WebhookDelivery &d, bool acked)
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!cfg_.outbox->remove(d.id))
            log("webhook outbox_unwritable delivery=" + d.delivery + " outcome=sent_again_after_restart");
        if (!s->queue.empty() && s->queue.front().id == d.id) s->queue.pop_front();
        s->st.queued = s->queue.size();
        s->st.next_try_ms = s->queue.empty() ? 0 : s->queue.front().next_ms;
        if (acked) {
            s->st.delivered++;
        } else {
            s->st.given_up++;
            log("webhook given_up url=" + s->shown + " event=" + d.event + " delivery=" + d.delivery +
                " tries=" + std::to_string(d.tries));
        }
    }

    /* Cuts off a try past its time: the client's own time-outs restart
     * with every byte, so a receiver that trickles its answer would
     * otherwise hold its queue for ever. */
    void watch()
    {
        std::unique_lock<std::mutex> lk(mu_);
        while (!stopping_) {
            int64_t soonest = INT64_MAX;
            const int64_t now = steady_now();
            for (auto &s : senders_) {
                if (!s->in_flight || s->deadline == 0) continue;
                if (s->deadline <= now) {
                    s->deadline = 0;
                    s->cut = true;
                    s->in_flight->stop();
                } else {
                    soonest = std::min(soonest, s->deadline);
                }
            }
            if (soonest == INT64_MAX) watch_cv_.wait(lk);
            else watch_cv_.wait_for(lk, std::chrono::milliseconds(soonest - now));
        }
    }

    WebhookConfig cfg_;
    std::mutex mu_;
    std::condition_variable cv_;       /* senders: a delivery came, or the stop */
    std::condition_variable watch_cv_; /* the watchdog: a try started, or the stop */
    bool stopping_ = false;
    std::vector<std::unique_ptr<Sender>> senders_;
    std::thread watchdog_;
};

} // namespace

std::string webhook_body(const WebhookEvent &e)
{
    char first[CCLOCK_TEXT_MAX];
    cclock_iso(e.first_seen_ms, first);
    json j = {{"event", e.event},   {"group", e.group},     {"title", e.title}, {"version", e.version},
              {"reports", e.reports}, {"first_seen", first}, {"url", e.url},     {"text", e.text}};
    return reportjson_dump(j);
}

std::string webhook_signature(const std::string &secret, const std::string &body)
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!HMAC(EVP_sha256(), secret.data(), (int)secret.size(), (const unsigned char *)body.data(), body.size(), mac,
              &n))
        return "";
    return "sha256=" + hex_of(mac, n);
}

bool webhook_url_ok(const std::string &url, std::string *why)
{
    UrlParts p;
    if (url.size() > WEBHOOK_URL_MAX) {
        *why = "is longer than " + std::to_string(WEBHOOK_URL_MAX) + " bytes";
        return false;
    }
    for (unsigned char c : url)
        if (c <= ' ' || c >= 0x7f) {
            *why = "holds white space or a byte outside ASCII";
            return false;
        }
    if (!split_url(url, &p) || (p.scheme != "http" && p.scheme != "https")) {
        *why = "must start with http:// or https://";
        return false;
    }
    if (p.authority.empty() || p.authority[0] == ':') {
        *why = "names no host";
        return false;
    }
    if (p.authority.find('@') != std::string::npos) {
        *why = "must not carry a user name or password";
        return false;
    }
    return true;
}

std::string webhook_url_shown(const std::string &url)
{
    UrlParts p;
    if (url.empty() || !split_url(url, &p)) return url.empty() ? "" : "...";
    return p.scheme + "://" + p.authority + (p.path == "/" ? "/" : "/...");
}

int64_t webhook_next_try(const WebhookRetry &r, uint32_t tries, int64_t now_ms)
{
    int64_t pause = r.base_ms;
    for (uint32_t i = 1; i < tries && pause < r.max_ms; i++) pause *= 2;
    return now_ms + std::min(pause, r.max_ms);
}

bool webhook_given_up(const WebhookRetry &r, int64_t created_ms, int64_t now_ms)
{
    return now_ms - created_ms >= r.give_up_ms;
}

std::unique_ptr<WebhookOutbox> webhook_outbox_memory() { return std::make_unique<MemoryOutbox>(); }

std::unique_ptr<WebhookOutbox> webhook_outbox_sqlite(const std::string &path, std::string *why)
{
    auto o = std::make_unique<SqliteOutbox>();
    if (!o->open(path, why)) return nullptr;
    return o;
}

std::unique_ptr<WebhookDispatcher> webhook_start(const WebhookConfig &cfg, std::string *why)
{
    if (!cfg.outbox) {
        *why = "no webhook outbox";
        return nullptr;
    }
    for (size_t i = 0; i < cfg.urls.size(); i++) {
        if (!webhook_url_ok(cfg.urls[i], why)) {
            *why = "--webhook " + webhook_url_shown(cfg.urls[i]) + " " + *why;
            return nullptr;
        }
        for (size_t j = 0; j < i; j++)
            if (cfg.urls[j] == cfg.urls[i]) {
                *why = "--webhook " + webhook_url_shown(cfg.urls[i]) + " is given twice";
                return nullptr;
            }
    }
    auto d = std::make_unique<Dispatcher>(cfg);
    if (!d->start(why)) return nullptr;
    return d;
}
