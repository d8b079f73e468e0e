/* cweb.h - the web page and the JSON API: cpp-httplib's routes served by
 * the connection machinery of cserve.h (a head deadline, connection caps,
 * "GET /healthz" from memory), reading the store through read-only handles
 * of its own.
 * Each web thread reads through a read handle of its own, so that one slow
 * query holds up no other. With a token every request must carry it: the API as a bearer header,
 * the browser as the HttpOnly, SameSite=Strict cookie of a session that
 * the login form opens once given the token in its body (a random id with
 * an expiry, ended by POST /logout; the token itself is never sent back);
 * anything else gets 401 and one log line without the token.
 *
 * Errors: cweb_create returns null and an explanation on failure; the
 * other functions do not fail. */
#ifndef COLLECTOR_CWEB_H
#define COLLECTOR_CWEB_H

#include <stdint.h>

#include "collector/cingest.h"
#include "collector/cstore.h"
#include "collector/csyms.h"
#include "collector/cwriter.h"

class cregroup;
class Alerts;

#define CWEB_THREADS        8     /* request threads, each with a read handle */
#define CWEB_MAX_CONNECTIONS 512  /* web connections open at once */
#define CWEB_PEER_CONNECTIONS 32  /* of them from one address */
#define CWEB_BODY_MAX       (16u << 20) /* the largest request body but a symbol upload's */
#define CWEB_UPLOAD_MIN_KIBS 1024 /* a symbol upload may take as long as its bound takes at this rate, KiB/s */
#define CWEB_LIMIT_DEFAULT  100   /* rows of a list when no limit is asked */
#define CWEB_QUERY_TEXT_MAX 200   /* the longest text filter */
#define CWEB_COOKIE         "crashcollect_session"
#define CWEB_FORM_COOKIE    "crashcollect_forms" /* a browser's session of forms, whose anti-forgery token they carry */
#define CWEB_FORM_SESSION_BYTES 16

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cweb cweb;

typedef struct cweb_config {
    const char *host;            /* a numeric address */
    uint16_t port;               /* 0 picks a free one */
    const char *token;           /* required on every request; null or "" for none */
    const char *store_where;     /* the store (cstore_open), opened read-only here */
    cingest *ingest;             /* for the counts of /api/stats */
    cwriter *writer;
    void (*log)(void *ctx, const char *line);
    void *log_ctx;
    csyms *syms;                 /* symbols that name shown frames; null for none */
    uint64_t max_symbol_bytes;   /* the largest symbol upload; 0 for CSYMS_UPLOAD_MIB_DEFAULT MiB */
    void *webhooks;              /* the WebhookDispatcher (cwebhook.h) /api/webhooks shows; null for none */
    cregroup *regroup = nullptr; /* asked to regroup when symbols arrive or on request; null for none */
    uint32_t session_hours = 0;  /* a login's lifetime; 0 for CSESSION_HOURS_DEFAULT */
    const char *tls_cert = nullptr; /* PEM files to serve over TLS (the session cookie is then */
    const char *tls_key = nullptr;  /* Secure); null for plain HTTP */
    Alerts *alerts = nullptr;    /* sets the crash groups' states (calerts.h); null: they cannot be set */
} cweb_config;

/* Opens the read handles and binds the listener (nothing is served yet).
 * Returns null with *err pointing at a static explanation on failure. */
cweb *cweb_create(const cweb_config *cfg, const char **err);

/* The port bound. */
uint16_t cweb_port(const cweb *w);

/* Closes the read handles no request uses but the one used last, when
 * the store is a file: their page caches are most of the web side's
 * memory. A request that finds no open handle idle opens one again (and
 * answers 503 when it cannot). Any thread; meant for the quiet spells
 * (cmemory.h). */
void cweb_shed(cweb *w);

/* Serves on a thread of its own until cweb_stop. Returns 0, or -1 when
 * the thread cannot start. */
int cweb_start(cweb *w);

/* Stops serving, joins the thread and frees w; null is fine. */
void cweb_stop(cweb *w);

/* Whether a token may be used: 16 to 256 bytes of letters, digits and
 * "-._~+/=" (so it travels in a header and a cookie unchanged). */
int cweb_token_ok(const char *token);

#ifdef __cplusplus
}
#endif

#endif
