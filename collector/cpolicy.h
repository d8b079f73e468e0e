/* cpolicy.h - the ingest's decisions that depend on time, kept apart from
 * the sockets and handed the time, so they are tested without waiting:
 * the per-peer cap of reports a minute, and which connection makes room
 * when the connection limit is reached.
 *
 * Errors: none; every function decides and returns. */
#ifndef COLLECTOR_CPOLICY_H
#define COLLECTOR_CPOLICY_H

#include <stdint.h>
#include <string>
#include <unordered_map>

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

#endif
