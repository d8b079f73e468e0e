/* cstore_pg.cpp - the store in a PostgreSQL database that several
 * collectors share.
 *
 * The tables mean what the SQLite file's do and carry the same schema
 * version, in a one-row table of their own. Report ids come from one
 * sequence, so they are unique across collectors. Signature totals and day
 * counts are updated with INSERT ... ON CONFLICT DO UPDATE inside each
 * batch's transaction; every batch takes the row locks in the same order
 * (signatures by their text, then days), so two collectors' batches wait
 * on each other and never deadlock.
 *
 * A batch is sent as one pipeline: its ids are drawn from the sequence
 * first, then BEGIN, the rows, a row of the batch's own token in the
 * commits table, and COMMIT go out together. When the connection breaks
 * after the COMMIT was sent, the outcome is not known: the next put of the
 * same batch first looks for the token, and a batch found there is
 * answered with the ids it was stored under instead of being stored twice.
 *
 * A connection that fails is made again with a back-off (doubling up to
 * BACKOFF_MAX_MS); the put fails with CSTORE_UNAVAILABLE meanwhile and the
 * writer keeps the reports queued. The password of the connection text is
 * kept out of every error text. */
#include "collector/cstore.h"

#include <algorithm>
#include <endian.h>
#include <errno.h>
#include <chrono>
#include <libpq-fe.h>
#include <map>
#include <memory>
#include <new>
#include <poll.h>
#include <random>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include "collector/cclock.h"
#include "collector/cstore_impl.h"
#include "collector/reportjson.h"

using nlohmann::json;

namespace {

#define BACKOFF_FIRST_MS 250
#define BACKOFF_MAX_MS   8000
#define COMMITS_KEPT_MS  (24 * 3600 * 1000LL) /* tokens of committed batches are kept this long */
#define SCHEMA_LOCK      717171               /* the advisory lock held while a schema is set up */
#define ANSWER_WAIT_MS   30000                /* a put gives up on a server that does not answer */

const char *const schema_v2 = R"SQL(
CREATE TABLE reports(
    id BIGSERIAL PRIMARY KEY,
    received_ms BIGINT NOT NULL,
    peer TEXT NOT NULL,
    data BYTEA NOT NULL,
    signature TEXT NOT NULL,
    code BIGINT NOT NULL,
    count BIGINT NOT NULL,
    version TEXT,
    comment TEXT,
    decoded TEXT NOT NULL,
    search TEXT NOT NULL);
CREATE INDEX reports_by_signature ON reports(signature, id);
CREATE INDEX reports_by_time ON reports(received_ms);
CREATE TABLE signatures(
    signature TEXT PRIMARY KEY,
    first_ms BIGINT NOT NULL,
    last_ms BIGINT NOT NULL,
    reports BIGINT NOT NULL,
    comments BIGINT NOT NULL,
    code BIGINT NOT NULL,
    frames TEXT NOT NULL,
    newest_comment TEXT);
CREATE INDEX signatures_by_reports ON signatures(reports DESC);
CREATE TABLE signature_days(
    signature TEXT NOT NULL,
    day TEXT NOT NULL,
    reports BIGINT NOT NULL,
    PRIMARY KEY(signature, day));
CREATE TABLE rejects(
    id BIGSERIAL PRIMARY KEY,
    received_ms BIGINT NOT NULL,
    peer TEXT NOT NULL,
    reason TEXT NOT NULL,
    data BYTEA NOT NULL);
CREATE TABLE commits(
    token TEXT PRIMARY KEY,
    made_ms BIGINT NOT NULL,
    ids BIGINT[] NOT NULL);
)SQL";

/* The newest report by time names the code, frames and comment shown. */
const char *const up_sig_sql =
    "INSERT INTO signatures AS s(signature, first_ms, last_ms, reports, comments, code, frames, newest_comment) "
    "VALUES($1, $2, $2, 1, $3, $4, $5, $6) ON CONFLICT(signature) DO UPDATE SET "
    "first_ms = least(s.first_ms, excluded.first_ms), "
    "reports = s.reports + 1, comments = s.comments + excluded.comments, "
    "code = CASE WHEN excluded.last_ms >= s.last_ms THEN excluded.code ELSE s.code END, "
    "frames = CASE WHEN excluded.last_ms >= s.last_ms THEN excluded.frames ELSE s.frames END, "
    "newest_comment = CASE WHEN excluded.newest_comment IS NOT NULL AND excluded.last_ms >= s.last_ms "
    "THEN excluded.newest_comment ELSE s.newest_comment END, "
    "last_ms = greatest(s.last_ms, excluded.last_ms)";
const char *const ins_report_sql =
    "INSERT INTO reports(id, received_ms, peer, data, signature, code, count, version, comment, decoded, search) "
    "VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)";
const char *const up_day_sql =
    "INSERT INTO signature_days AS d(signature, day, reports) VALUES($1, $2, $3) "
    "ON CONFLICT(signature, day) DO UPDATE SET reports = d.reports + excluded.reports";
const char *const ins_reject_sql = "INSERT INTO rejects(received_ms, peer, reason, data) VALUES($1, $2, $3, $4)";
const char *const trim_rejects_sql = "DELETE FROM rejects WHERE id <= (SELECT max(id) FROM rejects) - $1";
const char *const trim_commits_sql = "DELETE FROM commits WHERE made_ms < $1";
const char *const ins_commit_sql = "INSERT INTO commits(token, made_ms, ids) VALUES($1, $2, $3::bigint[])";

/* The statements of a batch, prepared once on each new connection of the
 * writer so that the server plans them once. */
const char *const batch_statements[][2] = {
    {"ins_report", ins_report_sql}, {"up_sig", up_sig_sql},       {"up_day", up_day_sql},
    {"ins_reject", ins_reject_sql}, {"trim_rejects", trim_rejects_sql}, {"trim_commits", trim_commits_sql},
    {"ins_commit", ins_commit_sql},
};

struct ResDel {
    void operator()(PGresult *r) const { PQclear(r); }
};
using Res = std::unique_ptr<PGresult, ResDel>;

struct ConnDel {
    void operator()(PGconn *c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnDel>;

struct ConninfoDel {
    void operator()(PQconninfoOption *o) const { PQconninfoFree(o); }
};

int64_t steady_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

/* Text the server takes: what is not UTF-8 becomes U+FFFD, as the JSON
 * of the answers shows it anyway. */
std::string utf8(const char *t) { return json::parse(reportjson_dump(json(std::string(t)))).get<std::string>(); }

/* A batch put whose COMMIT went out but whose answer never came. */
struct Unsure {
    bool set = false;
    std::string token;
    std::vector<int64_t> ids;
    uint32_t nr = 0, nj = 0;
    uint64_t fingerprint = 0;
};

struct Pg {
    std::string where;
    std::string password; /* kept out of every error text */
    bool writable = false;
    Conn conn;
    std::string error;
    int64_t next_try = 0;
    int64_t backoff = BACKOFF_FIRST_MS;
    std::string token_base;
    uint64_t batches = 0;
    Unsure unsure;
    bool prepared = false; /* batch_statements on this connection */
};

/* The text without the password. */
std::string clean(const Pg *s, std::string t)
{
    if (!s->password.empty())
        for (size_t at; (at = t.find(s->password)) != std::string::npos;) t.replace(at, s->password.size(), "***");
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    for (char &c : t)
        if (c == '\n') c = ' ';
    return t;
}

/* The SQLSTATE classes of a database that is away or busy for now. */
bool transient(const char *state)
{
    if (!state) return true;
    return !strncmp(state, "08", 2) || !strncmp(state, "40", 2) || !strncmp(state, "53", 2) ||
           !strncmp(state, "57", 2) || !strncmp(state, "58", 2) || !strcmp(state, "55P03");
}

bool broken(const Pg *s) { return !s->conn || PQstatus(s->conn.get()) != CONNECTION_OK; }

int fail_res(Pg *s, const PGresult *r)
{
    if (!r && !s->conn) return CSTORE_UNAVAILABLE; /* dropped: s->error says why */
    const char *msg = r ? PQresultErrorMessage(r) : nullptr;
    if (!msg || !*msg) msg = s->conn ? PQerrorMessage(s->conn.get()) : "no connection";
    s->error = clean(s, msg);
    const char *state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    return broken(s) || transient(state) ? CSTORE_UNAVAILABLE : CSTORE_FAIL;
}

/* Makes the connection when there is none, at most once per back-off. */
int connect(Pg *s)
{
    if (!broken(s)) return CSTORE_OK;
    const int64_t now = steady_ms();
    if (s->conn && now < s->next_try) return CSTORE_UNAVAILABLE;
    if (!s->conn && s->next_try && now < s->next_try) return CSTORE_UNAVAILABLE;
    s->conn.reset();
    /* Defaults first: what the connection text says wins. */
    const char *keys[] = {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                          "keepalives_count", "tcp_user_timeout", "application_name", "dbname", nullptr};
    const char *vals[] = {"5", "1", "10", "5", "3", "15000", "crashcollect", s->where.c_str(), nullptr};
    s->conn.reset(PQconnectdbParams(keys, vals, 1));
    if (!s->conn || PQstatus(s->conn.get()) != CONNECTION_OK) {
        s->error = "the database cannot be reached: " + clean(s, s->conn ? PQerrorMessage(s->conn.get()) : "out of memory");
        s->next_try = now + s->backoff;
        s->backoff = std::min<int64_t>(s->backoff * 2, BACKOFF_MAX_MS);
        return CSTORE_UNAVAILABLE;
    }
    s->backoff = BACKOFF_FIRST_MS;
    s->next_try = 0;
    s->prepared = false;
    Res r(PQexec(s->conn.get(), "SET client_encoding = 'UTF8'; SET synchronous_commit = on"));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return fail_res(s, r.get());
    return CSTORE_OK;
}

/* The parameters of one statement: texts (a null pointer is NULL) and
 * bytes sent as binary. */
struct Params {
    std::vector<std::string> text;
    std::vector<bool> null;
    std::vector<const char *> vals;
    std::vector<int> lens, fmts;
    void add(const char *t)
    {
        text.emplace_back(t ? t : "");
        null.push_back(t == nullptr);
        lens.push_back(0);
        fmts.push_back(0);
    }
    void add(const std::string &t) { add(t.c_str()); }
    void add(int64_t v) { add(std::to_string(v)); }
    void add_bytes(const uint8_t *p, uint32_t n)
    {
        text.emplace_back((const char *)p, n);
        null.push_back(false);
        lens.push_back((int)n);
        fmts.push_back(1);
    }
    /* The pointers, once every parameter is in. */
    void ready()
    {
        vals.resize(text.size());
        for (size_t i = 0; i < text.size(); i++) vals[i] = null[i] ? nullptr : text[i].data();
    }
};

Res run(Pg *s, const char *sql, Params *p = nullptr, int binary_result = 0)
{
    if (p) p->ready();
    return Res(PQexecParams(s->conn.get(), sql, p ? (int)p->vals.size() : 0, nullptr, p ? p->vals.data() : nullptr,
                            p ? p->lens.data() : nullptr, p ? p->fmts.data() : nullptr, binary_result));
}

/* Waits until a result can be taken without blocking; past the deadline
 * (a server that is stopped but whose machine still acknowledges) the
 * connection is dropped and false returned. */
bool wait_answer(Pg *s, int64_t deadline)
{
    PGconn *c = s->conn.get();
    while (PQisBusy(c)) {
        const int64_t left = deadline - steady_ms();
        if (left <= 0) {
            s->error = "the database did not answer within " + std::to_string(ANSWER_WAIT_MS / 1000) + " s";
            s->conn.reset();
            return false;
        }
        pollfd p{PQsocket(c), POLLIN, 0};
        const int n = poll(&p, 1, (int)std::min<int64_t>(left, 1000));
        if (n < 0 && errno != EINTR) {
            s->error = "the connection to the database cannot be watched";
            s->conn.reset();
            return false;
        }
        if (n > 0 && !PQconsumeInput(c)) return true; /* broken: the result says so */
    }
    return true;
}

/* One statement of the writer, waited on for at most ANSWER_WAIT_MS;
 * null when the connection was dropped for want of an answer. */
Res run_bounded(Pg *s, const char *sql, Params *p)
{
    p->ready();
    if (!PQsendQueryParams(s->conn.get(), sql, (int)p->vals.size(), nullptr, p->vals.data(), p->lens.data(),
                           p->fmts.data(), 0))
        return Res();
    const int64_t deadline = steady_ms() + ANSWER_WAIT_MS;
    Res first;
    for (;;) {
        if (!wait_answer(s, deadline)) return Res();
        Res r(PQgetResult(s->conn.get()));
        if (!r) return first;
        if (!first) first = std::move(r);
    }
}

bool ok(const Res &r)
{
    const ExecStatusType t = PQresultStatus(r.get());
    return t == PGRES_COMMAND_OK || t == PGRES_TUPLES_OK;
}

int exec(Pg *s, const char *sql)
{
    Res r(PQexec(s->conn.get(), sql));
    return ok(r) ? CSTORE_OK : fail_res(s, r.get());
}

const char *cell(const PGresult *r, int row, int col)
{
    return PQgetisnull(r, row, col) ? nullptr : PQgetvalue(r, row, col);
}
int64_t num(const PGresult *r, int row, int col)
{
    const char *t = cell(r, row, col);
    return t ? strtoll(t, nullptr, 10) : 0;
}

/* A transaction that rolls back unless committed. */
struct Txn {
    Pg *s;
    bool open = false;
    explicit Txn(Pg *st) : s(st) {}
    int begin()
    {
        int st = exec(s, "BEGIN");
        open = st == CSTORE_OK;
        return st;
    }
    int commit()
    {
        open = false;
        return exec(s, "COMMIT");
    }
    ~Txn()
    {
        if (open && !broken(s)) PQclear(PQexec(s->conn.get(), "ROLLBACK"));
    }
};

std::string day_of(int64_t ms)
{
    char b[CCLOCK_TEXT_MAX];
    cclock_day(ms, b);
    return b;
}

/* The texts of one report as they are sent. */
struct Prepared {
    std::string sig, peer, version, comment, search;
    bool has_version = false, has_comment = false;
    cstore_derived own{};
    const cstore_derived *x = nullptr; /* the writer's, or own */
    Prepared() = default;
    Prepared(const Prepared &) = delete;
    Prepared &operator=(const Prepared &) = delete;
    ~Prepared() { cstore_derived_free(&own); }
};

int prepare_report(Pg *s, const cstore_report_in &in, Prepared *p)
{
    const cdecode_report &d = *in.dec;
    p->x = in.derived;
    if (!p->x) {
        if (cstore_derive(&d, in.n, &p->own) != CSTORE_OK) {
            s->error = "out of memory";
            return CSTORE_FAIL;
        }
        p->x = &p->own;
    }
    try {
        p->sig = utf8(d.sigtext);
        p->peer = utf8(in.peer ? in.peer : "");
        p->has_version = d.version[0] != 0;
        if (p->has_version) p->version = utf8(d.version);
        p->has_comment = d.comment != nullptr;
        if (p->has_comment) p->comment = utf8(d.comment);
        /* Made of the record's raw texts: the server takes only UTF-8. */
        p->search = utf8(p->x->search);
    } catch (const std::bad_alloc &) {
        s->error = "out of memory";
        return CSTORE_FAIL;
    }
    return CSTORE_OK;
}

void report_params(const cstore_report_in &in, const Prepared &p, int64_t id, Params *q)
{
    q->add(id);
    q->add(in.received_ms);
    q->add(p.peer);
    q->add_bytes(in.data, in.n);
    q->add(p.sig);
    q->add((int64_t)in.dec->rec.code);
    q->add((int64_t)in.dec->count);
    q->add(p.has_version ? p.version.c_str() : nullptr);
    q->add(p.has_comment ? p.comment.c_str() : nullptr);
    q->add(p.x->decoded);
    q->add(p.search);
}

void sig_params(const cstore_report_in &in, const Prepared &p, Params *q)
{
    q->add(p.sig);
    q->add(in.received_ms);
    q->add((int64_t)(p.has_comment ? 1 : 0));
    q->add((int64_t)in.dec->rec.code);
    q->add(p.x->frames);
    q->add(p.has_comment ? p.comment.c_str() : nullptr);
}

/* Tells one batch from another (the writer puts a failed batch again as it was). */
uint64_t fingerprint(const cstore_report_in *r, uint32_t nr, const cstore_reject_in *j, uint32_t nj)
{
    uint64_t f = 1469598103934665603ull;
    auto mix = [&f](uint64_t v) { f = (f ^ v) * 1099511628211ull; };
    for (uint32_t i = 0; i < nr; i++) {
        mix((uint64_t)r[i].received_ms);
        mix(r[i].n);
        mix((uint64_t)(uintptr_t)r[i].data);
    }
    for (uint32_t i = 0; i < nj; i++) {
        mix((uint64_t)j[i].received_ms);
        mix(j[i].n);
    }
    return f;
}

/* Ids for n new reports from the shared sequence. */
int draw_ids(Pg *s, uint32_t n, std::vector<int64_t> *ids)
{
    Params p;
    p.add((int64_t)n);
    Res r = run_bounded(s, "SELECT nextval('reports_id_seq') FROM generate_series(1, $1::int)", &p);
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) != (int)n) return fail_res(s, r.get());
    ids->resize(n);
    for (uint32_t i = 0; i < n; i++) (*ids)[i] = num(r.get(), (int)i, 0);
    std::sort(ids->begin(), ids->end());
    return CSTORE_OK;
}

std::string id_array(const std::vector<int64_t> &ids)
{
    std::string t = "{";
    for (size_t i = 0; i < ids.size(); i++) {
        if (i) t += ',';
        t += std::to_string(ids[i]);
    }
    return t + "}";
}

/* Whether the batch of the unsure put was committed after all: 1 with its
 * ids in ids, 0 when it was not, or a CSTORE_ code. */
int settle_unsure(Pg *s, uint32_t nr, int64_t *ids)
{
    Params p;
    p.add(s->unsure.token);
    Res r = run_bounded(s, "SELECT 1 FROM commits WHERE token = $1", &p);
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return fail_res(s, r.get());
    const bool found = PQntuples(r.get()) == 1;
    if (found && ids)
        for (uint32_t i = 0; i < nr; i++) ids[i] = s->unsure.ids[i];
    s->unsure = Unsure();
    return found ? 1 : 0;
}

/* Sends the batch as one pipeline and reads every answer. *sent_commit
 * tells whether the COMMIT went out. */
int put_pipelined(Pg *s, const cstore_report_in *reports, uint32_t nr, const cstore_reject_in *rejects,
                  uint32_t nj, const std::vector<int64_t> &ids, const std::string &token, bool *sent_commit)
{
    std::vector<std::unique_ptr<Prepared>> prep(nr);
    for (uint32_t i = 0; i < nr; i++) {
        prep[i] = std::make_unique<Prepared>();
        int st = prepare_report(s, reports[i], prep[i].get());
        if (st != CSTORE_OK) return st;
    }
    /* Locks in one order for every collector: signatures by text (the
     * reports of one signature in the order they came), then days. */
    std::vector<uint32_t> order(nr);
    for (uint32_t i = 0; i < nr; i++) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return prep[a]->sig < prep[b]->sig; });
    std::map<std::pair<std::string, std::string>, int64_t> days;
    for (uint32_t i = 0; i < nr; i++) days[{prep[i]->sig, day_of(reports[i].received_ms)}]++;

    PGconn *c = s->conn.get();
    if (!s->prepared) {
        for (const auto &st : batch_statements) {
            Res r(PQprepare(c, st[0], st[1], 0, nullptr));
            if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return fail_res(s, r.get());
        }
        s->prepared = true;
    }
    if (!PQenterPipelineMode(c)) return fail_res(s, nullptr);
    struct Leave {
        Pg *s;
        ~Leave()
        {
            if (s->conn && PQpipelineStatus(s->conn.get()) != PQ_PIPELINE_OFF) PQexitPipelineMode(s->conn.get());
        }
    } leave{s};
    int sent = 0;
    /* name: a prepared statement; otherwise sql is sent as it is. */
    auto send_as = [&](const char *name, const char *sql, Params *p) {
        p->ready();
        const int ok = name ? PQsendQueryPrepared(c, name, (int)p->vals.size(), p->vals.data(), p->lens.data(),
                                                  p->fmts.data(), 0)
                            : PQsendQueryParams(c, sql, (int)p->vals.size(), nullptr, p->vals.data(),
                                                p->lens.data(), p->fmts.data(), 0);
        if (!ok) return false;
        sent++;
        return true;
    };
    auto send = [&](const char *sql, Params *p) {
        for (const auto &st : batch_statements)
            if (st[1] == sql) return send_as(st[0], sql, p);
        return send_as(nullptr, sql, p);
    };
    bool all = true;
    {
        Params none;
        all = send("BEGIN", &none);
    }
    for (uint32_t i = 0; all && i < nr; i++) {
        Params p;
        report_params(reports[i], *prep[i], ids[i], &p);
        all = send(ins_report_sql, &p);
    }
    for (uint32_t k = 0; all && k < nr; k++) {
        Params p;
        sig_params(reports[order[k]], *prep[order[k]], &p);
        all = send(up_sig_sql, &p);
    }
    for (auto it = days.begin(); all && it != days.end(); ++it) {
        Params p;
        p.add(it->first.first);
        p.add(it->first.second);
        p.add(it->second);
        all = send(up_day_sql, &p);
    }
    for (uint32_t i = 0; all && i < nj; i++) {
        Params p;
        p.add(rejects[i].received_ms);
        p.add(utf8(rejects[i].peer ? rejects[i].peer : ""));
        p.add(utf8(rejects[i].reason ? rejects[i].reason : "unknown"));
        p.add_bytes(rejects[i].data ? rejects[i].data : (const uint8_t *)"", rejects[i].n);
        all = send(ins_reject_sql, &p);
    }
    if (all && nj) {
        Params p;
        p.add((int64_t)CSTORE_REJECTS_KEPT);
        all = send(trim_rejects_sql, &p);
    }
    const int64_t now = cclock_now_ms();
    if (all && s->batches % 1000 == 1) {
        Params p;
        p.add(now - COMMITS_KEPT_MS);
        all = send(trim_commits_sql, &p);
    }
    if (all) {
        Params p;
        p.add(token);
        p.add(now);
        p.add(id_array(ids));
        all = send(ins_commit_sql, &p);
    }
    if (all) {
        Params none;
        all = send("COMMIT", &none);
        *sent_commit = all;
    }
    if (!PQpipelineSync(c)) all = false;
    if (!all) {
        s->error = clean(s, PQerrorMessage(c));
        return CSTORE_UNAVAILABLE;
    }
    /* Every statement's result and the sync's. */
    int status = CSTORE_OK;
    const int64_t deadline = steady_ms() + ANSWER_WAIT_MS;
    for (int got = 0; got < sent;) {
        if (!wait_answer(s, deadline)) return CSTORE_UNAVAILABLE;
        Res r(PQgetResult(c));
        if (!r) {
            if (broken(s)) return fail_res(s, nullptr);
            continue; /* the end of one statement's results */
        }
        const ExecStatusType t = PQresultStatus(r.get());
        got++;
        if (t == PGRES_PIPELINE_ABORTED) continue;
        if (t != PGRES_COMMAND_OK && t != PGRES_TUPLES_OK && status == CSTORE_OK) status = fail_res(s, r.get());
    }
    for (;;) {
        if (!wait_answer(s, deadline)) return CSTORE_UNAVAILABLE;
        Res r(PQgetResult(c));
        if (!r) {
            if (broken(s)) return fail_res(s, nullptr);
            continue;
        }
        if (PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) break;
    }
    PQexitPipelineMode(c);
    if (status != CSTORE_OK && PQtransactionStatus(c) == PQTRANS_INERROR) {
        Params none;
        run_bounded(s, "ROLLBACK", &none); /* bounded like every other wait of the writer */
    }
    return status;
}

int put_batch(Pg *s, const cstore_report_in *reports, uint32_t nr, const cstore_reject_in *rejects, uint32_t nj,
              int64_t *ids)
{
    if (!s->writable || (nr && !reports) || (nj && !rejects)) return CSTORE_BADARG;
    for (uint32_t i = 0; i < nr; i++)
        if (!reports[i].dec || !reports[i].data || reports[i].n == 0 || reports[i].n > REPORT_DATA_MAX)
            return CSTORE_BADARG;
    try {
        int st = connect(s);
        if (st != CSTORE_OK) return st;
        const uint64_t fp = fingerprint(reports, nr, rejects, nj);
        if (s->unsure.set) {
            if (s->unsure.nr == nr && s->unsure.nj == nj && s->unsure.fingerprint == fp) {
                const int found = settle_unsure(s, nr, ids);
                if (found == 1) return CSTORE_OK;
                if (found != 0) return found;
            }
            s->unsure = Unsure();
        }
        std::vector<int64_t> new_ids;
        if (nr && (st = draw_ids(s, nr, &new_ids)) != CSTORE_OK) return st;
        const std::string token = s->token_base + "-" + std::to_string(++s->batches);
        bool sent_commit = false;
        st = put_pipelined(s, reports, nr, rejects, nj, new_ids, token, &sent_commit);
        if (st == CSTORE_OK) {
            for (uint32_t i = 0; ids && i < nr; i++) ids[i] = new_ids[i];
            return CSTORE_OK;
        }
        if (sent_commit && broken(s)) {
            s->unsure.set = true;
            s->unsure.token = token;
            s->unsure.ids = new_ids;
            s->unsure.nr = nr;
            s->unsure.nj = nj;
            s->unsure.fingerprint = fp;
        }
        return st;
    } catch (const std::bad_alloc &) {
        s->error = "out of memory";
        return CSTORE_FAIL;
    }
}

/* --- the schema ----------------------------------------------------------- */

int schema_version(Pg *s, int *v, bool *has_tables)
{
    Res r = run(s, "SELECT to_regclass('crashcollect_schema') IS NOT NULL, "
                   "to_regclass('reports') IS NOT NULL OR to_regclass('signatures') IS NOT NULL");
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return fail_res(s, r.get());
    const bool has_version = !strcmp(PQgetvalue(r.get(), 0, 0), "t");
    *has_tables = !strcmp(PQgetvalue(r.get(), 0, 1), "t");
    *v = 0;
    if (!has_version) return CSTORE_OK;
    Res q = run(s, "SELECT max(version) FROM crashcollect_schema");
    if (PQresultStatus(q.get()) != PGRES_TUPLES_OK) return fail_res(s, q.get());
    *v = (int)num(q.get(), 0, 0);
    return CSTORE_OK;
}

/* Version 1 kept the bytes and the time and peer of each report only; its
 * reports are decoded again into the version 2 tables, and rows whose
 * bytes no longer decode go to the rejects. */
int upgrade_from_v1(Pg *s)
{
    int st;
    if ((st = exec(s, "ALTER TABLE reports RENAME TO reports_v1")) != CSTORE_OK) return st;
    if ((st = exec(s, "ALTER SEQUENCE IF EXISTS reports_id_seq RENAME TO reports_v1_id_seq")) != CSTORE_OK) return st;
    if ((st = exec(s, schema_v2)) != CSTORE_OK) return st;
    Res rows = run(s, "SELECT received_ms, peer, data FROM reports_v1 ORDER BY id", nullptr, 1);
    if (PQresultStatus(rows.get()) != PGRES_TUPLES_OK) return fail_res(s, rows.get());
    for (int i = 0; i < PQntuples(rows.get()); i++) {
        int64_t when = 0;
        memcpy(&when, PQgetvalue(rows.get(), i, 0), 8);
        when = (int64_t)be64toh((uint64_t)when);
        const std::string peer(PQgetvalue(rows.get(), i, 1), (size_t)PQgetlength(rows.get(), i, 1));
        const uint8_t *data = (const uint8_t *)PQgetvalue(rows.get(), i, 2);
        const int bytes = PQgetlength(rows.get(), i, 2);
        const uint32_t n = bytes > 0 && bytes <= REPORT_DATA_MAX ? (uint32_t)bytes : 0;
        cdecode_report d;
        const int dst = n ? cdecode_parse(data, n, &d) : CDECODE_BADENTRIES;
        if (dst == CDECODE_OK) {
            struct Free {
                cdecode_report *d;
                ~Free() { cdecode_free(d); }
            } f{&d};
            cstore_report_in in{};
            in.received_ms = when;
            in.peer = peer.c_str();
            in.data = data;
            in.n = n;
            in.dec = &d;
            Prepared p;
            if ((st = prepare_report(s, in, &p)) != CSTORE_OK) return st;
            Res id = run(s, "SELECT nextval('reports_id_seq')");
            if (PQresultStatus(id.get()) != PGRES_TUPLES_OK) return fail_res(s, id.get());
            Params q;
            report_params(in, p, num(id.get(), 0, 0), &q);
            Res a = run(s, ins_report_sql, &q);
            if (!ok(a)) return fail_res(s, a.get());
            Params g;
            sig_params(in, p, &g);
            Res b = run(s, up_sig_sql, &g);
            if (!ok(b)) return fail_res(s, b.get());
            Params dd;
            dd.add(p.sig);
            dd.add(day_of(when));
            dd.add((int64_t)1);
            Res c = run(s, up_day_sql, &dd);
            if (!ok(c)) return fail_res(s, c.get());
        } else {
            Params j;
            j.add(when);
            j.add(utf8(peer.c_str()));
            j.add(cdecode_reason(dst));
            j.add_bytes(n ? data : (const uint8_t *)"", n);
            Res a = run(s, ins_reject_sql, &j);
            if (!ok(a)) return fail_res(s, a.get());
        }
    }
    rows.reset();
    if ((st = exec(s, "DROP TABLE reports_v1")) != CSTORE_OK) return st;
    return exec(s, "DELETE FROM crashcollect_schema");
}

int set_up_schema(Pg *s, const char **err)
{
    Txn t(s);
    int st = t.begin();
    if (st != CSTORE_OK) return st;
    /* Collectors that start together set the schema up one at a time. */
    Params lock;
    lock.add((int64_t)SCHEMA_LOCK);
    Res l = run(s, "SELECT pg_advisory_xact_lock($1)", &lock);
    if (!ok(l)) return fail_res(s, l.get());
    int version = 0;
    bool tables = false;
    if ((st = schema_version(s, &version, &tables)) != CSTORE_OK) return st;
    if (version == CSTORE_SQLITE_VERSION) return t.commit();
    if (version > CSTORE_SQLITE_VERSION) {
        *err = "the database was written by a newer collector";
        return CSTORE_FAIL;
    }
    if (version == 0 && tables) {
        *err = "the database holds tables that are not the collector's";
        return CSTORE_FAIL;
    }
    if (version == 0) {
        if ((st = exec(s, "CREATE TABLE crashcollect_schema(version INTEGER NOT NULL)")) != CSTORE_OK ||
            (st = exec(s, schema_v2)) != CSTORE_OK)
            return st;
    } else if (version == CSTORE_SQLITE_VERSION_PREVIOUS) {
        if ((st = upgrade_from_v1(s)) != CSTORE_OK) {
            *err = "the upgrade of the database from the previous version failed";
            return st;
        }
    } else {
        *err = "the database has a schema version this collector does not know";
        return CSTORE_FAIL;
    }
    const std::string set = "INSERT INTO crashcollect_schema(version) VALUES(" + std::to_string(CSTORE_SQLITE_VERSION) + ")";
    if ((st = exec(s, set.c_str())) != CSTORE_OK) return st;
    return t.commit();
}

std::string random_token()
{
    std::random_device rd;
    char b[40];
    snprintf(b, sizeof b, "%08x%08x%08x", rd(), rd(), rd());
    return b;
}

/* A read runs once more on a new connection when the old one broke
 * (the server restarted, say); fn returns a CSTORE_ code. */
template <class F> int reading(Pg *s, F fn)
{
    for (int attempt = 0;; attempt++) {
        int st = connect(s);
        if (st != CSTORE_OK) return st;
        try {
            st = fn();
        } catch (const std::bad_alloc &) {
            s->error = "out of memory";
            return CSTORE_FAIL;
        }
        if (st == CSTORE_OK || st == CSTORE_NOTFOUND || !broken(s) || attempt == 1) return st;
        s->next_try = 0; /* straight away once */
    }
}

/* A text[] literal of the strings. */
std::string text_array(const std::vector<std::string> &v)
{
    std::string t = "{";
    for (size_t i = 0; i < v.size(); i++) {
        t += i ? ",\"" : "\"";
        for (char c : v[i]) {
            if (c == '"' || c == '\\') t += '\\';
            t += c;
        }
        t += '"';
    }
    return t + "}";
}


/* The columns signature, reports, first_ms, last_ms, code, comments,
 * frames, newest_comment of row i. */
std::optional<std::string> opt_cell(const PGresult *r, int row, int col)
{
    const char *t = cell(r, row, col);
    return t ? std::optional<std::string>(t) : std::nullopt;
}

cstore_sig sig_row(const PGresult *r, int i)
{
    cstore_sig g;
    g.signature = PQgetvalue(r, i, 0);
    g.reports = num(r, i, 1);
    g.first_ms = num(r, i, 2);
    g.last_ms = num(r, i, 3);
    g.code = (uint32_t)num(r, i, 4);
    g.comments = num(r, i, 5);
    g.frames = cstore_frames_read(cell(r, i, 6));
    g.newest_comment = opt_cell(r, i, 7);
    return g;
}

/* The bytes of a bytea column in hexadecimal output ("\x0102..."). */
std::vector<uint8_t> bytea_of(const PGresult *r, int row, int col)
{
    std::vector<uint8_t> out;
    size_t n = 0;
    unsigned char *b = PQunescapeBytea((const unsigned char *)PQgetvalue(r, row, col), &n);
    if (!b) throw std::bad_alloc();
    out.assign(b, b + n);
    PQfreemem(b);
    return out;
}

class PgStore final : public Store {
public:
    std::unique_ptr<Pg> pg;

    const char *name() const override { return "postgresql"; }
    const char *last_error() const override { return pg->error.c_str(); }

    int put(const cstore_report_in *reports, uint32_t nr, const cstore_reject_in *rejects, uint32_t nj,
            int64_t *ids) override
    {
        return put_batch(pg.get(), reports, nr, rejects, nj, ids);
    }

    int retain(int64_t before_ms, int64_t *removed) override
    {
        Pg *s = pg.get();
        if (!s->writable) return CSTORE_BADARG;
        return reading(s, [&] {
            Params p;
            p.add(before_ms);
            Res r = run(s, "DELETE FROM reports WHERE received_ms < $1", &p);
            if (!ok(r)) return fail_res(s, r.get());
            if (removed) *removed = strtoll(PQcmdTuples(r.get()), nullptr, 10);
            return CSTORE_OK;
        });
    }

    int signatures(const cstore_filter &f, int64_t now_ms, std::vector<cstore_listed> *out) override
    {
        Pg *s = pg.get();
        if (!out) return CSTORE_BADARG;
        return reading(s, [&] {
            Params p;
            p.add(f.has_code ? std::to_string(f.code).c_str() : nullptr);
            p.add(f.since_ms);
            const std::string version = utf8(f.version.c_str());
            p.add(f.version.empty() ? nullptr : version.c_str());
            const std::string pat = cstore_like_pattern(utf8(f.text.c_str()));
            p.add(f.text.empty() ? nullptr : pat.c_str());
            p.add((int64_t)(f.limit ? f.limit : CSTORE_LIMIT_MAX));
            p.add((int64_t)f.offset);
            Res q = run(s,
                        "SELECT signature, reports, first_ms, last_ms, code, comments, frames, newest_comment "
                        "FROM signatures s WHERE ($1::bigint IS NULL OR code = $1::bigint) AND last_ms >= $2 "
                        "AND ($3::text IS NULL AND $4::text IS NULL OR EXISTS (SELECT 1 FROM reports r "
                        "WHERE r.signature = s.signature AND ($3::text IS NULL OR r.version = $3) "
                        "AND ($4::text IS NULL OR r.search ILIKE $4 OR r.comment ILIKE $4))) "
                        "ORDER BY reports DESC, last_ms DESC, signature COLLATE \"C\" LIMIT $5 OFFSET $6",
                        &p);
            if (PQresultStatus(q.get()) != PGRES_TUPLES_OK) return fail_res(s, q.get());
            const int n = PQntuples(q.get());
            std::vector<std::string> sigs;
            for (int i = 0; i < n; i++) sigs.emplace_back(PQgetvalue(q.get(), i, 0));
            std::vector<cstore_chart> charts(n, cstore_chart(now_ms));
            if (n) {
                Params d;
                d.add(text_array(sigs));
                d.add(charts[0].first_day);
                Res days = run(s, "SELECT signature, day, reports FROM signature_days "
                                  "WHERE signature = ANY($1::text[]) AND day >= $2", &d);
                if (PQresultStatus(days.get()) != PGRES_TUPLES_OK) return fail_res(s, days.get());
                std::map<std::string, int> at;
                for (int i = 0; i < n; i++) at[sigs[i]] = i;
                for (int i = 0; i < PQntuples(days.get()); i++) {
                    auto it = at.find(PQgetvalue(days.get(), i, 0));
                    if (it != at.end()) charts[it->second].add(cell(days.get(), i, 1), num(days.get(), i, 2));
                }
            }
            std::vector<cstore_listed> list;
            for (int i = 0; i < n; i++) list.push_back({sig_row(q.get(), i), std::move(charts[i].counts)});
            *out = std::move(list);
            return CSTORE_OK;
        });
    }

    int signature(const std::string &sig, uint32_t limit, uint32_t offset, cstore_sig_detail *out) override
    {
        Pg *s = pg.get();
        if (!out) return CSTORE_BADARG;
        return reading(s, [&] {
            cstore_sig_detail o;
            Params p;
            p.add(utf8(sig.c_str()));
            Res q = run(s, "SELECT signature, reports, first_ms, last_ms, code, comments, frames, newest_comment "
                           "FROM signatures WHERE signature = $1", &p);
            if (PQresultStatus(q.get()) != PGRES_TUPLES_OK) return fail_res(s, q.get());
            if (PQntuples(q.get()) == 0) return CSTORE_NOTFOUND;
            o.sig = sig_row(q.get(), 0);
            Res days = run(s, "SELECT day, reports FROM signature_days WHERE signature = $1 ORDER BY day COLLATE \"C\"",
                           &p);
            if (PQresultStatus(days.get()) != PGRES_TUPLES_OK) return fail_res(s, days.get());
            for (int i = 0; i < PQntuples(days.get()); i++)
                o.daily.push_back({PQgetvalue(days.get(), i, 0), num(days.get(), i, 1)});
            Params r;
            r.add(utf8(sig.c_str()));
            r.add((int64_t)(limit ? limit : CSTORE_LIMIT_MAX));
            r.add((int64_t)offset);
            Res reps = run(s, "SELECT id, received_ms, peer, count, comment, version, code FROM reports "
                              "WHERE signature = $1 ORDER BY id DESC LIMIT $2 OFFSET $3", &r);
            if (PQresultStatus(reps.get()) != PGRES_TUPLES_OK) return fail_res(s, reps.get());
            for (int i = 0; i < PQntuples(reps.get()); i++) {
                cstore_report_row row;
                row.id = num(reps.get(), i, 0);
                row.received_ms = num(reps.get(), i, 1);
                row.peer = PQgetvalue(reps.get(), i, 2);
                row.count = num(reps.get(), i, 3);
                row.comment = opt_cell(reps.get(), i, 4);
                row.version = opt_cell(reps.get(), i, 5);
                row.code = (uint32_t)num(reps.get(), i, 6);
                o.reports.push_back(std::move(row));
            }
            o.reports_offset = offset;
            *out = std::move(o);
            return CSTORE_OK;
        });
    }

    int report(int64_t id, cstore_raw *out) override
    {
        Pg *s = pg.get();
        if (!out) return CSTORE_BADARG;
        return reading(s, [&] {
            Params p;
            p.add(id);
            Res q = run(s, "SELECT id::text, received_ms::text, peer, data FROM reports WHERE id = $1", &p, 1);
            if (PQresultStatus(q.get()) != PGRES_TUPLES_OK) return fail_res(s, q.get());
            if (PQntuples(q.get()) == 0) return CSTORE_NOTFOUND;
            const int bytes = PQgetlength(q.get(), 0, 3);
            if (bytes <= 0 || bytes > REPORT_DATA_MAX) {
                s->error = "a stored report has data of a size no packet carries";
                return CSTORE_FAIL;
            }
            /* Binary results: texts come as their bytes without a terminator. */
            auto text = [&](int col) {
                return std::string(PQgetvalue(q.get(), 0, col), (size_t)PQgetlength(q.get(), 0, col));
            };
            out->id = strtoll(text(0).c_str(), nullptr, 10);
            out->received_ms = strtoll(text(1).c_str(), nullptr, 10);
            snprintf(out->peer, sizeof out->peer, "%s", text(2).c_str());
            out->n = (uint32_t)bytes;
            memcpy(out->data, PQgetvalue(q.get(), 0, 3), (size_t)bytes);
            return CSTORE_OK;
        });
    }

    int rejects(uint32_t limit, std::vector<cstore_reject_row> *out) override
    {
        Pg *s = pg.get();
        if (!out) return CSTORE_BADARG;
        return reading(s, [&] {
            Params p;
            p.add((int64_t)(limit ? limit : CSTORE_LIMIT_MAX));
            Res q = run(s, "SELECT id, received_ms, peer, reason, data FROM rejects ORDER BY id DESC LIMIT $1", &p);
            if (PQresultStatus(q.get()) != PGRES_TUPLES_OK) return fail_res(s, q.get());
            std::vector<cstore_reject_row> list;
            for (int i = 0; i < PQntuples(q.get()); i++) {
                cstore_reject_row j;
                j.id = num(q.get(), i, 0);
                j.received_ms = num(q.get(), i, 1);
                j.peer = PQgetvalue(q.get(), i, 2);
                j.reason = PQgetvalue(q.get(), i, 3);
                j.data = bytea_of(q.get(), i, 4);
                list.push_back(std::move(j));
            }
            *out = std::move(list);
            return CSTORE_OK;
        });
    }

    int counts(int64_t *reports, int64_t *signatures) override
    {
        Pg *s = pg.get();
        if (!reports || !signatures) return CSTORE_BADARG;
        return reading(s, [&] {
            Res q = run(s, "SELECT (SELECT count(*) FROM reports), (SELECT count(*) FROM signatures)");
            if (PQresultStatus(q.get()) != PGRES_TUPLES_OK) return fail_res(s, q.get());
            *reports = num(q.get(), 0, 0);
            *signatures = num(q.get(), 0, 1);
            return CSTORE_OK;
        });
    }
};

int open_pg(const char *where, bool writable, Pg *s, const char **err)
{
    char *perr = nullptr;
    std::unique_ptr<PQconninfoOption, ConninfoDel> opts(PQconninfoParse(where, &perr));
    if (!opts) {
        PQfreemem(perr);
        *err = "the database address is not a valid postgresql:// address";
        return CSTORE_FAIL;
    }
    for (PQconninfoOption *o = opts.get(); o->keyword; o++)
        if (!strcmp(o->keyword, "password") && o->val) s->password = o->val;
    s->where = where;
    s->writable = writable;
    s->token_base = random_token();
    int st = connect(s);
    if (st != CSTORE_OK) {
        *err = "the database cannot be reached (is the server up, and the address, user and password right?)";
        return st;
    }
    if (writable) {
        if ((st = set_up_schema(s, err)) != CSTORE_OK) {
            if (!**err) *err = "the database cannot be set up (are the user's rights enough?)";
            return st;
        }
        return CSTORE_OK;
    }
    int version = 0;
    bool tables = false;
    if ((st = schema_version(s, &version, &tables)) != CSTORE_OK || version != CSTORE_SQLITE_VERSION) {
        *err = "the database is not of this collector's version";
        return st == CSTORE_OK ? CSTORE_FAIL : st;
    }
    return CSTORE_OK;
}

} // namespace

int cstore_open_pg(const char *where, bool writable, std::unique_ptr<Store> *out, const char **err)
{
    static const char *unused;
    if (!err) err = &unused;
    *err = "";
    if (!out) return CSTORE_BADARG;
    out->reset();
    if (!where) return CSTORE_BADARG;
    try {
        auto s = std::make_unique<PgStore>();
        s->pg = std::make_unique<Pg>();
        const int st = open_pg(where, writable, s->pg.get(), err);
        if (st != CSTORE_OK) return st;
        *out = std::move(s);
        return CSTORE_OK;
    } catch (const std::bad_alloc &) {
        *err = "out of memory";
        return CSTORE_FAIL;
    }
}
int cstore_pg_where(const char *text)
{
    return text && (!strncmp(text, "postgresql://", 13) || !strncmp(text, "postgres://", 11));
}

void cstore_pg_shown(const char *where, char *out, size_t size)
{
    if (!out || !size) return;
    out[0] = 0;
    char *perr = nullptr;
    std::unique_ptr<PQconninfoOption, ConninfoDel> opts(where ? PQconninfoParse(where, &perr) : nullptr);
    PQfreemem(perr);
    if (!opts) {
        snprintf(out, size, "postgresql://(not a valid address)");
        return;
    }
    auto val = [&](const char *k) -> std::string {
        for (PQconninfoOption *o = opts.get(); o->keyword; o++)
            if (!strcmp(o->keyword, k) && o->val) return o->val;
        return "";
    };
    const std::string user = val("user"), host = val("host"), port = val("port"), db = val("dbname");
    snprintf(out, size, "postgresql://%s%s%s%s%s/%s", user.c_str(), user.empty() ? "" : "@", host.c_str(),
             port.empty() ? "" : ":", port.c_str(), db.c_str());
}
