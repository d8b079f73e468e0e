/* cstore_pg_conn.cpp - the PostgreSQL store's connection: made again with
 * a back-off when it breaks, every wait of the writer bounded, and the
 * password kept out of every error text. */
#include "collector/cstore_pg_impl.h"

#include <algorithm>
#include <chrono>
#include <errno.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <string.h>

#include "collector/cclock.h"
#include "collector/reportjson.h"

using nlohmann::json;

namespace cpg {

int64_t steady_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string utf8(const char *t) { return json::parse(reportjson_dump(json(std::string(t)))).get<std::string>(); }

std::string day_of(int64_t ms)
{
    char b[CCLOCK_TEXT_MAX];
    cclock_day(ms, b);
    return b;
}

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
    /* A read is bounded on the server, so that a search gone wild frees
     * its web thread and its connection. */
    const std::string set = "SET client_encoding = 'UTF8'; SET synchronous_commit = on" +
                            (s->writable ? std::string()
                                         : "; SET statement_timeout = " + std::to_string(CSTORE_QUERY_MS));
    Res r(PQexec(s->conn.get(), set.c_str()));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return fail_res(s, r.get());
    return CSTORE_OK;
}

Res run(Pg *s, const char *sql, Params *p, int binary_result)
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

std::string text_array(const std::vector<const std::string *> &v)
{
    std::string t = "{";
    for (size_t i = 0; i < v.size(); i++) {
        if (i) t += ',';
        if (!v[i]) {
            t += "NULL";
            continue;
        }
        t += '"';
        for (char c : *v[i]) {
            if (c == '"' || c == '\\') t += '\\';
            t += c;
        }
        t += '"';
    }
    return t + "}";
}

std::string bytea_array(const std::vector<std::string> &v)
{
    static const char digits[] = "0123456789abcdef";
    std::string t = "{";
    for (size_t i = 0; i < v.size(); i++) {
        /* "\\x0102": the element's text is \x0102, its backslash escaped. */
        t += i ? ",\"\\\\x" : "\"\\\\x";
        for (unsigned char c : v[i]) {
            t += digits[c >> 4];
            t += digits[c & 15];
        }
        t += '"';
    }
    return t + "}";
}

void group_params(const std::vector<cstore_value> &v, Params *p)
{
    for (const cstore_value &x : v) {
        if (x.kind == cstore_value::integer)
            p->add(x.i);
        else if (x.kind == cstore_value::text)
            p->add(utf8(x.t.c_str()));
        else
            p->add((const char *)nullptr);
    }
}

} // namespace cpg
