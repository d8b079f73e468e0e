/* cstore_sql.cpp - the statements of both stores, dialect beside dialect.
 *
 * The tables: reports keep their bytes and the few columns the lists show;
 * signatures, signature_days and signature_versions are running totals
 * kept in each batch's transaction (they outlive the reports that
 * retention removes), so that no page counts reports; totals holds the
 * counts of the top page and /api/stats (PostgreSQL: a row per collector,
 * so that collectors sharing the database do not queue on one row). */
#include "collector/cstore_sql.h"

namespace cstore_q {

/* SQLite keeps its trigram index in a file of its own beside the
 * database (cstore_search_file), filled by a thread of its own, so that
 * the writer's transactions do not carry the index's work. A batch puts
 * each report's search text in search_tail; the index file takes the
 * tail's rows in order and marks how far it has got (search_state), and
 * the writer then drops what the index holds. Retention puts the keys of
 * the reports it removes in search_gone until the index has dropped them.
 * A search reads the index, less search_gone, and the tail. token names
 * the index this database is indexed by: an index file with another one
 * (lost, replaced, or older than the tail) is filled again. */
#define SEARCH_TAIL_TABLES \
    "CREATE TABLE search_tail(key INTEGER PRIMARY KEY, version TEXT, text TEXT NOT NULL);\n" \
    "CREATE TABLE search_gone(key INTEGER PRIMARY KEY);\n" \
    "CREATE TABLE search_index(one INTEGER PRIMARY KEY CHECK(one = 1), token INTEGER NOT NULL);\n" \
    "INSERT INTO search_index VALUES(1, abs(random() % 9007199254740991) + 1);\n"

const cstore_sql schema = {
    R"SQL(
CREATE TABLE reports(
    id INTEGER PRIMARY KEY,
    received_ms INTEGER NOT NULL,
    peer TEXT NOT NULL,
    data BLOB NOT NULL,
    signature TEXT NOT NULL,
    code INTEGER NOT NULL,
    count INTEGER NOT NULL,
    version TEXT,
    comment TEXT);
CREATE INDEX reports_by_signature ON reports(signature, id);
CREATE INDEX reports_by_time ON reports(received_ms);
CREATE TABLE signatures(
    signature TEXT PRIMARY KEY,
    first_ms INTEGER NOT NULL,
    last_ms INTEGER NOT NULL,
    reports INTEGER NOT NULL,
    comments INTEGER NOT NULL,
    code INTEGER NOT NULL,
    newest_comment TEXT,
    newest_comment_ms INTEGER,
    frames BLOB NOT NULL) WITHOUT ROWID;
CREATE INDEX signatures_by_reports ON signatures(reports DESC, last_ms DESC, signature, code);
CREATE TABLE signature_days(
    signature TEXT NOT NULL,
    day TEXT NOT NULL,
    reports INTEGER NOT NULL,
    PRIMARY KEY(signature, day)) WITHOUT ROWID;
CREATE TABLE signature_versions(
    signature TEXT NOT NULL,
    version TEXT NOT NULL,
    reports INTEGER NOT NULL,
    first_ms INTEGER NOT NULL,
    last_ms INTEGER NOT NULL,
    PRIMARY KEY(signature, version)) WITHOUT ROWID;
CREATE INDEX signature_versions_by_version ON signature_versions(version, signature);
CREATE TABLE totals(
    one INTEGER PRIMARY KEY CHECK(one = 1),
    reports INTEGER NOT NULL,
    signatures INTEGER NOT NULL);
INSERT INTO totals VALUES(1, 0, 0);
)SQL" SEARCH_TAIL_TABLES R"SQL(
CREATE TABLE rejects(
    id INTEGER PRIMARY KEY,
    received_ms INTEGER NOT NULL,
    peer TEXT NOT NULL,
    reason TEXT NOT NULL,
    data BLOB NOT NULL);
)SQL",
    R"SQL(
CREATE EXTENSION IF NOT EXISTS pg_trgm;
CREATE TABLE reports(
    id BIGSERIAL PRIMARY KEY,
    received_ms BIGINT NOT NULL,
    peer TEXT NOT NULL,
    data BYTEA NOT NULL,
    signature TEXT NOT NULL,
    code BIGINT NOT NULL,
    count BIGINT NOT NULL,
    version TEXT,
    comment TEXT,
    search TEXT NOT NULL);
CREATE INDEX reports_by_signature ON reports(signature, id);
CREATE INDEX reports_by_time ON reports(received_ms);
CREATE INDEX reports_search ON reports USING gin (search gin_trgm_ops);
CREATE TABLE signatures(
    signature TEXT COLLATE "C" PRIMARY KEY,
    first_ms BIGINT NOT NULL,
    last_ms BIGINT NOT NULL,
    reports BIGINT NOT NULL,
    comments BIGINT NOT NULL,
    code BIGINT NOT NULL,
    newest_comment TEXT,
    newest_comment_ms BIGINT,
    frames BYTEA NOT NULL);
CREATE INDEX signatures_by_reports ON signatures(reports DESC, last_ms DESC, signature, code);
CREATE TABLE signature_days(
    signature TEXT NOT NULL,
    day TEXT NOT NULL,
    reports BIGINT NOT NULL,
    PRIMARY KEY(signature, day));
CREATE TABLE signature_versions(
    signature TEXT NOT NULL,
    version TEXT COLLATE "C" NOT NULL,
    reports BIGINT NOT NULL,
    first_ms BIGINT NOT NULL,
    last_ms BIGINT NOT NULL,
    PRIMARY KEY(signature, version));
CREATE INDEX signature_versions_by_version ON signature_versions(version, signature);
CREATE TABLE totals(
    node TEXT PRIMARY KEY,
    reports BIGINT NOT NULL,
    signatures BIGINT NOT NULL);
CREATE TABLE rejects(
    id BIGSERIAL PRIMARY KEY,
    received_ms BIGINT NOT NULL,
    peer TEXT NOT NULL,
    reason TEXT NOT NULL,
    data BYTEA NOT NULL);
CREATE TABLE commits(
    token TEXT PRIMARY KEY,
    made_ms BIGINT NOT NULL,
    ids BIGINT[] NOT NULL);
)SQL",
};

/* Version 2 kept a JSON text of the whole record ("decoded", never read)
 * and a search text with every loaded module in it beside each report. */
const cstore_sql upgrade_from_2 = {
    R"SQL(
ALTER TABLE reports DROP COLUMN decoded;
ALTER TABLE reports DROP COLUMN search;
DROP INDEX signatures_by_reports;
ALTER TABLE signatures RENAME COLUMN frames TO frames_v2;
ALTER TABLE signatures ADD COLUMN newest_comment_ms INTEGER;
ALTER TABLE signatures ADD COLUMN frames BLOB NOT NULL DEFAULT x'';
UPDATE signatures SET newest_comment_ms = last_ms WHERE newest_comment IS NOT NULL;
CREATE INDEX signatures_by_reports ON signatures(reports DESC, last_ms DESC, signature, code);
CREATE TABLE signature_versions(
    signature TEXT NOT NULL,
    version TEXT NOT NULL,
    reports INTEGER NOT NULL,
    first_ms INTEGER NOT NULL,
    last_ms INTEGER NOT NULL,
    PRIMARY KEY(signature, version)) WITHOUT ROWID;
CREATE INDEX signature_versions_by_version ON signature_versions(version, signature);
INSERT INTO signature_versions
    SELECT signature, version, count(*), min(received_ms), max(received_ms) FROM reports
    WHERE version IS NOT NULL GROUP BY signature, version;
CREATE TABLE totals(
    one INTEGER PRIMARY KEY CHECK(one = 1),
    reports INTEGER NOT NULL,
    signatures INTEGER NOT NULL);
INSERT INTO totals VALUES(1, (SELECT count(*) FROM reports), (SELECT count(*) FROM signatures));
)SQL" SEARCH_TAIL_TABLES R"SQL(
)SQL",
    R"SQL(
CREATE EXTENSION IF NOT EXISTS pg_trgm;
ALTER TABLE reports DROP COLUMN decoded;
ALTER TABLE signatures RENAME COLUMN frames TO frames_v2;
ALTER TABLE signatures ADD COLUMN newest_comment_ms BIGINT;
ALTER TABLE signatures ADD COLUMN frames BYTEA NOT NULL DEFAULT '';
ALTER TABLE signatures ALTER COLUMN signature TYPE TEXT COLLATE "C";
UPDATE signatures SET newest_comment_ms = last_ms WHERE newest_comment IS NOT NULL;
DROP INDEX signatures_by_reports;
CREATE INDEX signatures_by_reports ON signatures(reports DESC, last_ms DESC, signature, code);
CREATE TABLE signature_versions(
    signature TEXT NOT NULL,
    version TEXT COLLATE "C" NOT NULL,
    reports BIGINT NOT NULL,
    first_ms BIGINT NOT NULL,
    last_ms BIGINT NOT NULL,
    PRIMARY KEY(signature, version));
CREATE INDEX signature_versions_by_version ON signature_versions(version, signature);
INSERT INTO signature_versions
    SELECT signature, version, count(*), min(received_ms), max(received_ms) FROM reports
    WHERE version IS NOT NULL GROUP BY signature, version;
CREATE TABLE totals(
    node TEXT PRIMARY KEY,
    reports BIGINT NOT NULL,
    signatures BIGINT NOT NULL);
INSERT INTO totals VALUES('upgrade', (SELECT count(*) FROM reports), (SELECT count(*) FROM signatures));
)SQL",
};

const cstore_sql upgrade_from_2_after = {
    "ALTER TABLE signatures DROP COLUMN frames_v2",
    "ALTER TABLE signatures DROP COLUMN frames_v2; ALTER TABLE signatures ALTER COLUMN frames DROP DEFAULT; "
    "CREATE INDEX reports_search ON reports USING gin (search gin_trgm_ops)",
};

/* Version 3 kept the trigram index in the database itself: its rows
 * become the tail, which the index file then takes in. */
const cstore_sql upgrade_from_3 = {
    SEARCH_TAIL_TABLES
    "INSERT INTO search_tail(key, version, text) SELECT rowid, version, text FROM report_search;\n"
    "DROP TABLE report_search;\n",
    nullptr,
};

/* The index file's tables, made when missing. */
const cstore_sql search_schema = {
    "CREATE TABLE IF NOT EXISTS search.search_state(one INTEGER PRIMARY KEY CHECK(one = 1), "
    "token INTEGER NOT NULL, indexed INTEGER NOT NULL);"
    "CREATE VIRTUAL TABLE IF NOT EXISTS search.report_search USING fts5(version UNINDEXED, text, tokenize = 'trigram');",
    nullptr,
};
/* The index file emptied; its tables are then made again. */
const cstore_sql search_reset = {
    "DROP TABLE IF EXISTS search.report_search; DROP TABLE IF EXISTS search.search_state;",
    nullptr,
};
const cstore_sql search_state = {
    "SELECT (SELECT token FROM main.search_index), (SELECT token FROM search.search_state), "
    "(SELECT indexed FROM search.search_state)",
    nullptr,
};
/* Its state for this database's token (?1), with nothing taken in yet. */
const cstore_sql search_start = {"INSERT INTO search.search_state VALUES(1, ?1, 0)", nullptr};
/* The index's steps: the next rows of the tail after ?1, at most ?2 ... */
const cstore_sql search_take = {
    "SELECT key, version, text FROM main.search_tail WHERE key > ?1 ORDER BY key LIMIT ?2",
    nullptr,
};
const cstore_sql search_put = {
    "INSERT OR REPLACE INTO search.report_search(rowid, version, text) VALUES(?1, ?2, ?3)",
    nullptr,
};
/* ... the removed reports' keys after ?2 (those up to it are dropped,
 * waiting for the writer's trim), at most ?1 ... */
const cstore_sql search_gone_take = {"SELECT key FROM main.search_gone WHERE key > ?2 ORDER BY key LIMIT ?1",
                                     nullptr};
const cstore_sql search_drop = {"DELETE FROM search.report_search WHERE rowid = ?1", nullptr};
/* ... and how far it has got. */
const cstore_sql search_mark = {"UPDATE search.search_state SET indexed = ?1", nullptr};
/* Each step of the index writes its rows as a new segment, which FTS5
 * merges by fours as it goes; a search looks a trigram up in every
 * segment. While nothing waits in the tail, the index thread merges in
 * steps of about ?1 pages any level holding two segments or more
 * (usermerge 2), so that each level keeps one: the work is done once per
 * level a row climbs, never the whole index at once (FTS5's 'optimize'),
 * and the step changes nothing once no level has two. */
const cstore_sql search_merge_levels = {
    "INSERT INTO search.report_search(report_search, rank) VALUES('usermerge', 2)",
    nullptr,
};
const cstore_sql search_merge = {"INSERT INTO search.report_search(report_search, rank) VALUES('merge', ?1)", nullptr};
/* The writer's side: the tail up to what the index holds, a key the index
 * has dropped. */
const cstore_sql tail_trim = {"DELETE FROM search_tail WHERE key <= ?1", nullptr};
const cstore_sql gone_trim = {"DELETE FROM search_gone WHERE key = ?1", nullptr};
/* Reports whose search text is in neither the index nor the tail: all
 * of them once the index file is filled again. */
const cstore_sql search_missing = {
    "SELECT id, data FROM reports WHERE search_key(signature, id) NOT IN (SELECT key FROM search_tail) ORDER BY id",
    nullptr,
};
/* Reports a search finds only through the tail, not yet in the index. */
const cstore_sql search_pending = {
    "SELECT count(*) FROM main.search_tail WHERE key > coalesce((SELECT indexed FROM search.search_state), 0)",
    nullptr,
};

/* SQLite: received_ms, peer, data, signature, code, count, version,
 * comment. PostgreSQL: id first (drawn from the sequence ahead), then the
 * same, then the search text. */
const cstore_sql ins_report = {
    "INSERT INTO reports(received_ms, peer, data, signature, code, count, version, comment) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
    "INSERT INTO reports(id, received_ms, peer, data, signature, code, count, version, comment, search) "
    "VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
};

/* the report's search key (cstore_search_key: its signature and id in
 * one, so that a search reads only the index), version, text. */
const cstore_sql ins_text = {
    "INSERT OR IGNORE INTO search_tail(key, version, text) VALUES(?1, ?2, ?3)",
    nullptr,
};

/* The newest report by time names the code and frames shown; the newest
 * with a comment, the comment. SQLite: one signature: signature,
 * first_ms, last_ms, reports, comments, code, frames, newest_comment,
 * newest_comment_ms; it answers whether the signature is new.
 * PostgreSQL: the whole batch as arrays in that order (sorted by
 * signature, so that every collector takes the row locks in one order),
 * then the collector's node and the batch's report count; it adds them
 * and the new signatures to the node's totals. */
const cstore_sql up_sig = {
    "INSERT INTO signatures(signature, first_ms, last_ms, reports, comments, code, frames, newest_comment, "
    "newest_comment_ms) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(signature) DO UPDATE SET "
    "first_ms = min(first_ms, excluded.first_ms), reports = reports + excluded.reports, "
    "comments = comments + excluded.comments, "
    "code = iif(excluded.last_ms >= last_ms, excluded.code, code), "
    "frames = iif(excluded.last_ms >= last_ms, excluded.frames, frames), "
    "newest_comment = iif(excluded.newest_comment IS NOT NULL AND (newest_comment IS NULL OR "
    "excluded.newest_comment_ms >= newest_comment_ms), excluded.newest_comment, newest_comment), "
    "newest_comment_ms = iif(excluded.newest_comment IS NOT NULL AND (newest_comment IS NULL OR "
    "excluded.newest_comment_ms >= newest_comment_ms), excluded.newest_comment_ms, newest_comment_ms), "
    "last_ms = max(last_ms, excluded.last_ms) "
    "RETURNING reports = ?4",
    "WITH b AS (SELECT * FROM unnest($1::text[], $2::bigint[], $3::bigint[], $4::bigint[], $5::bigint[], "
    "$6::bigint[], $7::bytea[], $8::text[], $9::bigint[]) AS b(signature, first_ms, last_ms, reports, comments, "
    "code, frames, newest_comment, newest_comment_ms) ORDER BY signature), "
    "up AS (INSERT INTO signatures AS s(signature, first_ms, last_ms, reports, comments, code, frames, "
    "newest_comment, newest_comment_ms) SELECT * FROM b ON CONFLICT(signature) DO UPDATE SET "
    "first_ms = least(s.first_ms, excluded.first_ms), reports = s.reports + excluded.reports, "
    "comments = s.comments + excluded.comments, "
    "code = CASE WHEN excluded.last_ms >= s.last_ms THEN excluded.code ELSE s.code END, "
    "frames = CASE WHEN excluded.last_ms >= s.last_ms THEN excluded.frames ELSE s.frames END, "
    "newest_comment = CASE WHEN excluded.newest_comment IS NOT NULL AND (s.newest_comment IS NULL OR "
    "excluded.newest_comment_ms >= s.newest_comment_ms) THEN excluded.newest_comment ELSE s.newest_comment END, "
    "newest_comment_ms = CASE WHEN excluded.newest_comment IS NOT NULL AND (s.newest_comment IS NULL OR "
    "excluded.newest_comment_ms >= s.newest_comment_ms) THEN excluded.newest_comment_ms "
    "ELSE s.newest_comment_ms END, "
    "last_ms = greatest(s.last_ms, excluded.last_ms) RETURNING (xmax = 0) AS fresh) "
    "INSERT INTO totals AS t(node, reports, signatures) SELECT $10, $11::bigint, count(*) FILTER (WHERE fresh) "
    "FROM up ON CONFLICT(node) DO UPDATE SET reports = t.reports + excluded.reports, "
    "signatures = t.signatures + excluded.signatures",
};

/* signature, day, reports of the batch on that day. */
const cstore_sql up_day = {
    "INSERT INTO signature_days(signature, day, reports) VALUES(?1, ?2, ?3) "
    "ON CONFLICT(signature, day) DO UPDATE SET reports = reports + excluded.reports",
    "INSERT INTO signature_days AS d(signature, day, reports) VALUES($1, $2, $3) "
    "ON CONFLICT(signature, day) DO UPDATE SET reports = d.reports + excluded.reports",
};

/* signature, version, reports, first_ms, last_ms of the batch's reports. */
const cstore_sql up_version = {
    "INSERT INTO signature_versions(signature, version, reports, first_ms, last_ms) VALUES(?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(signature, version) DO UPDATE SET reports = reports + excluded.reports, "
    "first_ms = min(first_ms, excluded.first_ms), last_ms = max(last_ms, excluded.last_ms)",
    "INSERT INTO signature_versions AS v(signature, version, reports, first_ms, last_ms) VALUES($1, $2, $3, $4, $5) "
    "ON CONFLICT(signature, version) DO UPDATE SET reports = v.reports + excluded.reports, "
    "first_ms = least(v.first_ms, excluded.first_ms), last_ms = greatest(v.last_ms, excluded.last_ms)",
};

/* reports, new signatures (PostgreSQL's are part of up_sig). */
const cstore_sql add_totals = {
    "UPDATE totals SET reports = reports + ?1, signatures = signatures + ?2",
    nullptr,
};

/* received_ms, peer, reason, data. */
const cstore_sql ins_reject = {
    "INSERT INTO rejects(received_ms, peer, reason, data) VALUES(?1, ?2, ?3, ?4)",
    "INSERT INTO rejects(received_ms, peer, reason, data) VALUES($1, $2, $3, $4)",
};

/* how many to keep. */
const cstore_sql trim_rejects = {
    "DELETE FROM rejects WHERE id <= (SELECT max(id) FROM rejects) - ?1",
    "DELETE FROM rejects WHERE id <= (SELECT max(id) FROM rejects) - $1",
};

/* before_ms, chunk size: the chunk is the oldest reports, the same rows for
 * both statements of one transaction. */
#define RETAIN_CHUNK_SQLITE "FROM reports WHERE received_ms < ?1 ORDER BY received_ms, id LIMIT ?2"
/* search_key(signature, id) is cstore_search_key, a function of the
 * store's connection. */
const cstore_sql retain_text = {
    "INSERT OR IGNORE INTO search_gone SELECT search_key(signature, id) " RETAIN_CHUNK_SQLITE,
    nullptr,
};
const cstore_sql retain_tail = {
    "DELETE FROM search_tail WHERE key IN (SELECT search_key(signature, id) " RETAIN_CHUNK_SQLITE ")",
    nullptr,
};
/* PostgreSQL: before_ms, chunk size, node; it answers the number removed. */
const cstore_sql retain_chunk = {
    "DELETE FROM reports WHERE id IN (SELECT id " RETAIN_CHUNK_SQLITE ")",
    "WITH gone AS (DELETE FROM reports WHERE id IN (SELECT id FROM reports WHERE received_ms < $1 "
    "ORDER BY received_ms, id LIMIT $2) RETURNING 1), n AS (SELECT count(*) AS c FROM gone), "
    "t AS (INSERT INTO totals AS t(node, reports, signatures) SELECT $3, -c, 0 FROM n "
    "ON CONFLICT(node) DO UPDATE SET reports = t.reports + excluded.reports) SELECT c FROM n",
};
#undef RETAIN_CHUNK_SQLITE
/* the number removed. */
const cstore_sql retain_totals = {
    "UPDATE totals SET reports = reports - ?1",
    nullptr,
};

/* The list's filters, each off when its first parameter is null, and its
 * order, which signatures_by_reports gives without sorting. SQLite: code,
 * since_ms, version, version low and high bound, the signatures a text
 * matched (search_matched's set, from search_phrase or search_pattern),
 * after's reports, last_ms and signature, limit, offset. PostgreSQL: the
 * same with the LIKE pattern in place of the set (its trigram index
 * serves ILIKE itself). The version and text filters are checked on one
 * report, as "some report of this version holds this text". The after's
 * reports bound the index's range too, so that a page deep in the list
 * starts there instead of reading up to it. */
#define LIST_COLUMNS "SELECT signature, reports, first_ms, last_ms, code, comments, frames, newest_comment FROM signatures "
#define LIST_SQLITE(VERSION)                                                                                   \
    LIST_COLUMNS                                                                                               \
    "WHERE (?1 IS NULL OR code = ?1) AND last_ms >= ?2 AND (?3 IS NULL OR " VERSION ") "                        \
    "AND (?6 IS NULL OR search_matched(?6, signature_number(signature))) "                                      \
    "AND (?7 IS NULL OR reports < ?7 OR (reports = ?7 AND (last_ms < ?8 OR (last_ms = ?8 AND signature > ?9)))) " \
    "AND reports <= coalesce(?7, 9223372036854775807) "                                                        \
    "ORDER BY reports DESC, last_ms DESC, signature LIMIT ?10 OFFSET ?11"
/* PostgreSQL: the report's version as the list's version filter takes it
 * ($3, and its low and high bound $4 and $5), and the list with its text
 * filter on $6. */
#define PG_VERSION "($3::text IS NULL OR version = $3 OR (version COLLATE \"C\" >= $4 AND version COLLATE \"C\" < $5))"
#define LIST_PG(TEXT)                                                                                                \
    LIST_COLUMNS                                                                                                     \
    "WHERE ($1::bigint IS NULL OR code = $1::bigint) AND last_ms >= $2 "                                             \
    "AND ($3::text IS NULL OR signature IN (SELECT signature FROM signature_versions "                               \
    "WHERE version = $3 OR (version >= $4 AND version < $5))) AND " TEXT " "                                         \
    "AND ($7::bigint IS NULL OR reports < $7 OR (reports = $7 AND (last_ms < $8 OR (last_ms = $8 AND signature > $9)))) " \
    "ORDER BY reports DESC, last_ms DESC, signature LIMIT $10 OFFSET $11"
/* SQLite's version filter comes in two forms: for a version few
 * signatures have, the set of them, read once from the version's rows
 * (list_signatures); for one that many have, a look at each listed
 * signature's own rows (list_signatures_common), which stops with the
 * page instead of reading every signature of the version first.
 * version_signatures says which (version, low and high bound, how many
 * rows to count at most: CSTORE_VERSION_COMMON_AT). */
const cstore_sql list_signatures = {
    LIST_SQLITE("signature IN (SELECT signature FROM signature_versions "
                "WHERE version = ?3 OR (version >= ?4 AND version < ?5))"),
    LIST_PG("($6::text IS NULL OR signature IN (SELECT signature FROM reports WHERE search ILIKE $6 AND " PG_VERSION
            "))"),
};
const cstore_sql list_signatures_common = {
    LIST_SQLITE("EXISTS (SELECT 1 FROM signature_versions v WHERE v.signature = signatures.signature "
                "AND (v.version = ?3 OR (v.version >= ?4 AND v.version < ?5)))"),
    nullptr,
};
/* PostgreSQL: the list with the signatures a text matched given as the
 * array $6 (from search_first), the same parameters otherwise. */
const cstore_sql list_signatures_in = {
    nullptr,
    LIST_PG("($6::text[] IS NULL OR signature = ANY($6::text[]))"),
};
#undef LIST_SQLITE
#undef LIST_PG
/* PostgreSQL: the signatures of the first $2 reports (at most) whose texts
 * match the LIKE pattern $1, and how many of them each; version, low and
 * high bound $3 to $5 as the list's. */
const cstore_sql search_first = {
    nullptr,
    "SELECT signature, count(*) FROM (SELECT signature FROM reports WHERE search ILIKE $1 AND " PG_VERSION
    " LIMIT $2) x GROUP BY signature",
};
/* PostgreSQL: of one signature's $2 newest reports of the version ($3 to
 * $5), how many hold the pattern $6 and how many there were. */
const cstore_sql search_newest = {
    nullptr,
    "SELECT count(*) FILTER (WHERE search ILIKE $6), count(*) FROM (SELECT search FROM reports "
    "WHERE signature = $1 AND " PG_VERSION " ORDER BY id DESC LIMIT $2) r",
};
#undef PG_VERSION
const cstore_sql version_signatures = {
    "SELECT count(*) FROM (SELECT 1 FROM signature_versions WHERE version = ?1 OR (version >= ?2 AND version < ?3) "
    "LIMIT ?4)",
    nullptr,
};

/* SQLite: the set of the signature numbers (search_numbers, an aggregate
 * of keys) of the reports whose texts match, and how many reports it
 * took them from: the LIKE pattern ?1 in the search tail (the rows the
 * index has not taken yet), and in the index the trigram phrase ?2
 * (search_phrase) or, for a text too short for trigrams, the pattern
 * (search_pattern), less the index's rows of removed reports it has not
 * dropped yet; then version, version low and high bound; at most ?6
 * reports (-1: all), oldest first. Read from the keys alone, and gathered
 * inside the statement: one result row however many reports match. */
#define SEARCH_VERSION "(?3 IS NULL OR version = ?3 OR (version >= ?4 AND version < ?5))"
#define SEARCH_TAIL                                                                                          \
    "SELECT search_numbers(k), count(*) FROM (SELECT key AS k FROM main.search_tail WHERE text LIKE ?1 "        \
    "ESCAPE '\\' AND " SEARCH_VERSION " UNION ALL SELECT rowid FROM search.report_search WHERE "
#define SEARCH_KEPT " AND " SEARCH_VERSION " AND rowid NOT IN (SELECT key FROM main.search_gone) LIMIT ?6)"
const cstore_sql search_phrase = {SEARCH_TAIL "report_search MATCH ?2" SEARCH_KEPT, nullptr};
const cstore_sql search_pattern = {SEARCH_TAIL "text LIKE ?1 ESCAPE '\\'" SEARCH_KEPT, nullptr};
/* SQLite: one signature's reports, newest first, as search keys: the
 * signature ?1, and the version ?3 with its low and high bound as above. */
const cstore_sql search_reports = {
    "SELECT search_key(signature, id) FROM reports WHERE signature = ?1 AND " SEARCH_VERSION " ORDER BY id DESC",
    nullptr,
};
#undef SEARCH_VERSION
/* SQLite: whether the report of key ?1 holds the text: the LIKE pattern
 * ?2 in the tail, and in the index the trigram phrase ?3 (search_has_phrase)
 * or the pattern (search_has_pattern). */
#define SEARCH_HAS "SELECT 1 FROM main.search_tail WHERE key = ?1 AND text LIKE ?2 ESCAPE '\\' " \
                   "UNION ALL SELECT 1 FROM search.report_search WHERE rowid = ?1 AND "
const cstore_sql search_has_phrase = {SEARCH_HAS "report_search MATCH ?3 LIMIT 1", nullptr};
const cstore_sql search_has_pattern = {SEARCH_HAS "text LIKE ?2 ESCAPE '\\' LIMIT 1", nullptr};
#undef SEARCH_HAS
#undef SEARCH_KEPT
#undef SEARCH_TAIL

/* SQLite: one signature and the first charted day; PostgreSQL: the
 * page's signatures as an array and the first charted day. */
const cstore_sql list_days = {
    "SELECT signature, day, reports FROM signature_days WHERE signature = ?1 AND day >= ?2",
    "SELECT signature, day, reports FROM signature_days WHERE signature = ANY($1::text[]) AND day >= $2",
};

/* signature. */
const cstore_sql one_signature = {
    LIST_COLUMNS "WHERE signature = ?1",
    LIST_COLUMNS "WHERE signature = $1",
};
#undef LIST_COLUMNS

/* signature. */
const cstore_sql signature_days = {
    "SELECT day, reports FROM signature_days WHERE signature = ?1 ORDER BY day",
    "SELECT day, reports FROM signature_days WHERE signature = $1 ORDER BY day COLLATE \"C\"",
};

/* signature, before id (keyset: only older reports; null for the newest),
 * limit, offset. */
const cstore_sql signature_reports = {
    "SELECT id, received_ms, peer, count, comment, version, code FROM reports "
    "WHERE signature = ?1 AND (?2 IS NULL OR id < ?2) ORDER BY id DESC LIMIT ?3 OFFSET ?4",
    "SELECT id, received_ms, peer, count, comment, version, code FROM reports "
    "WHERE signature = $1 AND ($2::bigint IS NULL OR id < $2::bigint) ORDER BY id DESC LIMIT $3 OFFSET $4",
};

/* id. */
const cstore_sql report_raw = {
    "SELECT id, received_ms, peer, data FROM reports WHERE id = ?1",
    "SELECT id::text, received_ms::text, peer, data FROM reports WHERE id = $1",
};

/* limit. */
const cstore_sql rejects = {
    "SELECT id, received_ms, peer, reason, data FROM rejects ORDER BY id DESC LIMIT ?1",
    "SELECT id, received_ms, peer, reason, data FROM rejects ORDER BY id DESC LIMIT $1",
};

const cstore_sql totals = {
    "SELECT reports, signatures FROM totals",
    "SELECT coalesce(sum(reports), 0), coalesce(sum(signatures), 0) FROM totals",
};

/* --- crash groups' states -------------------------------------------------
 * A group's state (open, resolved, ignored, regressed) and every change of
 * it. A group without a row is open. The tables are made when missing by
 * every writable open, so a database of any schema version gets them. */

const cstore_sql triage_schema = {
    R"SQL(
CREATE TABLE IF NOT EXISTS group_states(
    group_id TEXT PRIMARY KEY,
    state TEXT NOT NULL,
    resolved_in TEXT NOT NULL,
    changed_ms INTEGER NOT NULL) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS group_states_by_state ON group_states(state, group_id);
CREATE TABLE IF NOT EXISTS group_history(
    id INTEGER PRIMARY KEY,
    group_id TEXT NOT NULL,
    at_ms INTEGER NOT NULL,
    old_state TEXT NOT NULL,
    new_state TEXT NOT NULL,
    version TEXT NOT NULL,
    actor TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS group_history_by_group ON group_history(group_id, id);
)SQL",
    R"SQL(
CREATE TABLE IF NOT EXISTS group_states(
    group_id TEXT COLLATE "C" PRIMARY KEY,
    state TEXT NOT NULL,
    resolved_in TEXT NOT NULL,
    changed_ms BIGINT NOT NULL);
CREATE INDEX IF NOT EXISTS group_states_by_state ON group_states(state, group_id);
CREATE TABLE IF NOT EXISTS group_history(
    id BIGSERIAL PRIMARY KEY,
    group_id TEXT NOT NULL,
    at_ms BIGINT NOT NULL,
    old_state TEXT NOT NULL,
    new_state TEXT NOT NULL,
    version TEXT NOT NULL,
    actor TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS group_history_by_group ON group_history(group_id, id);
)SQL",
};

/* group: its row, open, when it has none. */
const cstore_sql state_ensure = {
    "INSERT INTO group_states(group_id, state, resolved_in, changed_ms) VALUES(?1, 'open', '', 0) "
    "ON CONFLICT(group_id) DO NOTHING",
    "INSERT INTO group_states(group_id, state, resolved_in, changed_ms) VALUES($1, 'open', '', 0) "
    "ON CONFLICT(group_id) DO NOTHING",
};

/* group, new state, new resolved_in, at_ms, the state and resolved_in it
 * must still have: a row back when it had them (and now has the new). */
const cstore_sql state_set = {
    "UPDATE group_states SET state = ?2, resolved_in = ?3, changed_ms = ?4 "
    "WHERE group_id = ?1 AND state = ?5 AND resolved_in = ?6 RETURNING group_id",
    "UPDATE group_states SET state = $2, resolved_in = $3, changed_ms = $4 "
    "WHERE group_id = $1 AND state = $5 AND resolved_in = $6 RETURNING group_id",
};

/* group, at_ms, old state, new state, version, actor. */
const cstore_sql history_add = {
    "INSERT INTO group_history(group_id, at_ms, old_state, new_state, version, actor) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
    "INSERT INTO group_history(group_id, at_ms, old_state, new_state, version, actor) "
    "VALUES($1, $2, $3, $4, $5, $6)",
};

/* group. */
const cstore_sql state_get = {
    "SELECT state, resolved_in FROM group_states WHERE group_id = ?1",
    "SELECT state, resolved_in FROM group_states WHERE group_id = $1",
};

/* group, limit: newest first. */
const cstore_sql history_get = {
    "SELECT at_ms, old_state, new_state, version, actor FROM group_history WHERE group_id = ?1 "
    "ORDER BY id DESC LIMIT ?2",
    "SELECT at_ms::text, old_state, new_state, version, actor FROM group_history WHERE group_id = $1 "
    "ORDER BY id DESC LIMIT $2",
};

} // namespace cstore_q
