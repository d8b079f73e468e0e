/* calerts.h - what the collector decides and tells about crash groups
 * after reports are committed: a group's first report (new_group), a
 * resolved group that a report shows is back (regression: the group's
 * state becomes regressed), and a sudden rise of its reports (spike),
 * handed to the webhooks; and the studio's own changes of a group's state.
 * It runs on a thread of its own with store handles of its own, so the
 * writer only copies a few fields into a bounded queue and neither it nor
 * ingest ever waits for a receiver or for the store's answer here.
 * Ignored groups tell nothing.
 *
 * A group is a crash group of cgroup.h, told by its id and title.
 *
 * Errors: alerts_start returns null with *why; alerts_committed never
 * fails (what does not fit the queue is counted and logged, not told);
 * set_state returns a CSTORE_ code of cstore.h (CSTORE_BADARG for a
 * request that names no state that may be set, with *why). */
#ifndef COLLECTOR_CALERTS_H
#define COLLECTOR_CALERTS_H

#include <stdint.h>
#include <functional>
#include <memory>
#include <string>

#include "collector/cstore.h"
#include "collector/ctriage.h"
#include "collector/cwebhook.h"
#include "collector/cwriter.h"

#define ALERTS_QUEUE_MAX 20000 /* committed reports waiting to be looked at */
#define ALERTS_SEEN_MAX  100000 /* groups remembered as not new before the memory is cleared */

struct AlertsConfig {
    WebhookDispatcher *webhooks = nullptr; /* the caller's; outlives the alerts; null: nobody is told */
    std::string store_where;               /* the store (cstore_open): a read handle and a writable one here */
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
    /* A studio's change of a group's state (open, resolved with version ""
     * or "A.B.C.D", ignored), made by actor at now_ms and kept in the
     * group's history unless it is so already; *out gets the state after
     * it. CSTORE_BADARG with *why for another state or a bad version. */
    virtual int set_state(const std::string &group, TriageState to, const std::string &version, TriageActor actor,
                          int64_t now_ms, cstore_group_state *out, std::string *why) = 0;
};

/* Opens the read handle and starts the thread. */
std::unique_ptr<Alerts> alerts_start(const AlertsConfig &cfg, std::string *why);

/* The writer's commit hook for an Alerts passed as ctx. */
void alerts_committed(void *ctx, const cwriter_committed *rows, uint32_t n);

/* The one line of text a chat tool shows for e (its event, title,
 * version, reports and url filled in). */
std::string alerts_text(const WebhookEvent &e, uint32_t window_min, uint32_t in_window);

#endif
