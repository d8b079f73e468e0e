/* cstore.h - the collector's store, behind one table of operations so that
 * another database can stand in for the embedded one: one writer handle
 * (the writer thread's) puts batches of reports and rejects in one
 * transaction each, and read handles (the web side's) answer the queries
 * of the API as JSON texts. A report's data bytes are kept exactly as
 * received; everything else in the store can be rebuilt from them.
 *
 * Errors: every operation returns CSTORE_OK or one of the CSTORE_ codes
 * below; a failed put leaves the store as it was (nothing of the batch is
 * kept). A handle is used by one thread at a time. */
#ifndef COLLECTOR_CSTORE_H
#define COLLECTOR_CSTORE_H

#include <stddef.h>
#include <stdint.h>

#include "collector/cdecode.h"
#include "crashrec/recbuf.h"

#define CSTORE_OK          0
#define CSTORE_NOTFOUND    1 /* no such signature or report */
#define CSTORE_UNAVAILABLE 2 /* cannot be written now (disk full, read-only, I/O error, busy): try again later */
#define CSTORE_FAIL        3 /* anything else: not a store, a newer schema, memory */
#define CSTORE_BADARG      4 /* a missing argument */

#define CSTORE_PEER_MAX     64     /* a peer address text and its terminator */
#define CSTORE_REJECTS_KEPT 10000  /* the newest rejects kept */
#define CSTORE_LIMIT_MAX    1000   /* most rows one query gives */
#define CSTORE_CHART_DAYS   30     /* days of counts beside each listed signature */

#ifdef __cplusplus
extern "C" {
#endif

/* What every store keeps beside a report's bytes, derived from its decode;
 * texts owned by the structure. */
typedef struct cstore_derived {
    char *decoded; /* the record as JSON: its texts, frames, modules and items */
    char *frames;  /* JSON of the frames: module, stamp and offset of each */
    char *search;  /* what the text filter looks through: comment, texts, module names */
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
} cstore_report_in;

/* Data that arrived whole but did not decode. */
typedef struct cstore_reject_in {
    int64_t received_ms;
    const char *peer;
    const char *reason;          /* cdecode_reason of the failure */
    const uint8_t *data;
    uint32_t n;
} cstore_reject_in;

/* Which signatures a list shows. Null texts and a zero since_ms filter
 * nothing; limit is 1..CSTORE_LIMIT_MAX. */
typedef struct cstore_filter {
    int has_code;
    uint32_t code;               /* the record code of the newest report */
    const char *version;         /* some report has this "1.2.3.4" */
    const char *text;            /* some report's comment, texts or module names hold it */
    int64_t since_ms;            /* last seen at or after */
    uint32_t limit;
    uint32_t offset;
} cstore_filter;

/* A stored report's bytes and what the store knows beside them. */
typedef struct cstore_raw {
    int64_t id;
    int64_t received_ms;
    char peer[CSTORE_PEER_MAX];
    uint32_t n;
    uint8_t data[REPORT_DATA_MAX];
} cstore_raw;

typedef struct cstore_ops {
    const char *name;

    /* Opens the store at where. writable: creates it when missing, brings
     * an older schema up to date in place (rebuilding every report from its
     * bytes), and sets up durable commits; otherwise the store must exist
     * and is only read. On failure *self is null and *err (when given)
     * points at a static explanation: CSTORE_FAIL, or CSTORE_UNAVAILABLE
     * when the file cannot be opened or written. */
    int (*open)(const char *where, int writable, void **self, const char **err);
    /* Closes the handle; null is fine. */
    void (*close)(void *self);
    /* The last failure's explanation from the store (never user data), or "". */
    const char *(*last_error)(void *self);

    /* Puts nr reports and nj rejects in one durable transaction. ids (nr
     * entries, when given) receive the reports' new ids. Keeps the newest
     * CSTORE_REJECTS_KEPT rejects. CSTORE_UNAVAILABLE or CSTORE_FAIL leave
     * the store as it was. */
    int (*put)(void *self, const cstore_report_in *reports, uint32_t nr,
               const cstore_reject_in *rejects, uint32_t nj, int64_t *ids);
    /* Removes the reports received before before_ms, keeping the
     * signatures and their daily counts; *removed (when given) gets the
     * number removed. */
    int (*retain)(void *self, int64_t before_ms, int64_t *removed);

    /* The signatures the filter selects, most reports first, as
     * {"signatures": [...]} with counts, times, code, comments, top frame,
     * newest comment and the last CSTORE_CHART_DAYS daily counts up to the
     * day of now_ms. *json is released with cstore_free_text. */
    int (*signatures)(void *self, const cstore_filter *f, int64_t now_ms, char **json);
    /* One signature with its frames, daily counts and its reports, newest
     * first (limit and offset as in a filter). CSTORE_NOTFOUND when the
     * signature was never seen. */
    int (*signature)(void *self, const char *sig, uint32_t limit, uint32_t offset, char **json);
    /* A stored report's bytes. CSTORE_NOTFOUND for an unknown id. */
    int (*report)(void *self, int64_t id, cstore_raw *out);
    /* The newest rejects, at most limit, as {"rejects": [...]} with reason,
     * peer, time and the bytes in hexadecimal. */
    int (*rejects)(void *self, uint32_t limit, char **json);
    /* The reports and signatures held. */
    int (*counts)(void *self, int64_t *reports, int64_t *signatures);
} cstore_ops;

/* The embedded store: one SQLite file, WAL journal, full synchronous
 * commits; where is the file's path. */
extern const cstore_ops cstore_sqlite;

/* The schema version cstore_sqlite writes, and the one before it, which
 * it upgrades. */
#define CSTORE_SQLITE_VERSION 2
#define CSTORE_SQLITE_VERSION_PREVIOUS 1

/* The store shared by several collectors: one PostgreSQL database; where
 * is its address, postgresql://USER[:PASSWORD]@HOST:PORT/DB (any libpq
 * connection text). The same tables and schema version as cstore_sqlite;
 * report ids are unique across the collectors that share it. While the
 * server cannot be reached every operation gives CSTORE_UNAVAILABLE and a
 * new connection is tried with a growing pause (up to 8 s); a put whose
 * commit may have happened before its connection broke is recognised when
 * the same batch is put again and not stored twice. No error text holds
 * the address's password. */
extern const cstore_ops cstore_pg;

/* Whether text names a PostgreSQL database (postgresql:// or postgres://). */
int cstore_pg_where(const char *text);

/* The address as it may be shown: postgresql://USER@HOST:PORT/DB without
 * the password, cut to fit size bytes. */
void cstore_pg_shown(const char *where, char *out, size_t size);

/* Releases a JSON text of a query; null is fine. */
void cstore_free_text(char *json);

#ifdef __cplusplus
}
#endif

#endif
