/* reportdata.cpp - report data into entries, record, signature, comment
 * and version, through the log entry walk and the record decoder only. */
#include "report/reportdata.h"

#include <string.h>

#include "crashrec/status.h"

namespace {

/* Writes v in decimal at out and returns the end; the formatted-output
 * family is left out on purpose, as the shipped sender links this. */
char *put_decimal(char *out, uint32_t v)
{
    char digits[10];
    int k = 0;
    do {
        digits[k++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (k) *out++ = digits[--k];
    return out;
}

/* Everything that follows from a decoded record. */
void derive(reportdata *out)
{
    out->signature = crashrec_signature(&out->rec);
    crashrec_signature_text(out->signature, out->sigtext);
    const crashrec &r = out->rec;
    if (r.item_count > 0 && r.items && r.items[r.item_count - 1].type == ITEM_TEXT) {
        const char *t = (const char *)r.items[r.item_count - 1].data;
        out->comment = t ? t : "";
    }
    if (r.quad_present) {
        char *p = out->version;
        for (int i = 0; i < 4; i++) {
            if (i) *p++ = '.';
            p = put_decimal(p, r.quad[i]);
        }
        *p = '\0';
    }
}

/* Decodes payload into out->rec and derives the rest; on failure nothing
 * stays held and rec_status tells the decoder's word. */
int decode_record(const recbuf *payload, reportdata *out)
{
    int st = crashrec_decode(&out->rec, payload);
    out->rec_status = st;
    if (st != ST_OK) {
        crashrec_free(&out->rec);
        memset(&out->rec, 0, sizeof out->rec);
        return st == ST_NOMEM ? REPORTDATA_NOMEM : REPORTDATA_BADRECORD;
    }
    derive(out);
    return REPORTDATA_OK;
}

} // namespace

extern "C" int reportdata_parse(const uint8_t *data, uint32_t n, reportdata *out)
{
    if (!out) return REPORTDATA_BADARG;
    memset(out, 0, sizeof *out);
    if (!data && n > 0) return REPORTDATA_BADARG;
    if (!data || n == 0) return REPORTDATA_BADENTRIES;

    logentry_cursor cur;
    logentry_cursor_init(&cur, data, n);
    recbuf step, last;
    last.length = 0;
    uint32_t count = 0, offset = 0;
    int more;
    while ((more = logentry_next(&cur, &step, &count, &offset)) == 1) {
        /* Every entry takes at least a header, so the table cannot fill
         * before the data run out; the check keeps that a fact. */
        if (out->entry_count >= REPORTDATA_ENTRIES_MAX) {
            more = -1;
            break;
        }
        out->entries[out->entry_count++] = reportdata_entry{offset, count, step.length};
        last.length = step.length;
        memcpy(last.data, step.data, step.length);
    }
    if (more < 0 || out->entry_count == 0) {
        out->bad_offset = cur.pos;
        return REPORTDATA_BADENTRIES;
    }
    out->count = out->entries[out->entry_count - 1].count;
    int st = decode_record(&last, out);
    if (st != REPORTDATA_OK) out->count = 0;
    return st;
}

extern "C" int reportdata_parse_record(const recbuf *payload, reportdata *out)
{
    if (!out) return REPORTDATA_BADARG;
    memset(out, 0, sizeof *out);
    if (!payload) return REPORTDATA_BADARG;
    return decode_record(payload, out);
}

extern "C" uint32_t reportdata_last_offset(const reportdata *r)
{
    return r->entry_count ? r->entries[r->entry_count - 1].offset : 0;
}

extern "C" void reportdata_free(reportdata *r)
{
    if (!r) return;
    crashrec_free(&r->rec);
    memset(r, 0, sizeof *r);
}

extern "C" const char *reportdata_reason(int status)
{
    switch (status) {
    case REPORTDATA_OK: return "ok";
    case REPORTDATA_BADENTRIES: return "bad_entries";
    case REPORTDATA_BADRECORD: return "bad_record";
    case REPORTDATA_NOMEM: return "no_memory";
    case REPORTDATA_BADARG: return "bad_argument";
    default: return "unknown";
    }
}
