/* cstore_sqlite.cpp - the embedded store in one SQLite file.
 *
 * Reports keep their data bytes beside the few columns the lists show, so
 * the schema can change and be rebuilt from them: an older file is
 * upgraded in place. Signatures carry running totals, a count per day and
 * per version, which outlive the reports that retention removes; a batch
 * updates each of them once however many of its reports they count. The
 * texts searched are in an FTS5 trigram index beside the reports.
 *
 * The writer's handle commits with synchronous=FULL in WAL mode; read
 * handles (one per web thread) read side by side, each query stopped past
 * CSTORE_QUERY_MS by a progress handler. */
#include "collector/cstore.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "collector/cclock.h"
#include "collector/cstore_groups.h"
#include "collector/cstore_impl.h"
#include "collector/cstore_sql.h"
#include "crashrec/crashrec.h"

namespace {

#define BUSY_WAIT_MS        2000
#define WRITER_CACHE_KIB    16384 /* the writer's page cache: the signature indexes and the tail of reports */
#define READER_CACHE_KIB    4096  /* each read handle's */
#define WAL_CHECKPOINT_PAGES 1000 /* a commit that leaves this many in the WAL asks for a passive checkpoint ... */
#define WAL_WRITER_CHECKPOINT_PAGES 8000 /* ... and past this many the writer runs one itself */
#define WAL_KEEP_BYTES      (64LL << 20) /* what a checkpointed WAL file is cut back to */
#define PROGRESS_STEPS      1000  /* virtual machine steps between checks of a query's time bound */
#define SEARCH_CHUNK        4000  /* most tail rows (and removed keys) the index takes in one transaction */
#define SEARCH_RETRY_MS     500   /* between tries while the index file cannot be written */
#define SEARCH_IDLE_TRIMS   16    /* most trim transactions of one idle moment of the writer */
#define SEARCH_IDLE_MS      1000  /* how often an idle index looks at the tail unasked */
#define SEARCH_FILE_UNUSABLE "the search index file (FILE-search) cannot be used: remove it, and the next start makes it again"
#define SEARCH_CACHE_KIB    8192  /* the index thread's page cache of the index file */
#define SEARCH_MERGE_PAGES  64    /* about the pages of the index one merge step writes (it ends at a trigram's end) */

// Gives each prepared statement a single owner, so an early return or an exception still finalizes
// it.
struct StmtDel {
    void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDel>;

int64_t steady_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

struct Db {
    sqlite3 *db = nullptr;
    std::string where; /* the database file */
    bool writable = false;
    bool wal_dirty = false;   /* commits since the WAL was last truncated */
    int64_t deadline = 0;     /* steady ms a running query must end by; 0: none */
    std::string error;
    /* The writer's statements, then the queries'. */
    Stmt ins_report, ins_text, up_sig, up_day, up_version, add_totals, ins_reject, trim_rejects, tail_trim, gone_trim;
    Stmt list, list_common, version_sigs, search_phrase, search_pattern, search_reps, has_phrase, has_pattern,
        list_days, one_sig, sig_days, sig_reports, report_raw, rejects, totals, pending;
    ~Db()
    {
        for (Stmt *st : {&ins_report, &ins_text, &up_sig, &up_day, &up_version, &add_totals, &ins_reject,
                         &trim_rejects, &tail_trim, &gone_trim, &list, &list_common, &version_sigs, &search_phrase,
                         &search_pattern, &search_reps, &has_phrase, &has_pattern, &list_days, &one_sig, &sig_days,
                         &sig_reports, &report_raw, &rejects, &totals, &pending})
            st->reset();
        if (db) sqlite3_close_v2(db);
    }
};

/* Opens a handle of where. Before the first one, SQLite's count of its
 * memory is turned off: it takes one lock of the whole process for every
 * allocation, which the writer, the index thread and the readers would
 * otherwise queue on; nothing here reads that count. */
int open_handle(const char *where, int flags, sqlite3 **db)
{
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    return sqlite3_open_v2(where, db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
}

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
    case SQLITE_INTERRUPT: /* a query past its time bound */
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
    // Without the reset the statement could not be bound again for the next row. Clearing the
    // bindings also drops the pointers bound with SQLITE_STATIC, whose bytes belong to the caller
    // and may be gone afterwards.
    ~Use()
    {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
    }
};

/* The time bound of one read: the progress handler stops the query once
 * it has run CSTORE_QUERY_MS. */
struct Bound {
    Db *s;
    explicit Bound(Db *st) : s(st) { s->deadline = steady_ms() + CSTORE_QUERY_MS; }
    ~Bound() { s->deadline = 0; }
};

int on_progress(void *ctx)
{
    const Db *s = static_cast<const Db *>(ctx);
    return s->deadline && steady_ms() > s->deadline;
}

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
        if (st == CSTORE_OK) {
            open = false;
            s->wal_dirty = true;
        }
        return st;
    }
    ~Txn()
    {
        if (open) sqlite3_exec(s->db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
};

// SQLITE_TRANSIENT makes SQLite copy the text at once, so a temporary string or a column of
// another statement's current row may be passed. A null pointer becomes SQL NULL, which the NOT
// NULL columns refuse.
void bind_text(sqlite3_stmt *st, int i, const char *t)
{
    if (t)
        sqlite3_bind_text(st, i, t, -1, SQLITE_TRANSIENT);
    else
        sqlite3_bind_null(st, i);
}

void bind_opt(sqlite3_stmt *st, int i, const std::string &t, bool present)
{
    bind_text(st, i, present ? t.c_str() : nullptr);
}

/* A text that stays put until the statement is reset. */
void bind_view(sqlite3_stmt *st, int i, std::string_view t) { sqlite3_bind_text(st, i, t.data(), (int)t.size(), SQLITE_STATIC); }

// The pointer belongs to the statement and holds only until that statement is stepped, reset or
// finalized. It is null for SQL NULL.
const char *col_text(sqlite3_stmt *st, int i)
{
    const unsigned char *t = sqlite3_column_text(st, i);
    return t ? (const char *)t : nullptr;
}

/* The day of ms (UTC) as a number since 1970, and in words. */
int64_t day_number(int64_t ms) { return ms >= 0 ? ms / CCLOCK_DAY_MS : -((-ms + CCLOCK_DAY_MS - 1) / CCLOCK_DAY_MS); }

// The key of signature_days. The queries compare and sort days as text, so the form cclock_day
// writes has to sort in date order.
std::string day_of(int64_t ms)
{
    char b[CCLOCK_TEXT_MAX];
    cclock_day(ms, b);
    return b;
}

int step_done(Db *s, sqlite3_stmt *st)
{
    int rc = sqlite3_step(st);
    return rc == SQLITE_DONE ? CSTORE_OK : fail(s, rc);
}

/* A writable handle's statements, a read handle's (which has the index
 * file attached: a writable one must not, since its BEGIN IMMEDIATE would
 * lock the index file too), and both's. */
enum class On { writer, reader, both };

int prepare_statements(Db *s)
{
    using namespace cstore_q;
    struct {
        const cstore_sql *q;
        Stmt *st;
        On on;
    } all[] = {
        {&ins_report, &s->ins_report, On::writer},     {&ins_text, &s->ins_text, On::writer},
        {&up_sig, &s->up_sig, On::writer},             {&up_day, &s->up_day, On::writer},
        {&up_version, &s->up_version, On::writer},     {&add_totals, &s->add_totals, On::writer},
        {&ins_reject, &s->ins_reject, On::writer},     {&trim_rejects, &s->trim_rejects, On::writer},
        {&tail_trim, &s->tail_trim, On::writer},       {&gone_trim, &s->gone_trim, On::writer},
        {&list_signatures, &s->list, On::reader},      {&search_pending, &s->pending, On::reader},
        {&list_signatures_common, &s->list_common, On::reader}, {&version_signatures, &s->version_sigs, On::reader},
        {&search_phrase, &s->search_phrase, On::reader}, {&search_pattern, &s->search_pattern, On::reader},
        {&search_reports, &s->search_reps, On::reader},  {&search_has_phrase, &s->has_phrase, On::reader},
        {&search_has_pattern, &s->has_pattern, On::reader},
        {&list_days, &s->list_days, On::both},
        {&one_signature, &s->one_sig, On::both},       {&signature_days, &s->sig_days, On::both},
        {&signature_reports, &s->sig_reports, On::both}, {&report_raw, &s->report_raw, On::both},
        {&cstore_q::rejects, &s->rejects, On::both},   {&cstore_q::totals, &s->totals, On::both},
    };
    for (auto &a : all) {
        if (a.on == (s->writable ? On::reader : On::writer)) continue;
        const int st = prepare(s, a.q->sqlite, a.st);
        if (st != CSTORE_OK) return st;
    }
    return CSTORE_OK;
}

/* What one batch adds to a signature, gathered before its one upsert. */
struct SigAdd {
    int64_t first_ms = INT64_MAX, last_ms = INT64_MIN;
    int64_t reports = 0, comments = 0;
    uint32_t code = 0;
    const char *frames = nullptr; /* the newest report's, borrowed from its derived texts */
    uint32_t frames_n = 0;
    const char *comment = nullptr; /* the newest comment's, borrowed from its decode */
    int64_t comment_ms = INT64_MIN;
};

/* A report's row of the search tail, which the index file takes in. */
int put_search(Db *s, const cdecode_report &d, int64_t id, const char *text)
{
    const int64_t key = cstore_search_key(d.signature, id);
    if (key < 0) {
        s->error = "report ids past 2^31 do not fit the search index";
        return CSTORE_FAIL;
    }
    Use u(s->ins_text);
    sqlite3_bind_int64(u.st, 1, key);
    bind_text(u.st, 2, d.version[0] ? d.version : nullptr);
    sqlite3_bind_text(u.st, 3, text, -1, SQLITE_STATIC);
    return step_done(s, u.st);
}

struct VersionAdd {
    int64_t reports = 0, first_ms = INT64_MAX, last_ms = INT64_MIN;
};

/* The batch inside an open transaction: each report and its search text,
 * then one upsert per signature, per (signature, day) and per (signature,
 * version), the totals, the rejects. */
int write_batch(Db *s, const cstore_report_in *reports, uint32_t nr, const cstore_reject_in *rejects, uint32_t nj,
                int64_t *ids)
{
    std::vector<cstore_derived> own(nr);
    struct Free {
        std::vector<cstore_derived> &v;
        ~Free()
        {
            for (auto &d : v) cstore_derived_free(&d);
        }
    } free_own{own};
    /* Keyed by the batch's own texts, which outlive this call; a day by
     * its number since 1970, put in words once an entry. */
    std::map<std::string_view, SigAdd> sigs;
    std::map<std::pair<std::string_view, int64_t>, int64_t> days;
    std::map<std::pair<std::string_view, std::string_view>, VersionAdd> versions;
    int st;
    for (uint32_t i = 0; i < nr; i++) {
        const cstore_report_in &in = reports[i];
        const cdecode_report &d = *in.dec;
        const cstore_derived *x = in.derived;
        if (!x) {
            if (cstore_derive(&d, in.n, &own[i]) != CSTORE_OK) {
                s->error = "out of memory";
                return CSTORE_FAIL;
            }
            x = &own[i];
        }
        const bool has_version = d.version[0] != 0;
        int64_t id;
        {
            Use u(s->ins_report);
            sqlite3_bind_int64(u.st, 1, in.received_ms);
            bind_text(u.st, 2, in.peer ? in.peer : "");
            sqlite3_bind_blob(u.st, 3, in.data, (int)in.n, SQLITE_STATIC);
            bind_text(u.st, 4, d.sigtext);
            sqlite3_bind_int64(u.st, 5, d.rec.code);
            sqlite3_bind_int64(u.st, 6, d.count);
            bind_text(u.st, 7, has_version ? d.version : nullptr);
            bind_text(u.st, 8, d.comment);
            if ((st = step_done(s, u.st)) != CSTORE_OK) return st;
            id = sqlite3_last_insert_rowid(s->db);
        }
        if (ids) ids[i] = id;
        if ((st = put_search(s, d, id, x->search)) != CSTORE_OK) return st;
        SigAdd &g = sigs[d.sigtext];
        g.reports++;
        g.first_ms = std::min(g.first_ms, in.received_ms);
        /* Ties go to the later report, as they would one at a time. */
        if (in.received_ms >= g.last_ms) {
            g.last_ms = in.received_ms;
            g.code = d.rec.code;
            g.frames = x->frames;
            g.frames_n = x->frames_n;
        }
        if (d.comment) {
            g.comments++;
            if (in.received_ms >= g.comment_ms) {
                g.comment_ms = in.received_ms;
                g.comment = d.comment;
            }
        }
        days[{d.sigtext, day_number(in.received_ms)}]++;
        if (has_version) {
            VersionAdd &v = versions[{d.sigtext, d.version}];
            v.reports++;
            v.first_ms = std::min(v.first_ms, in.received_ms);
            v.last_ms = std::max(v.last_ms, in.received_ms);
        }
    }
    int64_t fresh = 0;
    for (const auto &[sig, g] : sigs) {
        Use u(s->up_sig);
        bind_view(u.st, 1, sig);
        sqlite3_bind_int64(u.st, 2, g.first_ms);
        sqlite3_bind_int64(u.st, 3, g.last_ms);
        sqlite3_bind_int64(u.st, 4, g.reports);
        sqlite3_bind_int64(u.st, 5, g.comments);
        sqlite3_bind_int64(u.st, 6, g.code);
        sqlite3_bind_blob(u.st, 7, g.frames ? g.frames : "", (int)g.frames_n, SQLITE_STATIC);
        bind_text(u.st, 8, g.comment);
        if (g.comment)
            sqlite3_bind_int64(u.st, 9, g.comment_ms);
        else
            sqlite3_bind_null(u.st, 9);
        int rc = sqlite3_step(u.st);
        if (rc != SQLITE_ROW) return fail(s, rc);
        fresh += sqlite3_column_int(u.st, 0);
        if ((st = step_done(s, u.st)) != CSTORE_OK) return st;
    }
    for (const auto &[key, n] : days) {
        Use u(s->up_day);
        const std::string day = day_of(key.second * CCLOCK_DAY_MS);
        bind_view(u.st, 1, key.first);
        sqlite3_bind_text(u.st, 2, day.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(u.st, 3, n);
        if ((st = step_done(s, u.st)) != CSTORE_OK) return st;
    }
    for (const auto &[key, v] : versions) {
        Use u(s->up_version);
        bind_view(u.st, 1, key.first);
        bind_view(u.st, 2, key.second);
        sqlite3_bind_int64(u.st, 3, v.reports);
        sqlite3_bind_int64(u.st, 4, v.first_ms);
        sqlite3_bind_int64(u.st, 5, v.last_ms);
        if ((st = step_done(s, u.st)) != CSTORE_OK) return st;
    }
    if (nr) {
        Use u(s->add_totals);
        sqlite3_bind_int64(u.st, 1, nr);
        sqlite3_bind_int64(u.st, 2, fresh);
        if ((st = step_done(s, u.st)) != CSTORE_OK) return st;
    }
    for (uint32_t i = 0; i < nj; i++) {
        const cstore_reject_in &in = rejects[i];
        Use u(s->ins_reject);
        sqlite3_bind_int64(u.st, 1, in.received_ms);
        bind_text(u.st, 2, in.peer ? in.peer : "");
        bind_text(u.st, 3, in.reason ? in.reason : "unknown");
        sqlite3_bind_blob(u.st, 4, in.data ? in.data : (const uint8_t *)"", (int)in.n, SQLITE_STATIC);
        if ((st = step_done(s, u.st)) != CSTORE_OK) return st;
    }
    if (nj) {
        Use u(s->trim_rejects);
        sqlite3_bind_int64(u.st, 1, CSTORE_REJECTS_KEPT);
        if ((st = step_done(s, u.st)) != CSTORE_OK) return st;
    }
    return CSTORE_OK;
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
 * reports are decoded again into the tables of now; rows whose bytes no
 * longer decode (they could not have been stored as reports) go to the
 * rejects, so that nothing that was kept is lost. */
int upgrade_from_v1(Db *s)
{
    int st;
    if ((st = exec(s, "ALTER TABLE reports RENAME TO reports_v1")) != CSTORE_OK) return st;
    if ((st = exec(s, cstore_q::schema.sqlite)) != CSTORE_OK) return st;
    if ((st = prepare_statements(s)) != CSTORE_OK) return st;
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
            st = write_batch(s, &in, 1, nullptr, 0, nullptr);
            cdecode_free(&d);
        } else {
            cstore_reject_in j{when, peer, cdecode_reason(dst), data, n};
            st = write_batch(s, nullptr, 0, &j, 1, nullptr);
        }
        if (st != CSTORE_OK) return st;
    }
    if (rc != SQLITE_DONE) return fail(s, rc);
    rows.reset();
    return exec(s, "DROP TABLE reports_v1");
}

/* Puts in the search tail the text of each report that sql yields (its
 * id and bytes), made again from the bytes; reports whose bytes no longer
 * decode are kept, though no search finds them. */
int tail_from(Db *s, const char *sql)
{
    Stmt rows;
    int st = prepare(s, sql, &rows);
    if (st != CSTORE_OK) return st;
    int rc;
    while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
        const uint8_t *data = (const uint8_t *)sqlite3_column_blob(rows.get(), 1);
        const int bytes = sqlite3_column_bytes(rows.get(), 1);
        cdecode_report d;
        if (bytes <= 0 || bytes > REPORT_DATA_MAX || cdecode_parse(data, (uint32_t)bytes, &d) != CDECODE_OK)
            continue;
        struct Free {
            cdecode_report *d;
            ~Free() { cdecode_free(d); }
        } f{&d};
        const std::string text = cstore_search_text(d);
        if ((st = put_search(s, d, sqlite3_column_int64(rows.get(), 0), text.c_str())) != CSTORE_OK) return st;
    }
    return rc == SQLITE_DONE ? CSTORE_OK : fail(s, rc);
}

/* Version 2 kept the same reports and totals; its search texts held every
 * loaded module and its frames were JSON. The search texts are made again
 * from each report's bytes, the frames rewritten in their stored form. */
int upgrade_from_v2(Db *s)
{
    int st;
    if ((st = exec(s, cstore_q::upgrade_from_2.sqlite)) != CSTORE_OK) return st;
    if ((st = prepare_statements(s)) != CSTORE_OK) return st;
    if ((st = tail_from(s, "SELECT id, data FROM reports ORDER BY id")) != CSTORE_OK) return st;
    Stmt sigs, set;
    if ((st = prepare(s, "SELECT signature, frames_v2 FROM signatures", &sigs)) != CSTORE_OK ||
        (st = prepare(s, "UPDATE signatures SET frames = ?2 WHERE signature = ?1", &set)) != CSTORE_OK)
        return st;
    int rc;
    while ((rc = sqlite3_step(sigs.get())) == SQLITE_ROW) {
        const std::string packed = cstore_frames_pack(cstore_frames_read_json(col_text(sigs.get(), 1)));
        Use u(set);
        bind_text(u.st, 1, col_text(sigs.get(), 0));
        sqlite3_bind_blob(u.st, 2, packed.data(), (int)packed.size(), SQLITE_STATIC);
        if ((st = step_done(s, u.st)) != CSTORE_OK) return st;
    }
    if (rc != SQLITE_DONE) return fail(s, rc);
    sigs.reset();
    return exec(s, cstore_q::upgrade_from_2_after.sqlite);
}

/* Version 3 kept the trigram index in the database: its rows move to the
 * tail, from which the index file takes them in. */
int upgrade_from_v3(Db *s)
{
    int st;
    if ((st = exec(s, cstore_q::upgrade_from_3.sqlite)) != CSTORE_OK) return st;
    return prepare_statements(s);
}

int set_up_schema(Db *s, const char **err)
{
    int st;
    int version = 0, tables = 0;
    if ((st = user_version(s, &version)) != CSTORE_OK ||
        (st = single_int(s, "SELECT count(*) FROM sqlite_schema", &tables)) != CSTORE_OK) {
        *err = "the file is not a database the collector can read";
        return st;
    }
    if (version == CSTORE_SQLITE_VERSION) return prepare_statements(s);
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
        if ((st = exec(s, cstore_q::schema.sqlite)) != CSTORE_OK || (st = prepare_statements(s)) != CSTORE_OK)
            return st;
    } else if (version == CSTORE_SQLITE_VERSION_PREVIOUS || version == CSTORE_SQLITE_VERSION_2 ||
               version == CSTORE_SQLITE_VERSION_FIRST) {
        st = version == CSTORE_SQLITE_VERSION_FIRST ? upgrade_from_v1(s)
           : version == CSTORE_SQLITE_VERSION_2     ? upgrade_from_v2(s)
                                                    : upgrade_from_v3(s);
        if (st != CSTORE_OK) {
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
    const void *frames = sqlite3_column_blob(r, 6);
    g.frames = cstore_frames_unpack(frames, (size_t)sqlite3_column_bytes(r, 6));
    g.newest_comment = opt_text(r, 7);
    return g;
}

/* The crash groups' statements on this handle, prepared once each; a read
 * handle's bounded by CSTORE_QUERY_MS as every other query. */
class SqliteRunner final : public cstore_runner {
public:
    Db *s = nullptr;
    /* A statement with where each of its $N goes ($N is a named
     * parameter to SQLite; 0 for one it does not use). */
    struct Prepared {
        Stmt st;
        std::vector<int> at;
    };
    std::map<const char *, Prepared> cache;

    cstore_dialect dialect() const override { return cstore_dialect::sqlite; }

    int run(const char *sql, const std::vector<cstore_value> &params,
            const std::function<void(const std::vector<cstore_value> &)> &row) override
    {
        auto it = cache.find(sql);
        if (it == cache.end()) {
            Prepared p;
            const int r = prepare(s, sql, &p.st);
            if (r != CSTORE_OK) return r;
            it = cache.emplace(sql, std::move(p)).first;
        }
        Prepared &p = it->second;
        while (p.at.size() < params.size())
            p.at.push_back(sqlite3_bind_parameter_index(p.st.get(), ("$" + std::to_string(p.at.size() + 1)).c_str()));
        std::optional<Bound> bound;
        if (!s->writable) bound.emplace(s);
        Use u(p.st);
        for (size_t i = 0; i < params.size(); i++) {
            const int at = p.at[i];
            if (at == 0) continue;
            /* params outlive the statement's use: bound in place. */
            const cstore_value &v = params[i];
            if (v.kind == cstore_value::integer)
                sqlite3_bind_int64(u.st, at, v.i);
            else if (v.kind == cstore_value::text)
                sqlite3_bind_text(u.st, at, v.t.data(), (int)v.t.size(), SQLITE_STATIC);
            else
                sqlite3_bind_null(u.st, at);
        }
        std::vector<cstore_value> cols;
        for (;;) {
            const int rc = sqlite3_step(u.st);
            if (rc == SQLITE_DONE) return CSTORE_OK;
            if (rc != SQLITE_ROW) return fail(s, rc);
            const int n = sqlite3_column_count(u.st);
            cols.assign((size_t)n, cstore_value());
            for (int c = 0; c < n; c++) {
                const int t = sqlite3_column_type(u.st, c);
                if (t == SQLITE_INTEGER)
                    cols[(size_t)c] = cstore_value((int64_t)sqlite3_column_int64(u.st, c));
                else if (t != SQLITE_NULL)
                    cols[(size_t)c] = cstore_value(std::string((const char *)sqlite3_column_text(u.st, c),
                                                               (size_t)sqlite3_column_bytes(u.st, c)));
            }
            row(cols);
        }
    }

    int transaction(const std::function<int()> &body) override
    {
        Txn t(s);
        int st = t.begin();
        if (st != CSTORE_OK) return st;
        if ((st = body()) != CSTORE_OK) return st;
        return t.commit();
    }

    /* The group statements of a batch, inside its transaction. */
    int put(const cstore_report_in *reports, uint32_t nr, const int64_t *ids)
    {
        std::vector<std::string> frames(nr);
        for (uint32_t i = 0; i < nr; i++)
            frames[i] = reports[i].derived ? std::string(reports[i].derived->frames, reports[i].derived->frames_n)
                                           : cstore_frames_pack(cstore_frames_of(*reports[i].dec));
        for (const cstore_stmt &g : cstore_groups_put(cstore_dialect::sqlite, reports, nr, ids, frames.data())) {
            const int st = run(g.sql, g.params, [](const std::vector<cstore_value> &) {});
            if (st != CSTORE_OK) return st;
        }
        return CSTORE_OK;
    }
};

int open_db(const char *where, bool writable, Db *s, const char **err, bool set_up = true);

/* The search index's file of the database s->where, attached as "search"
 * (made when missing only if s may create files). */
int attach_search(Db *s)
{
    Stmt a;
    int st = prepare(s, "ATTACH ?1 AS search", &a);
    if (st != CSTORE_OK) return st;
    const std::string file = cstore_search_file(s->where.c_str());
    sqlite3_bind_text(a.get(), 1, file.c_str(), -1, SQLITE_TRANSIENT);
    return step_done(s, a.get());
}

/* Puts in the tail every report whose search text is in neither the tail
 * nor the index, which is then made empty: what the index held is taken
 * in again from the tail. One transaction. */
int refill_tail(Db *w)
{
    Txn t(w);
    int st = t.begin();
    if (st != CSTORE_OK) return st;
    if ((st = tail_from(w, cstore_q::search_missing.sqlite)) != CSTORE_OK) return st;
    return t.commit();
}

/* What the index's thread has done, for the writer to trim the tail and
 * search_gone by in a later transaction. */
struct SearchTrim {
    int64_t indexed = 0;           /* the tail's rows up to this key are in the index */
    std::vector<int64_t> dropped;  /* keys of search_gone the index no longer holds */
};

/* The thread that fills the index file from the tail, on a connection of
 * its own: the database (read only: a deferred transaction takes no lock
 * on it) with the index file attached, which only this thread writes.
 * Each step moves up to SEARCH_CHUNK rows in and removed keys out, with
 * how far it has got, in one transaction of the index file; the writer
 * trims only what a committed step holds. Once a step finds nothing to
 * move, the thread merges the index's segments (search_merge), a
 * transaction of about SEARCH_MERGE_PAGES pages at a time with a look at
 * the tail before each, until no level has two; readers go on reading
 * the committed index meanwhile. */
class Indexer {
public:
    ~Indexer()
    {
        if (writer_) {
            sqlite3_wal_hook(writer_->db, nullptr, nullptr);
            sqlite3_wal_autocheckpoint(writer_->db, WAL_CHECKPOINT_PAGES);
        }
        if (thread_.joinable()) {
            {
                std::lock_guard<std::mutex> g(mu_);
                stopping_ = true;
            }
            cv_.notify_one();
            thread_.join();
        }
    }

    /* Attaches (making it when missing) the index file of the database at
     * where, whose writable handle is w, fills it again when it is not
     * this database's, and starts the thread. */
    static int open(const std::string &where, Db *w, std::unique_ptr<Indexer> *out, const char **err)
    {
        auto x = std::make_unique<Indexer>();
        Db &d = x->ix_;
        d.where = where;
        d.writable = true;
        if (open_handle(where.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &d.db) != SQLITE_OK) {
            *err = "the database file cannot be opened";
            return CSTORE_UNAVAILABLE;
        }
        sqlite3_extended_result_codes(d.db, 1);
        sqlite3_busy_timeout(d.db, BUSY_WAIT_MS);
        int st;
        if ((st = attach_search(&d)) != CSTORE_OK) {
            *err = "the search index file cannot be opened or made";
            return st;
        }
        Stmt jm;
        if ((st = prepare(&d, "PRAGMA search.journal_mode=WAL", &jm)) != CSTORE_OK || sqlite3_step(jm.get()) != SQLITE_ROW ||
            strcmp((const char *)sqlite3_column_text(jm.get(), 0), "wal") != 0) {
            *err = SEARCH_FILE_UNUSABLE;
            return st == CSTORE_OK ? CSTORE_UNAVAILABLE : st;
        }
        jm.reset();
        /* FULL: the writer drops from the tail what a step committed. */
        const std::string pragmas = "PRAGMA search.synchronous=FULL; PRAGMA search.journal_size_limit=" +
                                    std::to_string(WAL_KEEP_BYTES) + "; PRAGMA search.cache_size=-" +
                                    std::to_string(SEARCH_CACHE_KIB) + "; PRAGMA main.cache_size=-" +
                                    std::to_string(READER_CACHE_KIB);
        if ((st = exec(&d, pragmas.c_str())) != CSTORE_OK || (st = exec(&d, cstore_q::search_schema.sqlite)) != CSTORE_OK) {
            *err = SEARCH_FILE_UNUSABLE;
            return st;
        }
        int64_t token = 0, indexed = 0;
        bool ours = false;
        {
            Stmt q;
            if ((st = prepare(&d, cstore_q::search_state.sqlite, &q)) != CSTORE_OK) return st;
            if (sqlite3_step(q.get()) != SQLITE_ROW) return fail(&d, sqlite3_errcode(d.db));
            token = sqlite3_column_int64(q.get(), 0);
            ours = sqlite3_column_type(q.get(), 1) == SQLITE_INTEGER && sqlite3_column_int64(q.get(), 1) == token;
            indexed = sqlite3_column_int64(q.get(), 2);
        }
        if (!ours) {
            /* The tail first: a stop between the two finds the index still
             * not ours, and does both again. */
            if ((st = refill_tail(w)) != CSTORE_OK || (st = reset_index(&d, token)) != CSTORE_OK) {
                *err = "the search index cannot be made again";
                return st;
            }
            indexed = 0;
        }
        using namespace cstore_q;
        if ((st = exec(&d, search_merge_levels.sqlite)) != CSTORE_OK) {
            *err = SEARCH_FILE_UNUSABLE;
            return st;
        }
        if ((st = prepare(&d, search_take.sqlite, &x->take_)) != CSTORE_OK ||
            (st = prepare(&d, search_put.sqlite, &x->put_)) != CSTORE_OK ||
            (st = prepare(&d, search_gone_take.sqlite, &x->gone_)) != CSTORE_OK ||
            (st = prepare(&d, search_drop.sqlite, &x->drop_)) != CSTORE_OK ||
            (st = prepare(&d, search_mark.sqlite, &x->mark_)) != CSTORE_OK ||
            (st = prepare(&d, search_merge.sqlite, &x->merge_)) != CSTORE_OK) {
            *err = SEARCH_FILE_UNUSABLE;
            return st;
        }
        x->indexed_ = indexed;
        x->done_.indexed = indexed;
        try {
            Indexer *self = x.get();
            x->thread_ = std::thread([self] { self->run(); });
        } catch (const std::system_error &) {
            *err = "the search index's thread cannot start";
            return CSTORE_FAIL;
        }
        /* The database's checkpoints move to this thread too: a commit
         * that leaves WAL_CHECKPOINT_PAGES in the WAL asks for a passive
         * one here, where it copies pages while the writer goes on,
         * instead of inside that commit. */
        x->writer_ = w;
        sqlite3_wal_hook(w->db, &Indexer::on_wal, x.get());
        *out = std::move(x);
        return CSTORE_OK;
    }

    /* The index file emptied, for this database's token, in one transaction. */
    static int reset_index(Db *d, int64_t token)
    {
        Stmt start;
        int st;
        if ((st = exec(d, "BEGIN")) == CSTORE_OK && (st = exec(d, cstore_q::search_reset.sqlite)) == CSTORE_OK &&
            (st = exec(d, cstore_q::search_schema.sqlite)) == CSTORE_OK &&
            (st = prepare(d, cstore_q::search_start.sqlite, &start)) == CSTORE_OK) {
            sqlite3_bind_int64(start.get(), 1, token);
            if ((st = step_done(d, start.get())) == CSTORE_OK) st = exec(d, "COMMIT");
        }
        if (st != CSTORE_OK) sqlite3_exec(d->db, "ROLLBACK", nullptr, nullptr, nullptr);
        return st;
    }

    /* Rows were added to the tail or to search_gone. */
    void notify()
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            kicked_ = true;
        }
        cv_.notify_one();
    }

    /* What the writer may trim now (a copy: it is only gone once trimmed). */
    SearchTrim progress()
    {
        std::lock_guard<std::mutex> g(mu_);
        SearchTrim t;
        t.indexed = done_.indexed > trimmed_ ? done_.indexed : 0;
        const size_t n = std::min<size_t>(done_.dropped.size(), SEARCH_CHUNK);
        t.dropped.assign(done_.dropped.begin(), done_.dropped.begin() + (ptrdiff_t)n);
        return t;
    }

    /* The writer's transaction with t in it committed. */
    void trimmed(const SearchTrim &t)
    {
        std::lock_guard<std::mutex> g(mu_);
        if (t.indexed > trimmed_) trimmed_ = t.indexed;
        done_.dropped.erase(done_.dropped.begin(), done_.dropped.begin() + (ptrdiff_t)t.dropped.size());
    }

private:
    Db ix_; /* declared first: the statements below go before the connection */
    Db *writer_ = nullptr; /* whose commits ask for checkpoints */
    bool checkpoint_due_ = false; /* under mu_ */

    static int on_wal(void *ctx, sqlite3 *db, const char *name, int frames)
    {
        /* A checkpoint on another thread never catches up with a writer
         * that keeps committing, and the WAL starts over only once one
         * has: past WAL_WRITER_CHECKPOINT_PAGES the writer ends the job
         * itself, right after its commit, copying only what the passive
         * ones left. */
        if (frames >= WAL_WRITER_CHECKPOINT_PAGES) {
            sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            return SQLITE_OK;
        }
        if (frames >= WAL_CHECKPOINT_PAGES) {
            Indexer *x = static_cast<Indexer *>(ctx);
            {
                std::lock_guard<std::mutex> g(x->mu_);
                x->checkpoint_due_ = true;
                x->kicked_ = true;
            }
            x->cv_.notify_one();
        }
        return SQLITE_OK;
    }

    /* A passive checkpoint of the database when one was asked for: it
     * takes no lock the writer waits for and leaves what readers still
     * use. Failures wait for the next ask. */
    void checkpoint_if_due()
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            if (!checkpoint_due_) return;
            checkpoint_due_ = false;
        }
        sqlite3_wal_checkpoint_v2(ix_.db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    Stmt take_, put_, gone_, drop_, mark_, merge_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false, kicked_ = true;
    int64_t indexed_ = 0; /* this thread's own copy of how far the index has got */
    int64_t gone_after_ = 0; /* search_gone's keys up to this are dropped, not all trimmed yet */
    SearchTrim done_;     /* under mu_ */
    int64_t trimmed_ = 0; /* under mu_: the tail is trimmed up to this */

    bool stopping()
    {
        std::lock_guard<std::mutex> g(mu_);
        return stopping_;
    }

    /* One step in one transaction; *any says it moved something, *more
     * that more waits. */
    int step(bool *more, bool *any)
    {
        *more = *any = false;
        Db *d = &ix_;
        int st = exec(d, "BEGIN"); /* deferred: the database is only read */
        if (st != CSTORE_OK) return st;
        struct Open {
            Db *d;
            bool open = true;
            ~Open()
            {
                if (open) sqlite3_exec(d->db, "ROLLBACK", nullptr, nullptr, nullptr);
            }
        } txn{d};
        int64_t last = indexed_;
        size_t taken = 0;
        std::vector<int64_t> gone;
        int rc;
        {
            Use t(take_);
            sqlite3_bind_int64(t.st, 1, indexed_);
            sqlite3_bind_int64(t.st, 2, SEARCH_CHUNK);
            while ((rc = sqlite3_step(t.st)) == SQLITE_ROW) {
                Use p(put_);
                for (int i = 0; i < 3; i++) sqlite3_bind_value(p.st, i + 1, sqlite3_column_value(t.st, i));
                if ((st = step_done(d, p.st)) != CSTORE_OK) return st;
                last = sqlite3_column_int64(t.st, 0);
                taken++;
            }
            if (rc != SQLITE_DONE) return fail(d, rc);
        }
        {
            {
                /* Once the writer has trimmed all that was dropped, a key
                 * removed since below the last one dropped is found too. */
                std::lock_guard<std::mutex> lk(mu_);
                if (done_.dropped.empty()) gone_after_ = 0;
            }
            Use g(gone_);
            sqlite3_bind_int64(g.st, 1, SEARCH_CHUNK);
            sqlite3_bind_int64(g.st, 2, gone_after_);
            while ((rc = sqlite3_step(g.st)) == SQLITE_ROW) {
                Use x(drop_);
                sqlite3_bind_int64(x.st, 1, sqlite3_column_int64(g.st, 0));
                if ((st = step_done(d, x.st)) != CSTORE_OK) return st;
                gone.push_back(sqlite3_column_int64(g.st, 0));
            }
            if (rc != SQLITE_DONE) return fail(d, rc);
        }
        if (taken) {
            Use m(mark_);
            sqlite3_bind_int64(m.st, 1, last);
            if ((st = step_done(d, m.st)) != CSTORE_OK) return st;
        }
        if ((st = exec(d, "COMMIT")) != CSTORE_OK) return st;
        txn.open = false;
        indexed_ = last;
        if (!gone.empty()) gone_after_ = gone.back();
        {
            std::lock_guard<std::mutex> g(mu_);
            done_.indexed = last;
            done_.dropped.insert(done_.dropped.end(), gone.begin(), gone.end());
        }
        *any = taken || !gone.empty();
        *more = taken == SEARCH_CHUNK || gone.size() == SEARCH_CHUNK;
        return CSTORE_OK;
    }

    /* One merge step in its own transaction; *merged says it merged
     * something (FTS5 counts two changes or more then). */
    int merge_step(bool *merged)
    {
        *merged = false;
        const sqlite3_int64 before = sqlite3_total_changes64(ix_.db);
        Use m(merge_);
        sqlite3_bind_int(m.st, 1, SEARCH_MERGE_PAGES);
        const int st = step_done(&ix_, m.st);
        if (st == CSTORE_OK) *merged = sqlite3_total_changes64(ix_.db) - before >= 2;
        return st;
    }

    void run()
    {
        /* The index file's WAL holds steps since it was last cut back: at
         * the start it may (the open set the merging up, a stop left some). */
        bool dirty = true;
        bool unmerged = true; /* the index may hold a level to merge: at the start, and after rows moved */
        for (;;) {
            {
                std::unique_lock<std::mutex> lk(mu_);
                if (!unmerged)
                    cv_.wait_for(lk, std::chrono::milliseconds(SEARCH_IDLE_MS), [&] { return stopping_ || kicked_; });
                if (stopping_) return;
                kicked_ = false;
            }
            bool more = true, did = false, failed = false;
            while (more && !stopping()) {
                checkpoint_if_due();
                bool any = false;
                if (step(&more, &any) != CSTORE_OK) {
                    /* The tail keeps what is not in: it is tried again. */
                    failed = true;
                    std::unique_lock<std::mutex> lk(mu_);
                    kicked_ = true;
                    cv_.wait_for(lk, std::chrono::milliseconds(SEARCH_RETRY_MS), [&] { return stopping_; });
                    break;
                }
                did = did || any;
            }
            if (did) {
                dirty = unmerged = true;
            } else if (unmerged && !failed) {
                /* Nothing waits in the tail: one merge step, then a look at
                 * the tail again. A failed step waits for the next rows. */
                bool merged = false;
                unmerged = merge_step(&merged) == CSTORE_OK && merged;
                dirty = dirty || merged;
            } else if (dirty) {
                /* Idle: the index file's WAL cut back to nothing, unless a
                 * reader is in the middle of a query (then next time). */
                sqlite3_busy_timeout(ix_.db, 0);
                if (sqlite3_wal_checkpoint_v2(ix_.db, "search", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) ==
                    SQLITE_OK) {
                    dirty = false;
                    /* And its page caches, taken again at the next rows. */
                    sqlite3_db_release_memory(ix_.db);
                }
                sqlite3_busy_timeout(ix_.db, BUSY_WAIT_MS);
            }
        }
    }
};

class SqliteStore final : public Store {
public:
    std::unique_ptr<Db> db;
    SqliteRunner runner;
    /* A writable handle's searches go through a read handle of its own
     * (opened when first needed), which has the index file attached. */
    std::unique_ptr<Db> searcher;
    std::unique_ptr<Indexer> indexer; /* the writable handle that set the file up; stopped first */

    Db *reader()
    {
        if (!db->writable) return db.get();
        if (!searcher) {
            auto r = std::make_unique<Db>();
            const char *err = "";
            if (open_db(db->where.c_str(), false, r.get(), &err) != CSTORE_OK) {
                db->error = err;
                return nullptr;
            }
            searcher = std::move(r);
        }
        return searcher.get();
    }

    /* The tail and search_gone trimmed by what the index has taken, in the
     * writer's open transaction. */
    int trim(const SearchTrim &t)
    {
        Db *s = db.get();
        int st;
        if (t.indexed > 0) {
            Use u(s->tail_trim);
            sqlite3_bind_int64(u.st, 1, t.indexed);
            if ((st = step_done(s, u.st)) != CSTORE_OK) return st;
        }
        for (int64_t k : t.dropped) {
            Use u(s->gone_trim);
            sqlite3_bind_int64(u.st, 1, k);
            if ((st = step_done(s, u.st)) != CSTORE_OK) return st;
        }
        return CSTORE_OK;
    }

    cstore_runner *groups() override { return &runner; }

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
            std::vector<int64_t> new_ids(nr);
            if ((st = write_batch(s, reports, nr, rejects, nj, new_ids.data())) != CSTORE_OK) return st;
            if (nr && (st = runner.put(reports, nr, new_ids.data())) != CSTORE_OK) return st;
            const SearchTrim done = indexer ? indexer->progress() : SearchTrim();
            if ((st = trim(done)) != CSTORE_OK) return st;
            if ((st = t.commit()) != CSTORE_OK) return st;
            if (indexer) {
                indexer->trimmed(done);
                if (nr) indexer->notify();
            }
            for (uint32_t i = 0; ids && i < nr; i++) ids[i] = new_ids[i];
            return CSTORE_OK;
        } catch (const std::bad_alloc &) {
            s->error = "out of memory";
            return CSTORE_FAIL;
        }
    }

    int retain(int64_t before_ms, int64_t *removed) override
    {
        Db *s = db.get();
        if (!s->writable) return CSTORE_BADARG;
        using namespace cstore_q;
        Stmt text, tail, chunk, totals;
        int st;
        if ((st = prepare(s, retain_text.sqlite, &text)) != CSTORE_OK ||
            (st = prepare(s, retain_tail.sqlite, &tail)) != CSTORE_OK ||
            (st = prepare(s, retain_chunk.sqlite, &chunk)) != CSTORE_OK ||
            (st = prepare(s, retain_totals.sqlite, &totals)) != CSTORE_OK)
            return st;
        Txn t(s);
        if ((st = t.begin()) != CSTORE_OK) return st;
        const cstore_stmt g = cstore_groups_retain(before_ms);
        if ((st = runner.run(g.sql, g.params, [](const std::vector<cstore_value> &) {})) != CSTORE_OK) return st;
        for (sqlite3_stmt *q : {text.get(), tail.get(), chunk.get()}) {
            sqlite3_bind_int64(q, 1, before_ms);
            sqlite3_bind_int64(q, 2, CSTORE_RETAIN_CHUNK);
            if ((st = step_done(s, q)) != CSTORE_OK) return st;
        }
        const int64_t n = sqlite3_changes64(s->db);
        sqlite3_bind_int64(totals.get(), 1, n);
        if ((st = step_done(s, totals.get())) != CSTORE_OK) return st;
        if ((st = t.commit()) != CSTORE_OK) return st;
        if (indexer && n) indexer->notify();
        if (removed) *removed = n;
        return CSTORE_OK;
    }

    int signatures(const cstore_filter &f, int64_t now_ms, std::vector<cstore_listed> *out) override
    {
        if (!out) return CSTORE_BADARG;
        Db *s = reader();
        if (!s) return CSTORE_UNAVAILABLE;
        try {
            Bound b(s);
            const bool ver = !f.version.empty();
            auto bind_version = [&](sqlite3_stmt *st, int at) {
                bind_opt(st, at, f.version, ver);
                bind_opt(st, at + 1, cstore_version_low(f.version), ver);
                bind_opt(st, at + 2, cstore_version_high(f.version), ver);
            };
            /* The signatures the text matched, as the sorted set that
             * search_numbers() makes inside the statement (a matching
             * report is a row of the index, not a row handed out here);
             * complete when it was made from every matching report. */
            const bool text = !f.text.empty(), trigram = f.text.size() >= CSTORE_TRIGRAM;
            const std::string like = text ? cstore_like_pattern(f.text) : "";
            const std::string phrase = trigram ? cstore_fts_phrase(f.text) : "";
            std::vector<uint32_t> matched;
            bool complete = true;
            auto search = [&](int64_t most) {
                Use m(trigram ? s->search_phrase : s->search_pattern);
                bind_text(m.st, 1, like.c_str());
                if (trigram) bind_text(m.st, 2, phrase.c_str());
                bind_version(m.st, 3);
                sqlite3_bind_int64(m.st, 6, most);
                matched.clear();
                return rows(s, m.st, [&](sqlite3_stmt *r) {
                    const size_t bytes = (size_t)sqlite3_column_bytes(r, 0);
                    const void *set = sqlite3_column_blob(r, 0);
                    complete = most < 0 || sqlite3_column_int64(r, 1) < most;
                    if (!set || bytes == 0) return;
                    matched.resize(bytes / sizeof(uint32_t));
                    memcpy(matched.data(), set, matched.size() * sizeof(uint32_t));
                });
            };
            int st;
            if (text) {
                /* A text that many reports hold is not gathered whole at
                 * first: the list below finds most of its signatures in
                 * the set of its first matches. */
                if ((st = search(CSTORE_SEARCH_FIRST_MATCHES)) != CSTORE_OK) return st;
                /* No report holds the text: neither does a signature. */
                if (matched.empty()) {
                    out->clear();
                    return CSTORE_OK;
                }
            }
            /* A version that many signatures have is looked for in each
             * listed signature's rows (list_signatures_common). */
            bool common = false;
            if (ver) {
                Use c(s->version_sigs);
                bind_text(c.st, 1, f.version.c_str());
                bind_text(c.st, 2, cstore_version_low(f.version).c_str());
                bind_text(c.st, 3, cstore_version_high(f.version).c_str());
                sqlite3_bind_int64(c.st, 4, CSTORE_VERSION_COMMON_AT);
                if ((st = rows(s, c.st, [&](sqlite3_stmt *r) {
                         common = sqlite3_column_int64(r, 0) >= CSTORE_VERSION_COMMON_AT;
                     })) != CSTORE_OK)
                    return st;
            }
            const int64_t limit = f.limit ? f.limit : CSTORE_LIMIT_MAX;
            /* The list statement, with the text's set or without it. */
            auto bind_list = [&](sqlite3_stmt *q, bool with_set, int64_t most, int64_t offset) {
                if (f.has_code) sqlite3_bind_int64(q, 1, f.code);
                sqlite3_bind_int64(q, 2, f.since_ms);
                bind_version(q, 3);
                if (with_set)
                    sqlite3_bind_blob64(q, 6, matched.data(), matched.size() * sizeof matched[0], SQLITE_STATIC);
                if (f.has_after) {
                    sqlite3_bind_int64(q, 7, f.after_reports);
                    sqlite3_bind_int64(q, 8, f.after_last_ms);
                    bind_text(q, 9, f.after_signature.c_str());
                }
                sqlite3_bind_int64(q, 10, most);
                sqlite3_bind_int64(q, 11, offset);
            };
            std::vector<cstore_listed> list;
            auto add = [&](sqlite3_stmt *r) {
                cstore_chart chart(now_ms);
                Use u(s->list_days);
                bind_text(u.st, 1, col_text(r, 0));
                bind_text(u.st, 2, chart.first_day.c_str());
                const int rst =
                    rows(s, u.st, [&](sqlite3_stmt *d) { chart.add(col_text(d, 1), sqlite3_column_int64(d, 2)); });
                if (rst == CSTORE_OK) list.push_back({sig_row(r), std::move(chart.counts)});
                return rst;
            };
            if (!complete) {
                bool whole = false;
                if ((st = walk(s, f, common, limit, matched, like, phrase, bind_list, bind_version, add, &whole)) !=
                    CSTORE_OK)
                    return st;
                if (whole) {
                    *out = std::move(list);
                    return CSTORE_OK;
                }
                /* Too many of the listed signatures were not in the first
                 * matches: the whole set, after all. */
                list.clear();
                if ((st = search(-1)) != CSTORE_OK) return st;
                if (matched.empty()) {
                    out->clear();
                    return CSTORE_OK;
                }
            }
            Use q(common ? s->list_common : s->list);
            bind_list(q.st, text, limit, f.offset);
            int dst = CSTORE_OK;
            st = rows(s, q.st, [&](sqlite3_stmt *r) {
                if (dst == CSTORE_OK) dst = add(r);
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

    /* The list of a text that many reports hold: the signatures in the
     * list's order without the text, each kept when it is in matched (the
     * signatures of the text's first matches) or when one of its own
     * reports, newest first, holds the text; until the page is full or
     * the list ends (*whole), or CSTORE_SEARCH_PROBES reports were looked at,
     * or CSTORE_SEARCH_PROBES_EACH of one signature without the text (*whole
     * false: the caller needs the whole set). */
    template <class BindList, class BindVersion, class Add>
    static int walk(Db *s, const cstore_filter &f, bool common, int64_t limit, const std::vector<uint32_t> &matched,
                    const std::string &like, const std::string &phrase, BindList bind_list,
                    BindVersion bind_version, Add add, bool *whole)
    {
        const bool trigram = !phrase.empty();
        int probes = CSTORE_SEARCH_PROBES;
        /* Whether a signature's own reports hold the text; -1 when the
         * probes ran out first. */
        auto holds = [&](const char *sig, int *st) {
            Use r(s->search_reps);
            bind_text(r.st, 1, sig);
            bind_version(r.st, 3);
            int rc, own = 0;
            while ((rc = sqlite3_step(r.st)) == SQLITE_ROW) {
                if (sqlite3_column_type(r.st, 0) != SQLITE_INTEGER) continue;
                if (--probes < 0 || ++own > CSTORE_SEARCH_PROBES_EACH) return -1;
                Use h(trigram ? s->has_phrase : s->has_pattern);
                sqlite3_bind_int64(h.st, 1, sqlite3_column_int64(r.st, 0));
                bind_text(h.st, 2, like.c_str());
                if (trigram) bind_text(h.st, 3, phrase.c_str());
                const int hc = sqlite3_step(h.st);
                if (hc == SQLITE_ROW) return 1;
                if (hc != SQLITE_DONE) {
                    *st = fail(s, hc);
                    return 0;
                }
            }
            if (rc != SQLITE_DONE) *st = fail(s, rc);
            return 0;
        };
        Use q(common ? s->list_common : s->list);
        bind_list(q.st, false, -1, 0);
        int64_t skipped = 0, kept = 0;
        int rc, st = CSTORE_OK;
        while ((rc = sqlite3_step(q.st)) == SQLITE_ROW) {
            const char *sig = col_text(q.st, 0);
            uint32_t n;
            if (!cstore_signature_number(sig, &n)) continue;
            if (!std::binary_search(matched.begin(), matched.end(), n)) {
                const int h = holds(sig, &st);
                if (st != CSTORE_OK) return st;
                if (h < 0) {
                    *whole = false;
                    return CSTORE_OK;
                }
                if (h == 0) continue;
            }
            if (skipped < f.offset) {
                skipped++;
                continue;
            }
            if ((st = add(q.st)) != CSTORE_OK) return st;
            if (++kept >= limit) break;
        }
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(s, rc);
        *whole = true;
        return CSTORE_OK;
    }

    int signature(const std::string &sig, uint32_t limit, uint32_t offset, int64_t before_id,
                  cstore_sig_detail *out) override
    {
        Db *s = db.get();
        if (!out) return CSTORE_BADARG;
        try {
            Bound b(s);
            cstore_sig_detail o;
            {
                Use q(s->one_sig);
                bind_text(q.st, 1, sig.c_str());
                int rc = sqlite3_step(q.st);
                if (rc == SQLITE_DONE) return CSTORE_NOTFOUND;
                if (rc != SQLITE_ROW) return fail(s, rc);
                o.sig = sig_row(q.st);
            }
            int st;
            {
                Use q(s->sig_days);
                bind_text(q.st, 1, sig.c_str());
                if ((st = rows(s, q.st, [&](sqlite3_stmt *r) {
                         const char *day = col_text(r, 0);
                         o.daily.push_back({day ? day : "", sqlite3_column_int64(r, 1)});
                     })) != CSTORE_OK)
                    return st;
            }
            Use q(s->sig_reports);
            bind_text(q.st, 1, sig.c_str());
            if (before_id > 0) sqlite3_bind_int64(q.st, 2, before_id);
            sqlite3_bind_int64(q.st, 3, limit ? limit : CSTORE_LIMIT_MAX);
            sqlite3_bind_int64(q.st, 4, offset);
            if ((st = rows(s, q.st, [&](sqlite3_stmt *r) {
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
        Bound b(s);
        Use q(s->report_raw);
        sqlite3_bind_int64(q.st, 1, id);
        int rc = sqlite3_step(q.st);
        if (rc == SQLITE_DONE) return CSTORE_NOTFOUND;
        if (rc != SQLITE_ROW) return fail(s, rc);
        const int bytes = sqlite3_column_bytes(q.st, 3);
        if (bytes <= 0 || bytes > REPORT_DATA_MAX) {
            s->error = "a stored report has data of a size no packet carries";
            return CSTORE_FAIL;
        }
        out->id = sqlite3_column_int64(q.st, 0);
        out->received_ms = sqlite3_column_int64(q.st, 1);
        const char *peer = col_text(q.st, 2);
        snprintf(out->peer, sizeof out->peer, "%s", peer ? peer : "");
        out->n = (uint32_t)bytes;
        memcpy(out->data, sqlite3_column_blob(q.st, 3), (size_t)bytes);
        return CSTORE_OK;
    }

    int rejects(uint32_t limit, std::vector<cstore_reject_row> *out) override
    {
        Db *s = db.get();
        if (!out) return CSTORE_BADARG;
        try {
            Bound b(s);
            Use q(s->rejects);
            sqlite3_bind_int64(q.st, 1, limit ? limit : CSTORE_LIMIT_MAX);
            std::vector<cstore_reject_row> list;
            const int st = rows(s, q.st, [&](sqlite3_stmt *r) {
                cstore_reject_row j;
                j.id = sqlite3_column_int64(r, 0);
                j.received_ms = sqlite3_column_int64(r, 1);
                const char *peer = col_text(r, 2), *reason = col_text(r, 3);
                j.peer = peer ? peer : "";
                j.reason = reason ? reason : "";
                const uint8_t *d = (const uint8_t *)sqlite3_column_blob(r, 4);
                j.data.assign(d, d + sqlite3_column_bytes(r, 4));
                list.push_back(std::move(j));
            });
            if (st != CSTORE_OK) return st;
            *out = std::move(list);
            return CSTORE_OK;
        } catch (const std::bad_alloc &) {
            s->error = "out of memory";
            return CSTORE_FAIL;
        }
    }

    int search_pending(int64_t *n) override
    {
        if (!n) return CSTORE_BADARG;
        Db *s = reader();
        if (!s) return CSTORE_UNAVAILABLE;
        Bound b(s);
        Use q(s->pending);
        const int rc = sqlite3_step(q.st);
        if (rc != SQLITE_ROW) return fail(s, rc == SQLITE_DONE ? SQLITE_CORRUPT : rc);
        *n = sqlite3_column_int64(q.st, 0);
        return CSTORE_OK;
    }

    int counts(int64_t *reports, int64_t *signatures) override
    {
        Db *s = db.get();
        if (!reports || !signatures) return CSTORE_BADARG;
        Bound b(s);
        Use q(s->totals);
        int rc = sqlite3_step(q.st);
        if (rc != SQLITE_ROW) return fail(s, rc == SQLITE_DONE ? SQLITE_CORRUPT : rc);
        *reports = sqlite3_column_int64(q.st, 0);
        *signatures = sqlite3_column_int64(q.st, 1);
        return CSTORE_OK;
    }

    int group_state(const std::string &group, cstore_group_state *out) override
    {
        Db *s = db.get();
        if (!out) return CSTORE_BADARG;
        Bound b(s);
        Stmt st, hist;
        int r;
        if ((r = prepare(s, cstore_q::state_get.sqlite, &st)) != CSTORE_OK ||
            (r = prepare(s, cstore_q::history_get.sqlite, &hist)) != CSTORE_OK)
            return r;
        cstore_group_state o;
        bind_text(st.get(), 1, group.c_str());
        int rc = sqlite3_step(st.get());
        if (rc == SQLITE_ROW) {
            o.state = col_text(st.get(), 0) ? col_text(st.get(), 0) : "open";
            o.resolved_in = col_text(st.get(), 1) ? col_text(st.get(), 1) : "";
        } else if (rc != SQLITE_DONE) {
            return fail(s, rc);
        }
        bind_text(hist.get(), 1, group.c_str());
        sqlite3_bind_int64(hist.get(), 2, CSTORE_HISTORY_MAX);
        while ((rc = sqlite3_step(hist.get())) == SQLITE_ROW) {
            cstore_state_change c;
            c.at_ms = sqlite3_column_int64(hist.get(), 0);
            c.from = col_text(hist.get(), 1) ? col_text(hist.get(), 1) : "";
            c.to = col_text(hist.get(), 2) ? col_text(hist.get(), 2) : "";
            c.version = col_text(hist.get(), 3) ? col_text(hist.get(), 3) : "";
            c.actor = col_text(hist.get(), 4) ? col_text(hist.get(), 4) : "";
            o.history.push_back(std::move(c));
        }
        if (rc != SQLITE_DONE) return fail(s, rc);
        *out = std::move(o);
        return CSTORE_OK;
    }

    int set_group_state(const std::string &group, const std::string &resolved_before, const cstore_state_change &c,
                        const std::string &resolved_in, bool *changed) override
    {
        Db *s = db.get();
        if (!s->writable || !changed) return CSTORE_BADARG;
        *changed = false;
        Stmt ensure, set, hist;
        int st;
        if ((st = prepare(s, cstore_q::state_ensure.sqlite, &ensure)) != CSTORE_OK ||
            (st = prepare(s, cstore_q::state_set.sqlite, &set)) != CSTORE_OK ||
            (st = prepare(s, cstore_q::history_add.sqlite, &hist)) != CSTORE_OK)
            return st;
        Txn t(s);
        if ((st = t.begin()) != CSTORE_OK) return st;
        bind_text(ensure.get(), 1, group.c_str());
        if ((st = step_done(s, ensure.get())) != CSTORE_OK) return st;
        bind_text(set.get(), 1, group.c_str());
        bind_text(set.get(), 2, c.to.c_str());
        bind_text(set.get(), 3, resolved_in.c_str());
        sqlite3_bind_int64(set.get(), 4, c.at_ms);
        bind_text(set.get(), 5, c.from.c_str());
        bind_text(set.get(), 6, resolved_before.c_str());
        const int rc = sqlite3_step(set.get());
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(s, rc);
        const bool moved = rc == SQLITE_ROW;
        set.reset(); /* the statement ends before the commit */
        if (moved) {
            const char *v[] = {group.c_str(), nullptr, c.from.c_str(), c.to.c_str(), c.version.c_str(), c.actor.c_str()};
            for (int i = 0; i < 6; i++) bind_text(hist.get(), i + 1, v[i]);
            sqlite3_bind_int64(hist.get(), 2, c.at_ms);
            if ((st = step_done(s, hist.get())) != CSTORE_OK) return st;
        }
        if ((st = t.commit()) != CSTORE_OK) return st;
        *changed = moved;
        return CSTORE_OK;
    }

    void maintain(bool idle) override
    {
        Db *s = db.get();
        if (!s->writable || !idle) return;
        /* What the index took since the last batch leaves the tail now. */
        for (int i = 0; indexer && i < SEARCH_IDLE_TRIMS; i++) {
            const SearchTrim done = indexer->progress();
            if (done.indexed <= 0 && done.dropped.empty()) break;
            Txn t(s);
            if (t.begin() != CSTORE_OK || trim(done) != CSTORE_OK || t.commit() != CSTORE_OK) break;
            indexer->trimmed(done);
        }
        if (!s->wal_dirty) return;
        /* Cut the WAL file back to nothing while nothing is written; a
         * reader in the middle of a query makes it give up at once rather
         * than wait (the next idle moment tries again). */
        sqlite3_busy_timeout(s->db, 0);
        const int rc = sqlite3_wal_checkpoint_v2(s->db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        sqlite3_busy_timeout(s->db, BUSY_WAIT_MS);
        if (rc != SQLITE_OK) {
            fail(s, rc);
            return;
        }
        s->wal_dirty = false;
        /* Quiet: the page cache goes too (the next batch reads its pages
         * from the system's cache again). */
        sqlite3_db_release_memory(s->db);
    }
};

/* search_key(signature, id) and signature_number(text), the SQL faces of
 * cstore_search_key and cstore_signature_number; NULL for what is not a
 * signature text. */
void sql_search_key(sqlite3_context *c, int, sqlite3_value **v)
{
    uint32_t sig;
    const int64_t key = cstore_signature_number((const char *)sqlite3_value_text(v[0]), &sig)
                            ? cstore_search_key(sig, sqlite3_value_int64(v[1]))
                            : -1;
    if (key < 0)
        sqlite3_result_null(c);
    else
        sqlite3_result_int64(c, key);
}

void sql_signature_number(sqlite3_context *c, int, sqlite3_value **v)
{
    uint32_t sig;
    if (!cstore_signature_number((const char *)sqlite3_value_text(v[0]), &sig)) return sqlite3_result_null(c);
    sqlite3_result_int64(c, sig);
}

/* search_numbers(key): the aggregate of a search, the set of the
 * signature numbers of the keys it is given, as search_matched takes it:
 * a blob of sorted distinct 32-bit numbers (empty for no rows). The
 * numbers are gathered as they come (a signature's reports often come in
 * runs: a run is one number) and sorted once at the end. */
void sql_search_numbers_step(sqlite3_context *c, int, sqlite3_value **v)
{
    if (sqlite3_value_type(v[0]) != SQLITE_INTEGER) return;
    auto **slot = (std::vector<uint32_t> **)sqlite3_aggregate_context(c, sizeof(std::vector<uint32_t> *));
    if (!slot) return sqlite3_result_error_nomem(c);
    try {
        if (!*slot) *slot = new std::vector<uint32_t>;
        std::vector<uint32_t> &set = **slot;
        const uint32_t n = cstore_search_number(sqlite3_value_int64(v[0]));
        if (set.empty() || set.back() != n) set.push_back(n);
    } catch (const std::bad_alloc &) {
        sqlite3_result_error_nomem(c);
    }
}

void sql_search_numbers_final(sqlite3_context *c)
{
    auto **slot = (std::vector<uint32_t> **)sqlite3_aggregate_context(c, 0);
    std::unique_ptr<std::vector<uint32_t>> set(slot ? *slot : nullptr);
    if (!set) return sqlite3_result_zeroblob(c, 0);
    std::sort(set->begin(), set->end());
    set->erase(std::unique(set->begin(), set->end()), set->end());
    sqlite3_result_blob64(c, set->data(), set->size() * sizeof(uint32_t), SQLITE_TRANSIENT);
}

/* search_matched(set, number): whether number is in set, a blob of sorted
 * 32-bit numbers in the machine's order (the signatures a search matched);
 * 0 for a NULL number or a blob that is not such a set. */
void sql_search_matched(sqlite3_context *c, int, sqlite3_value **v)
{
    const int bytes = sqlite3_value_bytes(v[0]);
    const void *blob = sqlite3_value_blob(v[0]);
    if (sqlite3_value_type(v[1]) != SQLITE_INTEGER || !blob || bytes <= 0 || bytes % (int)sizeof(uint32_t) != 0)
        return sqlite3_result_int(c, 0);
    const sqlite3_int64 n = sqlite3_value_int64(v[1]);
    if (n < 0 || n > (sqlite3_int64)UINT32_MAX) return sqlite3_result_int(c, 0);
    const size_t count = (size_t)bytes / sizeof(uint32_t);
    const uint8_t *p = (const uint8_t *)blob;
    size_t lo = 0, hi = count;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        uint32_t x;
        memcpy(&x, p + mid * sizeof x, sizeof x);
        if (x < (uint32_t)n)
            lo = mid + 1;
        else
            hi = mid;
    }
    uint32_t at = 0;
    if (lo < count) memcpy(&at, p + lo * sizeof at, sizeof at);
    sqlite3_result_int(c, lo < count && at == (uint32_t)n);
}

int open_db(const char *where, bool writable, Db *s, const char **err, bool set_up)
{
    s->writable = writable;
    s->where = where;
    int rc = open_handle(where, writable ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY, &s->db);
    if (rc != SQLITE_OK) {
        *err = "the database file cannot be opened";
        return status_of(rc) == CSTORE_OK ? CSTORE_FAIL : status_of(rc);
    }
    sqlite3_extended_result_codes(s->db, 1);
    sqlite3_busy_timeout(s->db, BUSY_WAIT_MS);
    const int fn = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    if (sqlite3_create_function_v2(s->db, "search_key", 2, fn, nullptr, sql_search_key, nullptr, nullptr, nullptr) !=
            SQLITE_OK ||
        sqlite3_create_function_v2(s->db, "signature_number", 1, fn, nullptr, sql_signature_number, nullptr, nullptr,
                                   nullptr) != SQLITE_OK ||
        sqlite3_create_function_v2(s->db, "search_matched", 2, fn, nullptr, sql_search_matched, nullptr, nullptr,
                                   nullptr) != SQLITE_OK ||
        sqlite3_create_function_v2(s->db, "search_numbers", 1, fn, nullptr, nullptr, sql_search_numbers_step,
                                   sql_search_numbers_final, nullptr) != SQLITE_OK) {
        *err = "out of memory";
        return CSTORE_FAIL;
    }
    int st;
    const std::string cache = "PRAGMA cache_size = -" + std::to_string(writable ? WRITER_CACHE_KIB : READER_CACHE_KIB);
    if ((st = exec(s, cache.c_str())) != CSTORE_OK) {
        *err = "the file is not a database the collector can read";
        return st;
    }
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
        const std::string wal = "PRAGMA synchronous=FULL; PRAGMA wal_autocheckpoint=" +
                                std::to_string(WAL_CHECKPOINT_PAGES) +
                                "; PRAGMA journal_size_limit=" + std::to_string(WAL_KEEP_BYTES);
        if ((st = exec(s, wal.c_str())) != CSTORE_OK) return st;
        if (!set_up) {
            int version = 0;
            if ((st = user_version(s, &version)) != CSTORE_OK || version != CSTORE_SQLITE_VERSION ||
                (st = prepare_statements(s)) != CSTORE_OK) {
                *err = "the database is not of this collector's version";
                return st == CSTORE_OK ? CSTORE_FAIL : st;
            }
        } else if ((st = set_up_schema(s, err)) != CSTORE_OK ||
            (st = exec(s, cstore_groups_schema(cstore_dialect::sqlite))) != CSTORE_OK ||
            (st = exec(s, cstore_q::triage_schema.sqlite)) != CSTORE_OK) {
            if (!**err) *err = "the database cannot be set up (not writable?)";
            return st;
        }
    } else {
        int version = 0;
        if ((st = user_version(s, &version)) != CSTORE_OK || version != CSTORE_SQLITE_VERSION) {
            *err = "the database is not of this collector's version";
            return st == CSTORE_OK ? CSTORE_FAIL : st;
        }
        st = attach_search(s);
        const std::string scache = "PRAGMA search.cache_size = -" + std::to_string(READER_CACHE_KIB);
        if (st != CSTORE_OK || (st = exec(s, scache.c_str())) != CSTORE_OK) {
            *err = "the search index file cannot be opened";
            return st == CSTORE_OK ? CSTORE_FAIL : st;
        }
        if ((st = prepare_statements(s)) != CSTORE_OK) {
            *err = "the database is not of this collector's version";
            return st;
        }
    }
    sqlite3_progress_handler(s->db, PROGRESS_STEPS, on_progress, s);
    return CSTORE_OK;
}

} // namespace

namespace {

int open_sqlite(const char *where, bool writable, bool set_up, std::unique_ptr<Store> *out, const char **err)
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
        s->runner.s = s->db.get();
        int st = open_db(where, writable, s->db.get(), err, set_up);
        if (st != CSTORE_OK) return st;
        if (writable && set_up && (st = Indexer::open(where, s->db.get(), &s->indexer, err)) != CSTORE_OK) return st;
        *out = std::move(s);
        return CSTORE_OK;
    } catch (const std::bad_alloc &) {
        *err = "out of memory";
        return CSTORE_FAIL;
    }
}

} // namespace

std::string cstore_search_file(const char *where) { return std::string(where ? where : "") + "-search"; }

int cstore_open_sqlite(const char *where, bool writable, std::unique_ptr<Store> *out, const char **err)
{
    return open_sqlite(where, writable, true, out, err);
}

int cstore_open_more(const char *where, std::unique_ptr<Store> *out, const char **err)
{
    return cstore_pg_where(where) ? cstore_open_pg_more(where, out, err) : open_sqlite(where, true, false, out, err);
}

int cstore_open(const char *where, bool writable, std::unique_ptr<Store> *out, const char **err)
{
    return cstore_pg_where(where) ? cstore_open_pg(where, writable, out, err)
                                  : cstore_open_sqlite(where, writable, out, err);
}
