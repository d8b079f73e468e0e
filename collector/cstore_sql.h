/* cstore_sql.h - every statement the two stores run, each with its SQLite
 * and its PostgreSQL text side by side, and the schema with its upgrade
 * steps: the one home of the tables' shape. A store adds a table by adding
 * it to both schema texts and an upgrade step from the version before.
 *
 * SQLite's texts number their parameters ?1.., PostgreSQL's $1..; a null
 * text is a statement the dialect does not need (SQLite keeps the search
 * texts in an FTS5 table, PostgreSQL in a column under a trigram index). */
#ifndef COLLECTOR_CSTORE_SQL_H
#define COLLECTOR_CSTORE_SQL_H

struct cstore_sql {
    const char *sqlite;
    const char *pg;
};

namespace cstore_q {

/* The tables of the version written now, made in an empty database. */
extern const cstore_sql schema;
/* From version 2 in place: the tables added and the columns dropped. The
 * store then fills what needs the reports' bytes decoded (the search
 * texts) and rewrites the frames in their new form. */
extern const cstore_sql upgrade_from_2;
extern const cstore_sql upgrade_from_2_after; /* once the filling is done */
/* From version 3 (SQLite): its trigram index's rows become the tail. */
extern const cstore_sql upgrade_from_3;

/* SQLite's trigram index in its file of its own, attached as "search":
 * its tables, an empty start, the tokens and how far it has got; its
 * steps (the tail's next rows, a row in, the removed keys, one out, how
 * far); how it merges its segments, and one merge step; the writer's
 * trims; the reports to put in the tail again; the reports found through
 * the tail only. */
extern const cstore_sql search_schema;
extern const cstore_sql search_reset;
extern const cstore_sql search_state;
extern const cstore_sql search_start;
extern const cstore_sql search_take;
extern const cstore_sql search_put;
extern const cstore_sql search_gone_take;
extern const cstore_sql search_drop;
extern const cstore_sql search_mark;
extern const cstore_sql search_merge_levels;
extern const cstore_sql search_merge;
extern const cstore_sql tail_trim;
extern const cstore_sql gone_trim;
extern const cstore_sql search_missing;
extern const cstore_sql search_pending;

/* The batch. */
extern const cstore_sql ins_report;  /* one report; SQLite gives its id */
extern const cstore_sql ins_text;    /* its search text (SQLite: into the tail) */
extern const cstore_sql up_sig;      /* one upsert per signature per batch, fresh = a new signature */
extern const cstore_sql up_day;      /* one per (signature, day) per batch */
extern const cstore_sql up_version;  /* one per (signature, version) per batch */
extern const cstore_sql add_totals;  /* the batch's reports and new signatures */
extern const cstore_sql ins_reject;
extern const cstore_sql trim_rejects;

/* Retention, one chunk of the oldest reports at a time. */
extern const cstore_sql retain_text;  /* SQLite: the chunk's keys, for the index to drop */
extern const cstore_sql retain_tail;  /* SQLite: the chunk's rows of the tail */
extern const cstore_sql retain_chunk; /* the chunk's reports; PostgreSQL also takes them off the totals */
extern const cstore_sql retain_totals; /* SQLite: take the chunk off the totals */

/* The queries. */
extern const cstore_sql list_signatures;
extern const cstore_sql list_signatures_common; /* SQLite */
extern const cstore_sql version_signatures;     /* SQLite */
extern const cstore_sql list_signatures_in;     /* PostgreSQL */
extern const cstore_sql search_first;           /* PostgreSQL */
extern const cstore_sql search_newest;          /* PostgreSQL */
extern const cstore_sql search_phrase;
extern const cstore_sql search_pattern;
extern const cstore_sql search_reports;     /* SQLite */
extern const cstore_sql search_has_phrase;  /* SQLite */
extern const cstore_sql search_has_pattern; /* SQLite */
extern const cstore_sql list_days;
extern const cstore_sql one_signature;
extern const cstore_sql signature_days;
extern const cstore_sql signature_reports;
extern const cstore_sql report_raw;
extern const cstore_sql rejects;
extern const cstore_sql totals;

/* Crash groups' states: the tables (made when missing), and the rows. */
extern const cstore_sql triage_schema;
extern const cstore_sql state_ensure;
extern const cstore_sql state_set;
extern const cstore_sql history_add;
extern const cstore_sql state_get;
extern const cstore_sql history_get;

} // namespace cstore_q

#endif
