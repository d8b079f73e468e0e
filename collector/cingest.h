/* cingest.h - the report listener: one Asio event loop on one thread, one
 * packet a connection, every refusal counted by its reason. Reports that
 * decode go to the writer, data that arrive whole but do not decode go to
 * the writer's table of rejects; nothing waits on the store.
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
/* While a healthy store has had a row waiting longer than this for a
 * commit to take it, new connections wait before their packet is read: a
 * report read whole is then committed within about two commits, which
 * keeps the promise that what was read 100 ms before a crash of the
 * process is on disk. */
#define CINGEST_BACKLOG_MS       25
#define CINGEST_RESUME_MS        2      /* how often held connections are looked at */
#define CINGEST_RESUME_BATCH     32     /* connections let go a look */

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
} cingest_config;

/* Binds the listener. Returns null with *err (when given) pointing at a
 * static explanation when the address is not numeric, the port is taken
 * or anything else fails; nothing is left open then. */
cingest *cingest_create(const cingest_config *cfg, const char **err);

/* The port bound (the chosen one for port 0). */
uint16_t cingest_port(const cingest *in);

/* Runs the event loop on the calling thread until a stop (cingest_stop,
 * SIGINT or SIGTERM) has closed the listener and every connection, the
 * open ones after up to CINGEST_SHUTDOWN_GRACE_MS. */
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

/* Frees the listener after cingest_run has returned; null is fine. */
void cingest_free(cingest *in);

#ifdef __cplusplus
}
#endif

#endif
