/* cpolicy.h - the ingest's decisions that depend on time, kept apart from
 * the sockets and handed the time, so they are tested without waiting:
 * the per-peer cap of reports a minute, how many lines refusals may
 * write to the log, and what a commit of so many rows is expected to take.
 *
 * Errors: none; every function decides and returns. */
#ifndef COLLECTOR_CPOLICY_H
#define COLLECTOR_CPOLICY_H

#include <stdint.h>
#include <string>
#include <algorithm>
#include <unordered_map>
#include <vector>

#define CPOLICY_RATE_WINDOW_MS 60000 /* the cap counts reports a minute */
#define CPOLICY_RATE_PEERS_MAX 65536 /* peers remembered before old windows are dropped */

/* At most limit reports from one peer in any window of a minute that
 * starts at its first report (a fixed window per peer; 0 = no cap). */
class cpolicy_rate {
public:
    explicit cpolicy_rate(uint32_t limit) : limit_(limit) {}

    /* Counts one report of peer at now_ms; false when it is over the cap
     * (and then it is not counted). */
    bool allow(const std::string &peer, int64_t now_ms)
    {
        if (limit_ == 0) return true;
        if (peers_.size() >= CPOLICY_RATE_PEERS_MAX) forget_before(now_ms - CPOLICY_RATE_WINDOW_MS);
        Window &w = peers_[peer];
        if (w.count == 0 || now_ms - w.start >= CPOLICY_RATE_WINDOW_MS) {
            w.start = now_ms;
            w.count = 0;
        }
        if (w.count >= limit_) return false;
        w.count++;
        return true;
    }

    size_t peers() const { return peers_.size(); }

private:
    struct Window {
        int64_t start = 0;
        uint32_t count = 0;
    };
    void forget_before(int64_t t)
    {
        for (auto it = peers_.begin(); it != peers_.end();)
            it = it->second.start < t ? peers_.erase(it) : std::next(it);
        /* Every peer is inside its window: keep the map bounded anyway, at
         * the price of forgetting some counts early. */
        if (peers_.size() >= CPOLICY_RATE_PEERS_MAX) peers_.clear();
    }
    uint32_t limit_;
    std::unordered_map<std::string, Window> peers_;
};

#define CPOLICY_LOG_FIRST       5     /* lines of one reason an interval before they are only counted */
#define CPOLICY_LOG_INTERVAL_MS 10000 /* how often the counted ones are summed up in a line */

/* A bound on the log lines of refusals, which anyone who can connect can
 * cause: of each reason, the first CPOLICY_LOG_FIRST of an interval get a
 * line of their own, the rest are counted and written as one line per
 * reason when the interval is over. An interval starts with the first
 * refusal after a quiet one, so the first lines of a new fault always show. */
class cpolicy_logcap {
public:
    explicit cpolicy_logcap(size_t reasons, uint32_t first = CPOLICY_LOG_FIRST,
                            int64_t interval_ms = CPOLICY_LOG_INTERVAL_MS)
        : first_(first), interval_(interval_ms), shown_(reasons, 0), unlogged_(reasons, 0)
    {
    }

    /* Counts one refusal of reason at now_ms; true when it gets a line of
     * its own. Call due first, so that a past interval is closed. */
    bool note(size_t reason, int64_t now_ms)
    {
        if (reason >= shown_.size()) return false;
        if (!open_) {
            open_ = true;
            start_ = now_ms;
        }
        if (shown_[reason] < first_) {
            shown_[reason]++;
            return true;
        }
        unlogged_[reason]++;
        return false;
    }

    /* Closes the interval when it is over at now_ms: *unlogged gets the
     * refusals of each reason that had no line (zeros included), and the
     * next refusal starts a new interval. True when any count is not zero,
     * that is when summary lines are due. */
    bool due(int64_t now_ms, std::vector<uint64_t> *unlogged)
    {
        if (!open_ || now_ms - start_ < interval_) return false;
        bool any = false;
        for (uint64_t n : unlogged_) any |= n != 0;
        *unlogged = unlogged_;
        std::fill(shown_.begin(), shown_.end(), 0);
        std::fill(unlogged_.begin(), unlogged_.end(), 0);
        open_ = false;
        return any;
    }

    /* When the open interval ends (now_ms when none is open). */
    int64_t ends(int64_t now_ms) const { return open_ ? start_ + interval_ : now_ms; }
    int64_t interval_ms() const { return interval_; }

private:
    uint32_t first_;
    int64_t interval_;
    bool open_ = false;
    int64_t start_ = 0;
    std::vector<uint32_t> shown_;
    std::vector<uint64_t> unlogged_;
};

#define CPOLICY_COMMIT_WINDOW 32 /* recent commits the fit looks at */
#define CPOLICY_COMMIT_SPREAD 16 /* rows two commits must differ by to tell of the part per row */

/* What a commit of n rows is expected to take, from the recent commits: a
 * fixed part (the transaction, the sync to disk) and a part per row. The
 * part per row is the median of the slopes between pairs of the last
 * CPOLICY_COMMIT_WINDOW commits whose sizes differ by at least
 * CPOLICY_COMMIT_SPREAD rows, the fixed part the median of what each
 * commit took beyond it: one commit stalled behind the disk must not
 * stand for the store (a least-squares line follows the biggest commits,
 * and held to small batches by its own guess the store would never show
 * it wrong). Until sizes have differed enough the part per row is taken
 * as 0: the guess errs towards bigger batches, never towards tiny ones. */
class cpolicy_commit_cost {
public:
    /* A commit of rows rows (at least 1) took ms milliseconds. */
    void note(uint32_t rows, double ms)
    {
        if (rows == 0 || ms < 0) return;
        seen_[next_ % CPOLICY_COMMIT_WINDOW] = {(double)rows, ms};
        next_++;
        const size_t k = std::min<size_t>(next_, CPOLICY_COMMIT_WINDOW);
        slopes_.clear();
        for (size_t i = 0; i < k; i++)
            for (size_t j = 0; j < i; j++) {
                const double dn = seen_[i].rows - seen_[j].rows;
                if (dn >= CPOLICY_COMMIT_SPREAD || dn <= -CPOLICY_COMMIT_SPREAD)
                    slopes_.push_back((seen_[i].ms - seen_[j].ms) / dn);
            }
        per_row_ = slopes_.empty() ? 0.0 : std::max(0.0, median(slopes_));
        slopes_.clear();
        for (size_t i = 0; i < k; i++) slopes_.push_back(seen_[i].ms - per_row_ * seen_[i].rows);
        fixed_ = std::max(0.0, median(slopes_));
    }

    /* Milliseconds a commit of rows rows is expected to take; 0 before
     * any commit was noted. */
    double expect(uint32_t rows) const { return fixed_ + per_row_ * rows; }
    double per_row_ms() const { return per_row_; }
    double fixed_ms() const { return fixed_; }

private:
    struct Commit {
        double rows = 0, ms = 0;
    };
    static double median(std::vector<double> &v)
    {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    }
    Commit seen_[CPOLICY_COMMIT_WINDOW];
    size_t next_ = 0;
    std::vector<double> slopes_; /* room reused between commits */
    double per_row_ = 0, fixed_ = 0;
};

#endif
