/* cstore_sqlite.cpp - the embedded store in one SQLite file.
 *
 * Reports keep their data bytes beside the columns decoded from them, so
 * the schema can change and be rebuilt: an older file is upgraded in place
 * by decoding every report again. Signatures carry running totals and a
 * count per day, which outlive the reports that retention removes. */
#include "collector/cstore.h"

#include <memory>
#include <new>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include "collector/cclock.h"
#include "collector/cstore_impl.h"
#include "collector/reportjson.h"

namespace {

/* The schema of version 2, the one written now. */
const char *const schema_v2 = R"SQL(
CREATE TABLE reports(
    id INTEGER PRIMARY KEY,
    received_ms INTEGER NOT NULL,
    peer TEXT NOT NULL,
    data BLOB NOT NULL,
    signature TEXT NOT NULL,
    code INTEGER NOT NULL,
    count INTEGER NOT NULL,
    version TEXT,
    comment TEXT,
    decoded TEXT NOT NULL,
    search TEXT NOT NULL);
CREATE INDEX reports_by_signature ON reports(signature, id);
CREATE INDEX reports_by_time ON reports(received_ms);
CREATE TABLE signatures(
    signature TEXT PRIMARY KEY,
    first_ms INTEGER NOT NULL,
    last_ms INTEGER NOT NULL,
    reports INTEGER NOT NULL,
    comments INTEGER NOT NULL,
    code INTEGER NOT NULL,
    frames TEXT NOT NULL,
    newest_comment TEXT) WITHOUT ROWID;
CREATE INDEX signatures_by_reports ON signatures(reports DESC);
CREATE TABLE signature_days(
    signature TEXT NOT NULL,
    day TEXT NOT NULL,
    reports INTEGER NOT NULL,
    PRIMARY KEY(signature, day)) WITHOUT ROWID;
CREATE TABLE rejects(
    id INTEGER PRIMARY KEY,
    received_ms INTEGER NOT NULL,
    peer TEXT NOT NULL,
    reason TEXT NOT NULL,
    data BLOB NOT NULL);
)SQL";

struct StmtDel {
    void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDel>;

struct Db {
    sqlite3 *db = nullptr;
    bool writable = false;
    std::string error;
    Stmt ins_report, up_sig, up_day, ins_reject, trim_rejects;
    ~Db()
    {
        ins_report.reset();
        up_sig.reset();
        up_day.reset();
        ins_reject.reset();
        trim_rejects.reset();
        if (db) sqlite3_close_v2(db);
    }
};

int status_of(int rc)
{
    switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW: return CSTORE_OK;
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PERM: return CSTORE_UNAVAILABLE;
    default: return CSTORE_FAIL;
    }
}

int fail(Db *s, int rc)
{
    s->error = sqlite3_errstr(rc);
    if (s->db && sqlite3_errcode(s->db) != SQLITE_OK) s->error = sqlite3_errmsg(s->db);
    return status_of(rc);
}

int exec(Db *s, const char *sql)
{
    int rc = sqlite3_exec(s->db, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? CSTORE_OK : fail(s, rc);
}

int prepare(Db *s, const char *sql, Stmt *out)
{
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v3(s->db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    if (rc != SQLITE_OK) return fail(s, rc);
    out->reset(st);
    return CSTORE_OK;
}

/* A statement for one query; reset and cleared bindings when it goes. */
struct Use {
    sqlite3_stmt *st;
    explicit Use(const Stmt &s) : st(s.get()) {}
    ~Use()
    {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
    }
};

/* A transaction that rolls back unless committed. */
struct Txn {
    Db *s;
    bool open = false;
    explicit Txn(Db *st) : s(st) {}
    int begin()
    {
        int st = exec(s, "BEGIN IMMEDIATE");
        open = st == CSTORE_OK;
        return st;
    }
    int commit()
    {
        int st = exec(s, "COMMIT");
        if (st == CSTORE_OK) open = false;
        return st;
    }
    ~Txn()
    {
        if (open) sqlite3_exec(s->db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
};

void bind_text(sqlite3_stmt *st, int i, const char *t)
{
    if (t)
        sqlite3_bind_text(st, i, t, -1, SQLITE_TRANSIENT);
    else
        sqlite3_bind_null(st, i);
}

const char *col_text(sqlite3_stmt *st, int i)
{
    const unsigned char *t = sqlite3_column_text(st, i);
    return t ? (const char *)t : nullptr;
}

std::string day_of(int64_t ms)
{
    char b[CCLOCK_TEXT_MAX];
    cclock_day(ms, b);
    return b;
}

int prepare_writer(Db *s)
{
    int st;
    if ((st = prepare(s, "INSERT INTO reports(received_ms, peer, data, signature, code, count, "
                         "version, comment, decoded, search) VALUES(?,?,?,?,?,?,?,?,?,?)",
                      &s->ins_report)) != CSTORE_OK)
        return st;
    /* The newest report by time names the code, frames and comment shown. */
    if ((st = prepare(s, "INSERT INTO signatures(signature, first_ms, last_ms, reports, comments, "
                         "code, frames, newest_comment) VALUES(?1,?2,?2,1,?3,?4,?5,?6) "
                         "ON CONFLICT(signature) DO UPDATE SET "
                         "first_ms = min(first_ms, excluded.first_ms), "
                         "reports = reports + 1, comments = comments + excluded.comments, "
                         "code = iif(excluded.last_ms >= last_ms, excluded.code, code), "
                         "frames = iif(excluded.last_ms >= last_ms, excluded.frames, frames), "
                         "newest_comment = iif(excluded.newest_comment IS NOT NULL AND "
                         "excluded.last_ms >= last_ms, excluded.newest_comment, newest_comment), "
                         "last_ms = max(last_ms, excluded.last_ms)",
                      &s->up_sig)) != CSTORE_OK)
        return st;
    if ((st = prepare(s, "INSERT INTO signature_days(signature, day, reports) VALUES(?,?,1) "
                         "ON CONFLICT(signature, day) DO UPDATE SET reports = reports + 1",
                      &s->up_day)) != CSTORE_OK)
        return st;
    if ((st = prepare(s, "INSERT INTO rejects(received_ms, peer, reason, data) VALUES(?,?,?,?)",
                      &s->ins_reject)) != CSTORE_OK)
        return st;
    return prepare(s, "DELETE FROM rejects WHERE id <= (SELECT max(id) FROM rejects) - ?",
                   &s->trim_rejects);
}

int step_done(Db *s, sqlite3_stmt *st)
{
    int rc = sqlite3_step(st);
    return rc == SQLITE_DONE ? CSTORE_OK : fail(s, rc);
}

int put_report(Db *s, const cstore_report_in &in, int64_t *id)
{
    const cdecode_report &d = *in.dec;
    cstore_derived own{};
    struct Own {
        cstore_derived *d;
        ~Own() { cstore_derived_free(d); }
    } own_holder{&own};
    const cstore_derived *x = in.derived;
    if (!x) {
        if (cstore_derive(&d, in.n, &own) != CSTORE_OK) {
            s->error = "out of memory";
            return CSTORE_FAIL;
        }
        x = &own;
    }
    const char *peer = in.peer ? in.peer : "";
    {
        Use u(s->ins_report);
        sqlite3_bind_int64(u.st, 1, in.received_ms);
        bind_text(u.st, 2, peer);
        sqlite3_bind_blob(u.st, 3, in.data, (int)in.n, SQLITE_STATIC);
        bind_text(u.st, 4, d.sigtext);
        sqlite3_bind_int64(u.st, 5, d.rec.code);
        sqlite3_bind_int64(u.st, 6, d.count);
        bind_text(u.st, 7, d.version[0] ? d.version : nullptr);
        bind_text(u.st, 8, d.comment);
        bind_text(u.st, 9, x->decoded);
        bind_text(u.st, 10, x->search);
        int st = step_done(s, u.st);
        if (st != CSTORE_OK) return st;
        if (id) *id = sqlite3_last_insert_rowid(s->db);
    }
    {
        Use u(s->up_sig);
        bind_text(u.st, 1, d.sigtext);
        sqlite3_bind_int64(u.st, 2, in.received_ms);
        sqlite3_bind_int(u.st, 3, d.comment ? 1 : 0);
        sqlite3_bind_int64(u.st, 4, d.rec.code);
        bind_text(u.st, 5, x->frames);
        bind_text(u.st, 6, d.comment);
        int st = step_done(s, u.st);
        if (st != CSTORE_OK) return st;
    }
    Use u(s->up_day);
    bind_text(u.st, 1, d.sigtext);
    bind_text(u.st, 2, day_of(in.received_ms).c_str());
    return step_done(s, u.st);
}

int put_reject(Db *s, const cstore_reject_in &in)
{
    Use u(s->ins_reject);
    sqlite3_bind_int64(u.st, 1, in.received_ms);
    bind_text(u.st, 2, in.peer ? in.peer : "");
    bind_text(u.st, 3, in.reason ? in.reason : "unknown");
    sqlite3_bind_blob(u.st, 4, in.data ? in.data : (const uint8_t *)"", (int)in.n, SQLITE_STATIC);
    return step_done(s, u.st);
}

/* The one integer a query such as a pragma answers. */
int single_int(Db *s, const char *sql, int *v)
{
    Stmt st;
    int r = prepare(s, sql, &st);
    if (r != CSTORE_OK) return r;
    int rc = sqlite3_step(st.get());
    if (rc != SQLITE_ROW) return fail(s, rc);
    *v = sqlite3_column_int(st.get(), 0);
    return CSTORE_OK;
}

int user_version(Db *s, int *v) { return single_int(s, "PRAGMA user_version", v); }

/* Version 1 kept the bytes and the time and peer of each report only. Its
 * reports are decoded again into the version 2 tables; rows whose bytes
 * no longer decode (they could not have been stored as reports) go to the
 * rejects, so that nothing that was kept is lost. */
int upgrade_from_v1(Db *s)
{
    int st;
    if ((st = exec(s, "ALTER TABLE reports RENAME TO reports_v1")) != CSTORE_OK) return st;
    if ((st = exec(s, schema_v2)) != CSTORE_OK) return st;
    if ((st = prepare_writer(s)) != CSTORE_OK) return st;
    Stmt rows;
    if ((st = prepare(s, "SELECT received_ms, peer, data FROM reports_v1 ORDER BY id", &rows)) != CSTORE_OK)
        return st;
    int rc;
    while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
        const int64_t when = sqlite3_column_int64(rows.get(), 0);
        const char *peer = col_text(rows.get(), 1);
        const uint8_t *data = (const uint8_t *)sqlite3_column_blob(rows.get(), 2);
        const int bytes = sqlite3_column_bytes(rows.get(), 2);
        const uint32_t n = bytes > 0 && bytes <= REPORT_DATA_MAX ? (uint32_t)bytes : 0;
        cdecode_report d;
        int dst = n ? cdecode_parse(data, n, &d) : CDECODE_BADENTRIES;
        if (dst == CDECODE_OK) {
            cstore_report_in in{when, peer, data, n, &d, nullptr};
            st = put_report(s, in, nullptr);
            cdecode_free(&d);
        } else {
            cstore_reject_in j{when, peer, cdecode_reason(dst), data, n};
            st = put_reject(s, j);
        }
        if (st != CSTORE_OK) return st;
    }
    if (rc != SQLITE_DONE) return fail(s, rc);
    rows.reset();
    return exec(s, "DROP TABLE reports_v1");
}

int set_up_schema(Db *s, const char **err)
{
    int st;
    int version = 0, tables = 0;
    if ((st = user_version(s, &version)) != CSTORE_OK || (st = single_int(s, "SELECT count(*) FROM sqlite_schema", &tables)) != CSTORE_OK) {
        *err = "the file is not a database the collector can read";
        return st;
    }
    if (version == CSTORE_SQLITE_VERSION) return prepare_writer(s);
    if (version > CSTORE_SQLITE_VERSION) {
        *err = "the database was written by a newer collector";
        return CSTORE_FAIL;
    }
    if (version == 0 && tables > 0) {
        *err = "the file holds a database that is not the collector's";
        return CSTORE_FAIL;
    }
    Txn t(s);
    if ((st = t.begin()) != CSTORE_OK) return st;
    if (version == 0) {
        if ((st = exec(s, schema_v2)) != CSTORE_OK || (st = prepare_writer(s)) != CSTORE_OK) return st;
    } else if (version == CSTORE_SQLITE_VERSION_PREVIOUS) {
        if ((st = upgrade_from_v1(s)) != CSTORE_OK) {
            *err = "the upgrade of the database from the previous version failed";
            return st;
        }
    } else {
        *err = "the database has a schema version this collector does not know";
        return CSTORE_FAIL;
    }
    std::string set = "PRAGMA user_version = " + std::to_string(CSTORE_SQLITE_VERSION);
    if ((st = exec(s, set.c_str())) != CSTORE_OK) return st;
    return t.commit();
}

/* Runs a query and hands each row to fn. */
template <class F> int rows(Db *s, sqlite3_stmt *st, F fn)
{
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) fn(st);
    return rc == SQLITE_DONE ? CSTORE_OK : fail(s, rc);
}

std::optional<std::string> opt_text(sqlite3_stmt *st, int i)
{
    const char *t = col_text(st, i);
    return t ? std::optional<std::string>(t) : std::nullopt;
}

/* A signatures row of the columns signature, reports, first_ms, last_ms,
 * code, comments, frames, newest_comment in that order. */
cstore_sig sig_row(sqlite3_stmt *r)
{
    cstore_sig g;
    const char *name = col_text(r, 0);
    g.signature = name ? name : "";
    g.reports = sqlite3_column_int64(r, 1);
    g.first_ms = sqlite3_column_int64(r, 2);
    g.last_ms = sqlite3_column_int64(r, 3);
    g.code = (uint32_t)sqlite3_column_int64(r, 4);
    g.comments = sqlite3_column_int64(r, 5);
    g.frames = cstore_frames_read(col_text(r, 6));
    g.newest_comment = opt_text(r, 7);
    return g;
}

class SqliteStore final : public Store {
public:
    std::unique_ptr<Db> db;

    const char *name() const override { return "sqlite"; }
    const char *last_error() const override { return db->error.c_str(); }

    int put(const cstore_report_in *reports, uint32_t nr, const cstore_reject_in *rejects, uint32_t nj,
            int64_t *ids) override
    {
        Db *s = db.get();
        if (!s->writable || (nr && !reports) || (nj && !rejects)) return CSTORE_BADARG;
        for (uint32_t i = 0; i < nr; i++)
            if (!reports[i].dec || !reports[i].data || reports[i].n == 0 || reports[i].n > REPORT_DATA_MAX)
                return CSTORE_BADARG;
        try {
            Txn t(s);
            int st = t.begin();
            if (st != CSTORE_OK) return st;
            for (uint32_t i = 0; i < nr; i++)
                if ((st = put_report(s, reports[i], ids ? &ids[i] : nullptr)) != CSTORE_OK) return st;
            for (uint32_t i = 0; i < nj; i++)
                if ((st = put_reject(s, rejects[i])) != CSTORE_OK) return st;
            if (nj) {
                Use u(s->trim_rejects);
                sqlite3_bind_int64(u.st, 1, CSTORE_REJECTS_KEPT);
                if ((st = step_done(s, u.st)) != CSTORE_OK) return st;
            }
            return t.commit();
        } catch (const std::bad_alloc &) {
            s->error = "out of memory";
            return CSTORE_FAIL;
        }
    }

    int retain(int64_t before_ms, int64_t *removed) override
    {
        Db *s = db.get();
        if (!s->writable) return CSTORE_BADARG;
        Stmt del;
        int st = prepare(s, "DELETE FROM reports WHERE received_ms < ?", &del);
        if (st != CSTORE_OK) return st;
        sqlite3_bind_int64(del.get(), 1, before_ms);
        if ((st = step_done(s, del.get())) != CSTORE_OK) return st;
        if (removed) *removed = sqlite3_changes64(s->db);
        return CSTORE_OK;
    }

    int signatures(const cstore_filter &f, int64_t now_ms, std::vector<cstore_listed> *out) override
    {
        Db *s = db.get();
        if (!out) return CSTORE_BADARG;
        try {
            Stmt q;
            int st = prepare(s,
                             "SELECT signature, reports, first_ms, last_ms, code, comments, frames, newest_comment "
                             "FROM signatures s WHERE (?1 IS NULL OR code = ?1) AND last_ms >= ?2 "
                             "AND (?3 IS NULL AND ?4 IS NULL OR EXISTS (SELECT 1 FROM reports r "
                             "WHERE r.signature = s.signature AND (?3 IS NULL OR r.version = ?3) "
                             "AND (?4 IS NULL OR r.search LIKE ?4 ESCAPE '\\' OR r.comment LIKE ?4 ESCAPE '\\'))) "
                             "ORDER BY reports DESC, last_ms DESC, signature LIMIT ?5 OFFSET ?6",
                             &q);
            if (st != CSTORE_OK) return st;
            if (f.has_code) sqlite3_bind_int64(q.get(), 1, f.code);
            sqlite3_bind_int64(q.get(), 2, f.since_ms);
            bind_text(q.get(), 3, f.version.empty() ? nullptr : f.version.c_str());
            const std::string pat = f.text.empty() ? std::string() : cstore_like_pattern(f.text);
            bind_text(q.get(), 4, f.text.empty() ? nullptr : pat.c_str());
            sqlite3_bind_int64(q.get(), 5, f.limit ? f.limit : CSTORE_LIMIT_MAX);
            sqlite3_bind_int64(q.get(), 6, f.offset);
            Stmt days;
            if ((st = prepare(s, "SELECT day, reports FROM signature_days WHERE signature = ? AND day >= ?",
                              &days)) != CSTORE_OK)
                return st;
            std::vector<cstore_listed> list;
            int dst = CSTORE_OK;
            st = rows(s, q.get(), [&](sqlite3_stmt *r) {
                cstore_chart chart(now_ms);
                {
                    Use u(days);
                    bind_text(u.st, 1, col_text(r, 0));
                    bind_text(u.st, 2, chart.first_day.c_str());
                    int rst = rows(s, u.st,
                                   [&](sqlite3_stmt *d) { chart.add(col_text(d, 0), sqlite3_column_int64(d, 1)); });
                    if (rst != CSTORE_OK) dst = rst;
                }
                list.push_back({sig_row(r), std::move(chart.counts)});
            });
            if (st != CSTORE_OK) return st;
            if (dst != CSTORE_OK) return dst;
            *out = std::move(list);
            return CSTORE_OK;
        } catch (const std::bad_alloc &) {
            s->error = "out of memory";
            return CSTORE_FAIL;
        }
    }

    int signature(const std::string &sig, uint32_t limit, uint32_t offset, cstore_sig_detail *out) override
    {
        Db *s = db.get();
        if (!out) return CSTORE_BADARG;
        try {
            cstore_sig_detail o;
            Stmt q;
            int st = prepare(s, "SELECT signature, reports, first_ms, last_ms, code, comments, frames, "
                                "newest_comment FROM signatures WHERE signature = ?", &q);
            if (st != CSTORE_OK) return st;
            bind_text(q.get(), 1, sig.c_str());
            int rc = sqlite3_step(q.get());
            if (rc == SQLITE_DONE) return CSTORE_NOTFOUND;
            if (rc != SQLITE_ROW) return fail(s, rc);
            o.sig = sig_row(q.get());
            q.reset();

            Stmt days;
            if ((st = prepare(s, "SELECT day, reports FROM signature_days WHERE signature = ? ORDER BY day",
                              &days)) != CSTORE_OK)
                return st;
            bind_text(days.get(), 1, sig.c_str());
            if ((st = rows(s, days.get(), [&](sqlite3_stmt *r) {
                     const char *day = col_text(r, 0);
                     o.daily.push_back({day ? day : "", sqlite3_column_int64(r, 1)});
                 })) != CSTORE_OK)
                return st;

            Stmt reps;
            if ((st = prepare(s, "SELECT id, received_ms, peer, count, comment, version, code FROM reports "
                                 "WHERE signature = ? ORDER BY id DESC LIMIT ? OFFSET ?", &reps)) != CSTORE_OK)
                return st;
            bind_text(reps.get(), 1, sig.c_str());
            sqlite3_bind_int64(reps.get(), 2, limit ? limit : CSTORE_LIMIT_MAX);
            sqlite3_bind_int64(reps.get(), 3, offset);
            if ((st = rows(s, reps.get(), [&](sqlite3_stmt *r) {
                     cstore_report_row row;
                     row.id = sqlite3_column_int64(r, 0);
                     row.received_ms = sqlite3_column_int64(r, 1);
                     const char *peer = col_text(r, 2);
                     row.peer = peer ? peer : "";
                     row.count = sqlite3_column_int64(r, 3);
                     row.comment = opt_text(r, 4);
                     row.version = opt_text(r, 5);
                     row.code = (uint32_t)sqlite3_column_int64(r, 6);
                     o.reports.push_back(std::move(row));
                 })) != CSTORE_OK)
                return st;
            o.reports_offset = offset;
            *out = std::move(o);
            return CSTORE_OK;
        } catch (const std::bad_alloc &) {
            s->error = "out of memory";
            return CSTORE_FAIL;
        }
    }

    int report(int64_t id, cstore_raw *out) override
    {
        Db *s = db.get();
        if (!out) return CSTORE_BADARG;
        Stmt q;
        int st = prepare(s, "SELECT id, received_ms, peer, data FROM reports WHERE id = ?", &q);
        if (st != CSTORE_OK) return st;
        sqlite3_bind_int64(q.get(), 1, id);
        int rc = sqlite3_step(q.get());
        if (rc == SQLITE_DONE) return CSTORE_NOTFOUND;
        if (rc != SQLITE_ROW) return fail(s, rc);
        const int bytes = sqlite3_column_bytes(q.get(), 3);
        if (bytes <= 0 || bytes > REPORT_DATA_MAX) {
            s->error = "a stored report has data of a size no packet carries";
            return CSTORE_FAIL;
        }
        out->id = sqlite3_column_int64(q.get(), 0);
        out->received_ms = sqlite3_column_int64(q.get(), 1);
        const char *peer = col_text(q.get(), 2);
        snprintf(out->peer, sizeof out->peer, "%s", peer ? peer : "");
        out->n = (uint32_t)bytes;
        memcpy(out->data, sqlite3_column_blob(q.get(), 3), (size_t)bytes);
        return CSTORE_OK;
    }

    int rejects(uint32_t limit, std::vector<cstore_reject_row> *out) override
    {
        Db *s = db.get();
        if (!out) return CSTORE_BADARG;
        try {
            Stmt q;
            int st = prepare(s, "SELECT id, received_ms, peer, reason, data FROM rejects ORDER BY id DESC LIMIT ?",
                             &q);
            if (st != CSTORE_OK) return st;
            sqlite3_bind_int64(q.get(), 1, limit ? limit : CSTORE_LIMIT_MAX);
            std::vector<cstore_reject_row> list;
            if ((st = rows(s, q.get(), [&](sqlite3_stmt *r) {
                     cstore_reject_row j;
                     j.id = sqlite3_column_int64(r, 0);
                     j.received_ms = sqlite3_column_int64(r, 1);
                     const char *peer = col_text(r, 2), *reason = col_text(r, 3);
                     j.peer = peer ? peer : "";
                     j.reason = reason ? reason : "";
                     const uint8_t *d = (const uint8_t *)sqlite3_column_blob(r, 4);
                     j.data.assign(d, d + sqlite3_column_bytes(r, 4));
                     list.push_back(std::move(j));
                 })) != CSTORE_OK)
                return st;
            *out = std::move(list);
            return CSTORE_OK;
        } catch (const std::bad_alloc &) {
            s->error = "out of memory";
            return CSTORE_FAIL;
        }
    }

    int counts(int64_t *reports, int64_t *signatures) override
    {
        Db *s = db.get();
        if (!reports || !signatures) return CSTORE_BADARG;
        Stmt q;
        int st = prepare(s, "SELECT (SELECT count(*) FROM reports), (SELECT count(*) FROM signatures)", &q);
        if (st != CSTORE_OK) return st;
        int rc = sqlite3_step(q.get());
        if (rc != SQLITE_ROW) return fail(s, rc);
        *reports = sqlite3_column_int64(q.get(), 0);
        *signatures = sqlite3_column_int64(q.get(), 1);
        return CSTORE_OK;
    }
};

int open_db(const char *where, bool writable, Db *s, const char **err)
{
    s->writable = writable;
    const int flags = (writable ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY) |
                      SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(where, &s->db, flags, nullptr);
    if (rc != SQLITE_OK) {
        *err = "the database file cannot be opened";
        return status_of(rc) == CSTORE_OK ? CSTORE_FAIL : status_of(rc);
    }
    sqlite3_extended_result_codes(s->db, 1);
    sqlite3_busy_timeout(s->db, 2000);
    int st;
    if (writable) {
        /* WAL lets the web side read while the writer commits; FULL makes
         * every commit reach the disk before the report counts as stored. */
        Stmt jm;
        if ((st = prepare(s, "PRAGMA journal_mode=WAL", &jm)) != CSTORE_OK || sqlite3_step(jm.get()) != SQLITE_ROW ||
            strcmp((const char *)sqlite3_column_text(jm.get(), 0), "wal") != 0) {
            *err = "the database cannot be put in WAL mode (not a database, or not writable)";
            return st == CSTORE_OK ? CSTORE_UNAVAILABLE : st;
        }
        jm.reset();
        if ((st = exec(s, "PRAGMA synchronous=FULL")) != CSTORE_OK) return st;
        if ((st = set_up_schema(s, err)) != CSTORE_OK) {
            if (!**err) *err = "the database cannot be set up (not writable?)";
            return st;
        }
    } else {
        int version = 0;
        if ((st = user_version(s, &version)) != CSTORE_OK || version != CSTORE_SQLITE_VERSION) {
            *err = "the database is not of this collector's version";
            return st == CSTORE_OK ? CSTORE_FAIL : st;
        }
    }
    return CSTORE_OK;
}

} // namespace

int cstore_open_sqlite(const char *where, bool writable, std::unique_ptr<Store> *out, const char **err)
{
    static const char *unused;
    if (!err) err = &unused;
    *err = "";
    if (!out) return CSTORE_BADARG;
    out->reset();
    if (!where) return CSTORE_BADARG;
    try {
        auto s = std::make_unique<SqliteStore>();
        s->db = std::make_unique<Db>();
        const int st = open_db(where, writable, s->db.get(), err);
        if (st != CSTORE_OK) return st;
        *out = std::move(s);
        return CSTORE_OK;
    } catch (const std::bad_alloc &) {
        *err = "out of memory";
        return CSTORE_FAIL;
    }
}

int cstore_open(const char *where, bool writable, std::unique_ptr<Store> *out, const char **err)
{
    return cstore_pg_where(where) ? cstore_open_pg(where, writable, out, err)
                                  : cstore_open_sqlite(where, writable, out, err);
}
