/* cstore_groups.h - crash groups in the store, the same in both stores:
 * which group each report is in and under which rules, the running totals
 * of every group (per version and per player signature too) and of every
 * version, kept in the transaction that stores the reports; the lists and
 * pages of groups and versions read from those totals only; and the moves
 * of regrouping.
 *
 * The queries are written once, with $1-style parameters, and run through
 * cstore_runner, which each store implements over its own connection; where
 * the two dialects differ the text is made per dialect here, side by side.
 *
 * Errors: the functions return CSTORE_OK or a CSTORE_ code of cstore.h (a
 * failed statement's), filling outputs only on CSTORE_OK; CSTORE_NOTFOUND
 * for a group never seen. They throw only std::bad_alloc. */
#ifndef COLLECTOR_CSTORE_GROUPS_H
#define COLLECTOR_CSTORE_GROUPS_H

#include <stdint.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "collector/cstore.h"

enum class cstore_dialect { sqlite, pg };

/* One parameter or one column value: NULL, an integer or a text. */
struct cstore_value {
    enum kind_t { null, integer, text } kind = null;
    int64_t i = 0;
    std::string t;
    cstore_value() = default;
    cstore_value(int64_t v) : kind(integer), i(v) {}
    cstore_value(std::string v) : kind(text), t(std::move(v)) {}
    cstore_value(const char *v) : kind(v ? text : null), t(v ? v : "") {}
    static cstore_value opt(const std::optional<int64_t> &v) { return v ? cstore_value(*v) : cstore_value(); }
};

/* One statement of a batch: a static SQL text and its parameters. */
struct cstore_stmt {
    const char *sql;
    std::vector<cstore_value> params;
};

/* The statements of one store's connection. */
class cstore_runner {
public:
    virtual ~cstore_runner() = default;
    virtual cstore_dialect dialect() const = 0;
    /* Runs sql with params ($1, $2, ...; every sql passed is one of this
     * module's static texts, so a store may keep it prepared), handing
     * each row's columns to row. */
    virtual int run(const char *sql, const std::vector<cstore_value> &params,
                    const std::function<void(const std::vector<cstore_value> &)> &row) = 0;
    /* Runs several statements in one transaction of their own. */
    virtual int transaction(const std::function<int()> &body) = 0;
};

/* The tables and indexes, created when missing (any schema version has
 * them: a store that had none gets its reports grouped by a regrouping). */
const char *cstore_groups_schema(cstore_dialect d);

/* A query whose one row says (true or 1) whether every table and index of
 * that schema is there already: collectors sharing a database then run
 * none of its statements, which would take table locks that wait on each
 * other's batches. */
const char *cstore_groups_present(cstore_dialect d);

/* The statements that put the reports in[0..n) (with their new ids and
 * their frames in the stored form of cstore_frames_pack; null or an empty
 * form: none) into their groups, one upsert per group, version and
 * signature of the batch, in an order that takes the rows' locks in one
 * order for every collector sharing a database. A report without a group
 * key joins the group of its player's signature. */
std::vector<cstore_stmt> cstore_groups_put(cstore_dialect d, const cstore_report_in *in, uint32_t n, const int64_t *ids,
                                           const std::string *frames);

/* The statement that forgets the groups of the oldest reports received
 * before before_ms, at most CSTORE_RETAIN_CHUNK of them in the order
 * retention removes the reports: run just before the reports' chunk goes
 * (the groups' totals stay, as the signatures' do). */
cstore_stmt cstore_groups_retain(int64_t before_ms);

/* --- reads ---------------------------------------------------------------- */

/* Which groups a list shows. */
struct cstore_group_filter {
    bool has_version = false;
    int64_t version_lo = 0, version_hi = 0; /* cversion keys of a version filter */
    bool has_new_in = false;
    int64_t new_in = 0;          /* first seen in this version */
    std::string text;            /* in the title (the frames' functions) */
    bool has_code = false;
    uint32_t code = 0;
    int64_t since_ms = 0;        /* last seen at or after */
    std::string state;           /* in this state only ("" for any; a group never set is open) */
    uint32_t limit = 0;          /* 0: CSTORE_LIMIT_MAX */
    uint32_t offset = 0;
};

struct cstore_group {
    std::string id;
    std::string title;
    int64_t reports = 0;         /* in the filter's versions when it has some */
    int64_t signatures = 0;
    int64_t first_ms = 0, last_ms = 0;
    std::optional<int64_t> first_version, last_version; /* cversion keys */
    uint32_t code = 0;           /* the newest report's */
    std::vector<cstore_frame> frames; /* the newest report's */
    std::string state = "open";  /* its state (open, resolved, ignored, regressed) */
    std::string resolved_in;     /* "" unless resolved in a version */
};

struct cstore_group_version {
    int64_t version = 0;
    int64_t reports = 0;
    int64_t first_ms = 0, last_ms = 0;
};

struct cstore_group_signature {
    std::string signature;
    int64_t reports = 0;
};

struct cstore_group_detail {
    cstore_group group;
    std::vector<cstore_group_version> versions;       /* newest first */
    std::vector<cstore_group_signature> signatures;   /* most reports first */
    std::vector<cstore_report_row> reports;           /* newest first, paged */
};

struct cstore_version_row {
    int64_t version = 0;
    int64_t reports = 0;
    int64_t groups = 0;
    int64_t new_groups = 0;
};

/* A group among a version's top crashers. */
struct cstore_ranked {
    cstore_group group;          /* reports: in this version */
    int64_t rank = 0;            /* from 1 */
    std::optional<int64_t> previous_rank; /* in the version before, when seen there */
    bool is_new = false;         /* first seen in this version */
};

struct cstore_version_detail {
    cstore_version_row version;
    std::optional<int64_t> previous; /* the version before it that has reports */
    std::vector<cstore_ranked> top;
};

int cstore_groups_list(cstore_runner &q, const cstore_group_filter &f, std::vector<cstore_group> *out);
int cstore_group_get(cstore_runner &q, const std::string &id, uint32_t limit, uint32_t offset, cstore_group_detail *out);
/* The group's own row only (one statement); CSTORE_NOTFOUND as above. */
int cstore_group_one(cstore_runner &q, const std::string &id, cstore_group *out);
/* The versions with reports, newest first. counts false leaves groups and
 * new_groups 0 (the reports are kept per version; the groups are counted). */
int cstore_versions_list(cstore_runner &q, std::vector<cstore_version_row> *out, bool counts = true);
/* A version's top groups (limit 0: CSTORE_LIMIT_MAX); CSTORE_NOTFOUND for
 * a version without reports. */
int cstore_version_get(cstore_runner &q, int64_t version, uint32_t limit, cstore_version_detail *out);

/* The group of a player's signature: the one holding most of its reports
 * (a regrouping part way may have moved only some). CSTORE_NOTFOUND when
 * none holds it. */
struct cstore_group_ref {
    std::string id, title;
};
int cstore_group_of_signature(cstore_runner &q, const std::string &sig, cstore_group_ref *out);

/* The group of one report; CSTORE_NOTFOUND for a report without one (not
 * stored, or stored before groups were kept and not yet regrouped). */
int cstore_group_of_report(cstore_runner &q, int64_t report, cstore_group_ref *out);

/* --- regrouping ----------------------------------------------------------- */

/* Reports of ids (after_id, up_to] that need a new look, at most limit,
 * oldest first: those without a group, those grouped under other rules,
 * and with unsettled_only false... every one; with unsettled_only, only
 * those whose key was made before all its frames had symbols. *next gets
 * where the next scan starts (up_to when the range is done). */
int cstore_regroup_scan(cstore_runner &q, int64_t after_id, int64_t up_to, bool unsettled_only, const std::string &rules,
                        uint32_t limit, std::vector<int64_t> *ids, int64_t *next);

/* The highest report id, 0 for an empty store. */
int cstore_regroup_last_id(cstore_runner &q, int64_t *id);

/* One report's new group. */
struct cstore_regroup_move {
    const cstore_report_in *in; /* the report as stored (decoded), its new key, rules and settledness */
    int64_t id;
    const std::string *frames;  /* its frames in the stored form (cstore_derive) */
};

/* Moves the reports to their new groups in one transaction: the old
 * groups' totals go down (their first and last times re-read, empty rows
 * dropped), the new ones' go up; reports already in the right group only
 * get their rules noted. *moved gets how many changed group. */
int cstore_regroup_apply(cstore_runner &q, const std::vector<cstore_regroup_move> &moves, int64_t *moved);

/* The rules version that every report was last grouped under ("" when
 * not known), and setting it once a regrouping finished. */
int cstore_groups_rules_get(cstore_runner &q, std::string *rules);
int cstore_groups_rules_set(cstore_runner &q, const std::string &rules);

#endif
