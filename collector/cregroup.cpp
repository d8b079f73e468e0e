/* cregroup.cpp - the regrouping passes: a cursor over report ids, one
 * store transaction a batch. */
#include "collector/cregroup.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string.h>
#include <vector>

#include "collector/cdecode.h"
#include "collector/cstore_groups.h"
#include "collector/cstore_impl.h"

const char *cregroup_reason_name(cregroup_reason r)
{
    switch (r) {
    case cregroup_reason::rules: return "rules";
    case cregroup_reason::symbols: return "symbols";
    case cregroup_reason::request: return "request";
    default: return "";
    }
}

namespace {

/* Wider passes look at more reports: a request at all of them, new rules
 * at those grouped otherwise, symbols at the unsettled ones. */
int width(cregroup_reason r)
{
    switch (r) {
    case cregroup_reason::request: return 3;
    case cregroup_reason::rules: return 2;
    case cregroup_reason::symbols: return 1;
    default: return 0;
    }
}

} // namespace

struct cregroup::impl {
    Store *store;
    const cgroup_rules *rules;
    csyms *syms;
    mutable std::mutex mu;
    cregroup_progress prog;    /* under mu */
    cregroup_reason asked = cregroup_reason::none; /* under mu: the next pass */
    bool checked_store = false; /* the writer thread's */
    std::unique_ptr<cstore_raw> raw = std::make_unique<cstore_raw>();

    void finish_pass()
    {
        std::lock_guard<std::mutex> g(mu);
        prog.running = false;
        prog.passes++;
        prog.pending = asked != cregroup_reason::none;
    }
};

cregroup::cregroup(Store *store, const cgroup_rules *rules, csyms *syms) : p_(std::make_unique<impl>())
{
    p_->store = store;
    p_->rules = rules;
    p_->syms = syms;
}

cregroup::~cregroup() = default;

void cregroup::request(cregroup_reason why)
{
    std::lock_guard<std::mutex> g(p_->mu);
    if (width(why) > width(p_->asked)) p_->asked = why;
    p_->prog.pending = true;
}

cregroup_progress cregroup::progress() const
{
    std::lock_guard<std::mutex> g(p_->mu);
    return p_->prog;
}

int cregroup::step(bool *more)
{
    impl &s = *p_;
    if (more) *more = false;
    cstore_runner *q = s.store->groups();
    if (!q) return CSTORE_OK;
    if (!s.checked_store) {
        std::string done;
        const int st = cstore_groups_rules_get(*q, &done);
        if (st != CSTORE_OK) return st;
        s.checked_store = true;
        if (done != s.rules->version()) request(cregroup_reason::rules);
    }
    cregroup_progress prog;
    {
        std::lock_guard<std::mutex> g(s.mu);
        if (!s.prog.running) {
            if (s.asked == cregroup_reason::none) return CSTORE_OK;
            int64_t last = 0;
            const int st = cstore_regroup_last_id(*q, &last);
            if (st != CSTORE_OK) return st;
            s.prog = cregroup_progress{true, s.asked, 0, 0, 0, last, s.prog.passes, false};
            s.asked = cregroup_reason::none;
        }
        prog = s.prog;
    }
    const auto started = std::chrono::steady_clock::now();
    std::vector<int64_t> ids;
    int64_t next = 0;
    const std::string &rules = s.rules->version();
    int st = cstore_regroup_scan(*q, prog.position, prog.end, prog.reason == cregroup_reason::symbols,
                                 prog.reason == cregroup_reason::rules ? rules : std::string(), CREGROUP_BATCH, &ids,
                                 &next);
    if (st != CSTORE_OK) return st;

    /* Each report as stored, decoded again, with the key its frames make now. */
    struct Item {
        cdecode_report dec;
        std::string frames;
        std::string key;
        bool settled = false;
        cstore_report_in in{};
        Item()
        {
            memset(&dec, 0, sizeof dec);
        }
        ~Item()
        {
            cdecode_free(&dec);
        }
    };
    std::vector<std::unique_ptr<Item>> items;
    std::vector<cstore_regroup_move> moves;
    for (int64_t id : ids) {
        st = s.store->report(id, s.raw.get());
        if (st == CSTORE_NOTFOUND) continue; /* removed by retention meanwhile */
        if (st != CSTORE_OK) return st;
        auto it = std::make_unique<Item>();
        if (cdecode_parse(s.raw->data, s.raw->n, &it->dec) != CDECODE_OK) continue;
        it->frames = cstore_frames_pack(cstore_frames_of(it->dec));
        it->key = s.rules->key(cgroup_frames_of(it->dec, s.syms), it->dec.sigtext, &it->settled);
        it->in.received_ms = s.raw->received_ms;
        /* The bytes stay in the reused buffer: the groups need only the decode. */
        it->in.n = s.raw->n;
        it->in.dec = &it->dec;
        it->in.group_key = it->key.c_str();
        it->in.group_rules = rules.c_str();
        it->in.group_settled = it->settled ? 1 : 0;
        moves.push_back({&it->in, id, &it->frames});
        items.push_back(std::move(it));
    }
    int64_t moved = 0;
    if (!moves.empty() && (st = cstore_regroup_apply(*q, moves, &moved)) != CSTORE_OK) return st;
    bool done;
    {
        std::lock_guard<std::mutex> g(s.mu);
        s.prog.position = next;
        s.prog.checked += (int64_t)ids.size();
        const int64_t took = (int64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count();
        s.prog.longest_step_ms = std::max(s.prog.longest_step_ms, took);
        s.prog.moved += moved;
        done = next >= s.prog.end;
    }
    if (done) {
        /* A pass that looked at every report under these rules says so, so
         * that the next start need not look again. */
        if (prog.reason != cregroup_reason::symbols && (st = cstore_groups_rules_set(*q, rules)) != CSTORE_OK)
            return st;
        s.finish_pass();
    }
    if (more) {
        std::lock_guard<std::mutex> g(s.mu);
        *more = s.prog.running || s.asked != cregroup_reason::none;
    }
    return CSTORE_OK;
}
