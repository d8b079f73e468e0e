/* cstore_pg.cpp - the store in a PostgreSQL database that several
 * collectors share: its queries and how it opens. The connection, the
 * batch and the schema are in cstore_pg_conn.cpp, cstore_pg_batch.cpp and
 * cstore_pg_schema.cpp.
 *
 * The tables mean what the SQLite file's do and carry the same schema
 * version. Report ids come from one sequence, so they are unique across
 * collectors. A read runs once more on a new connection when the old one
 * broke, and is bounded on the server by statement_timeout. */
#include "collector/cstore.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "collector/cstore_groups.h"
#include "collector/cstore_impl.h"
#include "collector/cstore_pg_impl.h"
#include "collector/cstore_sql.h"

using namespace cpg;

namespace {

std::string random_token()
{
    // Three 32-bit draws print as 24 hexadecimal digits, which fit the buffer with their
    // terminator.
    std::random_device rd;
    char b[40];
    snprintf(b, sizeof b, "%08x%08x%08x", rd(), rd(), rd());
    return b;
}

/* The totals row of this collector: one per machine, so that the rows do
 * not grow with restarts and collectors on other machines do not queue on
 * it. */
std::string node_name()
{
    char host[256] = "";
    // The length passed is one short of the zeroed buffer, so a host name that is cut off still
    // ends in a zero byte. A failed call or an empty name falls back to a fixed one, which
    // machines in that state then share.
    if (gethostname(host, sizeof host - 1) != 0 || !host[0]) return "collector";
    return utf8(host);
}

/* The bytes of a bytea column in its text form ("\x0102..."). */
std::vector<uint8_t> bytea_of(const PGresult *r, int row, int col)
{
    std::vector<uint8_t> out;
    size_t n = 0;
    // libpq allocates the decoded bytes itself, so they are copied into the vector and given back
    // with PQfreemem, not free.
    unsigned char *b = PQunescapeBytea((const unsigned char *)PQgetvalue(r, row, col), &n);
    if (!b) throw std::bad_alloc();
    out.assign(b, b + n);
    PQfreemem(b);
    return out;
}

std::optional<std::string> opt_cell(const PGresult *r, int row, int col)
{
    // Keeps an SQL null apart from an empty text, which PQgetvalue alone would both return as "".
    const char *t = cell(r, row, col);
    return t ? std::optional<std::string>(t) : std::nullopt;
}

/* The columns signature, reports, first_ms, last_ms, code, comments,
 * frames, newest_comment of row i. */
cstore_sig sig_row(const PGresult *r, int i)
{
    cstore_sig g;
    // Columns are read by position, so every statement whose rows come here must select them in
    // the order given above.
    g.signature = PQgetvalue(r, i, 0);
    g.reports = num(r, i, 1);
    g.first_ms = num(r, i, 2);
    g.last_ms = num(r, i, 3);
    g.code = (uint32_t)num(r, i, 4);
    g.comments = num(r, i, 5);
    const std::vector<uint8_t> frames = bytea_of(r, i, 6);
    g.frames = cstore_frames_unpack(frames.data(), frames.size());
    g.newest_comment = opt_cell(r, i, 7);
    return g;
}

/* The crash groups' statements on this connection. */
class PgRunner final : public cstore_runner {
public:
    // Borrowed from the PgStore that holds this runner; open_pg_store sets it before the store is
    // handed out.
    Pg *s = nullptr;
    // True while the body of transaction runs; run then sends its statements straight to the open
    // connection.
    bool in_txn = false;

    cstore_dialect dialect() const override { return cstore_dialect::pg; }

    // One attempt at a statement. The whole result has arrived and been checked before row is
    // called for the first time, so a failed attempt hands out no rows and a repeat by run cannot
    // deliver any twice.
    int once(const char *sql, const std::vector<cstore_value> &params,
             const std::function<void(const std::vector<cstore_value> &)> &row)
    {
        Params p;
        group_params(params, &p);
        /* The writer's waits are bounded; a reader's by statement_timeout. */
        Res r = s->writable ? run_bounded(s, sql, &p) : cpg::run(s, sql, &p);
        if (!ok(r)) return fail_res(s, r.get());
        const int n = PQntuples(r.get()), m = PQnfields(r.get());
        std::vector<cstore_value> cols;
        for (int i = 0; i < n; i++) {
            // Refilled for each row: a null cell is skipped below and would otherwise keep the
            // previous row's value. Values that are not null are passed on as text, whatever their
            // column type.
            cols.assign((size_t)m, cstore_value());
            for (int c = 0; c < m; c++)
                if (!PQgetisnull(r.get(), i, c)) cols[(size_t)c] = cstore_value(std::string(PQgetvalue(r.get(), i, c)));
            row(cols);
        }
        return CSTORE_OK;
    }

    int run(const char *sql, const std::vector<cstore_value> &params,
            const std::function<void(const std::vector<cstore_value> &)> &row) override
    {
        /* Inside a transaction a broken connection ends it: no second try. */
        if (in_txn) return once(sql, params, row);
        return reading(s, [&] { return once(sql, params, row); });
    }

    // Connects first, then runs body between begin and commit. The commit is reached only when
    // body returns CSTORE_OK; any other status is returned as it is, with t leaving scope
    // uncommitted.
    int transaction(const std::function<int()> &body) override
    {
        int st = connect(s);
        if (st != CSTORE_OK) return st;
        Txn t(s);
        if ((st = t.begin()) != CSTORE_OK) return st;
        in_txn = true;
        try {
            st = body();
        } catch (...) {
            // The flag must be cleared on a throw as well, or later calls of run outside a
            // transaction would go on without their second try.
            in_txn = false;
            throw;
        }
        in_txn = false;
        if (st != CSTORE_OK) return st;
        return t.commit();
    }
};

class PgStore final : public Store {
public:
    std::unique_ptr<Pg> pg;
    // Works on the same connection as pg. Being declared after it, it is destroyed first, so its
    // pointer does not outlive the Pg.
    PgRunner runner;

    cstore_runner *groups() override { return &runner; }

    const char *name() const override { return "postgresql"; }
    const char *last_error() const override { return pg->error.c_str(); }

    int put(const cstore_report_in *reports, uint32_t nr, const cstore_reject_in *rejects, uint32_t nj,
            int64_t *ids) override
    {
        return put_batch(pg.get(), reports, nr, rejects, nj, ids);
    }

    int retain(int64_t before_ms, int64_t *removed) override
    {
        Pg *s = pg.get();
        // Retention deletes, so a store opened for reading refuses it before any statement is
        // sent.
        if (!s->writable) return CSTORE_BADARG;
        return reading(s, [&] {
            // The crash groups' own statement for before_ms runs first, and only when it succeeds
            // does the chunk of reports follow. Both are inside the lambda, so a second try
            // repeats both.
            const cstore_stmt g = cstore_groups_retain(before_ms);
            Params q;
            group_params(g.params, &q);
            Res rg = run(s, g.sql, &q);
            if (!ok(rg)) return fail_res(s, rg.get());
            Params p;
            p.add(before_ms);
            // Passed as the bound of one call's work, so a single call need not clear everything
            // older than before_ms.
            p.add((int64_t)CSTORE_RETAIN_CHUNK);
            p.add(s->node);
            Res r = run(s, cstore_q::retain_chunk.pg, &p);
            if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return fail_res(s, r.get());
            if (removed) *removed = num(r.get(), 0, 0);
            return CSTORE_OK;
        });
    }

    // Without a text, or with one shorter than CSTORE_TRIGRAM bytes, the list statement does all
    // the filtering. With a longer text a capped search comes first: it either yields the complete
    // set of signatures, or walk tests candidates one by one, with the list statement as the
    // fallback. Each path with rows to show ends in finish, which adds the day charts. *out is
    // replaced only on success.
    int signatures(const cstore_filter &f, int64_t now_ms, std::vector<cstore_listed> *out) override
    {
        Pg *s = pg.get();
        if (!out) return CSTORE_BADARG;
        return reading(s, [&] {
            const bool ver = !f.version.empty(), text = !f.text.empty();
            const std::string version = utf8(f.version.c_str());
            const std::string low = cstore_version_low(version), high = cstore_version_high(version);
            const std::string pat = cstore_like_pattern(utf8(f.text.c_str()));
            const std::string after_sig = utf8(f.after_signature.c_str());
            // A limit of 0 stands for CSTORE_LIMIT_MAX; other values are taken as given.
            const int64_t limit = f.limit ? f.limit : CSTORE_LIMIT_MAX;
            auto add_version = [&](Params &p) {
                // These three go in together and in this order, as the statements number their
                // parameters by position. Without a version filter all three are null.
                p.add(ver ? version.c_str() : nullptr);
                p.add(ver ? low.c_str() : nullptr);
                p.add(ver ? high.c_str() : nullptr);
            };
            /* The list statement's parameters, with $6 the text's pattern,
             * its signatures as an array, or null. */
            auto list_params = [&](Params &p, const char *text6, int64_t most, int64_t offset) {
                // The order is the statement's numbering: the code is $1, the time $2, the version
                // $3 to $5, and so the text is $6. The position to continue after is $7 to $9,
                // then come the row limit and the offset.
                p.add(f.has_code ? std::to_string(f.code).c_str() : nullptr);
                p.add(f.since_ms);
                add_version(p);
                p.add(text6);
                // A null here tells that there is no position to continue after; the two values
                // that follow are sent either way.
                p.add(f.has_after ? std::to_string(f.after_reports).c_str() : nullptr);
                p.add(f.after_last_ms);
                p.add(after_sig);
                p.add(most);
                p.add(offset);
            };
            /* The listed rows of q, each with its chart. */
            auto finish = [&](const PGresult *q, const std::vector<int> &rows) {
                const int n = (int)rows.size();
                std::vector<std::string> sigs;
                // rows holds row numbers of q, which may be a selection from it. From here on sigs
                // and charts are indexed by place in rows, not by row of q.
                for (int i : rows) sigs.emplace_back(PQgetvalue(q, i, 0));
                // All charts are copies made from one now_ms, so they share the same first day and
                // start with zero for every day.
                std::vector<cstore_chart> charts(n, cstore_chart(now_ms));
                // An empty page needs no day query, and charts[0] below would not exist.
                if (n) {
                    std::vector<const std::string *> names;
                    for (const std::string &g : sigs) names.push_back(&g);
                    Params d;
                    // One query fetches the days of all listed signatures, instead of one query
                    // for each.
                    d.add(text_array(names));
                    d.add(charts[0].first_day);
                    Res days = run(s, cstore_q::list_days.pg, &d);
                    if (PQresultStatus(days.get()) != PGRES_TUPLES_OK) return fail_res(s, days.get());
                    // Leads each day row back to its chart, so the day rows may come in any order.
                    std::map<std::string, int> at;
                    for (int i = 0; i < n; i++) at[sigs[i]] = i;
                    for (int i = 0; i < PQntuples(days.get()); i++) {
                        auto it = at.find(PQgetvalue(days.get(), i, 0));
                        if (it != at.end()) charts[it->second].add(cell(days.get(), i, 1), num(days.get(), i, 2));
                    }
                }
                std::vector<cstore_listed> list;
                // Here i is the place in the page and rows[i] the row in q; mixing them up would
                // pair a signature with another one's chart.
                for (int i = 0; i < n; i++) list.push_back({sig_row(q, rows[i]), std::move(charts[i].counts)});
                *out = std::move(list);
                return CSTORE_OK;
            };
            // The defaults: the plain list with the text's pattern as $6, or null without a text.
            // They stay in force unless the search below finds the complete set.
            const char *sql = cstore_q::list_signatures.pg;
            const char *text6 = text ? pat.c_str() : nullptr;
            // Declared out here because text6 may point into it, and text6 is still used after the
            // search block has ended.
            std::string set;
            /* A text too short for trigrams is looked for in every row
             * whichever way: once, by the list itself. */
            if (f.text.size() >= CSTORE_TRIGRAM) {
                /* The signatures of the text's first matches: all of them
                 * when that is every match; otherwise the list is walked
                 * as the SQLite store walks it (cstore_impl.h). */
                Params m;
                m.add(pat);
                m.add((int64_t)CSTORE_PG_SEARCH_FIRST_MATCHES);
                add_version(m);
                Res first = run(s, cstore_q::search_first.pg, &m);
                if (PQresultStatus(first.get()) != PGRES_TUPLES_OK) return fail_res(s, first.get());
                const int nf = PQntuples(first.get());
                // The search is narrowed by text and version alone. If it finds nothing, the code,
                // time and position filters cannot add anything, so the page is empty.
                if (nf == 0) {
                    out->clear();
                    return CSTORE_OK;
                }
                std::vector<std::string> sigs;
                int64_t matches = 0;
                for (int i = 0; i < nf; i++) {
                    sigs.emplace_back(PQgetvalue(first.get(), i, 0));
                    matches += num(first.get(), i, 1);
                }
                // A count below the cap shows that the search was not cut short. Were the cap 500,
                // then 499 matches would be all there are, while 500 might be only the first of
                // many, and the signatures found could not be taken as complete.
                if (matches < CSTORE_PG_SEARCH_FIRST_MATCHES) {
                    std::vector<const std::string *> names;
                    for (const std::string &g : sigs) names.push_back(&g);
                    set = text_array(names);
                    sql = cstore_q::list_signatures_in.pg;
                    text6 = set.c_str();
                } else {
                    // walk looks signatures up with std::binary_search, which needs them in this
                    // order.
                    std::sort(sigs.begin(), sigs.end());
                    bool whole = false;
                    std::vector<int> kept;
                    Params c;
                    /* The page, and as many candidates again as the walk may
                     * pass over. */
                    const int64_t most = (int64_t)f.offset + limit + CSTORE_SEARCH_PROBES;
                    // Asked for without the text and from offset 0: the page's offset counts
                    // matching signatures, and which ones match is known only during the walk, so
                    // walk does the skipping.
                    list_params(c, nullptr, most, 0);
                    Res cands = run(s, cstore_q::list_signatures.pg, &c);
                    if (PQresultStatus(cands.get()) != PGRES_TUPLES_OK) return fail_res(s, cands.get());
                    const int st = walk(s, cands.get(), most, f.offset, limit, sigs, pat, add_version, &kept, &whole);
                    if (st != CSTORE_OK) return st;
                    // If the walk did not settle the page, its partial result is dropped and
                    // control falls through to the list statement with the pattern itself.
                    if (whole) return finish(cands.get(), kept);
                }
            }
            Params p;
            // Reached with no text, a short text, a complete set or an unsettled walk. Here the
            // statement applies limit and offset itself, so each returned row belongs to the page.
            list_params(p, text6, limit, f.offset);
            Res q = run(s, sql, &p);
            if (PQresultStatus(q.get()) != PGRES_TUPLES_OK) return fail_res(s, q.get());
            std::vector<int> rows((size_t)PQntuples(q.get()));
            // finish expects row numbers; for a ready page they are simply 0, 1, 2 and so on.
            for (size_t i = 0; i < rows.size(); i++) rows[i] = (int)i;
            return finish(q.get(), rows);
        });
    }

    /* The walk of a text that many reports hold over the candidates (the
     * list without the text, most rows asked for): a signature is kept
     * when it is in first (sorted) or when one of its newest reports
     * holds the pattern; *whole false when that does not settle the page
     * (the caller then lists with the text itself). */
    template <class AddVersion>
    static int walk(Pg *s, const PGresult *cands, int64_t most, uint32_t offset, int64_t limit,
                    const std::vector<std::string> &first, const std::string &pat, AddVersion add_version,
                    std::vector<int> *kept, bool *whole)
    {
        *whole = false;
        // probes is the budget of reports looked at over the whole walk, not per signature;
        // skipped counts the matches passed over for the offset.
        int64_t probes = CSTORE_PG_SEARCH_PROBES, skipped = 0;
        const int n = PQntuples(cands);
        for (int i = 0; i < n; i++) {
            const std::string sig = PQgetvalue(cands, i, 0);
            // A signature from the first search is already known to match and costs no query.
            if (!std::binary_search(first.begin(), first.end(), sig)) {
                Params p;
                p.add(sig);
                p.add((int64_t)CSTORE_PG_SEARCH_PROBES_EACH);
                add_version(p);
                p.add(pat);
                Res r = run(s, cstore_q::search_newest.pg, &p);
                if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return fail_res(s, r.get());
                const int64_t hits = num(r.get(), 0, 0), looked = num(r.get(), 0, 1);
                probes -= looked;
                // Finding no hit proves something only if the signature's reports ran out before
                // the limit. With 20 looked at per signature, 0 hits in 7 means no match and the
                // walk goes on; 0 hits in 20 leaves older reports unknown, so the walk gives up
                // with *whole false. It also gives up when a miss overdraws the budget, as when 5
                // are left and 7 were looked at. A hit counts even then.
                if (hits == 0 && (looked >= CSTORE_PG_SEARCH_PROBES_EACH || probes < 0)) return CSTORE_OK;
                if (hits == 0) continue;
            }
            // The offset counts matches, not candidates: with offset 2 the first two matches are
            // dropped and the third opens the page.
            if (skipped < offset) {
                skipped++;
                continue;
            }
            kept->push_back(i);
            // Candidates come in list order, so once the page is full no later one can change it
            // and the rest need no look.
            if ((int64_t)kept->size() >= limit) {
                *whole = true;
                return CSTORE_OK;
            }
        }
        /* The list ended before the page did: settled, unless there are
         * more candidates than were asked for. */
        *whole = n < most;
        return CSTORE_OK;
    }

    int signature(const std::string &sig, uint32_t limit, uint32_t offset, int64_t before_id,
                  cstore_sig_detail *out) override
    {
        Pg *s = pg.get();
        if (!out) return CSTORE_BADARG;
        return reading(s, [&] {
            // Filled locally and moved to *out at the end, so a failure halfway, or a second try,
            // leaves no partly filled answer with the caller.
            cstore_sig_detail o;
            Params p;
            p.add(utf8(sig.c_str()));
            Res q = run(s, cstore_q::one_signature.pg, &p);
            if (PQresultStatus(q.get()) != PGRES_TUPLES_OK) return fail_res(s, q.get());
            // An unknown signature ends the call here, before its days and reports are asked for.
            if (PQntuples(q.get()) == 0) return CSTORE_NOTFOUND;
            o.sig = sig_row(q.get(), 0);
            // Takes the same single parameter as the statement before it, so p is used again
            // unchanged.
            Res days = run(s, cstore_q::signature_days.pg, &p);
            if (PQresultStatus(days.get()) != PGRES_TUPLES_OK) return fail_res(s, days.get());
            for (int i = 0; i < PQntuples(days.get()); i++)
                o.daily.push_back({PQgetvalue(days.get(), i, 0), num(days.get(), i, 1)});
            Params r;
            r.add(utf8(sig.c_str()));
            // A before_id of 0 or less means no bound and is sent as null.
            r.add(before_id > 0 ? std::to_string(before_id).c_str() : nullptr);
            r.add((int64_t)(limit ? limit : CSTORE_LIMIT_MAX));
            r.add((int64_t)offset);
            Res reps = run(s, cstore_q::signature_reports.pg, &r);
            if (PQresultStatus(reps.get()) != PGRES_TUPLES_OK) return fail_res(s, reps.get());
            for (int i = 0; i < PQntuples(reps.get()); i++) {
                cstore_report_row row;
                row.id = num(reps.get(), i, 0);
                row.received_ms = num(reps.get(), i, 1);
                row.peer = PQgetvalue(reps.get(), i, 2);
                row.count = num(reps.get(), i, 3);
                row.comment = opt_cell(reps.get(), i, 4);
                row.version = opt_cell(reps.get(), i, 5);
                row.code = (uint32_t)num(reps.get(), i, 6);
                o.reports.push_back(std::move(row));
            }
            o.reports_offset = offset;
            *out = std::move(o);
            return CSTORE_OK;
        });
    }

    int report(int64_t id, cstore_raw *out) override
    {
        Pg *s = pg.get();
        if (!out) return CSTORE_BADARG;
        return reading(s, [&] {
            Params p;
            p.add(id);
            // The last argument asks for binary results, so the packet's bytes arrive as they are,
            // without the text form that bytea_of has to decode.
            Res q = run(s, cstore_q::report_raw.pg, &p, 1);
            if (PQresultStatus(q.get()) != PGRES_TUPLES_OK) return fail_res(s, q.get());
            if (PQntuples(q.get()) == 0) return CSTORE_NOTFOUND;
            const int bytes = PQgetlength(q.get(), 0, 3);
            // Checked before out is touched: the size decides how much memcpy writes into
            // out->data below. An empty value is refused too.
            if (bytes <= 0 || bytes > REPORT_DATA_MAX) {
                s->error = "a stored report has data of a size no packet carries";
                return CSTORE_FAIL;
            }
            /* Binary results: texts come as their bytes without a terminator. */
            auto text = [&](int col) {
                return std::string(PQgetvalue(q.get(), 0, col), (size_t)PQgetlength(q.get(), 0, col));
            };
            // The statement has to return the id and the time as text columns. In the binary
            // format an integer column would come as raw bytes, which strtoll cannot read.
            out->id = strtoll(text(0).c_str(), nullptr, 10);
            out->received_ms = strtoll(text(1).c_str(), nullptr, 10);
            // A peer longer than the field is cut to fit and still terminated.
            snprintf(out->peer, sizeof out->peer, "%s", text(2).c_str());
            out->n = (uint32_t)bytes;
            memcpy(out->data, PQgetvalue(q.get(), 0, 3), (size_t)bytes);
            return CSTORE_OK;
        });
    }

    int rejects(uint32_t limit, std::vector<cstore_reject_row> *out) override
    {
        Pg *s = pg.get();
        if (!out) return CSTORE_BADARG;
        return reading(s, [&] {
            Params p;
            p.add((int64_t)(limit ? limit : CSTORE_LIMIT_MAX));
            Res q = run(s, cstore_q::rejects.pg, &p);
            if (PQresultStatus(q.get()) != PGRES_TUPLES_OK) return fail_res(s, q.get());
            std::vector<cstore_reject_row> list;
            for (int i = 0; i < PQntuples(q.get()); i++) {
                cstore_reject_row j;
                j.id = num(q.get(), i, 0);
                j.received_ms = num(q.get(), i, 1);
                j.peer = PQgetvalue(q.get(), i, 2);
                j.reason = PQgetvalue(q.get(), i, 3);
                // This statement returns text results, so the rejected bytes arrive in escaped
                // form and must be decoded, unlike the binary data in report.
                j.data = bytea_of(q.get(), i, 4);
                list.push_back(std::move(j));
            }
            *out = std::move(list);
            return CSTORE_OK;
        });
    }

    int counts(int64_t *reports, int64_t *signatures) override
    {
        Pg *s = pg.get();
        // Both pointers are required; a caller that wants one of the totals still has to take the
        // other.
        if (!reports || !signatures) return CSTORE_BADARG;
        return reading(s, [&] {
            Res q = run(s, cstore_q::totals.pg);
            if (PQresultStatus(q.get()) != PGRES_TUPLES_OK) return fail_res(s, q.get());
            *reports = num(q.get(), 0, 0);
            *signatures = num(q.get(), 0, 1);
            return CSTORE_OK;
        });
    }

    int group_state(const std::string &group, cstore_group_state *out) override
    {
        Pg *s = pg.get();
        if (!out) return CSTORE_BADARG;
        return reading(s, [&] {
            cstore_group_state o;
            Params p;
            p.add(utf8(group.c_str()));
            Res r = run(s, cstore_q::state_get.pg, &p);
            if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return fail_res(s, r.get());
            // A group without a state row is not an error: o keeps its default state, and the
            // history is read all the same.
            if (PQntuples(r.get()) > 0) {
                o.state = cell(r.get(), 0, 0);
                o.resolved_in = cell(r.get(), 0, 1);
            }
            // Appended only after state_get has run, which takes the group alone; history_get
            // takes the group and then the row limit.
            p.add((int64_t)CSTORE_HISTORY_MAX);
            Res h = run(s, cstore_q::history_get.pg, &p);
            if (PQresultStatus(h.get()) != PGRES_TUPLES_OK) return fail_res(s, h.get());
            for (int i = 0; i < PQntuples(h.get()); i++)
                o.history.push_back({num(h.get(), i, 0), cell(h.get(), i, 1), cell(h.get(), i, 2), cell(h.get(), i, 3),
                                     cell(h.get(), i, 4)});
            *out = std::move(o);
            return CSTORE_OK;
        });
    }

    // The new state and its history entry are written in one transaction. c.from and
    // resolved_before go along with the new values, and the rows that state_set returns tell
    // whether the change took place. If none did, the call still commits and returns CSTORE_OK,
    // with *changed false.
    int set_group_state(const std::string &group, const std::string &resolved_before, const cstore_state_change &c,
                        const std::string &resolved_in, bool *changed) override
    {
        Pg *s = pg.get();
        if (!s->writable || !changed) return CSTORE_BADARG;
        *changed = false;
        /* Not tried again on a new connection: a change whose answer was
         * lost may have been made, and is then seen in the history. */
        int st = connect(s);
        if (st != CSTORE_OK) return st;
        const std::string gid = utf8(group.c_str());
        Txn t(s);
        if ((st = t.begin()) != CSTORE_OK) return st;
        // state_ensure runs ahead of state_set and in the same transaction, so the row it provides
        // is there for the change.
        Params e;
        e.add(gid);
        Res er = run_bounded(s, cstore_q::state_ensure.pg, &e);
        if (!er || !ok(er)) return fail_res(s, er.get());
        Params u;
        u.add(gid);
        u.add(c.to);
        u.add(utf8(resolved_in.c_str()));
        u.add(c.at_ms);
        u.add(c.from);
        u.add(utf8(resolved_before.c_str()));
        Res ur = run_bounded(s, cstore_q::state_set.pg, &u);
        if (!ur || PQresultStatus(ur.get()) != PGRES_TUPLES_OK) return fail_res(s, ur.get());
        const bool moved = PQntuples(ur.get()) > 0;
        // No history entry is written for a change that did not happen, so the history lists only
        // real moves.
        if (moved) {
            Params h;
            h.add(gid);
            h.add(c.at_ms);
            h.add(c.from);
            h.add(c.to);
            h.add(utf8(c.version.c_str()));
            h.add(c.actor);
            Res hr = run_bounded(s, cstore_q::history_add.pg, &h);
            if (!hr || !ok(hr)) return fail_res(s, hr.get());
        }
        // *changed is set after the commit has succeeded, so a failed commit never reports a
        // change.
        if ((st = t.commit()) != CSTORE_OK) return st;
        *changed = moved;
        return CSTORE_OK;
    }

    /* The server keeps its own journal bounded. */
    void maintain(bool) override {}
};

// Parses the address, fills in s, connects and then deals with the schema. *err must point to a
// string on entry, which open_pg_store sees to, because its first character is tested at the end.
int open_pg(const char *where, bool writable, Pg *s, const char **err, bool set_up = true)
{
    char *perr = nullptr;
    std::unique_ptr<PQconninfoOption, ConninfoDel> opts(PQconninfoParse(where, &perr));
    if (!opts) {
        PQfreemem(perr);
        *err = "the database address is not a valid postgresql:// address";
        return CSTORE_FAIL;
    }
    // libpq ends the option array with an entry whose keyword is null; options the address leaves
    // out have a null val.
    for (PQconninfoOption *o = opts.get(); o->keyword; o++)
        if (!strcmp(o->keyword, "password") && o->val) s->password = o->val;
    s->where = where;
    s->writable = writable;
    s->token_base = random_token();
    s->node = node_name();
    int st = connect(s);
    if (st != CSTORE_OK) {
        *err = "the database cannot be reached (is the server up, and the address, user and password right?)";
        return st;
    }
    // Readers, and writers that were told not to set up, only check the schema they find; creating
    // or upgrading is left to the writer opened with set_up.
    if (!writable || !set_up) return check_schema(s, err);
    // A message already given by set_up_schema is more exact and is kept; the general one fills in
    // only when *err is still empty.
    if ((st = set_up_schema(s, err)) != CSTORE_OK && !**err)
        *err = "the database cannot be set up (are the user's rights enough?)";
    return st;
}

} // namespace

namespace {

int open_pg_store(const char *where, bool writable, bool set_up, std::unique_ptr<Store> *out, const char **err)
{
    // Stands in for a null err, so the code below can write its message without testing each time.
    static const char *unused;
    if (!err) err = &unused;
    *err = "";
    if (!out) return CSTORE_BADARG;
    // Emptied before anything can fail, so after an error the caller never still holds an earlier
    // store.
    out->reset();
    if (!where) return CSTORE_BADARG;
    try {
        auto s = std::make_unique<PgStore>();
        s->pg = std::make_unique<Pg>();
        // The plain pointer stays valid when the store is moved to *out, since only the owning
        // pointers move and the Pg stays where it was allocated.
        s->runner.s = s->pg.get();
        const int st = open_pg(where, writable, s->pg.get(), err, set_up);
        if (st != CSTORE_OK) return st;
        *out = std::move(s);
        return CSTORE_OK;
    } catch (const std::bad_alloc &) {
        *err = "out of memory";
        return CSTORE_FAIL;
    }
}
} // namespace

int cstore_open_pg(const char *where, bool writable, std::unique_ptr<Store> *out, const char **err)
{
    return open_pg_store(where, writable, true, out, err);
}

// A further writable connection to a database that is already set up: it checks the schema but
// does not change it.
int cstore_open_pg_more(const char *where, std::unique_ptr<Store> *out, const char **err)
{
    return open_pg_store(where, true, false, out, err);
}

int cstore_pg_where(const char *text)
{
    // The counts 13 and 11 are the lengths of the two prefixes. The match is case-sensitive, and
    // libpq's other form, "host=... dbname=...", gives 0.
    return text && (!strncmp(text, "postgresql://", 13) || !strncmp(text, "postgres://", 11));
}

void cstore_pg_shown(const char *where, char *out, size_t size)
{
    if (!out || !size) return;
    out[0] = 0;
    char *perr = nullptr;
    // A null where takes the same path as an address that does not parse and gets the fixed text
    // below.
    std::unique_ptr<PQconninfoOption, ConninfoDel> opts(where ? PQconninfoParse(where, &perr) : nullptr);
    PQfreemem(perr);
    if (!opts) {
        snprintf(out, size, "postgresql://(not a valid address)");
        return;
    }
    auto val = [&](const char *k) -> std::string {
        for (PQconninfoOption *o = opts.get(); o->keyword; o++)
            if (!strcmp(o->keyword, k) && o->val) return o->val;
        return "";
    };
    const std::string user = val("user"), host = val("host"), port = val("port"), db = val("dbname");
    // The @ and the colon are written only with the part they belong to, so without a user or port
    // no stray mark is left.
    snprintf(out, size, "postgresql://%s%s%s%s%s/%s", user.c_str(), user.empty() ? "" : "@", host.c_str(),
             port.empty() ? "" : ":", port.c_str(), db.c_str());
}
