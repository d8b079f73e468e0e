/* cweb.cpp - routes of the pages and the API over the store's queries. */
#include "collector/cweb.h"

#include <algorithm>
#include <condition_variable>
#include <httplib.h>
#include <algorithm>
#include <memory>
#include <mutex>
#include <regex>
#include <string.h>
#include <string>
#include <thread>

#include <openssl/rand.h>

#include "collector/calerts.h"
#include "collector/cclock.h"
#include "collector/cescape.h"
#include "collector/cpage.h"
#include "collector/cpage_groups.h"
#include "collector/cpolicy.h"
#include "collector/cregroup.h"
#include "collector/cserve.h"
#include "collector/csession.h"
#include "collector/cversion.h"
#include "collector/cweb_groups.h"
#include "collector/cweb_json.h"
#include "collector/cwebhook.h"
#include "collector/reportjson.h"

using nlohmann::json;

namespace {

const char *const json_type = "application/json; charset=utf-8";
const char *const html_type = "text/html; charset=utf-8";
const char *const csv_type = "text/csv; charset=utf-8";

/* Thrown by the parameter readers and the store calls; becomes a response. */
struct HttpError {
    int status;
    std::string message;
};

/* The read handles, one per web thread: a handle serves one query at a
 * time, and WAL readers (or server connections) run side by side. Those
 * of a file store can be shed while the web side is quiet (their page
 * caches are most of its memory) and are opened again by the requests
 * that need them. */
class ReaderPool {
public:
    /* Opens n read handles of the store at where; CSTORE_OK or the first
     * failure, with *err a static explanation. */
    int open(const char *where, unsigned n, const char **err)
    {
        where_ = where;
        for (unsigned i = 0; i < n; i++) {
            std::unique_ptr<Store> s;
            const int st = cstore_open(where, false, &s, err);
            if (st != CSTORE_OK) return st;
            idle_.push_back(slots_.size());
            slots_.push_back(std::move(s));
        }
        return CSTORE_OK;
    }

    /* Closes the idle handles of a file store but the one used last, which
     * the next request takes warm (a server's connections are all kept:
     * opening one again costs the server a log-in). Any thread; a handle
     * in use is left alone. */
    void shed()
    {
        if (cstore_pg_where(where_.c_str())) return;
        std::vector<std::unique_ptr<Store>> closing;
        {
            std::lock_guard<std::mutex> g(mu_);
            for (size_t k = 0; k + 1 < idle_.size(); k++)
                if (slots_[idle_[k]]) closing.push_back(std::move(slots_[idle_[k]]));
        }
    }

    /* The handles open now. */
    size_t open_count()
    {
        std::lock_guard<std::mutex> g(mu_);
        return (size_t)std::count_if(slots_.begin(), slots_.end(), [](const auto &s) { return s != nullptr; });
    }

    /* A handle for the scope of one request; throws HttpError 503 when a
     * shed handle cannot be opened again. */
    class Lease {
    public:
        explicit Lease(ReaderPool &p) : pool_(p)
        {
            {
                std::unique_lock<std::mutex> lk(p.mu_);
                p.cv_.wait(lk, [&] { return !p.idle_.empty(); });
                slot_ = p.idle_.back();
                p.idle_.pop_back();
                store_ = p.slots_[slot_].get();
            }
            if (store_) return;
            /* Shed: opened again outside the lock (no other request waits
             * on it), put in its slot under it (open_count reads them all). */
            std::unique_ptr<Store> fresh;
            const char *err = "";
            if (cstore_open(p.where_.c_str(), false, &fresh, &err) != CSTORE_OK) {
                give_back();
                throw HttpError{503, "the store cannot be read now"};
            }
            store_ = fresh.get();
            std::lock_guard<std::mutex> g(p.mu_);
            p.slots_[slot_] = std::move(fresh);
        }
        ~Lease() { give_back(); }
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;
        Store *operator->() const { return store_; }

    private:
        void give_back()
        {
            {
                std::lock_guard<std::mutex> g(pool_.mu_);
                pool_.idle_.push_back(slot_);
            }
            pool_.cv_.notify_one();
        }
        ReaderPool &pool_;
        size_t slot_ = 0;
        Store *store_ = nullptr;
    };

private:
    std::string where_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<Store>> slots_; /* null: shed */
    std::vector<size_t> idle_;                  /* slots not leased, the last given back last */
};

/* A store failure as the HTTP error it becomes. */
void check(int st)
{
    if (st == CSTORE_NOTFOUND) throw HttpError{404, "not found"};
    if (st != CSTORE_OK) throw HttpError{503, "the store cannot be read now"};
}

bool same_token(const std::string &a, const std::string &b)
{
    /* Constant time in the content: no early exit on the first difference. */
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < a.size(); i++) diff |= (unsigned char)(a[i] ^ b[i % (b.size() ? b.size() : 1)]);
    return diff == 0;
}

std::string printable(const std::string &s, size_t max)
{
    std::string o;
    for (unsigned char c : s.substr(0, max)) o += (c > 0x20 && c < 0x7f && c != '"') ? (char)c : '?';
    return o;
}

uint32_t param_uint(const httplib::Request &req, const char *name, uint32_t def, uint32_t lo, uint32_t hi)
{
    if (!req.has_param(name)) return def;
    const std::string v = req.get_param_value(name);
    if (v.empty() || v.size() > 10 || v.find_first_not_of("0123456789") != std::string::npos)
        throw HttpError{400, std::string("the parameter ") + name + " must be a whole number"};
    const unsigned long long n = std::stoull(v);
    if (n < lo || n > hi)
        throw HttpError{400, std::string("the parameter ") + name + " must lie in " + std::to_string(lo) + ".." +
                                 std::to_string(hi)};
    return (uint32_t)n;
}

/* A version filter: a whole version of 4 numbers of at most 65535, or the
 * release line it belongs to (its first one or two numbers), written back
 * without leading zeros as the store keeps versions. Three numbers stay
 * refused: they have always been taken for a mistyped whole version. */
bool version_prefix(const std::string &text, std::string *out)
{
    std::string norm;
    size_t at = 0;
    for (int part = 0; part < 4; part++) {
        const size_t end = std::min(text.find('.', at), text.size());
        const std::string num = text.substr(at, end - at);
        if (num.empty() || num.size() > 5 || num.find_first_not_of("0123456789") != std::string::npos) return false;
        const unsigned long v = std::stoul(num);
        if (v > 65535) return false;
        if (part) norm += '.';
        norm += std::to_string(v);
        if (end == text.size()) {
            if (part == 2) return false;
            *out = norm;
            return true;
        }
        at = end + 1;
    }
    return false; /* a fifth part */
}

/* The place of a listed signature, as the "next" of a list: its reports,
 * last_ms and signature. */
std::string cursor_of(const cstore_sig &g)
{
    return std::to_string(g.reports) + "_" + std::to_string(g.last_ms) + "_" + g.signature;
}

bool read_cursor(const std::string &text, cstore_filter *f)
{
    static const std::regex form("^([0-9]{1,18})_(-?[0-9]{1,18})_([0-9A-F]{4}-[0-9A-F]{4})$");
    std::smatch m;
    if (text.size() > 64 || !std::regex_match(text, m, form)) return false;
    f->has_after = true;
    f->after_reports = std::stoll(m[1].str());
    f->after_last_ms = std::stoll(m[2].str());
    f->after_signature = m[3].str();
    return true;
}

/* A JSON value as a CSV cell's text (before quoting): texts as they are,
 * null as nothing, anything else as JSON. */
std::string csv_text(const json &v)
{
    return v.is_string() ? v.get<std::string>() : v.is_null() ? "" : v.dump();
}

/* Why a web request was refused; the words of the log. */
enum { REFUSED_NO_TOKEN, REFUSED_WRONG_TOKEN, REFUSED_REASONS };
const char *const refused_names[REFUSED_REASONS] = {"no_token", "wrong_token"};

} // namespace

struct cweb {
    cweb_config cfg;
    std::mutex refused_mu;
    cpolicy_logcap refusals{REFUSED_REASONS};
    std::string token;
    std::unique_ptr<SessionTable> sessions;
    WebServer svr{limits(), [this](const std::string &line) { log(line); }};
    ReaderPool readers;
    uint16_t port = 0;
    std::string form_key; /* this run's key of the pages' anti-forgery tokens */

    static WebServer::Limits limits()
    {
        WebServer::Limits l;
        l.threads = CWEB_THREADS;
        l.max_connections = CWEB_MAX_CONNECTIONS;
        l.peer_connections = CWEB_PEER_CONNECTIONS;
        return l;
    }

    /* The load balancer's check, from memory: the web side's own loop
     * answers it while every handler is busy. */
    WebServer::Health health() const
    {
        const bool lost = cwriter_file_lost(cfg.writer);
        const json j = {{"status", lost ? "store_lost" : "ok"},
                        {"pending", cwriter_pending(cfg.writer)},
                        {"connections", cingest_connections(cfg.ingest)}};
        return {lost ? 503 : 200, reportjson_dump(j)};
    }

    void log(const std::string &line)
    {
        if (cfg.log) cfg.log(cfg.log_ctx, line.c_str());
    }

    /* A refused request: a line for the first few of each reason in an
     * interval, a sum for the rest, since anyone who reaches the port can
     * cause them. */
    void refused(int reason, const std::string &peer, const std::string &path)
    {
        const int64_t now = cclock_now_ms();
        std::vector<uint64_t> unlogged;
        bool own, sums;
        {
            std::lock_guard<std::mutex> g(refused_mu);
            sums = refusals.due(now, &unlogged);
            own = refusals.note((size_t)reason, now);
        }
        if (sums)
            for (size_t i = 0; i < unlogged.size(); i++)
                if (unlogged[i])
                    log(std::string("web refused reason=") + refused_names[i] + " unlogged=" +
                        std::to_string(unlogged[i]) + " seconds=" + std::to_string(CPOLICY_LOG_INTERVAL_MS / 1000));
        if (own)
            log("web unauthorized peer=" + printable(peer, 64) + " path=" + printable(path, 120) +
                " reason=" + refused_names[reason]);
    }

    static void send_json(httplib::Response &res, int status, const json &j)
    {
        res.status = status;
        res.set_content(reportjson_dump(j), json_type);
    }

    static bool is_api(const httplib::Request &req) { return req.path.rfind("/api/", 0) == 0; }

    void error(const httplib::Request &req, httplib::Response &res, int status, const std::string &msg)
    {
        res.status = status;
        if (is_api(req))
            res.set_content(reportjson_dump({{"error", msg}, {"status", status}}), json_type);
        else
            res.set_content(cpage_error(status, msg), html_type);
    }

    /* The session id of the request's cookie, or "". */
    static std::string session_of(const httplib::Request &req) { return cookie_value(req, CWEB_COOKIE); }

    /* The value of the request's cookie name, or "". */
    static std::string cookie_value(const httplib::Request &req, const char *name)
    {
        const std::string cookies = req.get_header_value("Cookie");
        const std::string key = std::string(name) + "=";
        size_t at = 0;
        while ((at = cookies.find(key, at)) != std::string::npos) {
            if (at == 0 || cookies[at - 1] == ' ' || cookies[at - 1] == ';') {
                const size_t start = at + key.size();
                const size_t end = cookies.find(';', start);
                return cookies.substr(start, end == std::string::npos ? std::string::npos : end - start);
            }
            at += key.size();
        }
        return "";
    }

    /* The cookie that holds a session id for the session's lifetime, or
     * (with an empty id) ends it in the browser. */
    std::string cookie(const std::string &id) const
    {
        const int64_t age = id.empty() ? 0 : sessions->lifetime_ms() / 1000;
        return std::string(CWEB_COOKIE) + "=" + id + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
               std::to_string(age) + (svr.tls() ? "; Secure" : "");
    }

    /* How the request shows it may pass: the token as a bearer header (the
     * API) or a live session's cookie (the browser). */
    enum { PASS, NONE, WRONG };
    int authorised(const httplib::Request &req)
    {
        const std::string auth = req.get_header_value("Authorization");
        if (auth.rfind("Bearer ", 0) == 0) return same_token(auth.substr(7), token) ? PASS : WRONG;
        const std::string id = session_of(req);
        if (id.empty()) return NONE;
        return sessions->valid(id, cclock_now_ms()) ? PASS : WRONG;
    }

    /* The server reads bodies up to a symbol upload's bound; every other
     * request stays within CWEB_BODY_MAX, told before its body is read. */
    static bool body_allowed(const httplib::Request &req)
    {
        if (req.path == "/api/symbols") return true;
        if (req.has_header("Transfer-Encoding")) return false;
        const std::string n = req.get_header_value("Content-Length");
        return n.empty() || (n.size() <= 12 && n.find_first_not_of("0123456789") == std::string::npos &&
                             std::stoull(n) <= CWEB_BODY_MAX);
    }

    httplib::Server::HandlerResponse gate(const httplib::Request &req, httplib::Response &res)
    {
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Referrer-Policy", "no-referrer");
        res.set_header("X-Frame-Options", "DENY");
        res.set_header("Content-Security-Policy",
                       "default-src 'none'; style-src 'unsafe-inline'; img-src 'self' data:; form-action 'self'; "
                       "frame-ancestors 'none'");
        res.set_header("Cache-Control", "no-store");
        if (!body_allowed(req)) {
            res.status = 413;
            res.set_content(reportjson_dump({{"error", "request body too large"}, {"status", 413}}), json_type);
            WebServer::close_after_answer(); /* its body is never read */
            return httplib::Server::HandlerResponse::Handled;
        }
        if (token.empty() || req.path == "/login" || req.path == "/logout")
            return httplib::Server::HandlerResponse::Unhandled;
        const int how = authorised(req);
        if (how == PASS) return httplib::Server::HandlerResponse::Unhandled;
        refused(how == NONE ? REFUSED_NO_TOKEN : REFUSED_WRONG_TOKEN, req.remote_addr, req.path);
        /* The body, if any, is never read: the connection ends here. */
        WebServer::close_after_answer();
        res.status = 401;
        if (is_api(req)) {
            res.set_header("WWW-Authenticate", "Bearer");
            res.set_content(reportjson_dump({{"error", "unauthorized"}, {"status", 401}}), json_type);
        } else {
            res.set_content(cpage_login(false), html_type);
        }
        return httplib::Server::HandlerResponse::Handled;
    }

    /* Names the frames that symbols cover. */
    void name_frames(std::vector<cstore_frame> &frames)
    {
        if (!cfg.syms || cfg.syms->count() == 0) return;
        for (cstore_frame &f : frames) {
            if (!f.has_module) continue;
            std::optional<csyms_frame> s = cfg.syms->lookup(f.module, f.stamp, f.offset);
            if (!s) continue;
            f.function = s->function;
            f.function_offset = s->function_offset;
            f.file = s->file;
            f.line = s->line;
            f.inlined.clear();
            for (const csyms_inline &in : s->inlined) f.inlined.push_back({in.function, in.file, in.line});
        }
    }

    cstore_filter filter_of(const httplib::Request &req, std::string &code, std::string &version, std::string &q,
                            std::string &since)
    {
        cstore_filter f{};
        code = req.has_param("code") ? req.get_param_value("code") : "";
        version = req.has_param("version") ? req.get_param_value("version") : "";
        q = req.has_param("q") ? req.get_param_value("q") : "";
        since = req.has_param("since") ? req.get_param_value("since") : "";
        if (!code.empty()) {
            if (!reportjson_read_hex32(code, &f.code))
                throw HttpError{400, "the parameter code must be up to 8 hexadecimal digits"};
            f.has_code = 1;
        }
        if (!version.empty()) {
            if (!version_prefix(version, &f.version))
                throw HttpError{400, "the parameter version must look like 1.2.3.4, or 1.2 or 1 for every "
                                     "version under it, each number at most 65535"};
        }
        if (!q.empty()) {
            if (q.size() > CWEB_QUERY_TEXT_MAX) throw HttpError{400, "the parameter q is too long"};
            f.text = q;
        }
        if (!since.empty() && cclock_parse(since.c_str(), &f.since_ms) != 0)
            throw HttpError{400, "the parameter since must be a UTC date or time like 2026-12-18 or "
                                 "2026-12-18T07:00:00Z"};
        f.limit = param_uint(req, "limit", CWEB_LIMIT_DEFAULT, 1, CSTORE_LIMIT_MAX);
        f.offset = param_uint(req, "offset", 0, 0, 1000000000);
        if (req.has_param("after") && !read_cursor(req.get_param_value("after"), &f))
            throw HttpError{400, "the parameter after must be the \"next\" of a list answer"};
        return f;
    }

    json signatures(const httplib::Request &req, cpage_filters *shown = nullptr)
    {
        std::string code, version, q, since;
        cstore_filter f = filter_of(req, code, version, q, since);
        if (shown) *shown = {code, req.has_param("version") ? req.get_param_value("version") : "", q, since};
        std::vector<cstore_listed> list;
        check(ReaderPool::Lease(readers)->signatures(f, cclock_now_ms(), &list));
        for (cstore_listed &l : list) name_frames(l.sig.frames);
        json j = cweb_json_signatures(list);
        /* The cursor of the page after this one: its last row's place. */
        j["next"] = list.size() == f.limit ? json(cursor_of(list.back().sig)) : json(nullptr);
        return j;
    }

    static std::string sig_of(const httplib::Request &req)
    {
        std::string sig = req.matches[1].str();
        for (char &c : sig) c = (char)toupper((unsigned char)c);
        static const std::regex form("^[0-9A-F]{4}-[0-9A-F]{4}$");
        if (!std::regex_match(sig, form)) throw HttpError{404, "no such signature"};
        return sig;
    }

    json signature(const httplib::Request &req)
    {
        const std::string sig = sig_of(req);
        const uint32_t limit = param_uint(req, "limit", CSTORE_LIMIT_MAX, 1, CSTORE_LIMIT_MAX);
        const uint32_t offset = param_uint(req, "offset", 0, 0, 1000000000);
        int64_t before = 0;
        if (req.has_param("before")) {
            const std::string v = req.get_param_value("before");
            if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos)
                throw HttpError{400, "the parameter before must be a report id"};
            before = std::stoll(v);
        }
        cstore_sig_detail d;
        check(ReaderPool::Lease(readers)->signature(sig, limit, offset, before, &d));
        name_frames(d.sig.frames);
        json j = cweb_json_signature(d);
        /* The first frame that symbols name: where the crash lies in the
         * game's own code when the top frame is in a system module. */
        json top = nullptr;
        for (const cstore_frame &f : d.sig.frames)
            if (!f.function.empty()) {
                top = cweb_json_frame(f);
                break;
            }
        j["top_symbolized_frame"] = top;
        /* The before= of the page of older reports. */
        j["reports_next"] = d.reports.size() == limit ? json(d.reports.back().id) : json(nullptr);
        j["group"] = group_ref([&](cstore_runner &q, cstore_group_ref *r) { return cstore_group_of_signature(q, sig, r); });
        return j;
    }

    /* {"group": G, "title": T} of what lookup finds, null when it finds none
     * (or the store keeps no groups). */
    template <class F> json group_ref(F lookup)
    {
        cstore_group_ref r;
        int st;
        {
            ReaderPool::Lease lease(readers);
            cstore_runner *q = lease->groups();
            if (!q) return nullptr;
            st = lookup(*q, &r);
        }
        if (st == CSTORE_NOTFOUND) return nullptr;
        check(st);
        return {{"group", r.id}, {"title", r.title}};
    }

    /* --- crash groups and versions --- */

    static cstore_runner &groups_of(const ReaderPool::Lease &lease)
    {
        cstore_runner *q = lease->groups();
        if (!q) throw HttpError{503, "this store keeps no crash groups"};
        return *q;
    }

    static std::string param(const httplib::Request &req, const char *name)
    {
        return req.has_param(name) ? req.get_param_value(name) : "";
    }

    static int64_t version_of(const std::string &text, const char *what)
    {
        int64_t k = 0;
        if (!cversion_key(text, &k))
            throw HttpError{400, std::string(what) + " must look like 1.2.3.4, each number at most 65535"};
        return k;
    }

    json groups(const httplib::Request &req)
    {
        cstore_group_filter f;
        const std::string version = param(req, "version"), new_in = param(req, "new_in"), code = param(req, "code"),
                          q = param(req, "q"), since = param(req, "since");
        if (!version.empty()) {
            if (!cversion_range(version, &f.version_lo, &f.version_hi))
                throw HttpError{400, "the parameter version must be 1 to 4 numbers like 1.2 or 1.2.3.4, each at most 65535"};
            f.has_version = true;
        }
        if (!new_in.empty()) {
            f.new_in = version_of(new_in, "the parameter new_in");
            f.has_new_in = true;
        }
        if (!code.empty()) {
            if (!reportjson_read_hex32(code, &f.code))
                throw HttpError{400, "the parameter code must be up to 8 hexadecimal digits"};
            f.has_code = true;
        }
        if (q.size() > CWEB_QUERY_TEXT_MAX) throw HttpError{400, "the parameter q is too long"};
        f.text = q;
        if (!since.empty() && cclock_parse(since.c_str(), &f.since_ms) != 0)
            throw HttpError{400, "the parameter since must be a UTC date or time like 2026-12-18 or "
                                 "2026-12-18T07:00:00Z"};
        f.state = param(req, "state");
        TriageState ts;
        if (!f.state.empty() && !triage_state_parse(f.state, &ts))
            throw HttpError{400, "the parameter state must be open, resolved, ignored or regressed"};
        f.limit = param_uint(req, "limit", CWEB_LIMIT_DEFAULT, 1, CSTORE_LIMIT_MAX);
        f.offset = param_uint(req, "offset", 0, 0, 1000000000);
        std::vector<cstore_group> list;
        {
            ReaderPool::Lease lease(readers);
            check(cstore_groups_list(groups_of(lease), f, &list));
        }
        for (cstore_group &g : list) name_frames(g.frames);
        return cweb_groups_list(list);
    }

    static std::string group_id_of(const httplib::Request &req)
    {
        const std::string id = req.matches[1].str();
        if (id.size() != CGROUP_ID_DIGITS || id.find_first_not_of("0123456789abcdef") != std::string::npos)
            throw HttpError{404, "no such group"};
        return id;
    }

    json group(const httplib::Request &req)
    {
        const std::string id = group_id_of(req);
        const uint32_t limit = param_uint(req, "limit", CWEB_LIMIT_DEFAULT, 1, CSTORE_LIMIT_MAX);
        const uint32_t offset = param_uint(req, "offset", 0, 0, 1000000000);
        cstore_group_detail d;
        int st;
        {
            ReaderPool::Lease lease(readers);
            st = cstore_group_get(groups_of(lease), id, limit, offset, &d);
        }
        if (st == CSTORE_NOTFOUND) throw HttpError{404, "no such group"};
        check(st);
        name_frames(d.group.frames);
        json j = cweb_groups_detail(d, offset);
        cstore_group_state gs;
        check(ReaderPool::Lease(readers)->group_state(id, &gs));
        j.update(state_json(gs));
        return j;
    }

    /* counts false: only each version's reports (the top page's selector). */
    json versions(bool counts = true)
    {
        std::vector<cstore_version_row> list;
        ReaderPool::Lease lease(readers);
        check(cstore_versions_list(groups_of(lease), &list, counts));
        return cweb_groups_versions(list);
    }

    json version(const httplib::Request &req)
    {
        int64_t v = 0;
        if (!cversion_key(req.matches[1].str(), &v)) throw HttpError{404, "no such version"};
        const uint32_t limit = param_uint(req, "limit", CWEB_LIMIT_DEFAULT, 1, CSTORE_LIMIT_MAX);
        cstore_version_detail d;
        const int st = version_detail(v, limit, &d);
        if (st == CSTORE_NOTFOUND) throw HttpError{404, "no such version"};
        check(st);
        return cweb_groups_version(d);
    }

    /* A version's top groups with their frames named; CSTORE_NOTFOUND for
     * a version without reports. */
    int version_detail(int64_t v, uint32_t limit, cstore_version_detail *d)
    {
        int st;
        {
            ReaderPool::Lease lease(readers);
            st = cstore_version_get(groups_of(lease), v, limit, d);
        }
        if (st == CSTORE_OK)
            for (cstore_ranked &r : d->top) name_frames(r.group.frames);
        return st;
    }

    json regroup_progress() const
    {
        if (!cfg.regroup) return nullptr;
        const cregroup_progress p = cfg.regroup->progress();
        return {{"running", p.running},
                {"reason", p.reason == cregroup_reason::none ? json(nullptr) : json(cregroup_reason_name(p.reason))},
                {"checked", p.checked},
                {"moved", p.moved},
                {"position", p.position},
                {"end", p.end},
                {"passes", p.passes},
                {"pending", p.pending},
                {"longest_step_ms", p.longest_step_ms}};
    }

    /* A state-changing API call from a page of another site (a form or a
     * script posting across origins) carries that site's Origin: refused,
     * with or without a token. */
    static void same_origin(const httplib::Request &req)
    {
        if (!req.has_header("Origin")) return;
        const std::string origin = req.get_header_value("Origin"), host = req.get_header_value("Host");
        if (origin != "http://" + host && origin != "https://" + host)
            throw HttpError{403, "a request from another site's page is refused"};
    }

    void report(const httplib::Request &req, cstore_raw *raw, json *out)
    {
        const std::string id = req.matches[1].str();
        if (id.empty() || id.size() > 18 || id.find_first_not_of("0123456789") != std::string::npos)
            throw HttpError{404, "no such report"};
        const int st = ReaderPool::Lease(readers)->report(std::stoll(id), raw);
        if (st == CSTORE_NOTFOUND) throw HttpError{404, "no such report"};
        if (st != CSTORE_OK) throw HttpError{503, "the store cannot be read now"};
        if (!out) return;
        cdecode_report d;
        if (cdecode_parse(raw->data, raw->n, &d) != CDECODE_OK)
            throw HttpError{500, "a stored report no longer decodes"};
        reportjson_meta meta{raw->id, raw->received_ms, raw->peer};
        try {
            *out = reportjson_object(d, raw->n, &meta);
            csyms_annotate(cfg.syms, (*out)["record"]);
        } catch (...) {
            cdecode_free(&d);
            throw;
        }
        cdecode_free(&d);
        const int64_t rid = raw->id;
        (*out)["group"] = group_ref([&](cstore_runner &q, cstore_group_ref *r) { return cstore_group_of_report(q, rid, r); });
    }

    /* --- crash groups' states --- */

    static std::string random_hex(size_t bytes)
    {
        std::vector<unsigned char> b(bytes);
        if (RAND_bytes(b.data(), (int)bytes) != 1) throw HttpError{503, "no random numbers now"};
        static const char digits[] = "0123456789abcdef";
        std::string t;
        for (unsigned char c : b) {
            t += digits[c >> 4];
            t += digits[c & 15];
        }
        return t;
    }

    /* The browser's forms session, as its cookie holds it; "" for none. */
    static std::string form_session_of(const httplib::Request &req)
    {
        const std::string sid = cookie_value(req, CWEB_FORM_COOKIE);
        if (sid.size() != 2 * CWEB_FORM_SESSION_BYTES || sid.find_first_not_of("0123456789abcdef") != std::string::npos)
            return "";
        return sid;
    }

    /* The anti-forgery token of a session: the HMAC of its id under this
     * run's key, so that it needs no table and no other session's fits. */
    std::string form_token(const std::string &sid) const { return webhook_signature(form_key, sid).substr(7); }

    /* The token a page's forms carry, giving the browser a session first
     * when it has none. */
    std::string page_form_token(const httplib::Request &req, httplib::Response &res)
    {
        std::string sid = form_session_of(req);
        if (sid.empty()) {
            sid = random_hex(CWEB_FORM_SESSION_BYTES);
            res.set_header("Set-Cookie", std::string(CWEB_FORM_COOKIE) + "=" + sid + "; Path=/; HttpOnly; SameSite=Strict" +
                                             (svr.tls() ? "; Secure" : ""));
        }
        return form_token(sid);
    }

    /* A state-changing request from a page of another site (a form or a
     * script posting across origins) carries that site's Origin: refused. */
    static bool foreign_origin(const httplib::Request &req)
    {
        if (!req.has_header("Origin")) return false;
        const std::string origin = req.get_header_value("Origin"), host = req.get_header_value("Host");
        return origin != "http://" + host && origin != "https://" + host;
    }

    /* A page's form post: from this site's own page (its Origin, which
     * browsers send with every form post) and with its session's token. */
    void check_form(const httplib::Request &req)
    {
        if (foreign_origin(req) || (token.empty() && !req.has_header("Origin"))) {
            refused_form(req, "origin");
            throw HttpError{403, "a form from another site's page is refused"};
        }
        const std::string sid = form_session_of(req);
        const std::string got = req.has_param("form_token") ? req.get_param_value("form_token") : "";
        if (sid.empty() || got.empty() || !same_token(got, form_token(sid))) {
            refused_form(req, "form_token");
            throw HttpError{403, "the form is out of date or not this site's: open the page again"};
        }
    }

    void refused_form(const httplib::Request &req, const char *why)
    {
        log(std::string("form refused reason=") + why + " peer=" + printable(req.remote_addr, 64) +
            " path=" + printable(req.path, 120));
    }

    static json state_json(const cstore_group_state &st)
    {
        json hist = json::array();
        for (const cstore_state_change &c : st.history) {
            char b[CCLOCK_TEXT_MAX];
            cclock_iso(c.at_ms, b);
            hist.push_back({{"at", b},
                            {"from", c.from},
                            {"to", c.to},
                            {"version", c.version.empty() ? json(nullptr) : json(c.version)},
                            {"actor", c.actor}});
        }
        return {{"state", st.state},
                {"resolved_in", st.resolved_in.empty() ? json(nullptr) : json(st.resolved_in)},
                {"history", hist}};
    }

    /* Sets a group's state as asked by actor. */
    void set_state(const std::string &group, const std::string &state, const std::string &version, TriageActor actor)
    {
        if (!cfg.alerts) throw HttpError{503, "this collector keeps no states"};
        TriageState to;
        if (!triage_state_parse(state, &to))
            throw HttpError{400, "state must be \"open\", \"resolved\" or \"ignored\""};
        cstore_group_state out;
        std::string why;
        const int st = cfg.alerts->set_state(group, to, version, actor, cclock_now_ms(), &out, &why);
        if (st == CSTORE_BADARG) throw HttpError{400, why};
        if (st != CSTORE_OK) throw HttpError{503, "the state cannot be kept now"};
    }

    json stats()
    {
        /* The listener's and the writer's figures come from memory, so
         * that the queue can be watched while the store is down; the
         * store's own totals are null then. */
        int64_t reports = 0, sigs = 0, unindexed = 0;
        int st;
        {
            ReaderPool::Lease store(readers);
            st = store->counts(&reports, &sigs);
            if (st == CSTORE_OK) st = store->search_pending(&unindexed);
        }
        json rej = json::object();
        for (int i = 0; i < CINGEST_REASONS; i++) rej[cingest_reason_name(i)] = cingest_rejected(cfg.ingest, i);
        char last[CWRITER_ERROR_MAX];
        cwriter_last_error(cfg.writer, last, sizeof last);
        const bool down = st != CSTORE_OK || cwriter_failing(cfg.writer);
        return {{"reports", st == CSTORE_OK ? json(reports) : json(nullptr)},
                {"signatures", st == CSTORE_OK ? json(sigs) : json(nullptr)},
                {"rejected", rej},
                {"connections", cingest_connections(cfg.ingest)},
                {"pending", cwriter_pending(cfg.writer)},
                {"search_pending", st == CSTORE_OK ? json(unindexed) : json(nullptr)},
                {"regroup", regroup_progress()},
                {"read_handles", readers.open_count()},
                {"store", {{"ok", !down},
                           {"error", last[0] ? json(last) : st != CSTORE_OK ? json("the store cannot be read now")
                                                                          : json(nullptr)}}}};
    }

    /* The body goes straight to a file of its own, whatever its content
     * type: the gate has checked the token before a byte of it is read. */
    void upload_symbols(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader)
    {
        if (!cfg.syms) throw HttpError{503, "symbols are not kept by this collector"};
        /* A game's symbol file may take longer than a request's deadline
         * to come; the sender has shown the token. */
        const uint64_t ms = CSERVE_REQUEST_MS + cfg.max_symbol_bytes * 1000 / ((uint64_t)CWEB_UPLOAD_MIN_KIBS << 10);
        WebServer::extend_request((uint32_t)std::min<uint64_t>(ms, UINT32_MAX));
        char err[SYMFILE_ERR_MAX] = "";
        std::unique_ptr<csyms_upload> up = cfg.syms->begin_upload(cfg.max_symbol_bytes, err, sizeof err);
        if (!up) throw HttpError{503, err[0] ? err : "the symbols cannot be kept now"};
        const bool whole = reader([&](const char *data, size_t n) { return up->write(data, n); });
        if (up->too_large() || res.status == 413)
            throw HttpError{413, "the symbol file is larger than this collector takes (" +
                                     std::to_string(cfg.max_symbol_bytes >> 20) + " MiB)"};
        if (!whole) throw HttpError{400, "the symbol file did not arrive whole"};
        csyms_added added;
        const int st = cfg.syms->finish_upload(std::move(up), &added, err, sizeof err);
        if (st == CSYMS_BADFILE) throw HttpError{400, std::string("not a valid symbol file: ") + err};
        if (st == CSYMS_BADNAME || st == CSYMS_TOOLARGE) throw HttpError{st == CSYMS_BADNAME ? 400 : 413, err};
        if (st != CSYMS_OK) throw HttpError{503, err[0] ? err : "the symbols cannot be kept now"};
        log("symbols added peer=" + printable(req.remote_addr, 64) + " module=" + printable(added.module, 120) +
            " stamp=" + reportjson_hex32(added.stamp) + " functions=" + std::to_string(added.functions));
        /* Reports grouped while this module had no symbols may now be named. */
        if (cfg.regroup) cfg.regroup->request(cregroup_reason::symbols);
        send_json(res, 201,
                  {{"module", added.module}, {"stamp", reportjson_hex32(added.stamp)}, {"functions", added.functions}});
    }

    /* Each URL as it may be shown (its path can be a secret), its last
     * answer and its queue; and the committed reports the alerts could not
     * look at (their queue was full), told about nobody. */
    json webhooks()
    {
        json list = json::array();
        if (!cfg.webhooks) return {{"webhooks", list}, {"unexamined", cfg.alerts ? json(cfg.alerts->dropped()) : json(0)}};
        auto *d = static_cast<WebhookDispatcher *>(cfg.webhooks);
        auto when = [](int64_t ms) -> json {
            if (ms == 0) return nullptr;
            char b[CCLOCK_TEXT_MAX];
            cclock_iso(ms, b);
            return b;
        };
        for (const WebhookUrlStatus &u : d->status())
            list.push_back({{"url", u.url},
                            {"last_status", u.last_status ? json(u.last_status) : json(nullptr)},
                            {"last_error", u.last_error.empty() ? json(nullptr) : json(u.last_error)},
                            {"last_try", when(u.last_try_ms)},
                            {"next_try", when(u.next_try_ms)},
                            {"queued", u.queued},
                            {"delivered", u.delivered},
                            {"given_up", u.given_up},
                            {"refused", u.refused}});
        return {{"webhooks", list}, {"unexamined", cfg.alerts ? json(cfg.alerts->dropped()) : json(0)}};
    }

    template <class F> void route(const char *pattern, F fn, bool post = false)
    {
        auto h = [this, fn](const httplib::Request &req, httplib::Response &res) {
            try {
                fn(req, res);
            } catch (const HttpError &e) {
                error(req, res, e.status, e.message);
            } catch (const std::exception &) {
                error(req, res, 500, "internal error");
            }
        };
        if (post)
            svr.Post(pattern, h);
        else
            svr.Get(pattern, h);
    }

    void routes()
    {
        route("/api/signatures", [this](const httplib::Request &req, httplib::Response &res) {
            send_json(res, 200, signatures(req));
        });
        route("/api/signatures\\.csv", [this](const httplib::Request &req, httplib::Response &res) {
            const json j = signatures(req);
            std::string csv = "signature,reports,first_seen,last_seen,code,comments,top_module,top_offset,newest_comment\r\n";
            for (const json &g : j["signatures"]) {
                const json tf = g.value("top_frame", json(nullptr));
                csv += cescape_csv(csv_text(g["signature"])) + "," + csv_text(g["reports"]) + "," + cescape_csv(csv_text(g["first_seen"])) +
                       "," + cescape_csv(csv_text(g["last_seen"])) + "," + cescape_csv(csv_text(g["code"])) + "," +
                       csv_text(g["comments"]) + "," + cescape_csv(tf.is_object() ? csv_text(tf["module"]) : "") + "," +
                       cescape_csv(tf.is_object() ? csv_text(tf["offset"]) : "") + "," + cescape_csv(csv_text(g["newest_comment"])) +
                       "\r\n";
            }
            res.set_content(csv, csv_type);
            res.set_header("Content-Disposition", "attachment; filename=\"signatures.csv\"");
        });
        route("/api/signatures/([^/]+)", [this](const httplib::Request &req, httplib::Response &res) {
            send_json(res, 200, signature(req));
        });
        route("/api/signatures/([^/]+)/reports\\.csv", [this](const httplib::Request &req, httplib::Response &res) {
            const json j = signature(req);
            std::string csv = "id,received_at,peer,count,version,comment\r\n";
            for (const json &r : j["reports"])
                csv += csv_text(r["id"]) + "," + cescape_csv(csv_text(r["received_at"])) + "," + cescape_csv(csv_text(r["peer"])) + "," +
                       csv_text(r["count"]) + "," + cescape_csv(csv_text(r["version"])) + "," + cescape_csv(csv_text(r["comment"])) +
                       "\r\n";
            res.set_content(csv, csv_type);
            res.set_header("Content-Disposition", "attachment; filename=\"reports.csv\"");
        });
        route("/api/reports/([^/]+)", [this](const httplib::Request &req, httplib::Response &res) {
            cstore_raw raw;
            json j;
            report(req, &raw, &j);
            send_json(res, 200, j);
        });
        route("/api/reports/([^/]+)/raw", [this](const httplib::Request &req, httplib::Response &res) {
            cstore_raw raw;
            report(req, &raw, nullptr);
            res.set_content(std::string((const char *)raw.data, raw.n), "application/octet-stream");
            res.set_header("Content-Disposition", "attachment; filename=\"report-" + std::to_string(raw.id) + ".bin\"");
        });
        svr.Post("/api/symbols", [this](const httplib::Request &req, httplib::Response &res,
                                        const httplib::ContentReader &reader) {
            try {
                upload_symbols(req, res, reader);
            } catch (const HttpError &e) {
                error(req, res, e.status, e.message);
            } catch (const std::exception &) {
                error(req, res, 500, "internal error");
            }
        });
        route(
            "/api/groups/([^/]+)/state",
            [this](const httplib::Request &req, httplib::Response &res) {
                if (foreign_origin(req)) throw HttpError{403, "a request from another site's page is refused"};
                const std::string id = group_id_of(req);
                json body;
                try {
                    body = json::parse(req.body);
                } catch (const json::exception &) {
                    body = nullptr;
                }
                if (!body.is_object() || !body.contains("state") || !body["state"].is_string() ||
                    (body.contains("version") && !body["version"].is_string() && !body["version"].is_null()))
                    throw HttpError{400, "the body must be JSON like {\"state\": \"resolved\", \"version\": \"1.2.0.7\"}"};
                const std::string version =
                    body.contains("version") && body["version"].is_string() ? body["version"].get<std::string>() : "";
                group(req); /* 404 for a group never seen */
                set_state(id, body["state"].get<std::string>(), version, TriageActor::api);
                send_json(res, 200, group(req));
            },
            true);
        route(
            "/groups/([^/]+)/state",
            [this](const httplib::Request &req, httplib::Response &res) {
                check_form(req);
                const std::string id = group_id_of(req);
                group(req);
                set_state(id, req.has_param("state") ? req.get_param_value("state") : "",
                          req.has_param("version") ? req.get_param_value("version") : "", TriageActor::page);
                res.set_redirect("/groups/" + id, 303);
            },
            true);
        route("/api/stats", [this](const httplib::Request &, httplib::Response &res) { send_json(res, 200, stats()); });
        route("/api/groups", [this](const httplib::Request &req, httplib::Response &res) {
            send_json(res, 200, groups(req));
        });
        route("/api/groups/([^/]+)", [this](const httplib::Request &req, httplib::Response &res) {
            send_json(res, 200, group(req));
        });
        route("/api/versions", [this](const httplib::Request &, httplib::Response &res) {
            send_json(res, 200, versions());
        });
        route("/api/versions/([^/]+)", [this](const httplib::Request &req, httplib::Response &res) {
            send_json(res, 200, version(req));
        });
        route(
            "/api/regroup",
            [this](const httplib::Request &req, httplib::Response &res) {
                same_origin(req);
                if (!cfg.regroup) throw HttpError{503, "this collector does not regroup"};
                cfg.regroup->request(cregroup_reason::request);
                log("regroup asked peer=" + printable(req.remote_addr, 64));
                send_json(res, 202, {{"regroup", regroup_progress()}});
            },
            true);
        route("/api/webhooks", [this](const httplib::Request &, httplib::Response &res) {
            send_json(res, 200, webhooks());
        });
        route("/api/rejects", [this](const httplib::Request &req, httplib::Response &res) {
            const uint32_t limit = param_uint(req, "limit", CWEB_LIMIT_DEFAULT, 1, CSTORE_LIMIT_MAX);
            std::vector<cstore_reject_row> list;
            check(ReaderPool::Lease(readers)->rejects(limit, &list));
            send_json(res, 200, cweb_json_rejects(list));
        });
        route("/", [this](const httplib::Request &req, httplib::Response &res) {
            const cpage_group_filters shown{param(req, "version"), param(req, "q"), param(req, "code"),
                                            param(req, "since")};
            /* One whole version and nothing else asked: its top crashers, ranked. */
            int64_t v = 0;
            json ranked = nullptr, list = nullptr;
            if (cversion_key(shown.version, &v) && shown.q.empty() && shown.code.empty() && shown.since.empty()) {
                cstore_version_detail d;
                const int st = version_detail(v, CWEB_LIMIT_DEFAULT, &d);
                if (st == CSTORE_OK)
                    ranked = cweb_groups_version(d);
                else if (st == CSTORE_NOTFOUND)
                    ranked = {{"version", shown.version}, {"top_groups", json::array()}};
                else
                    check(st);
            } else {
                list = groups(req);
            }
            res.set_content(cpage_groups_top(list, ranked, versions(false), stats(), shown), html_type);
        });
        route("/signatures", [this](const httplib::Request &req, httplib::Response &res) {
            cpage_filters shown;
            const json list = signatures(req, &shown);
            res.set_content(cpage_top(list, stats(), shown), html_type);
        });
        route("/groups/([^/]+)", [this](const httplib::Request &req, httplib::Response &res) {
            const json g = group(req);
            res.set_content(cpage_group(g, param_uint(req, "limit", CWEB_LIMIT_DEFAULT, 1, CSTORE_LIMIT_MAX),
                                        cfg.alerts ? page_form_token(req, res) : ""),
                            html_type);
        });
        route("/versions", [this](const httplib::Request &, httplib::Response &res) {
            res.set_content(cpage_versions(versions()), html_type);
        });
        route("/versions/([^/]+)", [this](const httplib::Request &req, httplib::Response &res) {
            res.set_content(cpage_version(version(req)), html_type);
        });
        route("/signatures/([^/]+)", [this](const httplib::Request &req, httplib::Response &res) {
            res.set_content(cpage_signature(signature(req), cclock_now_ms()), html_type);
        });
        route("/reports/([^/]+)", [this](const httplib::Request &req, httplib::Response &res) {
            cstore_raw raw;
            json j;
            report(req, &raw, &j);
            res.set_content(cpage_report(j, raw.data, raw.n), html_type);
        });
        route("/login", [](const httplib::Request &, httplib::Response &res) {
            res.set_content(cpage_login(false), html_type);
        });
        route(
            "/login",
            [this](const httplib::Request &req, httplib::Response &res) {
                /* The token counts in the form body only: one in the address
                 * would stay in proxies' logs and the browser's history. */
                if (req.target.find('?') != std::string::npos) {
                    WebServer::close_after_answer();
                    throw HttpError{400, "the token goes in the form's body, never in the address"};
                }
                httplib::Params form;
                if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0)
                    httplib::detail::parse_query_text(req.body, form);
                const auto at = form.find("token");
                const std::string got = at == form.end() ? "" : at->second;
                if (token.empty() || got.empty() || !same_token(got, token)) {
                    if (!token.empty())
                        refused(got.empty() ? REFUSED_NO_TOKEN : REFUSED_WRONG_TOKEN, req.remote_addr, "/login");
                    res.status = 401;
                    res.set_content(cpage_login(!got.empty()), html_type);
                    return;
                }
                const std::string id = sessions->create(cclock_now_ms());
                if (id.empty()) throw HttpError{503, "no session can be made now"};
                res.set_header("Set-Cookie", cookie(id));
                res.set_redirect("/", 303);
            },
            true);
        route(
            "/logout",
            [this](const httplib::Request &req, httplib::Response &res) {
                const std::string id = session_of(req);
                if (!id.empty()) sessions->end(id);
                res.set_header("Set-Cookie", cookie(""));
                res.set_redirect("/login", 303);
            },
            true);
        svr.set_error_handler([this](const httplib::Request &req, httplib::Response &res) {
            if (res.status == 404 && res.body.empty()) error(req, res, 404, "not found");
        });
    }
};

extern "C" int cweb_token_ok(const char *token)
{
    if (!token) return 0;
    const size_t n = strlen(token);
    if (n < 16 || n > 256) return 0;
    for (size_t i = 0; i < n; i++) {
        const char c = token[i];
        if (!isalnum((unsigned char)c) && !strchr("-._~+/=", c)) return 0;
    }
    return 1;
}

extern "C" cweb *cweb_create(const cweb_config *cfg, const char **err)
{
    static const char *unused;
    if (!err) err = &unused;
    *err = "";
    if (!cfg || !cfg->host || !cfg->store_where || !cfg->ingest || !cfg->writer) {
        *err = "incomplete web settings";
        return nullptr;
    }
    std::unique_ptr<cweb> w(new cweb);
    w->cfg = *cfg;
    w->token = cfg->token ? cfg->token : "";
    w->sessions = std::make_unique<SessionTable>(
        (int64_t)(cfg->session_hours ? cfg->session_hours : CSESSION_HOURS_DEFAULT) * 3600000);
    unsigned char key[32];
    if (RAND_bytes(key, sizeof key) != 1) {
        *err = "no random numbers for the pages' forms";
        return nullptr;
    }
    w->form_key.assign((const char *)key, sizeof key);
    const char *serr = "";
    if (w->readers.open(cfg->store_where, CWEB_THREADS, &serr) != CSTORE_OK) {
        *err = serr;
        return nullptr;
    }
    if (!w->cfg.max_symbol_bytes) w->cfg.max_symbol_bytes = (uint64_t)CSYMS_UPLOAD_MIB_DEFAULT << 20;
    w->svr.set_payload_max_length((size_t)std::max<uint64_t>(CWEB_BODY_MAX, w->cfg.max_symbol_bytes));
    cweb *raw = w.get();
    w->svr.set_pre_routing_handler(
        [raw](const httplib::Request &req, httplib::Response &res) { return raw->gate(req, res); });
    w->routes();
    w->svr.set_health([raw] { return raw->health(); });
    std::string why;
    if (cfg->tls_cert && cfg->tls_key && !w->svr.use_tls(cfg->tls_cert, cfg->tls_key, &why)) {
        static thread_local std::string tls_err;
        tls_err = "--tls-cert/--tls-key: " + why;
        *err = tls_err.c_str();
        return nullptr;
    }
    if (!w->svr.bind(cfg->host, cfg->port, &why)) {
        *err = "the web address cannot be bound (in use, or not an address of this machine)";
        return nullptr;
    }
    w->port = w->svr.port();
    return w.release();
}

extern "C" uint16_t cweb_port(const cweb *w) { return w ? w->port : 0; }

void cweb_shed(cweb *w)
{
    if (w) w->readers.shed();
}

extern "C" int cweb_start(cweb *w)
{
    if (!w) return -1;
    return w->svr.start() ? 0 : -1;
}

extern "C" void cweb_stop(cweb *w)
{
    if (!w) return;
    w->svr.stop();
    delete w;
}
