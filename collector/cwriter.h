/* cwriter.h - the one thread that writes the store: reports and rejects
 * wait in a bounded queue and are committed in groups, each commit taking
 * everything that arrived while the one before it ran. A report counts as
 * stored (and is logged so, one line per committed group: count, first and
 * last id, signatures) only once its transaction has committed.
 * While the store cannot be written (full disk, unwritable file) the queue
 * holds what arrives, the failure is logged at most once a minute, and the
 * commit is tried again every CWRITER_RETRY_MS. The texts that the store
 * keeps beside each report (cstore_derive) are made on threads of their
 * own, in order, so that the writing thread runs nothing but transactions.
 * Between its commits, and while no report waits, it runs the batches of
 * a regrouping, one at a time.
 *
 * Errors: cwriter_start returns null on failure; the put functions return
 * CWRITER_OK or CWRITER_FULL; cwriter_stop returns what it could not
 * commit. All functions but start and stop may be called from any thread. */
#ifndef COLLECTOR_CWRITER_H
#define COLLECTOR_CWRITER_H

#include <stddef.h>
#include <stdint.h>

#include "collector/cdecode.h"
#include "collector/cstore.h"

class cgroup_rules;
class cregroup;
class csyms;

#define CWRITER_OK   0
#define CWRITER_FULL 1 /* the queue holds CWRITER_QUEUE_MAX already: not taken */

#define CWRITER_QUEUE_MAX     10000   /* reports and rejects waiting, the batch in hand included */
#define CWRITER_BATCH_MAX     2000    /* most rows of one transaction */
#define CWRITER_PREP_BATCH    64      /* rows one preparing thread takes at a time */
#define CWRITER_PREP_THREADS  3       /* threads that make the stored texts */
#define CWRITER_RETRY_MS      500     /* between tries while the store cannot be written */
#define CWRITER_FAULT_LOG_MS  60000   /* one log line per this while failing */
#define CWRITER_STOP_GIVEUP_MS 5000   /* how long a stop keeps trying a failing store */
#define CWRITER_RETAIN_EVERY_MS 3600000 /* retention runs at start and then this often */
#define CWRITER_LOG_SIGNATURES 8      /* signatures named in a batch's log line */
#define CWRITER_FILE_CHECK_MS 250     /* how often an idle writer looks at the watched file */
#define CWRITER_ERROR_MAX     256     /* the longest last error kept */
#define CWRITER_REGROUP_SHARE 4       /* while reports arrive, a regrouping step of d ms waits d * this for the next */
#define CWRITER_REGROUP_IDLE_MS 500   /* reports arrive until this long after the last commit */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cwriter cwriter;

/* The times the writer decides by: a steady clock for retries and the
 * fault log, the wall clock (ms since 1970 UTC) for retention. */
typedef struct cwriter_clock {
    int64_t (*steady_ms)(void *ctx);
    int64_t (*wall_ms)(void *ctx);
    void *ctx;
} cwriter_clock;

/* One report as committed, for what follows a commit (the alerts). */
typedef struct cwriter_committed {
    int64_t id;
    int64_t received_ms;
    const char *signature; /* the signature text */
    const char *version;   /* "1.2.3.4" or "" */
    const char *group;     /* its crash group's id (cgroup_id) */
} cwriter_committed;

typedef struct cwriter_config {
    Store *store;            /* opened writable by the caller */
    uint32_t retain_days;    /* 0 keeps reports for ever */
    const cwriter_clock *clock; /* null: the system's clocks */
    void (*log)(void *ctx, const char *line); /* one event line, no newline */
    void *log_ctx;
    int log_reports;         /* a line per stored report besides the one per committed batch */
    /* Told on the writer's thread after each commit, with the reports it
     * stored (valid during the call only); it must copy what it needs and
     * return without waiting. Null: nobody is told. */
    void (*committed)(void *ctx, const cwriter_committed *rows, uint32_t n) = nullptr;
    void *committed_ctx = nullptr;
    /* The store's file, watched between batches (device and inode): once
     * it is deleted or replaced the writer commits nothing more, logs it
     * and calls on_lost once from its thread. Null watches nothing. */
    const char *file = nullptr;
    void (*on_lost)(void *ctx) = nullptr;
    void *lost_ctx = nullptr;
    /* Crash groups: the rules that make each report's key on the
     * preparing threads, with the symbols that name its frames (null:
     * reports join their player's signature's group); and the regrouping
     * whose batches run between commits (null: none). */
    const cgroup_rules *rules = nullptr;
    csyms *syms = nullptr;
    cregroup *regroup = nullptr;
} cwriter_config;

/* Starts the writer thread. The store stays the caller's and must outlive
 * the writer. Returns null when the configuration is incomplete or the
 * thread cannot start. */
cwriter *cwriter_start(const cwriter_config *cfg);

/* Queues a report: copies the data and peer, and takes over the decoded
 * report *dec (which is left cleared whatever the result: on CWRITER_FULL
 * its blocks are released). */
int cwriter_put_report(cwriter *w, int64_t received_ms, const char *peer, const uint8_t *data,
                       uint32_t n, cdecode_report *dec);

/* Queues a reject with its reason word; copies everything. */
int cwriter_put_reject(cwriter *w, int64_t received_ms, const char *peer, const char *reason,
                       const uint8_t *data, uint32_t n);

/* How long after it was queued the oldest row that no commit has taken
 * yet is expected to be committed, in ms: how long it has waited, what is
 * left of the commit under way, and the commits that take the rows waiting
 * and one more, each as long as the recent commits of that size took (the
 * batch being committed is not a row that waits: it is done when its
 * commit ends). With no row waiting, what a row queued now would wait; 0
 * when nothing waits and no commit is under way. Whether the store is
 * failing now. The listener reads these to hold back new packets while a
 * healthy store is behind, so that what it reads is committed in time
 * however slow a row has become in a big store and however fast the
 * reading is. */
int64_t cwriter_commit_due_ms(const cwriter *w);
int cwriter_failing(const cwriter *w);

/* Whether the watched file was found deleted or replaced (then nothing
 * more is committed), and the last failure's explanation ("" while none
 * since the last commit), copied into buf of n bytes. */
int cwriter_file_lost(const cwriter *w);
void cwriter_last_error(const cwriter *w, char *buf, size_t n);

/* Reports committed since the start, and rows waiting (not yet committed). */
int64_t cwriter_stored(const cwriter *w);
uint32_t cwriter_pending(const cwriter *w);

/* Commits everything queued (trying a failing store for up to
 * CWRITER_STOP_GIVEUP_MS; nothing once the watched file is lost), stops
 * the thread and frees w. Returns the
 * number of rows that could not be committed (0 when all were); a null w
 * gives 0. */
uint32_t cwriter_stop(cwriter *w);

#ifdef __cplusplus
}
#endif

#endif
