/* cwebhook.h - telling a studio's own services about crash groups: each
 * event becomes one delivery per configured URL, stored in an outbox before
 * it is sent and sent again (with a growing pause, for at most a day) until
 * the receiver answers 2xx. Each URL has a thread of its own with at most
 * one request in flight, in the order the events came, so a receiver that
 * hangs costs its own queue a bounded time per try and nothing else.
 *
 * The request: POST of a JSON body (event, group, title, version, reports,
 * first_seen, url, text), with the headers
 *   X-Crashcollect-Event: new_group | regression | spike
 *   X-Crashcollect-Delivery: 32 hexadecimal digits, the same on every try
 *   X-Crashcollect-Signature: sha256=HEX, the HMAC-SHA256 of the body under
 *     the shared secret (only when a secret is configured).
 *
 * Errors: functions returning bool say false on failure with the reason in
 * *why where one is taken; webhook_start returns null. The secret is never
 * logged, and a URL is logged and shown only as its scheme, host and port
 * (the path of a chat tool's incoming webhook is itself a secret). */
#ifndef COLLECTOR_CWEBHOOK_H
#define COLLECTOR_CWEBHOOK_H

#include <stdint.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#define WEBHOOK_TRY_MS        10000     /* one try's whole time: connect, send, answer */
#define WEBHOOK_BACKOFF_MS    1000      /* the pause after the first failed try, doubled after each */
#define WEBHOOK_BACKOFF_MAX_MS 600000   /* the longest pause between tries */
#define WEBHOOK_GIVE_UP_MS    86400000LL /* a delivery not acknowledged within a day is dropped */
#define WEBHOOK_QUEUE_MAX     10000     /* deliveries waiting per URL; more are refused */
#define WEBHOOK_ANSWER_MAX    65536     /* bytes of a receiver's answer read; the rest is ignored */
#define WEBHOOK_URL_MAX       2048
#define WEBHOOK_SECRET_MAX    1024

/* What happened to a group, as the body tells it. first_seen_ms is the
 * group's first report; url its page; text one line for a person. */
struct WebhookEvent {
    std::string event; /* "new_group", "regression", "spike" */
    std::string group;
    std::string title;
    std::string version;
    int64_t reports = 0;
    int64_t first_seen_ms = 0;
    std::string url;
    std::string text;
};

/* The body as sent. Throws only std::bad_alloc. */
std::string webhook_body(const WebhookEvent &e);

/* "sha256=" and the lowercase hexadecimal HMAC-SHA256 of body under secret. */
std::string webhook_signature(const std::string &secret, const std::string &body);

/* Whether url is an absolute http:// or https:// URL with a host, no user
 * part, no white space and at most WEBHOOK_URL_MAX bytes; *why otherwise. */
bool webhook_url_ok(const std::string &url, std::string *why);

/* url as it may be logged or shown: "https://host:port/..." ("" kept as ""). */
std::string webhook_url_shown(const std::string &url);

/* The pauses between tries: after `tries` failed tries the next is due
 * base_ms << (tries - 1) later, at most max_ms; a delivery created at
 * created_ms is given up at created_ms + give_up_ms. */
struct WebhookRetry {
    int64_t base_ms = WEBHOOK_BACKOFF_MS;
    int64_t max_ms = WEBHOOK_BACKOFF_MAX_MS;
    int64_t give_up_ms = WEBHOOK_GIVE_UP_MS;
};
int64_t webhook_next_try(const WebhookRetry &r, uint32_t tries, int64_t now_ms);
bool webhook_given_up(const WebhookRetry &r, int64_t created_ms, int64_t now_ms);

/* One event for one URL, as the outbox keeps it. */
struct WebhookDelivery {
    int64_t id = 0;          /* the outbox's, increasing in the order stored */
    std::string url;
    std::string event;
    std::string delivery;    /* the delivery id the receiver sees */
    std::string body;
    int64_t created_ms = 0;
    uint32_t tries = 0;      /* failed tries so far */
    int64_t next_ms = 0;     /* not tried again before this */
};

/* Where deliveries wait until acknowledged, across restarts. One caller
 * at a time (the dispatcher holds a lock around every call). Each
 * function returns false when the outbox cannot be read or written; a
 * failed add stores nothing of the batch. */
class WebhookOutbox {
public:
    virtual ~WebhookOutbox() = default;
    /* Stores every delivery of *batch and fills in their ids. */
    virtual bool add(std::vector<WebhookDelivery> *batch) = 0;
    /* Every delivery not yet removed, in id order. */
    virtual bool pending(std::vector<WebhookDelivery> *out) = 0;
    /* Records a failed try. */
    virtual bool retry(int64_t id, uint32_t tries, int64_t next_ms) = 0;
    /* Removes a delivery: acknowledged, or given up. */
    virtual bool remove(int64_t id) = 0;
};

/* An outbox in memory only: what was not acknowledged is gone with the
 * process. Never fails but for memory (std::bad_alloc). */
std::unique_ptr<WebhookOutbox> webhook_outbox_memory();

/* An outbox in the SQLite file at path (created when missing, WAL journal,
 * full synchronous commits, so a delivery is on disk before it is sent).
 * Null with *why when the file cannot be opened or is not an outbox. */
std::unique_ptr<WebhookOutbox> webhook_outbox_sqlite(const std::string &path, std::string *why);

/* Each URL's state, for /api/webhooks. */
struct WebhookUrlStatus {
    std::string url;          /* as webhook_url_shown gives it */
    int last_status = 0;      /* the last answer's HTTP status; 0 when none came */
    std::string last_error;   /* why the last try failed without an answer, or "" */
    int64_t last_try_ms = 0;  /* 0: not tried yet */
    int64_t next_try_ms = 0;  /* when the head of the queue is due; 0 when the queue is empty */
    uint64_t queued = 0;      /* waiting, the one in flight included */
    uint64_t delivered = 0;   /* acknowledged since the start */
    uint64_t given_up = 0;    /* dropped after WebhookRetry::give_up_ms */
    uint64_t refused = 0;     /* not stored: the queue was full */
};

struct WebhookConfig {
    std::vector<std::string> urls;   /* each passes webhook_url_ok, none twice */
    std::string secret;              /* "" sends no signature */
    WebhookOutbox *outbox = nullptr; /* the caller's; outlives the dispatcher */
    WebhookRetry retry;
    int64_t try_ms = WEBHOOK_TRY_MS;
    std::string ca_file;             /* certificates an https receiver is checked against; "": the system's */
    std::function<int64_t()> wall_ms;            /* null: the system's clock */
    std::function<void(const std::string &)> log; /* one event line; null: none */
};

class WebhookDispatcher;

/* Starts one sending thread per URL with what the outbox still holds for
 * it, oldest first (what it holds for URLs no longer configured is removed
 * and the number logged). Null with *why when the configuration is
 * incomplete, the outbox cannot be read or a thread cannot start. */
std::unique_ptr<WebhookDispatcher> webhook_start(const WebhookConfig &cfg, std::string *why);

class WebhookDispatcher {
public:
    virtual ~WebhookDispatcher() = default; /* stops: a try in flight is cut off and stays in the outbox */
    /* Stores e for every URL (one outbox transaction) and wakes their
     * threads; never waits on a receiver. False when the outbox could not
     * store it (then nothing is sent); a URL whose queue is full refuses
     * it and counts that. */
    virtual bool post(const WebhookEvent &e) = 0;
    virtual std::vector<WebhookUrlStatus> status() = 0;
};

#endif
