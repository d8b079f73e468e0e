/* cstore_pg_batch.cpp - the PostgreSQL store's batch: every statement of
 * it sent as one pipeline, one upsert per signature, per day and per
 * version however many reports they count.
 *
 * Its ids are drawn from the sequence first, then BEGIN, the rows, a row
 * of the batch's own token in the commits table, and COMMIT go out
 * together. When the connection breaks after the COMMIT was sent, the
 * outcome is not known: the next put of the same batch first looks for
 * the token, and a batch found there is answered with the ids it was
 * stored under instead of being stored twice. Every batch takes the row
 * locks in one order (signatures by their text, then the collector's
 * totals, days, versions), so two collectors' batches wait on each other
 * and never deadlock. */
#include "collector/cstore_pg_impl.h"

#include <algorithm>
#include <map>
#include <new>
#include <string.h>

#include "collector/cclock.h"
#include "collector/cstore_sql.h"

namespace cpg {
namespace {

#define COMMITS_KEPT_MS (24 * 3600 * 1000LL) /* tokens of committed batches are kept this long */

const char *const trim_commits_sql = "DELETE FROM commits WHERE made_ms < $1";
const char *const ins_commit_sql = "INSERT INTO commits(token, made_ms, ids) VALUES($1, $2, $3::bigint[])";

/* The statements of a batch, prepared once on each new connection of the
 * writer so that the server plans them once. */
const struct {
    const char *name, *sql;
} batch_statements[] = {
    {"ins_report", cstore_q::ins_report.pg}, {"up_sig", cstore_q::up_sig.pg},
    {"up_day", cstore_q::up_day.pg},         {"up_version", cstore_q::up_version.pg},
    {"ins_reject", cstore_q::ins_reject.pg}, {"trim_rejects", cstore_q::trim_rejects.pg},
    {"trim_commits", trim_commits_sql},      {"ins_commit", ins_commit_sql},
};

/* The texts of one report as they are sent. */
struct Prepared {
    std::string sig, peer, version, comment, search, frames;
    bool has_version = false, has_comment = false;
};

int prepare_report(Pg *s, const cstore_report_in &in, Prepared *p)
{
    const cdecode_report &d = *in.dec;
    cstore_derived own{};
    struct Free {
        cstore_derived *d;
        ~Free() { cstore_derived_free(d); }
    } f{&own};
    const cstore_derived *x = in.derived;
    if (!x) {
        if (cstore_derive(&d, in.n, &own) != CSTORE_OK) {
            s->error = "out of memory";
            return CSTORE_FAIL;
        }
        x = &own;
    }
    p->sig = utf8(d.sigtext);
    p->peer = utf8(in.peer ? in.peer : "");
    p->has_version = d.version[0] != 0;
    if (p->has_version) p->version = utf8(d.version);
    p->has_comment = d.comment != nullptr;
    if (p->has_comment) p->comment = utf8(d.comment);
    /* Made of the record's raw texts: the server takes only UTF-8. */
    p->search = utf8(x->search);
    p->frames.assign(x->frames, x->frames_n);
    return CSTORE_OK;
}

/* One statement of a batch and its parameters. */
struct Step {
    const char *sql;
    Params params;
};

/* The statements of a batch after BEGIN and before the commit's token,
 * in the order that takes the locks in one order for every collector. */
void batch_steps(const Pg *s, const cstore_report_in *reports, const std::vector<Prepared> &prep,
                 const std::vector<int64_t> &ids, const cstore_reject_in *rejects, uint32_t nj,
                 std::vector<Step> *out)
{
    const uint32_t nr = (uint32_t)prep.size();
    struct SigAdd {
        int64_t first_ms = INT64_MAX, last_ms = INT64_MIN, reports = 0, comments = 0, code = 0;
        const std::string *frames = nullptr, *comment = nullptr;
        int64_t comment_ms = INT64_MIN;
    };
    std::map<std::string, SigAdd> sigs;
    std::map<std::pair<std::string, std::string>, int64_t> days;
    struct VersionAdd {
        int64_t reports = 0, first_ms = INT64_MAX, last_ms = INT64_MIN;
    };
    std::map<std::pair<std::string, std::string>, VersionAdd> versions;
    for (uint32_t i = 0; i < nr; i++) {
        const cstore_report_in &in = reports[i];
        const Prepared &p = prep[i];
        Step st{cstore_q::ins_report.pg, {}};
        st.params.add(ids[i]);
        st.params.add(in.received_ms);
        st.params.add(p.peer);
        st.params.add_bytes(in.data, in.n);
        st.params.add(p.sig);
        st.params.add((int64_t)in.dec->rec.code);
        st.params.add((int64_t)in.dec->count);
        st.params.add(p.has_version ? p.version.c_str() : nullptr);
        st.params.add(p.has_comment ? p.comment.c_str() : nullptr);
        st.params.add(p.search);
        out->push_back(std::move(st));
        SigAdd &g = sigs[p.sig];
        g.reports++;
        g.first_ms = std::min(g.first_ms, in.received_ms);
        /* Ties go to the later report, as they would one at a time. */
        if (in.received_ms >= g.last_ms) {
            g.last_ms = in.received_ms;
            g.code = in.dec->rec.code;
            g.frames = &p.frames;
        }
        if (p.has_comment) {
            g.comments++;
            if (in.received_ms >= g.comment_ms) {
                g.comment_ms = in.received_ms;
                g.comment = &p.comment;
            }
        }
        days[{p.sig, day_of(in.received_ms)}]++;
        if (p.has_version) {
            VersionAdd &v = versions[{p.sig, p.version}];
            v.reports++;
            v.first_ms = std::min(v.first_ms, in.received_ms);
            v.last_ms = std::max(v.last_ms, in.received_ms);
        }
    }
    if (nr) {
        std::vector<const std::string *> names, comments;
        std::vector<std::string> frames;
        std::vector<int64_t> cols[6]; /* first_ms, last_ms, reports, comments, code, comment_ms */
        std::vector<bool> has_comment_ms;
        for (const auto &[sig, g] : sigs) {
            names.push_back(&sig);
            comments.push_back(g.comment);
            frames.push_back(g.frames ? *g.frames : std::string());
            cols[0].push_back(g.first_ms);
            cols[1].push_back(g.last_ms);
            cols[2].push_back(g.reports);
            cols[3].push_back(g.comments);
            cols[4].push_back(g.code);
            cols[5].push_back(g.comment_ms);
        }
        auto numbers = [](const std::vector<int64_t> &v, const std::vector<const std::string *> *present) {
            std::string t = "{";
            for (size_t i = 0; i < v.size(); i++) {
                if (i) t += ',';
                t += present && !(*present)[i] ? "NULL" : std::to_string(v[i]);
            }
            return t + "}";
        };
        Step st{cstore_q::up_sig.pg, {}};
        st.params.add(text_array(names));
        for (int c = 0; c < 5; c++) st.params.add(numbers(cols[c], nullptr));
        st.params.add(bytea_array(frames));
        st.params.add(text_array(comments));
        st.params.add(numbers(cols[5], &comments));
        st.params.add(s->node);
        st.params.add((int64_t)nr);
        out->push_back(std::move(st));
    }
    for (const auto &[key, n] : days) {
        Step st{cstore_q::up_day.pg, {}};
        st.params.add(key.first);
        st.params.add(key.second);
        st.params.add(n);
        out->push_back(std::move(st));
    }
    for (const auto &[key, v] : versions) {
        Step st{cstore_q::up_version.pg, {}};
        st.params.add(key.first);
        st.params.add(key.second);
        st.params.add(v.reports);
        st.params.add(v.first_ms);
        st.params.add(v.last_ms);
        out->push_back(std::move(st));
    }
    /* After the signatures' rows, the groups' (their own order within). */
    if (nr) {
        std::vector<std::string> frames(nr);
        for (uint32_t i = 0; i < nr; i++) frames[i] = prep[i].frames;
        for (const cstore_stmt &g : cstore_groups_put(cstore_dialect::pg, reports, nr, ids.data(), frames.data())) {
            Step st{g.sql, {}};
            group_params(g.params, &st.params);
            out->push_back(std::move(st));
        }
    }
    for (uint32_t i = 0; i < nj; i++) {
        Step st{cstore_q::ins_reject.pg, {}};
        st.params.add(rejects[i].received_ms);
        st.params.add(utf8(rejects[i].peer ? rejects[i].peer : ""));
        st.params.add(utf8(rejects[i].reason ? rejects[i].reason : "unknown"));
        st.params.add_bytes(rejects[i].data ? rejects[i].data : (const uint8_t *)"", rejects[i].n);
        out->push_back(std::move(st));
    }
    if (nj) {
        Step st{cstore_q::trim_rejects.pg, {}};
        st.params.add((int64_t)CSTORE_REJECTS_KEPT);
        out->push_back(std::move(st));
    }
}

int prepare_all(Pg *s, const cstore_report_in *reports, uint32_t nr, std::vector<Prepared> *prep)
{
    prep->resize(nr);
    for (uint32_t i = 0; i < nr; i++) {
        const int st = prepare_report(s, reports[i], &(*prep)[i]);
        if (st != CSTORE_OK) return st;
    }
    return CSTORE_OK;
}

/* Tells one batch from another (the writer puts a failed batch again as it was). */
uint64_t fingerprint(const cstore_report_in *r, uint32_t nr, const cstore_reject_in *j, uint32_t nj)
{
    uint64_t f = 1469598103934665603ull;
    auto mix = [&f](uint64_t v) { f = (f ^ v) * 1099511628211ull; };
    for (uint32_t i = 0; i < nr; i++) {
        mix((uint64_t)r[i].received_ms);
        mix(r[i].n);
        mix((uint64_t)(uintptr_t)r[i].data);
    }
    for (uint32_t i = 0; i < nj; i++) {
        mix((uint64_t)j[i].received_ms);
        mix(j[i].n);
    }
    return f;
}

/* Ids for n new reports from the shared sequence. */
int draw_ids(Pg *s, uint32_t n, std::vector<int64_t> *ids)
{
    Params p;
    p.add((int64_t)n);
    Res r = run_bounded(s, "SELECT nextval('reports_id_seq') FROM generate_series(1, $1::int)", &p);
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) != (int)n) return fail_res(s, r.get());
    ids->resize(n);
    for (uint32_t i = 0; i < n; i++) (*ids)[i] = num(r.get(), (int)i, 0);
    std::sort(ids->begin(), ids->end());
    return CSTORE_OK;
}

std::string id_array(const std::vector<int64_t> &ids)
{
    std::string t = "{";
    for (size_t i = 0; i < ids.size(); i++) {
        if (i) t += ',';
        t += std::to_string(ids[i]);
    }
    return t + "}";
}

/* Whether the batch of the unsure put was committed after all: 1 with its
 * ids in ids, 0 when it was not, or a CSTORE_ code. */
int settle_unsure(Pg *s, uint32_t nr, int64_t *ids)
{
    Params p;
    p.add(s->unsure.token);
    Res r = run_bounded(s, "SELECT 1 FROM commits WHERE token = $1", &p);
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return fail_res(s, r.get());
    const bool found = PQntuples(r.get()) == 1;
    if (found && ids)
        for (uint32_t i = 0; i < nr; i++) ids[i] = s->unsure.ids[i];
    s->unsure = Unsure();
    return found ? 1 : 0;
}

/* Sends the batch as one pipeline and reads every answer. *sent_commit
 * tells whether the COMMIT went out. */
int put_pipelined(Pg *s, const cstore_report_in *reports, uint32_t nr, const cstore_reject_in *rejects,
                  uint32_t nj, const std::vector<int64_t> &ids, const std::string &token, bool *sent_commit)
{
    std::vector<Prepared> prep;
    int pst = prepare_all(s, reports, nr, &prep);
    if (pst != CSTORE_OK) return pst;
    std::vector<Step> steps;
    batch_steps(s, reports, prep, ids, rejects, nj, &steps);

    PGconn *c = s->conn.get();
    if (!s->prepared) {
        for (const auto &st : batch_statements) {
            Res r(PQprepare(c, st.name, st.sql, 0, nullptr));
            if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return fail_res(s, r.get());
        }
        s->prepared = true;
    }
    if (!PQenterPipelineMode(c)) return fail_res(s, nullptr);
    struct Leave {
        Pg *s;
        ~Leave()
        {
            if (s->conn && PQpipelineStatus(s->conn.get()) != PQ_PIPELINE_OFF) PQexitPipelineMode(s->conn.get());
        }
    } leave{s};
    int sent = 0;
    /* name: a prepared statement; otherwise sql is sent as it is. */
    auto send_as = [&](const char *name, const char *sql, Params *p) {
        p->ready();
        const int ok = name ? PQsendQueryPrepared(c, name, (int)p->vals.size(), p->vals.data(), p->lens.data(),
                                                  p->fmts.data(), 0)
                            : PQsendQueryParams(c, sql, (int)p->vals.size(), nullptr, p->vals.data(),
                                                p->lens.data(), p->fmts.data(), 0);
        if (!ok) return false;
        sent++;
        return true;
    };
    auto send = [&](const char *sql, Params *p) {
        for (const auto &st : batch_statements)
            if (st.sql == sql) return send_as(st.name, sql, p);
        return send_as(nullptr, sql, p);
    };
    bool all = true;
    {
        Params none;
        all = send("BEGIN", &none);
    }
    for (size_t i = 0; all && i < steps.size(); i++) all = send(steps[i].sql, &steps[i].params);
    const int64_t now = cclock_now_ms();
    if (all && s->batches % 1000 == 1) {
        Params p;
        p.add(now - COMMITS_KEPT_MS);
        all = send(trim_commits_sql, &p);
    }
    if (all) {
        Params p;
        p.add(token);
        p.add(now);
        p.add(id_array(ids));
        all = send(ins_commit_sql, &p);
    }
    if (all) {
        Params none;
        all = send("COMMIT", &none);
        *sent_commit = all;
    }
    if (!PQpipelineSync(c)) all = false;
    if (!all) {
        s->error = clean(s, PQerrorMessage(c));
        return CSTORE_UNAVAILABLE;
    }
    /* Every statement's result and the sync's. */
    int status = CSTORE_OK;
    const int64_t deadline = steady_ms() + ANSWER_WAIT_MS;
    for (int got = 0; got < sent;) {
        if (!wait_answer(s, deadline)) return CSTORE_UNAVAILABLE;
        Res r(PQgetResult(c));
        if (!r) {
            if (broken(s)) return fail_res(s, nullptr);
            continue; /* the end of one statement's results */
        }
        const ExecStatusType t = PQresultStatus(r.get());
        got++;
        if (t == PGRES_PIPELINE_ABORTED) continue;
        if (t != PGRES_COMMAND_OK && t != PGRES_TUPLES_OK && status == CSTORE_OK) status = fail_res(s, r.get());
    }
    for (;;) {
        if (!wait_answer(s, deadline)) return CSTORE_UNAVAILABLE;
        Res r(PQgetResult(c));
        if (!r) {
            if (broken(s)) return fail_res(s, nullptr);
            continue;
        }
        if (PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) break;
    }
    PQexitPipelineMode(c);
    if (status != CSTORE_OK && PQtransactionStatus(c) == PQTRANS_INERROR) {
        Params none;
        run_bounded(s, "ROLLBACK", &none); /* bounded like every other wait of the writer */
    }
    return status;
}

} // namespace

int put_batch(Pg *s, const cstore_report_in *reports, uint32_t nr, const cstore_reject_in *rejects, uint32_t nj,
              int64_t *ids)
{
    if (!s->writable || (nr && !reports) || (nj && !rejects)) return CSTORE_BADARG;
    for (uint32_t i = 0; i < nr; i++)
        if (!reports[i].dec || !reports[i].data || reports[i].n == 0 || reports[i].n > REPORT_DATA_MAX)
            return CSTORE_BADARG;
    try {
        int st = connect(s);
        if (st != CSTORE_OK) return st;
        const uint64_t fp = fingerprint(reports, nr, rejects, nj);
        if (s->unsure.set) {
            if (s->unsure.nr == nr && s->unsure.nj == nj && s->unsure.fingerprint == fp) {
                const int found = settle_unsure(s, nr, ids);
                if (found == 1) return CSTORE_OK;
                if (found != 0) return found;
            }
            s->unsure = Unsure();
        }
        std::vector<int64_t> new_ids;
        if (nr && (st = draw_ids(s, nr, &new_ids)) != CSTORE_OK) return st;
        const std::string token = s->token_base + "-" + std::to_string(++s->batches);
        bool sent_commit = false;
        st = put_pipelined(s, reports, nr, rejects, nj, new_ids, token, &sent_commit);
        if (st == CSTORE_OK) {
            for (uint32_t i = 0; ids && i < nr; i++) ids[i] = new_ids[i];
            return CSTORE_OK;
        }
        if (sent_commit && broken(s)) {
            s->unsure.set = true;
            s->unsure.token = token;
            s->unsure.ids = new_ids;
            s->unsure.nr = nr;
            s->unsure.nj = nj;
            s->unsure.fingerprint = fp;
        }
        return st;
    } catch (const std::bad_alloc &) {
        s->error = "out of memory";
        return CSTORE_FAIL;
    }
}


int put_plain(Pg *s, const cstore_report_in *reports, uint32_t nr, const cstore_reject_in *rejects, uint32_t nj)
{
    std::vector<Prepared> prep;
    int st = prepare_all(s, reports, nr, &prep);
    if (st != CSTORE_OK) return st;
    std::vector<int64_t> ids;
    for (uint32_t i = 0; i < nr; i++) {
        Res id = run(s, "SELECT nextval('reports_id_seq')");
        if (PQresultStatus(id.get()) != PGRES_TUPLES_OK) return fail_res(s, id.get());
        ids.push_back(num(id.get(), 0, 0));
    }
    std::vector<Step> steps;
    batch_steps(s, reports, prep, ids, rejects, nj, &steps);
    for (Step &step : steps) {
        Res r = run(s, step.sql, &step.params);
        if (!ok(r)) return fail_res(s, r.get());
    }
    return CSTORE_OK;
}

} // namespace cpg
