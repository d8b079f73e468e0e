/* cstore_pg_schema.cpp - the PostgreSQL store's schema: made in an empty
 * database, upgraded in place from the versions before, one collector at
 * a time (an advisory lock), and checked by read handles. The tables and
 * the version number are the SQLite store's (cstore_sql.h), the version in
 * a one-row table of its own. */
#include "collector/cstore_pg_impl.h"

#include <endian.h>
#include <string.h>

#include "collector/cstore_impl.h"
#include "collector/cstore_sql.h"

namespace cpg {
namespace {

#define SCHEMA_LOCK 717171 /* the advisory lock held while a schema is set up */

int schema_version(Pg *s, int *v, bool *has_tables)
{
    Res r = run(s, "SELECT to_regclass('crashcollect_schema') IS NOT NULL, "
                   "to_regclass('reports') IS NOT NULL OR to_regclass('signatures') IS NOT NULL");
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return fail_res(s, r.get());
    const bool has_version = !strcmp(PQgetvalue(r.get(), 0, 0), "t");
    *has_tables = !strcmp(PQgetvalue(r.get(), 0, 1), "t");
    *v = 0;
    if (!has_version) return CSTORE_OK;
    Res q = run(s, "SELECT max(version) FROM crashcollect_schema");
    if (PQresultStatus(q.get()) != PGRES_TUPLES_OK) return fail_res(s, q.get());
    *v = (int)num(q.get(), 0, 0);
    return CSTORE_OK;
}

/* Version 1 kept the bytes and the time and peer of each report only; its
 * reports are decoded again into the tables of now, and rows whose bytes
 * no longer decode go to the rejects. */
int upgrade_from_v1(Pg *s)
{
    int st;
    if ((st = exec(s, "ALTER TABLE reports RENAME TO reports_v1")) != CSTORE_OK) return st;
    if ((st = exec(s, "ALTER SEQUENCE IF EXISTS reports_id_seq RENAME TO reports_v1_id_seq")) != CSTORE_OK) return st;
    if ((st = exec(s, cstore_q::schema.pg)) != CSTORE_OK) return st;
    Res rows = run(s, "SELECT received_ms, peer, data FROM reports_v1 ORDER BY id", nullptr, 1);
    if (PQresultStatus(rows.get()) != PGRES_TUPLES_OK) return fail_res(s, rows.get());
    for (int i = 0; i < PQntuples(rows.get()); i++) {
        int64_t when = 0;
        memcpy(&when, PQgetvalue(rows.get(), i, 0), 8);
        when = (int64_t)be64toh((uint64_t)when);
        const std::string peer(PQgetvalue(rows.get(), i, 1), (size_t)PQgetlength(rows.get(), i, 1));
        const uint8_t *data = (const uint8_t *)PQgetvalue(rows.get(), i, 2);
        const int bytes = PQgetlength(rows.get(), i, 2);
        const uint32_t n = bytes > 0 && bytes <= REPORT_DATA_MAX ? (uint32_t)bytes : 0;
        cdecode_report d;
        const int dst = n ? cdecode_parse(data, n, &d) : CDECODE_BADENTRIES;
        if (dst == CDECODE_OK) {
            struct Free {
                cdecode_report *d;
                ~Free() { cdecode_free(d); }
            } f{&d};
            cstore_report_in in{when, peer.c_str(), data, n, &d, nullptr};
            st = put_plain(s, &in, 1, nullptr, 0);
        } else {
            cstore_reject_in j{when, peer.c_str(), cdecode_reason(dst), n ? data : (const uint8_t *)"", n};
            st = put_plain(s, nullptr, 0, &j, 1);
        }
        if (st != CSTORE_OK) return st;
    }
    rows.reset();
    if ((st = exec(s, "DROP TABLE reports_v1")) != CSTORE_OK) return st;
    return exec(s, "DELETE FROM crashcollect_schema");
}

/* Version 2 kept the same reports and totals; its search texts held every
 * loaded module and its frames were JSON. The search texts are made again
 * from each report's bytes, the frames rewritten in their stored form. */
int upgrade_from_v2(Pg *s)
{
    int st;
    if ((st = exec(s, cstore_q::upgrade_from_2.pg)) != CSTORE_OK) return st;
    Res rows = run(s, "SELECT id, data FROM reports ORDER BY id", nullptr, 1);
    if (PQresultStatus(rows.get()) != PGRES_TUPLES_OK) return fail_res(s, rows.get());
    for (int i = 0; i < PQntuples(rows.get()); i++) {
        int64_t id = 0;
        memcpy(&id, PQgetvalue(rows.get(), i, 0), 8);
        id = (int64_t)be64toh((uint64_t)id);
        const uint8_t *data = (const uint8_t *)PQgetvalue(rows.get(), i, 1);
        const int bytes = PQgetlength(rows.get(), i, 1);
        cdecode_report d;
        if (bytes <= 0 || bytes > REPORT_DATA_MAX || cdecode_parse(data, (uint32_t)bytes, &d) != CDECODE_OK)
            continue; /* kept with its old text */
        struct Free {
            cdecode_report *d;
            ~Free() { cdecode_free(d); }
        } f{&d};
        Params p;
        p.add(id);
        p.add(utf8(cstore_search_text(d).c_str()));
        Res u = run(s, "UPDATE reports SET search = $2 WHERE id = $1", &p);
        if (!ok(u)) return fail_res(s, u.get());
    }
    rows.reset();
    Res sigs = run(s, "SELECT signature, frames_v2 FROM signatures");
    if (PQresultStatus(sigs.get()) != PGRES_TUPLES_OK) return fail_res(s, sigs.get());
    for (int i = 0; i < PQntuples(sigs.get()); i++) {
        const std::string packed = cstore_frames_pack(cstore_frames_read_json(cell(sigs.get(), i, 1)));
        Params p;
        p.add(PQgetvalue(sigs.get(), i, 0));
        p.add_bytes((const uint8_t *)packed.data(), (uint32_t)packed.size());
        Res u = run(s, "UPDATE signatures SET frames = $2 WHERE signature = $1", &p);
        if (!ok(u)) return fail_res(s, u.get());
    }
    sigs.reset();
    if ((st = exec(s, cstore_q::upgrade_from_2_after.pg)) != CSTORE_OK) return st;
    return exec(s, "DELETE FROM crashcollect_schema");
}

/* The crash groups' tables come with every schema version; made when
 * any is missing. */
int groups_then_commit(Pg *s, Txn *t)
{
    Res r = run(s, cstore_groups_present(cstore_dialect::pg));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) != 1) return fail_res(s, r.get());
    const bool present = !strcmp(PQgetvalue(r.get(), 0, 0), "t");
    int st = present ? CSTORE_OK : exec(s, cstore_groups_schema(cstore_dialect::pg));
    /* The groups' states' tables too, when missing. */
    if (st == CSTORE_OK) {
        Res have = run(s, "SELECT to_regclass('group_history') IS NOT NULL");
        if (PQresultStatus(have.get()) != PGRES_TUPLES_OK || PQntuples(have.get()) != 1) return fail_res(s, have.get());
        if (strcmp(PQgetvalue(have.get(), 0, 0), "t") != 0) st = exec(s, cstore_q::triage_schema.pg);
    }
    return st != CSTORE_OK ? st : t->commit();
}

} // namespace

int set_up_schema(Pg *s, const char **err)
{
    Txn t(s);
    int st = t.begin();
    if (st != CSTORE_OK) return st;
    /* Collectors that start together set the schema up one at a time. */
    Params lock;
    lock.add((int64_t)SCHEMA_LOCK);
    Res l = run(s, "SELECT pg_advisory_xact_lock($1)", &lock);
    if (!ok(l)) return fail_res(s, l.get());
    int version = 0;
    bool tables = false;
    if ((st = schema_version(s, &version, &tables)) != CSTORE_OK) return st;
    if (version == CSTORE_PG_VERSION) return groups_then_commit(s, &t);
    if (version > CSTORE_PG_VERSION) {
        *err = "the database was written by a newer collector";
        return CSTORE_FAIL;
    }
    if (version == 0 && tables) {
        *err = "the database holds tables that are not the collector's";
        return CSTORE_FAIL;
    }
    if (version == 0) {
        if ((st = exec(s, "CREATE TABLE crashcollect_schema(version INTEGER NOT NULL)")) != CSTORE_OK ||
            (st = exec(s, cstore_q::schema.pg)) != CSTORE_OK)
            return st;
    } else if (version == CSTORE_PG_VERSION_PREVIOUS || version == CSTORE_PG_VERSION_FIRST) {
        /* The reports put again on the way join their signatures' groups
         * until the first regrouping names them. */
        st = exec(s, cstore_groups_schema(cstore_dialect::pg));
        if (st == CSTORE_OK) st = version == CSTORE_PG_VERSION_FIRST ? upgrade_from_v1(s) : upgrade_from_v2(s);
        if (st != CSTORE_OK) {
            *err = "the upgrade of the database from the previous version failed";
            return st;
        }
    } else {
        *err = "the database has a schema version this collector does not know";
        return CSTORE_FAIL;
    }
    const std::string set = "INSERT INTO crashcollect_schema(version) VALUES(" + std::to_string(CSTORE_PG_VERSION) + ")";
    if ((st = exec(s, set.c_str())) != CSTORE_OK) return st;
    return groups_then_commit(s, &t);
}

int check_schema(Pg *s, const char **err)
{
    int version = 0;
    bool tables = false;
    const int st = schema_version(s, &version, &tables);
    if (st != CSTORE_OK || version != CSTORE_PG_VERSION) {
        *err = "the database is not of this collector's version";
        return st == CSTORE_OK ? CSTORE_FAIL : st;
    }
    return CSTORE_OK;
}

} // namespace cpg
