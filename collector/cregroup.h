/* cregroup.h - regrouping: when the rules change, symbols for a module
 * arrive or the studio asks, stored reports are put in the groups their
 * frames now make. The work is done by the store's writer thread in
 * bounded batches between its commits of arriving reports, so that ingest
 * never waits for more than one batch; each batch is one transaction, so
 * a stop at any point leaves every total right and the rest for later.
 *
 * What is looked at again: under new rules, every report grouped under
 * other ones (and those stored before groups were kept); when symbols
 * arrive, the reports whose key was made before their frames were all
 * named; on request, every report.
 *
 * Errors: cregroup_step returns a CSTORE_ code of the batch (the work
 * stays for the next step); the rest cannot fail. cregroup_request and
 * cregroup_progress may be called from any thread, cregroup_step only from
 * the writer's. */
#ifndef COLLECTOR_CREGROUP_H
#define COLLECTOR_CREGROUP_H

#include <stdint.h>

#include <memory>
#include <string>

#include "collector/cgroup.h"
#include "collector/cstore.h"
#include "collector/csyms.h"

#define CREGROUP_BATCH 256 /* reports looked at in one step */

enum class cregroup_reason { none, rules, symbols, request };

/* The stable word of a reason, as /api/stats shows it: "rules",
 * "symbols", "request"; "" for none. */
const char *cregroup_reason_name(cregroup_reason r);

struct cregroup_progress {
    bool running = false;
    cregroup_reason reason = cregroup_reason::none;
    int64_t checked = 0;   /* reports looked at by the pass running (or the last one) */
    int64_t moved = 0;     /* of them, those that changed group */
    int64_t position = 0;  /* the report id it has come to */
    int64_t end = 0;       /* the last report id it will look at */
    int64_t passes = 0;    /* passes finished since the start */
    bool pending = false;  /* another pass is asked for after this one */
    int64_t longest_step_ms = 0; /* the longest step of the pass: the most a report arriving meanwhile waits for it */
};

class cregroup {
public:
    /* store is the writer's handle; rules and syms (may be null) outlive
     * the object. A pass under the rules starts on the first step unless
     * the store says every report was grouped under them. */
    cregroup(Store *store, const cgroup_rules *rules, csyms *syms);
    ~cregroup();
    cregroup(const cregroup &) = delete;
    cregroup &operator=(const cregroup &) = delete;

    /* Asks for a pass; one already asked for or running of a wider kind
     * covers it (a request covers everything). */
    void request(cregroup_reason why);

    /* One bounded batch of the pass running, starting one that is asked
     * for. *more (when given) says whether work is left. */
    int step(bool *more);

    cregroup_progress progress() const;

private:
    struct impl;
    std::unique_ptr<impl> p_;
};

#endif
