/* calerts.cpp - the alerts' thread: committed reports in, webhook events out. */
#include "collector/calerts.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "collector/cclock.h"
#include "collector/cstore_groups.h"
#include "collector/ctriage.h"

namespace {

struct Seen {
    int64_t received_ms;
    std::string group, version;
};

/* What the store knows of a group when an event is told. */
struct GroupFacts {
    std::string title;
    int64_t reports = 0;
    int64_t first_ms = 0;
};

class AlertsImpl : public Alerts {
public:
    explicit AlertsImpl(const AlertsConfig &cfg)
        : cfg_(cfg), spikes_(cfg.spike_window_min, cfg.spike_min), page_base_(cfg.page_base)
    {
    }

    void set_page_base(const std::string &base) override
    {
        std::lock_guard<std::mutex> g(mu_);
        page_base_ = base;
    }

    ~AlertsImpl() override
    {
        {
            std::lock_guard<std::mutex> g(mu_);
            stopping_ = true;
        }
        cv_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

    bool start(std::string *why)
    {
        const char *err = "";
        if (cstore_open(cfg_.store_where.c_str(), false, &store_, &err) != CSTORE_OK) {
            *why = std::string("the alerts cannot read the store: ") + err;
            return false;
        }
        if (cstore_open_more(cfg_.store_where.c_str(), &book_, &err) != CSTORE_OK) {
            *why = std::string("the crash groups' states cannot be written: ") + err;
            return false;
        }
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error &) {
            *why = "the alerts' thread cannot start";
            return false;
        }
        return true;
    }

    void committed(const cwriter_committed *rows, uint32_t n) override
    {
        uint32_t lost = 0;
        {
            std::lock_guard<std::mutex> g(mu_);
            for (uint32_t i = 0; i < n; i++) {
                if (queue_.size() >= ALERTS_QUEUE_MAX) {
                    lost = n - i;
                    break;
                }
                queue_.push_back({rows[i].received_ms, rows[i].group ? rows[i].group : "",
                                  rows[i].version ? rows[i].version : ""});
            }
            dropped_ += lost;
        }
        cv_.notify_one();
    }

    uint64_t dropped() override
    {
        std::lock_guard<std::mutex> g(mu_);
        return dropped_;
    }

    int set_state(const std::string &group, TriageState to, const std::string &version, TriageActor actor,
                  int64_t now_ms, cstore_group_state *out, std::string *why) override
    {
        std::lock_guard<std::mutex> g(book_mu_);
        /* A change made meanwhile (a regression, another node) is read
         * again and decided on afresh, a few times at most. */
        for (int attempt = 0; attempt < 3; attempt++) {
            cstore_group_state cur;
            int st = book_->group_state(group, &cur);
            if (st != CSTORE_OK) return st;
            const TriageGroup tg = triage_of(cur);
            TriageChange c;
            bool changed = false;
            if (triage_request(tg, to, version, actor, now_ms, &c, &changed, why) != TRIAGE_OK) return CSTORE_BADARG;
            if (!changed) {
                *out = std::move(cur);
                return CSTORE_OK;
            }
            bool moved = false;
            if ((st = record(group, tg, c, &moved)) != CSTORE_OK) return st;
            if (moved) {
                log(std::string("group state group=") + group + " from=" + triage_state_name(c.from) +
                    " to=" + triage_state_name(c.to) + " actor=" + triage_actor_name(actor));
                return book_->group_state(group, out);
            }
        }
        return CSTORE_UNAVAILABLE;
    }

private:
    static TriageGroup triage_of(const cstore_group_state &s)
    {
        TriageGroup g;
        if (!triage_state_parse(s.state, &g.state)) g.state = TriageState::open;
        g.resolved_in = s.resolved_in;
        return g;
    }

    /* Keeps change c of g (as it was read) in the store; book_mu_ held. */
    int record(const std::string &group, const TriageGroup &g, const TriageChange &c, bool *moved)
    {
        TriageGroup after = g;
        triage_apply(&after, c);
        cstore_state_change sc{c.at_ms, triage_state_name(c.from), triage_state_name(c.to), c.version,
                               triage_actor_name(c.actor)};
        return book_->set_group_state(group, g.resolved_in, sc, after.resolved_in, moved);
    }

    /* The group's state now; open when it cannot be read. */
    TriageGroup state_of(const std::string &group)
    {
        std::lock_guard<std::mutex> g(book_mu_);
        cstore_group_state s;
        if (book_->group_state(group, &s) != CSTORE_OK) return {};
        return triage_of(s);
    }

    /* Whether this report makes the resolved group g regress, kept in the
     * store when it does (and nobody changed g meanwhile). */
    bool regress(const std::string &group, const TriageGroup &g, const Seen &s)
    {
        TriageChange c;
        if (!triage_on_report(g, s.version, s.received_ms, &c)) return false;
        std::lock_guard<std::mutex> lk(book_mu_);
        bool moved = false;
        if (record(group, g, c, &moved) != CSTORE_OK) {
            log("group state group=" + group + " outcome=unwritten");
            return false;
        }
        return moved;
    }

    void log(const std::string &line)
    {
        if (cfg_.log) cfg_.log(line);
    }

    /* The group's facts from the store; false when it cannot tell now. */
    bool facts(const std::string &group, GroupFacts *f)
    {
        cstore_runner *q = store_->groups();
        cstore_group g;
        if (!q || cstore_group_one(*q, group, &g) != CSTORE_OK) return false;
        f->reports = g.reports;
        f->first_ms = g.first_ms;
        f->title = g.title;
        return true;
    }

    void tell(const char *event, const std::string &group, const std::string &version, const GroupFacts &f,
              uint32_t in_window)
    {
        WebhookEvent e;
        e.event = event;
        e.group = group;
        e.title = f.title;
        e.version = version;
        e.reports = f.reports;
        e.first_seen_ms = f.first_ms;
        {
            std::lock_guard<std::mutex> g(mu_);
            e.url = page_base_ + "/groups/" + group;
        }
        e.text = alerts_text(e, cfg_.spike_window_min, in_window);
        if (cfg_.webhooks) cfg_.webhooks->post(e);
        log(std::string("alert ") + event + " group=" + group + " reports=" + std::to_string(f.reports));
    }

    /* One pass over what was committed since the last: the earliest report
     * of each group in it decides whether the group is new; the
     * reports of a resolved group, oldest first, whether it is back. */
    void look(std::vector<Seen> &batch)
    {
        std::map<std::string, const Seen *> earliest;
        for (const Seen &s : batch) {
            auto it = earliest.find(s.group);
            if (it == earliest.end() || s.received_ms < it->second->received_ms) earliest[s.group] = &s;
        }
        std::map<std::string, TriageGroup> states;
        for (const auto &e : earliest) states[e.first] = state_of(e.first);
        for (const auto &e : earliest) {
            /* A group seen here before is not new: no need to ask. */
            if (!seen_.insert(e.first).second) continue;
            if (states[e.first].state == TriageState::ignored) continue;
            GroupFacts f;
            if (!facts(e.first, &f)) {
                seen_.erase(e.first);
                continue;
            }
            /* No report of it before this pass: its first is among these. */
            if (f.first_ms >= e.second->received_ms) tell("new_group", e.first, e.second->version, f, 0);
        }
        if (seen_.size() > ALERTS_SEEN_MAX) seen_.clear(); /* bounded: forgotten groups are asked about again */
        for (const Seen &s : batch) {
            TriageGroup &g = states[s.group];
            if (g.state != TriageState::resolved || !regress(s.group, g, s)) continue;
            g.state = TriageState::regressed;
            GroupFacts f;
            if (facts(s.group, &f)) tell("regression", s.group, s.version, f, 0);
        }
        for (const Seen &s : batch) {
            uint32_t in_window = 0;
            if (!spikes_.add(s.group, s.received_ms, &in_window)) continue;
            if (states[s.group].state == TriageState::ignored) continue;
            GroupFacts f;
            if (facts(s.group, &f)) tell("spike", s.group, s.version, f, in_window);
        }
    }

    void run()
    {
        std::vector<Seen> batch;
        uint64_t dropped_told = 0;
        for (;;) {
            uint64_t dropped_now;
            {
                std::unique_lock<std::mutex> lk(mu_);
                cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
                /* What the writer committed before its stop is still told. */
                if (queue_.empty()) return;
                while (!queue_.empty()) {
                    batch.push_back(std::move(queue_.front()));
                    queue_.pop_front();
                }
                dropped_now = dropped_;
            }
            if (dropped_now != dropped_told) {
                log("alerts unexamined=" + std::to_string(dropped_now - dropped_told) + " reason=queue_full");
                dropped_told = dropped_now;
            }
            look(batch);
            batch.clear();
        }
    }

    AlertsConfig cfg_;
    TriageSpikes spikes_; /* the thread's own */
    std::unordered_set<std::string> seen_; /* groups known not to be new; the thread's own */
    std::unique_ptr<Store> store_; /* the thread's own read handle */
    std::mutex book_mu_;           /* held around every use of book_ */
    std::unique_ptr<Store> book_;  /* writes the groups' states */
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Seen> queue_;
    std::string page_base_;
    uint64_t dropped_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace

std::string alerts_text(const WebhookEvent &e, uint32_t window_min, uint32_t in_window)
{
    const std::string in = e.version.empty() ? "" : " in " + e.version;
    const std::string total = " (" + std::to_string(e.reports) + (e.reports == 1 ? " report)" : " reports)");
    std::string line;
    if (e.event == "new_group")
        line = "New crash" + in + ": " + e.title + total;
    else if (e.event == "regression")
        line = "Crash came back" + in + ": " + e.title + total;
    else if (e.event == "spike")
        line = "Crash spike: " + e.title + ", " + std::to_string(in_window) + " reports in the last " +
               std::to_string(window_min) + " minutes" + in + total;
    else
        line = e.event + ": " + e.title + total;
    return e.url.empty() ? line : line + " " + e.url;
}

std::unique_ptr<Alerts> alerts_start(const AlertsConfig &cfg, std::string *why)
{
    auto a = std::make_unique<AlertsImpl>(cfg);
    if (!a->start(why)) return nullptr;
    return a;
}

void alerts_committed(void *ctx, const cwriter_committed *rows, uint32_t n)
{
    static_cast<Alerts *>(ctx)->committed(rows, n);
}
