/* calerts.cpp - the alerts' thread: committed reports in, webhook events out. */
#include "collector/calerts.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "collector/cclock.h"
#include "collector/ctriage.h"
#include "collector/reportjson.h"

namespace {

struct Seen {
    int64_t received_ms;
    std::string signature, version;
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
                queue_.push_back({rows[i].received_ms, rows[i].signature ? rows[i].signature : "",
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

private:
    void log(const std::string &line)
    {
        if (cfg_.log) cfg_.log(line);
    }

    /* The group's facts from the store; false when it cannot tell now. */
    bool facts(const std::string &sig, GroupFacts *f)
    {
        cstore_sig_detail d;
        if (store_->signature(sig, 1, 0, 0, &d) != CSTORE_OK) return false;
        f->reports = d.sig.reports;
        f->first_ms = d.sig.first_ms;
        f->title = sig;
        if (!d.sig.frames.empty() && d.sig.frames[0].has_module)
            f->title = d.sig.frames[0].module + "+" + reportjson_hex32(d.sig.frames[0].offset);
        return true;
    }

    void tell(const char *event, const std::string &sig, const std::string &version, const GroupFacts &f,
              uint32_t in_window)
    {
        WebhookEvent e;
        e.event = event;
        e.group = sig;
        e.title = f.title;
        e.version = version;
        e.reports = f.reports;
        e.first_seen_ms = f.first_ms;
        {
            std::lock_guard<std::mutex> g(mu_);
            e.url = page_base_ + "/signatures/" + sig;
        }
        e.text = alerts_text(e, cfg_.spike_window_min, in_window);
        if (cfg_.webhooks) cfg_.webhooks->post(e);
        log(std::string("alert ") + event + " group=" + sig + " reports=" + std::to_string(f.reports));
    }

    /* One pass over what was committed since the last: the earliest report
     * of each signature in it decides whether the signature is new. */
    void look(std::vector<Seen> &batch)
    {
        std::map<std::string, const Seen *> earliest;
        for (const Seen &s : batch) {
            auto it = earliest.find(s.signature);
            if (it == earliest.end() || s.received_ms < it->second->received_ms) earliest[s.signature] = &s;
        }
        for (const auto &e : earliest) {
            GroupFacts f;
            if (!facts(e.first, &f)) continue;
            /* No report of it before this pass: its first is among these. */
            if (f.first_ms >= e.second->received_ms) tell("new_group", e.first, e.second->version, f, 0);
        }
        for (const Seen &s : batch) {
            uint32_t in_window = 0;
            if (!spikes_.add(s.signature, s.received_ms, &in_window)) continue;
            GroupFacts f;
            if (facts(s.signature, &f)) tell("spike", s.signature, s.version, f, in_window);
        }
    }

    void run()
    {
        std::vector<Seen> batch;
        for (;;) {
            {
                std::unique_lock<std::mutex> lk(mu_);
                cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
                /* What the writer committed before its stop is still told. */
                if (queue_.empty()) return;
                while (!queue_.empty()) {
                    batch.push_back(std::move(queue_.front()));
                    queue_.pop_front();
                }
            }
            look(batch);
            batch.clear();
        }
    }

    AlertsConfig cfg_;
    TriageSpikes spikes_; /* the thread's own */
    std::unique_ptr<Store> store_; /* the thread's own read handle */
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
