/* cdecode.cpp - one packet's data into entries, record, signature and
 * comment, through the log entry walk and the record decoder only. */
#include "collector/cdecode.h"

#include <stdio.h>
#include <string.h>

#include "crashrec/status.h"

// Walks the entries once, keeping a copy of the newest payload, and decodes only the copy left
// when the walk ends. Earlier entries leave just their offset, count and length.
extern "C" int cdecode_parse(const uint8_t *data, uint32_t n, cdecode_report *out)
{
    if (!out) return CDECODE_BADARG;
    memset(out, 0, sizeof *out);
    if (!data && n > 0) return CDECODE_BADARG;
    if (!data || n == 0) return CDECODE_BADENTRIES;

    logentry_cursor cur;
    logentry_cursor_init(&cur, data, n);
    recbuf step, last;
    last.length = 0;
    uint32_t count = 0, offset = 0;
    int more;
    while ((more = logentry_next(&cur, &step, &count, &offset)) == 1) {
        /* Every entry takes at least a header, so the table cannot fill
         * before the data run out; the check keeps that a fact. */
        if (out->entry_count >= CDECODE_ENTRIES_MAX) return CDECODE_BADENTRIES;
        out->entries[out->entry_count++] = cdecode_entry{offset, count, step.length};
        out->count = count;
        last.length = step.length;
        // Copied at each step, because the call that ends the walk is handed step again and last
        // must still hold the final payload.
        memcpy(last.data, step.data, step.length);
    }
    // A walk that breaks off discards the entries already listed, so a failure never shows a
    // partial table.
    if (more < 0 || out->entry_count == 0) {
        memset(out, 0, sizeof *out);
        return CDECODE_BADENTRIES;
    }

    int st = crashrec_decode(&out->rec, &last);
    if (st != ST_OK) {
        // Released before the clearing, which would wipe the pointers to blocks a partial decode
        // may hold.
        crashrec_free(&out->rec);
        memset(out, 0, sizeof *out);
        return st == ST_NOMEM ? CDECODE_NOMEM : CDECODE_BADRECORD;
    }
    out->signature = crashrec_signature(&out->rec);
    crashrec_signature_text(out->signature, out->sigtext);
    const crashrec &r = out->rec;
    if (r.item_count > 0 && r.items[r.item_count - 1].type == ITEM_TEXT) {
        // Points into the record, not a copy: the comment dies with cdecode_free.
        const char *t = (const char *)r.items[r.item_count - 1].data;
        out->comment = t ? t : "";
    }
    // Without a quad the version stays "" from the first memset. Four five-digit numbers and three
    // dots make 23 characters, which fit with the terminator.
    if (r.quad_present)
        snprintf(out->version, sizeof out->version, "%u.%u.%u.%u", (unsigned)r.quad[0],
                 (unsigned)r.quad[1], (unsigned)r.quad[2], (unsigned)r.quad[3]);
    return CDECODE_OK;
}

extern "C" void cdecode_free(cdecode_report *r)
{
    if (!r) return;
    crashrec_free(&r->rec);
    memset(r, 0, sizeof *r);
}

extern "C" const char *cdecode_reason(int status)
{
    switch (status) {
    case CDECODE_OK: return "ok";
    case CDECODE_BADENTRIES: return "bad_entries";
    case CDECODE_BADRECORD: return "bad_record";
    case CDECODE_NOMEM: return "no_memory";
    case CDECODE_BADARG: return "bad_argument";
    default: return "unknown";
    }
}
