/* calerts.h - what the collector tells on its own after reports are
 * committed: a group's first report (new_group) and a sudden rise of its
 * reports (spike), handed to the webhooks. It runs on a thread of its own
 * with a read handle of its own, so the writer only copies a few fields
 * into a bounded queue and neither it nor ingest ever waits for a
 * receiver or for the store's answer here.
 *
 * A group is, for now, the reports of one player signature: its id is the
 * signature text and its title the top frame.
 *
 * Errors: alerts_start returns null with *why; alerts_committed never
 * fails (what does not fit the queue is counted and logged, not told). */
#ifndef COLLECTOR_CALERTS_H
#define COLLECTOR_CALERTS_H

#include <stdint.h>
#include <functional>
#include <memory>
#include <string>

#include "collector/cstore.h"
#include "collector/cwebhook.h"
#include "collector/cwriter.h"

#define ALERTS_QUEUE_MAX 20000 /* committed reports waiting to be looked at */

struct AlertsConfig {
    WebhookDispatcher *webhooks = nullptr; /* the caller's; outlives the alerts */
    std::string store_where;               /* the store, opened read-only here (cstore_open) */
    std::string page_base;                 /* "https://crashes.example.com": the groups' pages are under it */
    uint32_t spike_window_min = 60;
    uint32_t spike_min = 50;
    std::function<void(const std::string &)> log; /* one event line; null: none */
};

class Alerts {
public:
    virtual ~Alerts() = default; /* tells what waits, then stops */
    /* Where the groups' pages are, once the web side knows its port. */
    virtual void set_page_base(const std::string &base) = 0;
    /* Copies the committed reports for the thread; never waits. */
    virtual void committed(const cwriter_committed *rows, uint32_t n) = 0;
    /* Committed reports not looked at because the queue was full. */
    virtual uint64_t dropped() = 0;
};

/* Opens the read handle and starts the thread. */
std::unique_ptr<Alerts> alerts_start(const AlertsConfig &cfg, std::string *why);

/* The writer's commit hook for an Alerts passed as ctx. */
void alerts_committed(void *ctx, const cwriter_committed *rows, uint32_t n);

/* The one line of text a chat tool shows for e (its event, title,
 * version, reports and url filled in). */
std::string alerts_text(const WebhookEvent &e, uint32_t window_min, uint32_t in_window);

#endif
