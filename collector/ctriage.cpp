/* ctriage.cpp - a group's states and the spike detector: decisions only. */
#include "collector/ctriage.h"

#include <algorithm>
#include <cstddef>

#include "collector/cversion.h"

namespace {

const char *const state_names[] = {"open", "resolved", "ignored", "regressed"};

} // namespace

const char *triage_state_name(TriageState s) { return state_names[(int)s]; }

const char *triage_actor_name(TriageActor a)
{
    switch (a) {
    case TriageActor::api: return "api";
    case TriageActor::page: return "page";
    case TriageActor::system: break;
    }
    return "system";
}

bool triage_state_parse(const std::string &text, TriageState *out)
{
    for (int i = 0; i < 4; i++)
        if (text == state_names[i]) {
            *out = (TriageState)i;
            return true;
        }
    return false;
}

int triage_request(const TriageGroup &g, TriageState to, const std::string &version, TriageActor actor,
                   int64_t now_ms, TriageChange *change, bool *changed, std::string *why)
{
    *changed = false;
    if (to == TriageState::regressed) {
        *why = "a group regresses only when a report shows it";
        return TRIAGE_BAD;
    }
    int64_t key;
    if (!version.empty() && to != TriageState::resolved) {
        *why = "a version goes only with resolved";
        return TRIAGE_BAD;
    }
    if (!version.empty() && !cversion_key(version, &key)) {
        *why = "version must be A.B.C.D";
        return TRIAGE_BAD;
    }
    /* Resolving again in another version is a change; repeating the state is not. */
    if (g.state == to && (to != TriageState::resolved || g.resolved_in == version)) return TRIAGE_OK;
    change->at_ms = now_ms;
    change->from = g.state;
    change->to = to;
    change->version = version;
    change->actor = actor;
    *changed = true;
    return TRIAGE_OK;
}

bool triage_on_report(const TriageGroup &g, const std::string &version, int64_t now_ms, TriageChange *change)
{
    if (g.state != TriageState::resolved) return false;
    if (!g.resolved_in.empty()) {
        int64_t key;
        /* A report that does not say its version cannot show that the fix failed. */
        if (!cversion_key(version, &key)) return false;
        if (cversion_compare(version, g.resolved_in) < 0) return false;
    }
    change->at_ms = now_ms;
    change->from = g.state;
    change->to = TriageState::regressed;
    change->version = version;
    change->actor = TriageActor::system;
    return true;
}

void triage_apply(TriageGroup *g, const TriageChange &c)
{
    g->state = c.to;
    if (c.to == TriageState::resolved) g->resolved_in = c.version;
    else if (c.to != TriageState::regressed) g->resolved_in.clear();
}

TriageSpikes::TriageSpikes(uint32_t window_min, uint32_t min)
{
    window_min = std::clamp<uint32_t>(window_min, 1, TRIAGE_SPIKE_WINDOW_MAX_MIN);
    window_ms_ = (int64_t)window_min * 60000;
    slot_ms_ = window_ms_ / TRIAGE_SPIKE_SLOTS;
    min_ = min ? min : 1;
    /* From the start of the day before the window to the hour of now. */
    hour_slots_ = (size_t)(TRIAGE_SPIKE_BASELINE_MS / TRIAGE_SPIKE_HOUR_MS +
                           (window_ms_ + TRIAGE_SPIKE_HOUR_MS - 1) / TRIAGE_SPIKE_HOUR_MS + 2);
}

void TriageSpikes::bump(std::vector<Slot> &ring, int64_t index)
{
    Slot &s = ring[(size_t)(index % (int64_t)ring.size())];
    if (s.index != index) {
        s.index = index;
        s.count = 0;
    }
    if (s.count < UINT32_MAX) s.count++;
}

uint64_t TriageSpikes::sum(const std::vector<Slot> &ring, int64_t from, int64_t to)
{
    uint64_t n = 0;
    for (const Slot &s : ring)
        if (s.index >= from && s.index < to) n += s.count;
    return n;
}

void TriageSpikes::forget_quiet(int64_t now_ms)
{
    const int64_t stale = now_ms - window_ms_ - TRIAGE_SPIKE_BASELINE_MS;
    for (auto it = groups_.begin(); it != groups_.end();)
        it = it->second.last_ms < stale ? groups_.erase(it) : std::next(it);
    if (groups_.size() < TRIAGE_SPIKE_GROUPS_MAX) return;
    /* Every group had a report within the day: a quarter of them, the ones
     * longest without one, start again from nothing. */
    std::vector<int64_t> lasts;
    lasts.reserve(groups_.size());
    for (const auto &g : groups_) lasts.push_back(g.second.last_ms);
    auto cut = lasts.begin() + (std::ptrdiff_t)(lasts.size() / 4);
    std::nth_element(lasts.begin(), cut, lasts.end());
    const int64_t before = *cut;
    for (auto it = groups_.begin(); it != groups_.end();)
        it = it->second.last_ms < before ? groups_.erase(it) : std::next(it);
    if (groups_.size() >= TRIAGE_SPIKE_GROUPS_MAX) groups_.clear();
}

bool TriageSpikes::add(const std::string &group, int64_t now_ms, uint32_t *in_window)
{
    if (now_ms < 0) now_ms = 0;
    auto it = groups_.find(group);
    if (it == groups_.end()) {
        if (groups_.size() >= TRIAGE_SPIKE_GROUPS_MAX) forget_quiet(now_ms);
        it = groups_.emplace(group, Group{}).first;
        it->second.fine.resize(TRIAGE_SPIKE_SLOTS + 1);
        it->second.hours.resize(hour_slots_);
    }
    Group &g = it->second;
    g.last_ms = now_ms;
    const int64_t slot = now_ms / slot_ms_;
    bump(g.fine, slot);
    bump(g.hours, now_ms / TRIAGE_SPIKE_HOUR_MS);

    const uint64_t n = sum(g.fine, slot - TRIAGE_SPIKE_SLOTS + 1, slot + 1);
    /* The 24 whole hours before the hour the window starts in. */
    const int64_t base_to = (now_ms - window_ms_) / TRIAGE_SPIKE_HOUR_MS;
    const int64_t base_from = base_to - TRIAGE_SPIKE_BASELINE_MS / TRIAGE_SPIKE_HOUR_MS;
    const uint64_t baseline = now_ms >= window_ms_ ? sum(g.hours, base_from, base_to) : 0;
    if (in_window) *in_window = (uint32_t)std::min<uint64_t>(n, UINT32_MAX);

    if (g.told_ms >= 0 && now_ms - g.rising_ms >= window_ms_) g.told_ms = -1;
    /* n over a window against the day's count scaled to one window. */
    const bool rising = n > min_ && n * (uint64_t)TRIAGE_SPIKE_BASELINE_MS >
                                        (uint64_t)TRIAGE_SPIKE_FACTOR * baseline * (uint64_t)window_ms_;
    if (!rising) return false;
    g.rising_ms = now_ms;
    if (g.told_ms >= 0) return false;
    g.told_ms = now_ms;
    return true;
}
