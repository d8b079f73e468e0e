/* cwriter.cpp - group commit on one thread, with a queue that the event
 * loop fills and never waits on. */
#include "collector/cwriter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <errno.h>
#include <mutex>
#include <new>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "collector/cclock.h"
#include "collector/cgroup.h"
#include "collector/cpolicy.h"
#include "collector/cmemory.h"
#include "collector/cregroup.h"

namespace {

struct Row {
    bool is_report = true;
    int64_t received_ms = 0;
    int64_t queued_at = 0; /* steady ms */
    std::string peer;
    std::string reason;
    std::vector<uint8_t> data;
    cdecode_report dec; /* reports only; cleared otherwise */
    cstore_derived derived; /* made by the preparing thread */
    std::string group_key;  /* made by the preparing thread; "" for none */
    std::string group_id;   /* its group's id (of the key, or of the signature), for what follows a commit */
    bool group_settled = false;
    Row()
    {
        memset(&dec, 0, sizeof dec);
        memset(&derived, 0, sizeof derived);
    }
    Row(const Row &) = delete;
    Row &operator=(const Row &) = delete;
    ~Row()
    {
        cdecode_free(&dec);
        cstore_derived_free(&derived);
    }
};

// Counts from an arbitrary start, so only differences mean anything; setting the system's clock
// does not move it, unlike sys_wall.
int64_t sys_steady(void *)
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
int64_t sys_wall(void *) { return cclock_now_ms(); }
const cwriter_clock system_clock_ops = {sys_steady, sys_wall, nullptr};

} // namespace

struct cwriter {
    cwriter_config cfg;
    const cwriter_clock *clock;
    std::mutex mu;
    std::condition_variable cv;       /* the writer: rows are ready, or the stop */
    std::condition_variable cv_in;    /* the preparing thread: rows came in, or the stop */
    std::deque<std::unique_ptr<Row>> incoming; /* as queued */
    std::deque<std::unique_ptr<Row>> queue;    /* prepared, waiting for a commit */
    uint32_t in_prep = 0;             /* rows being prepared */
    std::deque<int64_t> prep_oldest;  /* when the oldest row of each batch in preparation was queued */
    uint64_t prep_taken = 0;          /* batches taken for preparation, and handed on: */
    uint64_t prep_handed = 0;         /* they are handed on in the order taken */
    std::condition_variable cv_turn;
    int prep_running = 0;
    bool prep_done = false;
    std::vector<std::thread> prep_threads;
    std::atomic<uint32_t> in_hand{0}; /* the batch being committed */
    cpolicy_commit_cost commit_cost; /* under mu */
    std::atomic<int64_t> hand_began{0}; /* steady ms the commit of the batch in hand began */
    std::atomic<bool> failing{false};
    std::atomic<bool> file_lost{false};
    bool watching = false;
    dev_t file_dev = 0;
    ino_t file_ino = 0;
    std::string last_error; /* under mu */
    std::atomic<int64_t> stored{0};
    bool stopping = false;
    // Written by run just before it returns and read by cwriter_stop after the join, so that read
    // needs no lock.
    uint32_t lost = 0;
    std::thread thread;

    int64_t fault_logged_at = 0;
    bool faulting = false;
    int64_t next_retain = 0;
    bool retaining = false;  /* a retention is part way */
    int64_t retain_before = 0;
    int64_t retained = 0;
    int64_t next_regroup = 0; /* steady ms before which a busy writer takes no regrouping step */
    int64_t last_commit = INT64_MIN / 2; /* steady ms of the last commit of reports */

    void log(const std::string &line)
    {
        if (cfg.log) cfg.log(cfg.log_ctx, line.c_str());
    }

    int push(std::unique_ptr<Row> row)
    {
        row->queued_at = clock->steady_ms(clock->ctx);
        size_t waiting;
        {
            std::lock_guard<std::mutex> g(mu);
            if (incoming.size() + in_prep + queue.size() + in_hand.load() >= CWRITER_QUEUE_MAX) return CWRITER_FULL;
            incoming.push_back(std::move(row));
            waiting = incoming.size();
        }
        /* One wake a preparing batch, not one a row: a preparing thread
         * looks at what came in before it sleeps, and takes a whole batch
         * when it wakes. */
        if (waiting % CWRITER_PREP_BATCH == 1) cv_in.notify_one();
        return CWRITER_OK;
    }

    /* The texts the store keeps beside each report are made here, on
     * threads of their own, so the writer's thread only runs the SQL. The
     * batches go on to the writer in the order they came in. */
    void prepare()
    {
        std::vector<std::unique_ptr<Row>> rows;
        for (;;) {
            uint64_t ticket;
            {
                std::unique_lock<std::mutex> lk(mu);
                cv_in.wait(lk, [&] { return stopping || !incoming.empty(); });
                if (incoming.empty()) {
                    if (--prep_running == 0) {
                        prep_done = true;
                        cv.notify_one();
                    }
                    return;
                }
                while (!incoming.empty() && rows.size() < CWRITER_PREP_BATCH) {
                    rows.push_back(std::move(incoming.front()));
                    incoming.pop_front();
                }
                in_prep += (uint32_t)rows.size();
                prep_oldest.push_back(rows.front()->queued_at);
                ticket = prep_taken++;
            }
            for (auto &r : rows) {
                if (!r->is_report) continue;
                cstore_derive(&r->dec, (uint32_t)r->data.size(), &r->derived);
                if (cfg.rules) {
                    try {
                        r->group_key = cfg.rules->key(cgroup_frames_of(r->dec, cfg.syms), r->dec.sigtext,
                                                      &r->group_settled);
                    } catch (const std::bad_alloc &) {
                        /* Stored in its signature's group, unsettled: a regrouping mends it. */
                        r->group_key.clear();
                        r->group_settled = false;
                    }
                }
                /* Made here rather than on the writer's thread (a hash a report). */
                r->group_id = cgroup_id(r->group_key.empty() ? r->dec.sigtext : r->group_key);
            }
            {
                std::unique_lock<std::mutex> lk(mu);
                cv_turn.wait(lk, [&] { return prep_handed == ticket; });
                for (auto &r : rows) queue.push_back(std::move(r));
                in_prep -= (uint32_t)rows.size();
                prep_oldest.pop_front();
                prep_handed++;
            }
            rows.clear();
            cv_turn.notify_all();
            cv.notify_one();
        }
    }

    void set_error(const std::string &e)
    {
        std::lock_guard<std::mutex> g(mu);
        last_error = e.substr(0, CWRITER_ERROR_MAX - 1);
    }

    void watch_start()
    {
        struct stat st;
        if (!cfg.file || stat(cfg.file, &st) != 0) return;
        watching = true;
        file_dev = st.st_dev;
        file_ino = st.st_ino;
    }

    /* False (once logged, and on_lost called) when the watched file is no
     * longer the one opened: a commit would go to a file nobody can open. */
    bool file_ok()
    {
        if (!watching) return true;
        if (file_lost) return false;
        struct stat st;
        const char *why = nullptr;
        if (stat(cfg.file, &st) != 0)
            why = errno == ENOENT ? "deleted" : "unreadable";
        else if (st.st_dev != file_dev || st.st_ino != file_ino)
            why = "replaced";
        if (!why) return true;
        file_lost = true;
        failing = true;
        set_error(std::string("the database file was ") + why);
        log(std::string("store lost reason=") + why + " waiting=" + std::to_string(cwriter_pending(this)) +
            " outcome=stopping");
        if (cfg.on_lost) cfg.on_lost(cfg.lost_ctx);
        return false;
    }

    void note_fault(int st, size_t waiting)
    {
        set_error(cfg.store->last_error());
        const int64_t now = clock->steady_ms(clock->ctx);
        if (!faulting || now - fault_logged_at >= CWRITER_FAULT_LOG_MS) {
            log(std::string("store failing outcome=") +
                (st == CSTORE_UNAVAILABLE ? "unavailable" : "error") + " waiting=" +
                std::to_string(waiting) + " reason=\"" + cfg.store->last_error() + "\"");
            fault_logged_at = now;
        }
        faulting = true;
        failing = true;
    }

    /* One transaction for the batch; true when it committed. */
    bool commit(std::vector<std::unique_ptr<Row>> &batch)
    {
        std::vector<cstore_report_in> reps;
        std::vector<cstore_reject_in> rejs;
        std::vector<Row *> rep_rows;
        for (auto &r : batch) {
            if (r->is_report) {
                /* A row whose texts could not be made (memory) lets the store make them. */
                reps.push_back({r->received_ms, r->peer.c_str(), r->data.data(), (uint32_t)r->data.size(), &r->dec,
                                r->derived.search ? &r->derived : nullptr});
                if (!r->group_id.empty()) reps.back().group_id = r->group_id.c_str();
                if (!r->group_key.empty()) {
                    reps.back().group_key = r->group_key.c_str();
                    reps.back().group_rules = cfg.rules->version().c_str();
                    reps.back().group_settled = r->group_settled ? 1 : 0;
                }
                rep_rows.push_back(r.get());
            } else {
                rejs.push_back({r->received_ms, r->peer.c_str(), r->reason.c_str(), r->data.data(),
                                (uint32_t)r->data.size()});
            }
        }
        std::vector<int64_t> ids(reps.size(), 0);
        const int64_t began = clock->steady_ms(clock->ctx);
        const int st = cfg.store->put(reps.data(), (uint32_t)reps.size(), rejs.data(),
                                    (uint32_t)rejs.size(), ids.data());
        if (st == CSTORE_OK) {
            const int64_t took = clock->steady_ms(clock->ctx) - began;
            std::lock_guard<std::mutex> g(mu);
            commit_cost.note((uint32_t)batch.size(), (double)took);
        }
        if (st != CSTORE_OK) {
            note_fault(st, batch.size() + queue_size());
            return false;
        }
        if (faulting) log("store recovered outcome=ok");
        if (faulting) set_error("");
        faulting = false;
        failing = false;
        if (cfg.log_reports)
            for (size_t i = 0; i < rep_rows.size(); i++) {
                const Row &r = *rep_rows[i];
                log("report stored id=" + std::to_string(ids[i]) + " signature=" + r.dec.sigtext +
                    " peer=" + r.peer + " bytes=" + std::to_string(r.data.size()) +
                    " comment=" + (r.dec.comment ? "yes" : "no"));
            }
        if (!rep_rows.empty()) log_batch(rep_rows, ids, rejs.size());
        stored += (int64_t)rep_rows.size();
        if (cfg.committed && !rep_rows.empty()) {
            std::vector<cwriter_committed> told(rep_rows.size());
            for (size_t i = 0; i < rep_rows.size(); i++)
                told[i] = {ids[i], rep_rows[i]->received_ms, rep_rows[i]->dec.sigtext, rep_rows[i]->dec.version,
                           rep_rows[i]->group_id.c_str()};
            cfg.committed(cfg.committed_ctx, told.data(), (uint32_t)told.size());
        }
        cmemory_worked();
        return true;
    }

    /* One line for a committed batch, whatever its size: a flood of
     * reports costs a line per commit, not per report. */
    void log_batch(const std::vector<Row *> &rows, const std::vector<int64_t> &ids, size_t rejects)
    {
        std::vector<std::string> sigs;
        for (const Row *r : rows) sigs.push_back(r->dec.sigtext);
        std::sort(sigs.begin(), sigs.end());
        sigs.erase(std::unique(sigs.begin(), sigs.end()), sigs.end());
        std::string shown;
        for (size_t i = 0; i < sigs.size() && i < CWRITER_LOG_SIGNATURES; i++) shown += (i ? "," : "") + sigs[i];
        if (sigs.size() > CWRITER_LOG_SIGNATURES) shown += ",...";
        const auto [lo, hi] = std::minmax_element(ids.begin(), ids.end());
        log("reports stored count=" + std::to_string(rows.size()) + " ids=" + std::to_string(*lo) + ".." +
            std::to_string(*hi) + " signatures=" + std::to_string(sigs.size()) + " rejects=" +
            std::to_string(rejects) + " top=" + shown);
    }

    // Takes mu itself, so the caller must not hold it.
    size_t queue_size()
    {
        std::lock_guard<std::mutex> g(mu);
        return queue.size();
    }

    /* Retention goes a chunk at a time, between batches, so that commits
     * go on while half the store is removed. */
    void retain_if_due()
    {
        if (cfg.retain_days == 0 || file_lost) return;
        const int64_t now = clock->steady_ms(clock->ctx);
        if (!retaining) {
            if (next_retain != 0 && now < next_retain) return;
            next_retain = now + CWRITER_RETAIN_EVERY_MS;
            retain_before = clock->wall_ms(clock->ctx) - (int64_t)cfg.retain_days * CCLOCK_DAY_MS;
            retained = 0;
            retaining = true;
        }
        int64_t removed = 0;
        if (cfg.store->retain(retain_before, &removed) != CSTORE_OK) {
            retaining = false;
            next_retain = now + CWRITER_RETRY_MS; /* the store is failing: try again soon */
            return;
        }
        retained += removed;
        if (removed < CSTORE_RETAIN_CHUNK) {
            retaining = false;
            log("retention removed=" + std::to_string(retained) + " days=" + std::to_string(cfg.retain_days));
        }
    }

    /* One regrouping batch; true when more are waiting. A failing store
     * is left to the commits to report. */
    /* One regrouping batch; true when more are waiting. While reports
     * arrive (busy) a step comes only once the commits since the last one
     * took CWRITER_REGROUP_SHARE times as long as it did, so that arriving
     * reports keep most of the writer's time and wait at most one step;
     * an idle writer steps freely. A failing store is left to the commits
     * to report. A writer is busy until CWRITER_REGROUP_IDLE_MS after its
     * last commit. */
    bool regroup_step(bool busy)
    {
        if (!cfg.regroup || failing) return false;
        const int64_t now = clock->steady_ms(clock->ctx);
        if (busy && now < next_regroup) return true;
        bool more = false;
        const int st = cfg.regroup->step(&more);
        const int64_t took = clock->steady_ms(clock->ctx) - now;
        next_regroup = now + took + took * CWRITER_REGROUP_SHARE;
        return st == CSTORE_OK && more;
    }

    void run()
    {
        std::vector<std::unique_ptr<Row>> batch;
        int64_t stop_deadline = 0;
        bool regrouping = false;
        for (;;) {
            retain_if_due();
            bool stop_now;
            {
                std::unique_lock<std::mutex> lk(mu);
                if (batch.empty()) {
                    /* With retention or regrouping to do, only a glance at the queue. */
                    cv.wait_for(lk,
                                retaining || regrouping ? std::chrono::milliseconds(0)
                                          : std::chrono::milliseconds(watching ? CWRITER_FILE_CHECK_MS : 1000),
                                [&] { return prep_done || !queue.empty(); });
                    while (!queue.empty() && batch.size() < CWRITER_BATCH_MAX) {
                        batch.push_back(std::move(queue.front()));
                        queue.pop_front();
                    }
                    in_hand = (uint32_t)batch.size();
                    hand_began = clock->steady_ms(clock->ctx);
                }
                /* The stop is due once the preparing thread has handed over all. */
                stop_now = prep_done;
            }
            if (!file_ok()) {
                /* Nothing more goes to the lost file: what waits is counted
                 * as not committed, at the stop. */
                if (stop_now) {
                    std::lock_guard<std::mutex> g(mu);
                    lost = (uint32_t)(batch.size() + queue.size());
                    queue.clear();
                    batch.clear();
                    in_hand = 0;
                    return;
                }
                std::unique_lock<std::mutex> lk(mu);
                cv.wait_for(lk, std::chrono::milliseconds(CWRITER_RETRY_MS));
                continue;
            }
            if (batch.empty()) {
                if (stop_now) return;
                if (!retaining) cfg.store->maintain(!regrouping);
                /* A queue empty for a moment while reports still arrive is not idle. */
                regrouping = regroup_step(clock->steady_ms(clock->ctx) - last_commit < CWRITER_REGROUP_IDLE_MS);
                continue;
            }
            if (commit(batch)) {
                batch.clear();
                in_hand = 0;
                /* Between two commits: one batch, so arrivals wait at most that long. */
                last_commit = clock->steady_ms(clock->ctx);
                regrouping = !stop_now && regroup_step(true);
                continue;
            }
            if (stop_now) {
                const int64_t now = clock->steady_ms(clock->ctx);
                if (stop_deadline == 0) stop_deadline = now + CWRITER_STOP_GIVEUP_MS;
                if (now >= stop_deadline) {
                    std::lock_guard<std::mutex> g(mu);
                    lost = (uint32_t)(batch.size() + queue.size());
                    log("store failing outcome=lost rows=" + std::to_string(lost));
                    queue.clear();
                    batch.clear();
                    in_hand = 0;
                    return;
                }
            }
            std::unique_lock<std::mutex> lk(mu);
            cv.wait_for(lk, std::chrono::milliseconds(CWRITER_RETRY_MS));
        }
    }
};

extern "C" cwriter *cwriter_start(const cwriter_config *cfg)
{
    if (!cfg || !cfg->store) return nullptr;
    cwriter *w = new (std::nothrow) cwriter;
    if (!w) return nullptr;
    w->cfg = *cfg;
    w->clock = cfg->clock ? cfg->clock : &system_clock_ops;
    w->watch_start();
    try {
        w->prep_running = CWRITER_PREP_THREADS;
        for (int i = 0; i < CWRITER_PREP_THREADS; i++) w->prep_threads.emplace_back([w] { w->prepare(); });
        w->thread = std::thread([w] { w->run(); });
    } catch (...) {
        {
            std::lock_guard<std::mutex> g(w->mu);
            w->stopping = true;
            /* Threads that never started never count themselves off. */
            w->prep_running -= CWRITER_PREP_THREADS - (int)w->prep_threads.size();
            if (w->prep_running == 0) w->prep_done = true;
        }
        w->cv_in.notify_all();
        w->cv.notify_one();
        for (auto &t : w->prep_threads) t.join();
        if (w->thread.joinable()) w->thread.join();
        delete w;
        return nullptr;
    }
    return w;
}

extern "C" int cwriter_put_report(cwriter *w, int64_t received_ms, const char *peer, const uint8_t *data,
                                  uint32_t n, cdecode_report *dec)
{
    if (!w || !dec) {
        cdecode_free(dec);
        return CWRITER_FULL;
    }
    try {
        auto row = std::make_unique<Row>();
        row->received_ms = received_ms;
        row->peer = peer ? peer : "";
        // The copies that can throw come before the handover, so until then the catch below still
        // has the caller's blocks to free.
        row->data.assign(data, data + n);
        // From here the row owns the blocks, and its destructor frees them if push refuses the
        // row.
        row->dec = *dec;
        memset(dec, 0, sizeof *dec); /* the row owns the blocks now */
        return w->push(std::move(row));
    } catch (const std::bad_alloc &) {
        cdecode_free(dec);
        return CWRITER_FULL;
    }
}

extern "C" int cwriter_put_reject(cwriter *w, int64_t received_ms, const char *peer, const char *reason,
                                  const uint8_t *data, uint32_t n)
{
    if (!w) return CWRITER_FULL;
    try {
        auto row = std::make_unique<Row>();
        row->is_report = false;
        row->received_ms = received_ms;
        row->peer = peer ? peer : "";
        row->reason = reason ? reason : "unknown";
        if (data) row->data.assign(data, data + n);
        return w->push(std::move(row));
    } catch (const std::bad_alloc &) {
        return CWRITER_FULL;
    }
}

extern "C" int64_t cwriter_commit_due_ms(const cwriter *w)
{
    if (!w) return 0;
    cwriter *m = const_cast<cwriter *>(w);
    const int64_t now = w->clock->steady_ms(w->clock->ctx);
    std::lock_guard<std::mutex> g(m->mu);
    const size_t waiting = m->incoming.size() + m->in_prep + m->queue.size();
    const uint32_t hand = m->in_hand.load();
    if (waiting == 0 && hand == 0) return 0;
    /* Rows move through in order: the oldest waiting is the first of the
     * queue, else of the preparing, else of what came in. */
    int64_t oldest = now;
    if (!m->queue.empty())
        oldest = m->queue.front()->queued_at;
    else if (!m->prep_oldest.empty())
        oldest = m->prep_oldest.front();
    else if (!m->incoming.empty())
        oldest = m->incoming.front()->queued_at;
    const cpolicy_commit_cost &cost = m->commit_cost;
    double ms = (double)std::max<int64_t>(0, now - oldest);
    if (hand) ms += std::max(0.0, cost.expect(hand) - (double)(now - m->hand_began.load()));
    /* Rows beyond a batch's worth wait for a commit after the next. */
    const size_t n = waiting + 1;
    ms += (double)(n / CWRITER_BATCH_MAX) * cost.expect(CWRITER_BATCH_MAX) + cost.expect((uint32_t)(n % CWRITER_BATCH_MAX));
    return (int64_t)ms;
}

extern "C" int cwriter_failing(const cwriter *w) { return w && w->failing.load() ? 1 : 0; }

extern "C" int cwriter_file_lost(const cwriter *w) { return w && w->file_lost.load() ? 1 : 0; }

extern "C" void cwriter_last_error(const cwriter *w, char *buf, size_t n)
{
    if (!buf || n == 0) return;
    buf[0] = 0;
    if (!w) return;
    cwriter *m = const_cast<cwriter *>(w);
    std::lock_guard<std::mutex> g(m->mu);
    snprintf(buf, n, "%s", m->last_error.c_str());
}

extern "C" int64_t cwriter_stored(const cwriter *w) { return w ? w->stored.load() : 0; }

extern "C" uint32_t cwriter_pending(const cwriter *w)
{
    if (!w) return 0;
    cwriter *m = const_cast<cwriter *>(w);
    std::lock_guard<std::mutex> g(m->mu);
    return (uint32_t)(m->incoming.size() + m->in_prep + m->queue.size()) + m->in_hand.load();
}

extern "C" uint32_t cwriter_stop(cwriter *w)
{
    if (!w) return 0;
    {
        std::lock_guard<std::mutex> g(w->mu);
        w->stopping = true;
    }
    w->cv_in.notify_all();
    w->cv.notify_one();
    // The preparing threads are joined first, since the last of them sets the flag that run needs
    // to end. No other call may use w by now, because it is deleted below.
    for (auto &t : w->prep_threads) t.join();
    w->thread.join();
    const uint32_t lost = w->lost;
    delete w;
    return lost;
}
