/* cstore_groups.cpp - the crash groups' tables and queries, one text for
 * both stores where they agree, two side by side where they do not. */
#include "collector/cstore_groups.h"

#include <stdlib.h>

#include <map>
#include <set>
#include <tuple>

#include "collector/cgroup.h"
#include "collector/cstore_impl.h"
#include "collector/cversion.h"

namespace {

/* --- the schema ------------------------------------------------------------ */

#define GROUPS_SCHEMA(INT)                                                                                          \
    "CREATE TABLE IF NOT EXISTS crash_groups(id TEXT PRIMARY KEY, title TEXT NOT NULL, reports " INT " NOT NULL, " \
    "first_ms " INT " NOT NULL, last_ms " INT " NOT NULL, first_version " INT ", last_version " INT ", "          \
    "code " INT " NOT NULL, frames TEXT, newest_id " INT " NOT NULL);"                                              \
    "CREATE INDEX IF NOT EXISTS crash_groups_by_reports ON crash_groups(reports DESC, id);"                        \
    "CREATE INDEX IF NOT EXISTS crash_groups_by_first_version ON crash_groups(first_version);"                     \
    "CREATE TABLE IF NOT EXISTS group_versions(group_id TEXT NOT NULL, version " INT " NOT NULL, "                 \
    "reports " INT " NOT NULL, first_ms " INT " NOT NULL, last_ms " INT " NOT NULL, PRIMARY KEY(group_id, version));" \
    "CREATE INDEX IF NOT EXISTS group_versions_by_version ON group_versions(version, reports DESC, group_id);"      \
    "CREATE TABLE IF NOT EXISTS group_signatures(group_id TEXT NOT NULL, signature TEXT NOT NULL, "                \
    "reports " INT " NOT NULL, PRIMARY KEY(group_id, signature));"                                                 \
    "CREATE INDEX IF NOT EXISTS group_signatures_by_signature ON group_signatures(signature, reports);"            \
    "CREATE TABLE IF NOT EXISTS report_groups(report_id " INT " PRIMARY KEY, group_id TEXT NOT NULL, "             \
    "rules TEXT NOT NULL, settled " INT " NOT NULL, version " INT ", signature TEXT NOT NULL, "                    \
    "received_ms " INT " NOT NULL, code " INT " NOT NULL);"                                                        \
    "CREATE INDEX IF NOT EXISTS report_groups_by_group_id ON report_groups(group_id, report_id);"                  \
    "CREATE INDEX IF NOT EXISTS report_groups_unsettled ON report_groups(report_id) WHERE settled = 0;"            \
    "CREATE TABLE IF NOT EXISTS version_totals(version " INT " PRIMARY KEY, reports " INT " NOT NULL);"            \
    "CREATE TABLE IF NOT EXISTS group_meta(name TEXT PRIMARY KEY, value TEXT NOT NULL);"

/* Every table and index of the schema above, by name. */
#define GROUPS_OBJECTS                                                                                           \
    "'crash_groups', 'crash_groups_by_reports', 'crash_groups_by_first_version', 'group_versions', "             \
    "'group_versions_by_version', 'group_signatures', 'group_signatures_by_signature', 'report_groups', "        \
    "'report_groups_by_group_id', 'report_groups_unsettled', 'version_totals', 'group_meta'"
constexpr int GROUPS_OBJECT_COUNT = 12;

/* SQLite's rowid alias must be spelt INTEGER; PostgreSQL's 64-bit type is BIGINT. */
const char *const schema_sqlite = GROUPS_SCHEMA("INTEGER");
const char *const schema_pg = GROUPS_SCHEMA("BIGINT");

/* --- the writes ------------------------------------------------------------ */

const char *const ins_report_group_sql =
    "INSERT INTO report_groups(report_id, group_id, rules, settled, version, signature, received_ms, code) "
    "VALUES($1, $2, $3, $4, $5, $6, $7, $8)";

/* The upserts take the smaller and larger of two values: min() and max()
 * in SQLite, LEAST() and GREATEST() in PostgreSQL (which would skip a NULL,
 * hence the explicit cases for the versions, which may be NULL). */
#define UP_GROUP_SQL(LEAST, GREATEST)                                                                             \
    "INSERT INTO crash_groups(id, title, reports, first_ms, last_ms, first_version, last_version, code, frames, "   \
    "newest_id) VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) ON CONFLICT(id) DO UPDATE SET "                    \
    "reports = crash_groups.reports + excluded.reports, "                                                          \
    "first_ms = " LEAST "(crash_groups.first_ms, excluded.first_ms), "                                              \
    "first_version = CASE WHEN excluded.first_version IS NULL THEN crash_groups.first_version "                     \
    "WHEN crash_groups.first_version IS NULL THEN excluded.first_version "                                         \
    "ELSE " LEAST "(crash_groups.first_version, excluded.first_version) END, "                                      \
    "last_version = CASE WHEN excluded.last_version IS NULL THEN crash_groups.last_version "                        \
    "WHEN crash_groups.last_version IS NULL THEN excluded.last_version "                                           \
    "ELSE " GREATEST "(crash_groups.last_version, excluded.last_version) END, "                                     \
    "code = CASE WHEN excluded.last_ms >= crash_groups.last_ms THEN excluded.code ELSE crash_groups.code END, "    \
    "frames = CASE WHEN excluded.last_ms >= crash_groups.last_ms THEN excluded.frames ELSE crash_groups.frames END, " \
    "newest_id = CASE WHEN excluded.last_ms >= crash_groups.last_ms THEN excluded.newest_id "                       \
    "ELSE crash_groups.newest_id END, "                                                                            \
    "last_ms = " GREATEST "(crash_groups.last_ms, excluded.last_ms)"
const char *const up_group_sqlite = UP_GROUP_SQL("min", "max");
const char *const up_group_pg = UP_GROUP_SQL("LEAST", "GREATEST");

#define UP_VERSION_SQL(LEAST, GREATEST)                                                                          \
    "INSERT INTO group_versions(group_id, version, reports, first_ms, last_ms) VALUES($1, $2, $3, $4, $5) "        \
    "ON CONFLICT(group_id, version) DO UPDATE SET reports = group_versions.reports + excluded.reports, "            \
    "first_ms = " LEAST "(group_versions.first_ms, excluded.first_ms), "                                            \
    "last_ms = " GREATEST "(group_versions.last_ms, excluded.last_ms)"
const char *const up_version_sqlite = UP_VERSION_SQL("min", "max");
const char *const up_version_pg = UP_VERSION_SQL("LEAST", "GREATEST");

const char *const up_signature_sql =
    "INSERT INTO group_signatures(group_id, signature, reports) VALUES($1, $2, $3) "
    "ON CONFLICT(group_id, signature) DO UPDATE SET reports = group_signatures.reports + excluded.reports";

const char *const up_total_sql =
    "INSERT INTO version_totals(version, reports) VALUES($1, $2) "
    "ON CONFLICT(version) DO UPDATE SET reports = version_totals.reports + excluded.reports";

std::string hex_of(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string t(bytes.size() * 2, '0');
    for (size_t i = 0; i < bytes.size(); i++) {
        t[2 * i] = digits[(uint8_t)bytes[i] >> 4];
        t[2 * i + 1] = digits[(uint8_t)bytes[i] & 15];
    }
    return t;
}

/* The bytes of a hexadecimal text; what is not a digit pair ends them. */
std::string bytes_of_hex(const std::string &t)
{
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string b;
    b.reserve(t.size() / 2);
    for (size_t i = 0; i + 1 < t.size(); i += 2) {
        const int hi = value(t[i]), lo = value(t[i + 1]);
        if (hi < 0 || lo < 0) break;
        b.push_back((char)(hi << 4 | lo));
    }
    return b;
}

/* What one batch adds to the totals, one entry per row it touches. */
struct Adds {
    struct Group {
        std::string title;
        int64_t reports = 0, first_ms = 0, last_ms = 0, newest_id = 0;
        std::optional<int64_t> first_version, last_version;
        uint32_t code = 0;
        const std::string *frames = nullptr; /* the newest report's stored form; the caller's, for statements() */
    };
    struct Span {
        int64_t reports = 0, first_ms = 0, last_ms = 0;
    };
    std::map<std::string, Group> groups;
    std::map<std::pair<std::string, int64_t>, Span> versions;
    std::map<std::pair<std::string, std::string>, int64_t> signatures;
    std::map<int64_t, int64_t> totals;

    void add(const std::string &gid, const std::string &title, const cstore_report_in &in, int64_t id,
             const std::string *frames, bool count_version)
    {
        const cdecode_report &d = *in.dec;
        int64_t vk = 0;
        const bool has_version = cversion_key(d.version, &vk);
        auto [it, fresh] = groups.try_emplace(gid);
        Group &g = it->second;
        if (fresh) {
            g.title = title;
            g.first_ms = g.last_ms = in.received_ms;
        }
        g.reports++;
        g.first_ms = std::min(g.first_ms, in.received_ms);
        if (in.received_ms >= g.last_ms || fresh) {
            g.last_ms = in.received_ms;
            g.newest_id = id;
            g.code = d.rec.code;
            g.frames = frames && !frames->empty() ? frames : nullptr;
        }
        if (has_version) {
            g.first_version = g.first_version ? std::min(*g.first_version, vk) : vk;
            g.last_version = g.last_version ? std::max(*g.last_version, vk) : vk;
            auto [v, vfresh] = versions.try_emplace({gid, vk});
            if (vfresh) v->second.first_ms = v->second.last_ms = in.received_ms;
            v->second.reports++;
            v->second.first_ms = std::min(v->second.first_ms, in.received_ms);
            v->second.last_ms = std::max(v->second.last_ms, in.received_ms);
            if (count_version) totals[vk]++;
        }
        signatures[{gid, d.sigtext}]++;
    }

    /* Groups, then versions, then signatures, then totals, each in key
     * order: the same order of row locks in every collector's batch. The
     * frames are put in hexadecimal here, once a group (both stores keep
     * them as text); those given to add() must still be there. */
    void statements(cstore_dialect dl, std::vector<cstore_stmt> *out) const
    {
        const bool pg = dl == cstore_dialect::pg;
        for (const auto &[gid, g] : groups)
            out->push_back({pg ? up_group_pg : up_group_sqlite,
                            {gid, g.title, g.reports, g.first_ms, g.last_ms, cstore_value::opt(g.first_version),
                             cstore_value::opt(g.last_version), (int64_t)g.code,
                             g.frames ? cstore_value(hex_of(*g.frames)) : cstore_value(), g.newest_id}});
        for (const auto &[k, v] : versions)
            out->push_back({pg ? up_version_pg : up_version_sqlite, {k.first, k.second, v.reports, v.first_ms, v.last_ms}});
        for (const auto &[k, n] : signatures) out->push_back({up_signature_sql, {k.first, k.second, n}});
        for (const auto &[vk, n] : totals) out->push_back({up_total_sql, {vk, n}});
    }
};

std::string key_of(const cstore_report_in &in) { return in.group_key ? in.group_key : in.dec->sigtext; }

/* --- reading values -------------------------------------------------------- */

int64_t num(const cstore_value &v)
{
    if (v.kind == cstore_value::integer) return v.i;
    if (v.kind == cstore_value::text) return strtoll(v.t.c_str(), nullptr, 10);
    return 0;
}

std::optional<int64_t> opt_num(const cstore_value &v)
{
    if (v.kind == cstore_value::null) return std::nullopt;
    return num(v);
}

std::string text(const cstore_value &v)
{
    if (v.kind == cstore_value::integer) return std::to_string(v.i);
    return v.t;
}

std::optional<std::string> opt_text(const cstore_value &v)
{
    if (v.kind == cstore_value::null) return std::nullopt;
    return text(v);
}

int64_t limit_of(uint32_t limit) { return limit ? limit : CSTORE_LIMIT_MAX; }

/* The columns of a listed group, in the order the selects give them. */
#define GROUP_COLUMNS                                                                                            \
    "g.id, g.title, g.reports, g.first_ms, g.last_ms, g.first_version, g.last_version, g.code, g.frames, "       \
    "(SELECT count(*) FROM group_signatures s WHERE s.group_id = g.id), "                                       \
    "coalesce((SELECT st.state FROM group_states st WHERE st.group_id = g.id), 'open'), "                      \
    "coalesce((SELECT st.resolved_in FROM group_states st WHERE st.group_id = g.id), '')"
constexpr size_t GROUP_NCOL = 12;

cstore_group group_of(const std::vector<cstore_value> &c, size_t at = 0)
{
    cstore_group g;
    g.id = text(c[at]);
    g.title = text(c[at + 1]);
    g.reports = num(c[at + 2]);
    g.first_ms = num(c[at + 3]);
    g.last_ms = num(c[at + 4]);
    g.first_version = opt_num(c[at + 5]);
    g.last_version = opt_num(c[at + 6]);
    g.code = (uint32_t)num(c[at + 7]);
    const std::optional<std::string> frames = opt_text(c[at + 8]);
    if (frames) {
        const std::string packed = bytes_of_hex(*frames);
        g.frames = cstore_frames_unpack(packed.data(), packed.size());
    }
    g.signatures = num(c[at + 9]);
    g.state = text(c[at + 10]);
    g.resolved_in = text(c[at + 11]);
    return g;
}

/* Every filter as parameters: NULL leaves it out. The title match is a
 * plain substring in both stores (instr and strpos), so that both give
 * the same answers; function names are case-sensitive anyway. */
#define LIST_WHERE(CONTAINS, STATE)                                                                              \
    "(CAST($1 AS BIGINT) IS NULL OR g.first_version = CAST($1 AS BIGINT)) "                                     \
    "AND (CAST($2 AS TEXT) IS NULL OR " CONTAINS ") "                                                            \
    "AND (CAST($3 AS BIGINT) IS NULL OR g.code = CAST($3 AS BIGINT)) AND g.last_ms >= $4 "                      \
    "AND (CAST(" STATE " AS TEXT) IS NULL OR coalesce((SELECT st.state FROM group_states st "                  \
    "WHERE st.group_id = g.id), 'open') = CAST(" STATE " AS TEXT)) "

#define LIST_ALL_SQL(CONTAINS)                                                                                   \
    "SELECT " GROUP_COLUMNS " FROM crash_groups g WHERE " LIST_WHERE(CONTAINS, "$7")                                   \
    "ORDER BY g.reports DESC, g.id LIMIT $5 OFFSET $6"
/* With a version filter the reports counted are those of its versions. */
#define LIST_IN_VERSIONS_SQL(CONTAINS)                                                                           \
    "SELECT " GROUP_COLUMNS ", v.n FROM (SELECT group_id, sum(reports) AS n FROM group_versions "                \
    "WHERE version BETWEEN $7 AND $8 GROUP BY group_id) v JOIN crash_groups g ON g.id = v.group_id "             \
    "WHERE " LIST_WHERE(CONTAINS, "$9") "ORDER BY v.n DESC, g.id LIMIT $5 OFFSET $6"
/* One whole version: its rows in the order of group_versions_by_version,
 * read no further than the page ($8, the same version, is the upper bound
 * the other form takes). */
#define LIST_ONE_VERSION_SQL(CONTAINS)                                                                           \
    "SELECT " GROUP_COLUMNS ", v.reports FROM group_versions v JOIN crash_groups g ON g.id = v.group_id "          \
    "WHERE v.version = $7 AND v.version <= $8 AND " LIST_WHERE(CONTAINS, "$9")                                     \
    "ORDER BY v.reports DESC, v.group_id LIMIT $5 OFFSET $6"
#define SQLITE_CONTAINS "instr(g.title, $2) > 0"
#define PG_CONTAINS "strpos(g.title, CAST($2 AS TEXT)) > 0"
const char *const list_all_sqlite = LIST_ALL_SQL(SQLITE_CONTAINS);
const char *const list_all_pg = LIST_ALL_SQL(PG_CONTAINS);
const char *const list_in_versions_sqlite = LIST_IN_VERSIONS_SQL(SQLITE_CONTAINS);
const char *const list_in_versions_pg = LIST_IN_VERSIONS_SQL(PG_CONTAINS);
const char *const list_one_version_sqlite = LIST_ONE_VERSION_SQL(SQLITE_CONTAINS);
const char *const list_one_version_pg = LIST_ONE_VERSION_SQL(PG_CONTAINS);

const char *const group_sql = "SELECT " GROUP_COLUMNS " FROM crash_groups g WHERE g.id = $1";
const char *const group_versions_sql =
    "SELECT version, reports, first_ms, last_ms FROM group_versions WHERE group_id = $1 ORDER BY version DESC";
const char *const group_signatures_sql =
    "SELECT signature, reports FROM group_signatures WHERE group_id = $1 ORDER BY reports DESC, signature LIMIT $2";
const char *const group_reports_sql =
    "SELECT r.id, r.received_ms, r.peer, r.count, r.comment, r.version, r.code FROM report_groups x "
    "JOIN reports r ON r.id = x.report_id WHERE x.group_id = $1 "
    "ORDER BY x.report_id DESC LIMIT $2 OFFSET $3";

/* Every version's counts of groups in one pass over each table (a count
 * a version would read the groups' rows once per version). */
const char *const versions_sql =
    "SELECT t.version, t.reports, coalesce(v.n, 0), coalesce(g.n, 0) FROM version_totals t "
    "LEFT JOIN (SELECT version, count(*) AS n FROM group_versions GROUP BY version) v ON v.version = t.version "
    "LEFT JOIN (SELECT first_version, count(*) AS n FROM crash_groups WHERE first_version IS NOT NULL "
    "GROUP BY first_version) g ON g.first_version = t.version ORDER BY t.version DESC";
const char *const version_names_sql = "SELECT version, reports FROM version_totals ORDER BY version DESC";
const char *const version_sql =
    "SELECT t.version, t.reports, (SELECT count(*) FROM group_versions v WHERE v.version = t.version), "
    "(SELECT count(*) FROM crash_groups g WHERE g.first_version = t.version) FROM version_totals t "
    "WHERE t.version = $1";
const char *const previous_version_sql = "SELECT max(version) FROM version_totals WHERE version < $1";
const char *const version_top_sql =
    "SELECT " GROUP_COLUMNS ", v.reports FROM group_versions v JOIN crash_groups g ON g.id = v.group_id "
    "WHERE v.version = $1 ORDER BY v.reports DESC, v.group_id LIMIT $2";
/* The ranks in a version (the previous one) of the groups among another
 * version's top: one pass over the previous version's rows in their order,
 * as far down as the lowest of those groups stands there. */
#define TOP_OF_VERSION "SELECT group_id FROM group_versions WHERE version = $2 ORDER BY reports DESC, group_id LIMIT $3"
const char *const ranks_in_sql =
    "SELECT r.group_id, r.rank FROM (SELECT group_id, row_number() OVER (ORDER BY reports DESC, group_id) AS rank "
    "FROM group_versions WHERE version = $1 AND reports >= (SELECT COALESCE(min(p.reports), 0) FROM group_versions p "
    "WHERE p.version = $1 AND p.group_id IN (" TOP_OF_VERSION "))) r WHERE r.group_id IN (" TOP_OF_VERSION ")";
#undef TOP_OF_VERSION

const char *const group_of_signature_sql =
    "SELECT g.id, g.title FROM group_signatures s JOIN crash_groups g ON g.id = s.group_id WHERE s.signature = $1 "
    "ORDER BY s.reports DESC, s.group_id LIMIT 1";
const char *const group_of_report_sql =
    "SELECT g.id, g.title FROM report_groups x JOIN crash_groups g ON g.id = x.group_id WHERE x.report_id = $1";

/* --- regrouping ------------------------------------------------------------ */

constexpr int64_t SCAN_WINDOW = 20000; /* ids one scan looks through at most */

const char *const scan_sql =
    "SELECT r.id FROM reports r LEFT JOIN report_groups x ON x.report_id = r.id "
    "WHERE r.id > $1 AND r.id <= $2 AND (x.report_id IS NULL OR x.rules <> $3) ORDER BY r.id LIMIT $4";
const char *const scan_all_sql = "SELECT r.id FROM reports r WHERE r.id > $1 AND r.id <= $2 ORDER BY r.id LIMIT $3";
const char *const scan_unsettled_sql =
    "SELECT report_id FROM report_groups WHERE settled = 0 AND report_id > $1 AND report_id <= $2 "
    "ORDER BY report_id LIMIT $3";
const char *const last_id_sql = "SELECT max(id) FROM reports";

/* Collectors sharing a database may regroup the same report at once: the
 * row stays locked until the move commits, and the other one then reads
 * where it went. */
const char *const current_sqlite = "SELECT group_id, version, signature FROM report_groups WHERE report_id = $1";
const char *const current_pg =
    "SELECT group_id, version, signature FROM report_groups WHERE report_id = $1 FOR UPDATE";
const char *const note_rules_sql = "UPDATE report_groups SET rules = $2, settled = $3 WHERE report_id = $1";
const char *const move_sql = "UPDATE report_groups SET group_id = $2, rules = $3, settled = $4 WHERE report_id = $1";
const char *const down_group_sql = "UPDATE crash_groups SET reports = reports - $2 WHERE id = $1";
const char *const down_version_sql =
    "UPDATE group_versions SET reports = reports - $3 WHERE group_id = $1 AND version = $2";
const char *const down_signature_sql =
    "UPDATE group_signatures SET reports = reports - $3 WHERE group_id = $1 AND signature = $2";
const char *const drop_versions_sql = "DELETE FROM group_versions WHERE group_id = $1 AND reports <= 0";
const char *const drop_signatures_sql = "DELETE FROM group_signatures WHERE group_id = $1 AND reports <= 0";
const char *const drop_group_sql = "DELETE FROM crash_groups WHERE id = $1 AND reports <= 0";
/* A group that reports moved into takes the state and history of the
 * group they left when it has no state of its own (the first such group
 * in id order when several fed it): a crash resolved before its symbols
 * arrived stays resolved. The history first, while the new group has no
 * state row. */
const char *const carry_history_sql =
    "INSERT INTO group_history(group_id, at_ms, old_state, new_state, version, actor) "
    "SELECT $2, h.at_ms, h.old_state, h.new_state, h.version, h.actor FROM group_history h "
    "WHERE h.group_id = $1 AND NOT EXISTS (SELECT 1 FROM group_states n WHERE n.group_id = $2) ORDER BY h.id";
const char *const carry_state_sql =
    "INSERT INTO group_states(group_id, state, resolved_in, changed_ms) "
    "SELECT $2, o.state, o.resolved_in, o.changed_ms FROM group_states o WHERE o.group_id = $1 "
    "ON CONFLICT(group_id) DO NOTHING";
/* What is left of a group that lost reports: its times from the reports
 * still in it (the totals of reports removed by retention stay). */
const char *const reread_versions_sql =
    "UPDATE group_versions SET "
    "first_ms = COALESCE((SELECT min(x.received_ms) FROM report_groups x WHERE x.group_id = group_versions.group_id "
    "AND x.version = group_versions.version), first_ms), "
    "last_ms = COALESCE((SELECT max(x.received_ms) FROM report_groups x WHERE x.group_id = group_versions.group_id "
    "AND x.version = group_versions.version), last_ms) WHERE group_id = $1";
const char *const reread_group_sql =
    "UPDATE crash_groups SET "
    "first_ms = COALESCE((SELECT min(x.received_ms) FROM report_groups x WHERE x.group_id = $1), first_ms), "
    "last_ms = COALESCE((SELECT max(x.received_ms) FROM report_groups x WHERE x.group_id = $1), last_ms), "
    "first_version = (SELECT min(v.version) FROM group_versions v WHERE v.group_id = $1), "
    "last_version = (SELECT max(v.version) FROM group_versions v WHERE v.group_id = $1) WHERE id = $1";

const char *const rules_get_sql = "SELECT value FROM group_meta WHERE name = 'rules'";
const char *const rules_set_sql =
    "INSERT INTO group_meta(name, value) VALUES('rules', $1) ON CONFLICT(name) DO UPDATE SET value = excluded.value";

/* The chunk retention removes next, read from the reports before they go. */
const char *const retain_sql =
    "DELETE FROM report_groups WHERE report_id IN (SELECT id FROM reports WHERE received_ms < $1 "
    "ORDER BY received_ms, id LIMIT $2)";

int run_all(cstore_runner &q, const std::vector<cstore_stmt> &stmts)
{
    for (const cstore_stmt &s : stmts) {
        const int st = q.run(s.sql, s.params, [](const std::vector<cstore_value> &) {});
        if (st != CSTORE_OK) return st;
    }
    return CSTORE_OK;
}

} // namespace

const char *cstore_groups_schema(cstore_dialect d) { return d == cstore_dialect::pg ? schema_pg : schema_sqlite; }

const char *cstore_groups_present(cstore_dialect d)
{
    static const std::string sqlite = "SELECT count(*) = " + std::to_string(GROUPS_OBJECT_COUNT) +
                                      " FROM sqlite_master WHERE name IN (" GROUPS_OBJECTS ")";
    static const std::string pg = "SELECT count(*) = " + std::to_string(GROUPS_OBJECT_COUNT) +
                                  " FROM pg_class WHERE relnamespace = current_schema()::regnamespace AND relname IN (" +
                                  GROUPS_OBJECTS ")";
    return d == cstore_dialect::pg ? pg.c_str() : sqlite.c_str();
}

std::vector<cstore_stmt> cstore_groups_put(cstore_dialect d, const cstore_report_in *in, uint32_t n, const int64_t *ids,
                                           const std::string *frames)
{
    std::vector<cstore_stmt> out;
    Adds adds;
    for (uint32_t i = 0; i < n; i++) {
        const std::string key = key_of(in[i]);
        const std::string gid = in[i].group_id ? std::string(in[i].group_id) : cgroup_id(key);
        int64_t vk = 0;
        const bool has_version = cversion_key(in[i].dec->version, &vk);
        out.push_back({ins_report_group_sql,
                       {ids[i], gid, in[i].group_rules ? in[i].group_rules : "", (int64_t)(in[i].group_settled ? 1 : 0),
                        has_version ? cstore_value(vk) : cstore_value(), in[i].dec->sigtext, in[i].received_ms,
                        (int64_t)in[i].dec->rec.code}});
        adds.add(gid, key, in[i], ids[i], frames ? &frames[i] : nullptr, true);
    }
    adds.statements(d, &out);
    return out;
}

cstore_stmt cstore_groups_retain(int64_t before_ms) { return {retain_sql, {before_ms, (int64_t)CSTORE_RETAIN_CHUNK}}; }

int cstore_groups_list(cstore_runner &q, const cstore_group_filter &f, std::vector<cstore_group> *out)
{
    const bool pg = q.dialect() == cstore_dialect::pg;
    std::vector<cstore_value> p = {f.has_new_in ? cstore_value(f.new_in) : cstore_value(),
                                   f.text.empty() ? cstore_value() : cstore_value(f.text),
                                   f.has_code ? cstore_value((int64_t)f.code) : cstore_value(), f.since_ms,
                                   limit_of(f.limit), (int64_t)f.offset};
    const char *sql = pg ? list_all_pg : list_all_sqlite;
    if (f.has_version) {
        if (f.version_lo == f.version_hi)
            sql = pg ? list_one_version_pg : list_one_version_sqlite;
        else
            sql = pg ? list_in_versions_pg : list_in_versions_sqlite;
        p.push_back(f.version_lo);
        p.push_back(f.version_hi);
    }
    p.push_back(f.state.empty() ? cstore_value() : cstore_value(f.state));
    std::vector<cstore_group> rows;
    const int st = q.run(sql, p, [&](const std::vector<cstore_value> &c) {
        rows.push_back(group_of(c));
        if (f.has_version) rows.back().reports = num(c[GROUP_NCOL]);
    });
    if (st != CSTORE_OK) return st;
    *out = std::move(rows);
    return CSTORE_OK;
}

int cstore_group_one(cstore_runner &q, const std::string &id, cstore_group *out)
{
    bool found = false;
    const int st = q.run(group_sql, {id}, [&](const std::vector<cstore_value> &c) {
        *out = group_of(c);
        found = true;
    });
    if (st != CSTORE_OK) return st;
    return found ? CSTORE_OK : CSTORE_NOTFOUND;
}

int cstore_group_get(cstore_runner &q, const std::string &id, uint32_t limit, uint32_t offset, cstore_group_detail *out)
{
    cstore_group_detail d;
    bool found = false;
    int st = q.run(group_sql, {id}, [&](const std::vector<cstore_value> &c) {
        d.group = group_of(c);
        found = true;
    });
    if (st != CSTORE_OK) return st;
    if (!found) return CSTORE_NOTFOUND;
    st = q.run(group_versions_sql, {id}, [&](const std::vector<cstore_value> &c) {
        d.versions.push_back({num(c[0]), num(c[1]), num(c[2]), num(c[3])});
    });
    if (st != CSTORE_OK) return st;
    st = q.run(group_signatures_sql, {id, (int64_t)CSTORE_LIMIT_MAX}, [&](const std::vector<cstore_value> &c) {
        d.signatures.push_back({text(c[0]), num(c[1])});
    });
    if (st != CSTORE_OK) return st;
    st = q.run(group_reports_sql, {id, limit_of(limit), (int64_t)offset}, [&](const std::vector<cstore_value> &c) {
        cstore_report_row r;
        r.id = num(c[0]);
        r.received_ms = num(c[1]);
        r.peer = text(c[2]);
        r.count = num(c[3]);
        r.comment = opt_text(c[4]);
        r.version = opt_text(c[5]);
        r.code = (uint32_t)num(c[6]);
        d.reports.push_back(std::move(r));
    });
    if (st != CSTORE_OK) return st;
    *out = std::move(d);
    return CSTORE_OK;
}

int cstore_versions_list(cstore_runner &q, std::vector<cstore_version_row> *out, bool counts)
{
    std::vector<cstore_version_row> rows;
    const int st = q.run(counts ? versions_sql : version_names_sql, {}, [&](const std::vector<cstore_value> &c) {
        rows.push_back({num(c[0]), num(c[1]), counts ? num(c[2]) : 0, counts ? num(c[3]) : 0});
    });
    if (st != CSTORE_OK) return st;
    *out = std::move(rows);
    return CSTORE_OK;
}

int cstore_version_get(cstore_runner &q, int64_t version, uint32_t limit, cstore_version_detail *out)
{
    cstore_version_detail d;
    bool found = false;
    int st = q.run(version_sql, {version}, [&](const std::vector<cstore_value> &c) {
        d.version = {num(c[0]), num(c[1]), num(c[2]), num(c[3])};
        found = true;
    });
    if (st != CSTORE_OK) return st;
    if (!found) return CSTORE_NOTFOUND;
    st = q.run(previous_version_sql, {version}, [&](const std::vector<cstore_value> &c) { d.previous = opt_num(c[0]); });
    if (st != CSTORE_OK) return st;
    int64_t rank = 0;
    st = q.run(version_top_sql, {version, limit_of(limit)}, [&](const std::vector<cstore_value> &c) {
        cstore_ranked r;
        r.group = group_of(c);
        r.group.reports = num(c[GROUP_NCOL]);
        r.rank = ++rank;
        r.is_new = r.group.first_version && *r.group.first_version == version;
        d.top.push_back(std::move(r));
    });
    if (st != CSTORE_OK) return st;
    if (d.previous) {
        std::map<std::string, int64_t> before;
        st = q.run(ranks_in_sql, {*d.previous, version, limit_of(limit)},
                   [&](const std::vector<cstore_value> &c) { before[text(c[0])] = num(c[1]); });
        if (st != CSTORE_OK) return st;
        for (cstore_ranked &r : d.top) {
            auto it = before.find(r.group.id);
            if (it != before.end()) r.previous_rank = it->second;
        }
    }
    *out = std::move(d);
    return CSTORE_OK;
}

namespace {

int one_ref(cstore_runner &q, const char *sql, const cstore_value &key, cstore_group_ref *out)
{
    std::optional<cstore_group_ref> got;
    const int st = q.run(sql, {key}, [&](const std::vector<cstore_value> &c) { got = cstore_group_ref{text(c[0]), text(c[1])}; });
    if (st != CSTORE_OK) return st;
    if (!got) return CSTORE_NOTFOUND;
    *out = std::move(*got);
    return CSTORE_OK;
}

} // namespace

int cstore_group_of_signature(cstore_runner &q, const std::string &sig, cstore_group_ref *out)
{
    return one_ref(q, group_of_signature_sql, sig, out);
}

int cstore_group_of_report(cstore_runner &q, int64_t report, cstore_group_ref *out)
{
    return one_ref(q, group_of_report_sql, report, out);
}

int cstore_regroup_last_id(cstore_runner &q, int64_t *id)
{
    int64_t last = 0;
    const int st = q.run(last_id_sql, {}, [&](const std::vector<cstore_value> &c) { last = num(c[0]); });
    if (st == CSTORE_OK) *id = last;
    return st;
}

int cstore_regroup_scan(cstore_runner &q, int64_t after_id, int64_t up_to, bool unsettled_only, const std::string &rules,
                        uint32_t limit, std::vector<int64_t> *ids, int64_t *next)
{
    /* A window of ids bounds the rows one scan reads, however few of them
     * need a new look. */
    const int64_t end = up_to - after_id > SCAN_WINDOW ? after_id + SCAN_WINDOW : up_to;
    std::vector<int64_t> got;
    auto take = [&](const std::vector<cstore_value> &c) { got.push_back(num(c[0])); };
    int st;
    if (unsettled_only)
        st = q.run(scan_unsettled_sql, {after_id, end, (int64_t)limit}, take);
    else if (rules.empty())
        st = q.run(scan_all_sql, {after_id, end, (int64_t)limit}, take);
    else
        st = q.run(scan_sql, {after_id, end, rules, (int64_t)limit}, take);
    if (st != CSTORE_OK) return st;
    *next = got.size() == limit ? got.back() : end;
    *ids = std::move(got);
    return CSTORE_OK;
}

int cstore_regroup_apply(cstore_runner &q, const std::vector<cstore_regroup_move> &moves, int64_t *moved)
{
    int64_t changed = 0;
    const int st = q.transaction([&]() -> int {
        Adds adds;
        std::map<std::string, int64_t> down_groups;
        std::map<std::pair<std::string, int64_t>, int64_t> down_versions;
        std::map<std::pair<std::string, std::string>, int64_t> down_signatures;
        std::set<std::pair<std::string, std::string>> carried; /* (from, to) */
        std::vector<cstore_stmt> stmts;
        for (const cstore_regroup_move &m : moves) {
            const cstore_report_in &in = *m.in;
            const std::string key = key_of(in);
            const std::string gid = cgroup_id(key);
            const cstore_value rules = in.group_rules ? in.group_rules : "";
            const int64_t settled = in.group_settled ? 1 : 0;
            bool known = false;
            std::string old_gid, old_sig;
            std::optional<int64_t> old_version;
            int s = q.run(q.dialect() == cstore_dialect::pg ? current_pg : current_sqlite, {m.id}, [&](const std::vector<cstore_value> &c) {
                known = true;
                old_gid = text(c[0]);
                old_version = opt_num(c[1]);
                old_sig = text(c[2]);
            });
            if (s != CSTORE_OK) return s;
            if (known && old_gid == gid) {
                stmts.push_back({note_rules_sql, {m.id, rules, settled}});
                continue;
            }
            if (known) {
                stmts.push_back({move_sql, {m.id, gid, rules, settled}});
                down_groups[old_gid]++;
                if (old_version) down_versions[{old_gid, *old_version}]++;
                down_signatures[{old_gid, old_sig}]++;
                carried.insert({old_gid, gid});
            } else {
                /* A report stored before groups were kept. */
                int64_t vk = 0;
                const bool has_version = cversion_key(in.dec->version, &vk);
                stmts.push_back({ins_report_group_sql,
                                 {m.id, gid, rules, settled, has_version ? cstore_value(vk) : cstore_value(),
                                  in.dec->sigtext, in.received_ms, (int64_t)in.dec->rec.code}});
            }
            adds.add(gid, key, in, m.id, m.frames, !known);
            changed++;
        }
        /* The same lock order as a put: groups, versions, signatures. */
        for (const auto &[g, n] : down_groups) stmts.push_back({down_group_sql, {g, n}});
        for (const auto &[k, n] : down_versions) stmts.push_back({down_version_sql, {k.first, k.second, n}});
        for (const auto &[k, n] : down_signatures) stmts.push_back({down_signature_sql, {k.first, k.second, n}});
        adds.statements(q.dialect(), &stmts);
        for (const auto &[from, to] : carried) {
            stmts.push_back({carry_history_sql, {from, to}});
            stmts.push_back({carry_state_sql, {from, to}});
        }
        for (const auto &[g, n] : down_groups) {
            (void)n;
            stmts.push_back({drop_versions_sql, {g}});
            stmts.push_back({drop_signatures_sql, {g}});
            stmts.push_back({drop_group_sql, {g}});
            stmts.push_back({reread_versions_sql, {g}});
            stmts.push_back({reread_group_sql, {g}});
        }
        return run_all(q, stmts);
    });
    if (st == CSTORE_OK && moved) *moved = changed;
    return st;
}

int cstore_groups_rules_get(cstore_runner &q, std::string *rules)
{
    std::string v;
    const int st = q.run(rules_get_sql, {}, [&](const std::vector<cstore_value> &c) { v = text(c[0]); });
    if (st == CSTORE_OK) *rules = v;
    return st;
}

int cstore_groups_rules_set(cstore_runner &q, const std::string &rules)
{
    return q.transaction([&] { return q.run(rules_set_sql, {rules}, [](const std::vector<cstore_value> &) {}); });
}
