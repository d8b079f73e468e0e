/* ctriage.h - what a studio decides about a crash group and what the
 * collector notices about it on its own, kept apart from the store and the
 * web side and handed the time, so it is tested without waiting: a group's
 * state (open, resolved, optionally in a version, ignored, regressed) with
 * the record of each change, and the detector of a sudden rise in a
 * group's reports.
 *
 * Errors: triage_request returns TRIAGE_OK or TRIAGE_BAD with the reason
 * in *why; the other functions decide and return. */
#ifndef COLLECTOR_CTRIAGE_H
#define COLLECTOR_CTRIAGE_H

#include <stdint.h>
#include <string>
#include <unordered_map>
#include <vector>

#define TRIAGE_OK  0
#define TRIAGE_BAD 1 /* the request names no state that may be set, or a version that is none */

#define TRIAGE_SPIKE_WINDOW_MIN     60      /* --spike-window default, minutes */
#define TRIAGE_SPIKE_MIN            50      /* --spike-min default, reports in the window */
#define TRIAGE_SPIKE_WINDOW_MAX_MIN 1440    /* longest window: the baseline is a day */
#define TRIAGE_SPIKE_FACTOR         3       /* the window's count over the day's rate for one window */
#define TRIAGE_SPIKE_BASELINE_MS    86400000LL /* the "previous day" the rate is taken over */
#define TRIAGE_SPIKE_SLOTS          12      /* the window is counted in this many slots */
#define TRIAGE_SPIKE_HOUR_MS        3600000LL  /* the baseline is counted in hours */
#define TRIAGE_SPIKE_GROUPS_MAX     16384   /* groups followed before the quietest are forgotten */

enum class TriageState { open, resolved, ignored, regressed };
enum class TriageActor { api, page, system };

/* "open", "resolved", "ignored", "regressed"; "api", "page", "system". */
const char *triage_state_name(TriageState s);
const char *triage_actor_name(TriageActor a);

/* Reads a state's name; false, *out untouched, for any other text. */
bool triage_state_parse(const std::string &text, TriageState *out);

/* A group's state as stored: resolved_in is "" unless it is resolved in a
 * version (and stays as it was when the group regresses, so that the page
 * can say which fix did not hold). */
struct TriageGroup {
    TriageState state = TriageState::open;
    std::string resolved_in;
};

/* One change, as kept in the group's history. version is the version it
 * was resolved in (a change to resolved), or the report's version that
 * made it regress; "" otherwise. */
struct TriageChange {
    int64_t at_ms = 0;
    TriageState from = TriageState::open;
    TriageState to = TriageState::open;
    std::string version;
    TriageActor actor = TriageActor::system;
};

/* A studio's request to set g to `to` (open, resolved or ignored; a group
 * regresses only by itself) with version ("" or "A.B.C.D", only with
 * resolved). Returns TRIAGE_OK with *changed false when g is already so
 * (nothing to record), TRIAGE_OK with *changed true and *change filled
 * otherwise, or TRIAGE_BAD with *why for a state that may not be set or a
 * version that is none; g itself is never touched (triage_apply does). */
int triage_request(const TriageGroup &g, TriageState to, const std::string &version, TriageActor actor,
                   int64_t now_ms, TriageChange *change, bool *changed, std::string *why);

/* A report of version arrived for g: true with *change filled when it
 * makes g regress (g is resolved, with no version or one at or below the
 * report's; a report whose version cannot be read regresses a group
 * resolved with no version only). */
bool triage_on_report(const TriageGroup &g, const std::string &version, int64_t now_ms, TriageChange *change);

/* Puts the change into g. */
void triage_apply(TriageGroup *g, const TriageChange &c);

/* The detector of spikes: a group spikes when its reports in the last
 * window exceed min and TRIAGE_SPIKE_FACTOR times its rate over the day
 * before the window (taken over a window's length). One spike is told
 * once: after it, the group is told again only when a whole window has
 * passed without the rise. Counts are kept in slots (a twelfth of the
 * window, and hours for the day before), so the edges are as exact as a
 * slot; memory stays bounded at TRIAGE_SPIKE_GROUPS_MAX groups, the ones
 * longest without a report forgotten first. A group it has not seen for a
 * day (or since the start) has a rate of nothing: any rise over min is a
 * spike. Times must not go back by more than a slot. */
class TriageSpikes {
public:
    /* window_min in 1..TRIAGE_SPIKE_WINDOW_MAX_MIN (clamped), min >= 1. */
    TriageSpikes(uint32_t window_min, uint32_t min);

    /* Counts one report of group at now_ms. True when this report starts a
     * spike; *in_window (when given) gets the group's reports in the
     * window, this one included. */
    bool add(const std::string &group, int64_t now_ms, uint32_t *in_window = nullptr);

    size_t groups() const { return groups_.size(); }
    int64_t window_ms() const { return window_ms_; }

private:
    struct Slot {
        int64_t index = -1; /* which slot of time it counts; -1: none yet */
        uint32_t count = 0;
    };
    struct Group {
        std::vector<Slot> fine;  /* TRIAGE_SPIKE_SLOTS + 1 slots of slot_ms_ */
        std::vector<Slot> hours; /* the day before the window, and the window's own hours */
        int64_t last_ms = 0;
        int64_t told_ms = -1;    /* when the last spike was told; -1: none is running */
        int64_t rising_ms = 0;   /* the last report at which the rise held */
    };
    static void bump(std::vector<Slot> &ring, int64_t index);
    static uint64_t sum(const std::vector<Slot> &ring, int64_t from, int64_t to);
    void forget_quiet(int64_t now_ms);

    int64_t window_ms_;
    int64_t slot_ms_;
    uint32_t min_;
    size_t hour_slots_;
    std::unordered_map<std::string, Group> groups_;
};

#endif
