/* cstore.h - the collector's store: one interface, Store, that the
 * embedded SQLite file and a shared PostgreSQL database both implement.
 * One writable handle (the writer thread's) puts batches of reports and
 * rejects in one transaction each; read handles (one per web thread)
 * answer the queries as plain rows, which the web side turns into JSON and
 * HTML. A report's data bytes are kept exactly as received; everything
 * else in the store can be rebuilt from them.
 *
 * Errors: every method returns CSTORE_OK or one of the CSTORE_ codes
 * below, and fills its output only on CSTORE_OK; a failed put leaves the
 * store as it was (nothing of the batch is kept). A handle is used by one
 * thread at a time. Nothing throws but std::bad_alloc from the row types'
 * own containers, which the stores catch and give as CSTORE_FAIL. */
#ifndef COLLECTOR_CSTORE_H
#define COLLECTOR_CSTORE_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collector/cdecode.h"
#include "crashrec/recbuf.h"

class cstore_runner;

#define CSTORE_OK          0
#define CSTORE_NOTFOUND    1 /* no such signature or report */
#define CSTORE_UNAVAILABLE 2 /* cannot be read or written now (disk full, read-only, I/O error, busy, server away): try again later */
#define CSTORE_FAIL        3 /* anything else: not a store, a newer schema, memory */
#define CSTORE_BADARG      4 /* a missing argument */

#define CSTORE_PEER_MAX     64     /* a peer address text and its terminator */
#define CSTORE_REJECTS_KEPT 10000  /* the newest rejects kept */
#define CSTORE_LIMIT_MAX    1000   /* most rows one query gives */
#define CSTORE_CHART_DAYS   30     /* days of counts beside each listed signature */
#define CSTORE_RETAIN_CHUNK 500    /* most reports one retain call removes, so commits go on in between */
#define CSTORE_QUERY_MS     2000   /* a read query running longer is stopped (CSTORE_UNAVAILABLE) */

/* The schema version each store writes, and the ones before it, which it
 * upgrades in place. */
#define CSTORE_SQLITE_VERSION 4
#define CSTORE_SQLITE_VERSION_PREVIOUS 3 /* its trigram index inside the database file */
#define CSTORE_SQLITE_VERSION_2 2
#define CSTORE_SQLITE_VERSION_FIRST 1 /* the oldest a store still upgrades */
#define CSTORE_PG_VERSION 3
#define CSTORE_PG_VERSION_PREVIOUS 2
#define CSTORE_PG_VERSION_FIRST 1

/* What every store keeps beside a report's bytes, derived from its decode
 * (on the writer's preparing threads, away from the transaction); texts
 * owned by the structure. */
typedef struct cstore_derived {
    char *frames;      /* the frames in the stored form (cstore_frames_pack) */
    uint32_t frames_n; /* its length in bytes */
    char *search;      /* what the text filter looks through: the record's texts and its frames' module names */
} cstore_derived;

/* Fills *out from a decoded report of n bytes. Returns CSTORE_OK, or
 * CSTORE_FAIL with *out cleared when memory runs out; CSTORE_BADARG for a
 * missing argument. Pure: no I/O. */
int cstore_derive(const cdecode_report *dec, uint32_t n, cstore_derived *out);

/* Releases the texts of d and clears it; null is fine. */
void cstore_derived_free(cstore_derived *d);

/* One report read whole and decoded. */
typedef struct cstore_report_in {
    int64_t received_ms;         /* milliseconds since 1970 UTC */
    const char *peer;            /* the sender's address */
    const uint8_t *data;         /* the data bytes as received */
    uint32_t n;
    const cdecode_report *dec;   /* what cdecode_parse made of them */
    const cstore_derived *derived; /* cstore_derive of dec, made ahead; null: the store makes it */
    const char *group_key = nullptr;   /* its crash group's key (cgroup.h); null: its player's signature */
    const char *group_rules = nullptr; /* the version of the rules that made the key; null: none */
    int group_settled = 0;             /* later symbols cannot change the key */
    const char *group_id = nullptr;    /* cgroup_id of its key (or signature), made ahead; null: the store makes it */
} cstore_report_in;

/* Data that arrived whole but did not decode. */
typedef struct cstore_reject_in {
    int64_t received_ms;
    const char *peer;
    const char *reason;          /* cdecode_reason of the failure */
    const uint8_t *data;
    uint32_t n;
} cstore_reject_in;

/* Which signatures a list shows. Empty texts and a zero since_ms filter
 * nothing; limit is 1..CSTORE_LIMIT_MAX (0 means CSTORE_LIMIT_MAX). */
struct cstore_filter {
    bool has_code = false;
    uint32_t code = 0;           /* the record code of the newest report */
    std::string version;         /* some report has this version "1.2.3.4", or one under a prefix "1.2" */
    std::string text;            /* some report's comment, texts or frames' module names hold it */
    int64_t since_ms = 0;        /* last seen at or after */
    uint32_t limit = 0;
    uint32_t offset = 0;         /* rows skipped after the cursor */
    /* Keyset paging: only signatures after this one in the list's order
     * (the last row of the page before: its reports, last_ms, signature). */
    bool has_after = false;
    int64_t after_reports = 0;
    int64_t after_last_ms = 0;
    std::string after_signature;
};

/* One frame as a signature shows it. The symbol fields are empty as the
 * store gives them; the web side fills them from the symbols it holds. */
/* A call inlined at a frame's address, as symbols name it. */
struct cstore_inline {
    std::string function;
    std::string file;            /* "" when the symbols do not say */
    uint32_t line = 0;
};

struct cstore_frame {
    bool has_module = false;     /* the frame's module is in the record's list */
    std::string module;
    uint32_t stamp = 0;
    uint32_t offset = 0;
    std::string function;        /* named by symbols, else empty */
    uint32_t function_offset = 0;
    std::string file;            /* the source position, when symbols give one */
    uint32_t line = 0;
    std::vector<cstore_inline> inlined; /* calls inlined at the address, innermost first */
};

/* A signature's running totals and what its newest report shows. */
struct cstore_sig {
    std::string signature;       /* "XXXX-XXXX" */
    int64_t reports = 0;
    int64_t first_ms = 0;
    int64_t last_ms = 0;
    uint32_t code = 0;
    int64_t comments = 0;
    std::vector<cstore_frame> frames;
    std::optional<std::string> newest_comment;
};

/* A signature of a list, with its daily counts of the last
 * CSTORE_CHART_DAYS days up to the query's day, oldest first. */
struct cstore_listed {
    cstore_sig sig;
    std::vector<int64_t> last_days;
};

struct cstore_day {
    std::string day;             /* "YYYY-MM-DD" */
    int64_t reports = 0;
};

/* A stored report as a signature's list of reports shows it. */
struct cstore_report_row {
    int64_t id = 0;
    int64_t received_ms = 0;
    std::string peer;
    int64_t count = 0;
    std::optional<std::string> comment;
    std::optional<std::string> version;
    uint32_t code = 0;
};

/* One signature with every day it was seen and a page of its reports. */
struct cstore_sig_detail {
    cstore_sig sig;
    std::vector<cstore_day> daily;           /* oldest first */
    std::vector<cstore_report_row> reports;  /* newest first */
    uint32_t reports_offset = 0;
};

struct cstore_reject_row {
    int64_t id = 0;
    int64_t received_ms = 0;
    std::string peer;
    std::string reason;
    std::vector<uint8_t> data;
};

/* A stored report's bytes and what the store knows beside them. */
typedef struct cstore_raw {
    int64_t id;
    int64_t received_ms;
    char peer[CSTORE_PEER_MAX];
    uint32_t n;
    uint8_t data[REPORT_DATA_MAX];
} cstore_raw;

/* One change of a crash group's state: its time, the states before and
 * after ("open", "resolved", "ignored", "regressed"), the version (the one
 * it was resolved in, or the report's that made it regress; "" for none)
 * and who made it ("api", "page" or "system"). */
struct cstore_state_change {
    int64_t at_ms = 0;
    std::string from, to, version, actor;
};

/* A crash group's state as stored: open, with no history, when never set. */
struct cstore_group_state {
    std::string state = "open";
    std::string resolved_in;                  /* "" unless resolved in a version (kept when it regresses) */
    std::vector<cstore_state_change> history; /* newest first */
};

#define CSTORE_HISTORY_MAX 200 /* changes of a group's state read back */

class Store {
public:
    virtual ~Store() = default;

    /* "sqlite" or "postgresql". */
    virtual const char *name() const = 0;
    /* The last failure's explanation from the store (never user data), or "". */
    virtual const char *last_error() const = 0;

    /* Puts nr reports and nj rejects in one durable transaction. ids (nr
     * entries, when given) receive the reports' new ids. Keeps the newest
     * CSTORE_REJECTS_KEPT rejects. CSTORE_BADARG for a read-only handle or
     * a report without its decode or bytes; CSTORE_UNAVAILABLE or
     * CSTORE_FAIL leave the store as it was. */
    virtual int put(const cstore_report_in *reports, uint32_t nr, const cstore_reject_in *rejects, uint32_t nj,
                    int64_t *ids) = 0;
    /* Removes the oldest reports received before before_ms, at most
     * CSTORE_RETAIN_CHUNK of them in one transaction, keeping the
     * signatures and their daily and version counts; *removed (when
     * given) gets the number removed: fewer than CSTORE_RETAIN_CHUNK once
     * none is left. CSTORE_BADARG on a read-only handle. */
    virtual int retain(int64_t before_ms, int64_t *removed) = 0;

    /* The signatures the filter selects, most reports first, with their
     * charts up to the day of now_ms. */
    virtual int signatures(const cstore_filter &f, int64_t now_ms, std::vector<cstore_listed> *out) = 0;
    /* One signature with its days and its reports, newest first: only
     * those with an id below before_id when it is above 0 (keyset paging),
     * then offset skipped and at most limit (0 means CSTORE_LIMIT_MAX).
     * CSTORE_NOTFOUND when the signature was never seen. */
    virtual int signature(const std::string &sig, uint32_t limit, uint32_t offset, int64_t before_id,
                          cstore_sig_detail *out) = 0;
    /* A stored report's bytes. CSTORE_NOTFOUND for an unknown id. */
    virtual int report(int64_t id, cstore_raw *out) = 0;
    /* The newest rejects, at most limit (0 means CSTORE_LIMIT_MAX). */
    virtual int rejects(uint32_t limit, std::vector<cstore_reject_row> *out) = 0;
    /* The reports and signatures held (running totals: no count of rows). */
    virtual int counts(int64_t *reports, int64_t *signatures) = 0;
    /* Reports that a search finds but its index does not hold yet (the
     * SQLite store indexes on a thread of its own, behind the commits);
     * 0 for a store whose index is written with the reports. */
    virtual int search_pending(int64_t *n)
    {
        if (!n) return CSTORE_BADARG;
        *n = 0;
        return CSTORE_OK;
    }

    /* A crash group's state with its newest CSTORE_HISTORY_MAX changes
     * (group is any text; one never set is open). */
    virtual int group_state(const std::string &group, cstore_group_state *out) = 0;
    /* In one transaction: sets group to c.to with resolved_in and keeps c
     * in its history, only while it still is c.from with resolved_before
     * (so that two changes made at once cannot both be told); *changed
     * says whether it was. CSTORE_BADARG on a read-only handle. */
    virtual int set_group_state(const std::string &group, const std::string &resolved_before,
                                const cstore_state_change &c, const std::string &resolved_in, bool *changed) = 0;

    /* Housekeeping between batches on the writable handle: idle says no
     * batch is waiting (the SQLite store then truncates its journal).
     * Failures are only noted in last_error: the next batch meets them. */
    virtual void maintain(bool idle) = 0;

    /* The statements of the crash groups (cstore_groups.h) on this
     * handle; null for a store that keeps none. */
    virtual cstore_runner *groups() { return nullptr; }
};

/* Opens the embedded store: one SQLite file at where, WAL journal, full
 * synchronous commits. writable: creates it when missing, brings an older
 * schema up to date in place (rebuilding every report from its bytes);
 * otherwise the file must exist and is only read. On failure *out is
 * empty and *err (when given) points at a static explanation: CSTORE_FAIL,
 * or CSTORE_UNAVAILABLE when the file cannot be opened or written;
 * CSTORE_BADARG without where or out.
 * Its trigram index is a second file, cstore_search_file(where), that a
 * writable store's own thread fills behind the commits (a search reads
 * what it has not taken yet from the database); it is made again when
 * missing or not this database's. A read-only open needs both files. */
int cstore_open_sqlite(const char *where, bool writable, std::unique_ptr<Store> *out, const char **err);

/* The search index's file beside the database file at where. */
std::string cstore_search_file(const char *where);

/* Opens the store shared by several collectors: one PostgreSQL database;
 * where is its address, postgresql://USER[:PASSWORD]@HOST:PORT/DB (any
 * libpq connection text). The same tables as the SQLite store (its
 * search texts in a column of the reports under a trigram index); report ids are unique across the collectors that share
 * it. While the server cannot be reached every method gives
 * CSTORE_UNAVAILABLE and a new connection is tried with a growing pause
 * (up to 8 s); a put whose commit may have happened before its connection
 * broke is recognised when the same batch is put again and not stored
 * twice. No error text holds the address's password. Failures as for
 * cstore_open_sqlite; CSTORE_UNAVAILABLE when the server cannot be reached. */
int cstore_open_pg(const char *where, bool writable, std::unique_ptr<Store> *out, const char **err);

/* Opens the PostgreSQL store when where names one (cstore_pg_where), the
 * SQLite file otherwise. */
int cstore_open(const char *where, bool writable, std::unique_ptr<Store> *out, const char **err);

/* A further writable handle on a store that a writable open has set up
 * already: no schema work, which would queue behind other collectors'
 * batches. CSTORE_FAIL when the schema is not this version's; otherwise
 * as cstore_open. */
int cstore_open_more(const char *where, std::unique_ptr<Store> *out, const char **err);
int cstore_open_pg_more(const char *where, std::unique_ptr<Store> *out, const char **err);

/* Whether text names a PostgreSQL database (postgresql:// or postgres://). */
int cstore_pg_where(const char *text);

/* The address as it may be shown: postgresql://USER@HOST:PORT/DB without
 * the password, cut to fit size bytes. */
void cstore_pg_shown(const char *where, char *out, size_t size);

#endif
