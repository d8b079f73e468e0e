/* cingest.h - the report listener: one packet a connection, every refusal
 * counted by its reason. Reports that decode go to the writer, data that
 * arrive whole but do not decode go to the writer's table of rejects;
 * nothing waits on the store.
 *
 * Threads: one acceptor hands the connections it takes, in turn, to
 * several Asio event loops, each on a thread of its own (the first on the
 * caller's, beside the acceptor), which read, decode and close them.
 * Accepting is the small part of a connection's cost in the kernel; the
 * reads, the closes and the registrations with the event loop are the
 * larger, and those are spread. One acceptor rather than one a thread on
 * a SO_REUSEPORT port: the connection limit and the choice of whom to
 * evict stay in one place, in the order connections came (the kernel
 * spreads a reuse-port group by a hash of the addresses, blind to one
 * socket's thread being at its share of the limit, and a limit of a few
 * connections cannot be split between threads), and a second collector
 * started on the same port is still refused rather than silently handed
 * half of the connections.
 *
 * Errors: cingest_create returns null and an explanation on failure; the
 * other functions do not fail. */
#ifndef COLLECTOR_CINGEST_H
#define COLLECTOR_CINGEST_H

#include <stdint.h>

#include "collector/cwriter.h"

#define CINGEST_MAX_CONNECTIONS  1024   /* default of --max-connections */
#define CINGEST_READ_TIMEOUT_MS  10000  /* default of --read-timeout */
#define CINGEST_SHUTDOWN_GRACE_MS 1000  /* open connections may finish this long on a stop */
#define CINGEST_ACCEPT_PAUSE_MS  100    /* after the process ran out of descriptors */
/* While a healthy store is behind, new connections wait before their
 * packet is read: while the oldest row that no commit has taken yet has
 * waited so long that, with the commits it is expected to wait for still
 * (the writer times its commits: cwriter_commit_due_ms), it would not be
 * committed within this many ms of its reading. That keeps the promise
 * that a report read whole 100 ms before a crash of the process is on
 * disk, with room for the preparing threads and a commit slower than the
 * recent ones, however slow a row has become in a big store and however
 * many threads read; and it lets batches grow as large as that allows. */
#define CINGEST_LATENCY_MS       80
#define CINGEST_RESUME_MS        2      /* how often held connections are looked at */
#define CINGEST_RESUME_BATCH     32     /* connections let go a look */
#define CINGEST_THREADS_AUTO     4      /* event loops by default: one a core, at most this many */
#define CINGEST_THREADS_MAX      64     /* the most --io-threads takes */

/* Why a connection gave no report; the words of the log and of /api/stats. */
enum cingest_reason {
    CINGEST_BAD_TAG,      /* not "sb" */
    CINGEST_BAD_LENGTH,   /* a length of 0 or above the largest data */
    CINGEST_CLOSED_EARLY, /* the peer closed before the packet was whole */
    CINGEST_TIMEOUT,      /* not whole within the read time-out */
    CINGEST_EVICTED,      /* closed to make room at the connection limit */
    CINGEST_BAD_ENTRIES,  /* whole, but not log entries */
    CINGEST_BAD_RECORD,   /* whole, but the last record does not decode */
    CINGEST_NO_MEMORY,    /* whole, but memory ran out decoding it */
    CINGEST_RATE_LIMITED, /* the peer is over its reports a minute */
    CINGEST_QUEUE_FULL,   /* the store is behind and its queue is full */
    CINGEST_SHUTDOWN,     /* still incomplete when the service stopped */
    CINGEST_BAD_PROXY,    /* from a trusted proxy, without a PROXY protocol v2 header */
    CINGEST_REASONS
};

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cingest cingest;

typedef struct cingest_config {
    const char *host;          /* a numeric address to listen on */
    uint16_t port;             /* 0 picks a free one */
    uint32_t max_connections;  /* open at once, at least 1 */
    uint32_t read_timeout_ms;  /* for a whole packet, at least 1 */
    uint32_t peer_rate;        /* reports a minute from one address; 0 = no cap */
    cwriter *writer;
    void (*log)(void *ctx, const char *line);
    void *log_ctx;
    /* With proxy_protocol, a connection from one of the ntrusted numeric
     * addresses of trusted must begin with a PROXY protocol v2 header,
     * whose client address is then the report's peer (for the per-peer
     * cap and the stored peer); connections from other addresses are
     * players' own and carry no header. */
    int proxy_protocol;
    const char *const *trusted;
    uint32_t ntrusted;
    uint32_t threads;          /* event loops, 1 to CINGEST_THREADS_MAX (cingest_threads_default) */
} cingest_config;

/* The event loops of --io-threads 0: one a core, at most
 * CINGEST_THREADS_AUTO, at least 1. Does not fail. */
uint32_t cingest_threads_default(void);

/* Binds the listener and starts its threads. Returns null with *err (when
 * given) pointing at a static explanation when the address is not numeric,
 * the port is taken, a thread cannot start or anything else fails; nothing
 * is left open or running then. */
cingest *cingest_create(const cingest_config *cfg, const char **err);

/* The port bound (the chosen one for port 0). */
uint16_t cingest_port(const cingest *in);

/* Runs the acceptor and the first event loop on the calling thread until
 * a stop (cingest_stop, SIGINT or SIGTERM) has closed the listener and
 * every connection on every loop, the open ones after up to
 * CINGEST_SHUTDOWN_GRACE_MS; the other loops' threads have ended then. */
void cingest_run(cingest *in);

/* Asks the loop to stop; from any thread. */
void cingest_stop(cingest *in);

/* Asks the loop to stop without reading anything more: every connection
 * still open is reset at once, so that its sender sees the failure (for a
 * store that can take nothing more); from any thread. */
void cingest_abort(cingest *in);

/* Counts since the start, from any thread. */
uint64_t cingest_rejected(const cingest *in, int reason);
uint32_t cingest_connections(const cingest *in);
const char *cingest_reason_name(int reason); /* "bad_tag", ...; "unknown" outside */

/* Frees the listener after cingest_run has returned, or without it having
 * run (its threads are stopped then); null is fine. */
void cingest_free(cingest *in);

#ifdef __cplusplus
}
#endif

#endif
