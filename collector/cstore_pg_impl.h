/* cstore_pg_impl.h - the PostgreSQL store's parts, shared by its files:
 * the connection with its back-off and bounded waits (cstore_pg_conn.cpp),
 * the idempotent batch (cstore_pg_batch.cpp), the schema and its upgrades
 * (cstore_pg_schema.cpp) and the queries (cstore_pg.cpp). Not for callers
 * of the store.
 *
 * Errors: functions that return int give a CSTORE_ code, with the reason
 * in Pg::error (never the password); they throw only std::bad_alloc. */
#ifndef COLLECTOR_CSTORE_PG_IMPL_H
#define COLLECTOR_CSTORE_PG_IMPL_H

#include <libpq-fe.h>
#include <memory>
#include <stdint.h>
#include <string>
#include <vector>

#include "collector/cstore.h"
#include "collector/cstore_groups.h"

namespace cpg {

#define BACKOFF_FIRST_MS 250
#define BACKOFF_MAX_MS   8000
#define ANSWER_WAIT_MS   30000 /* a put gives up on a server that does not answer */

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

int64_t steady_ms();

/* Text the server takes: what is not UTF-8 becomes U+FFFD, as the JSON
 * of the answers shows it anyway. */
std::string utf8(const char *t);

std::string day_of(int64_t ms);

/* A batch put whose COMMIT went out but whose answer never came. */
struct Unsure {
    bool set = false;
    std::string token;
    std::vector<int64_t> ids;
    uint32_t nr = 0, nj = 0;
    uint64_t fingerprint = 0;
};

/* One handle's connection and state. */
struct Pg {
    std::string where;
    std::string password; /* kept out of every error text */
    bool writable = false;
    Conn conn;
    std::string error;
    int64_t next_try = 0;
    int64_t backoff = BACKOFF_FIRST_MS;
    std::string node;       /* this collector's row of the totals */
    std::string token_base; /* of this handle's batch tokens */
    uint64_t batches = 0;
    Unsure unsure;
    bool prepared = false; /* the batch's statements on this connection */
};

/* The text without the password, on one line. */
std::string clean(const Pg *s, std::string t);

/* Whether the SQLSTATE is of a database that is away or busy for now. */
bool transient(const char *state);

bool broken(const Pg *s);

/* The status of a failed result (null: the connection's), its reason noted. */
int fail_res(Pg *s, const PGresult *r);

/* Makes the connection when there is none, at most once per back-off;
 * a read handle's statements are bounded by CSTORE_QUERY_MS there. */
int connect(Pg *s);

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

Res run(Pg *s, const char *sql, Params *p = nullptr, int binary_result = 0);

/* Waits until a result can be taken without blocking; past the deadline
 * (a server that is stopped but whose machine still acknowledges) the
 * connection is dropped and false returned. */
bool wait_answer(Pg *s, int64_t deadline);

/* One statement of the writer, waited on for at most ANSWER_WAIT_MS;
 * null when the connection was dropped for want of an answer. */
Res run_bounded(Pg *s, const char *sql, Params *p);

bool ok(const Res &r);
int exec(Pg *s, const char *sql);
const char *cell(const PGresult *r, int row, int col);
int64_t num(const PGresult *r, int row, int col);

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

/* Puts the batch (cstore.h's put) as one pipeline, recognising a batch
 * whose commit went unanswered when it comes again. */
int put_batch(Pg *s, const cstore_report_in *reports, uint32_t nr, const cstore_reject_in *rejects, uint32_t nj,
              int64_t *ids);

/* The reports and rejects one at a time, inside a transaction the caller
 * holds (the upgrade of an old schema). */
int put_plain(Pg *s, const cstore_report_in *reports, uint32_t nr, const cstore_reject_in *rejects, uint32_t nj);

/* Brings the database to the schema of now (writable handles), or checks
 * that it is at it; *err a static explanation on failure. */
int set_up_schema(Pg *s, const char **err);
int check_schema(Pg *s, const char **err);

/* The crash groups' parameters (cstore_groups.h) as texts, as every
 * other parameter goes. */
void group_params(const std::vector<cstore_value> &v, Params *p);

/* A text[] or bytea[] literal; a null entry of texts is NULL. */
std::string text_array(const std::vector<const std::string *> &v);
std::string bytea_array(const std::vector<std::string> &v);

} // namespace cpg

#endif
