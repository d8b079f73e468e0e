/* sbdrecv_fmt.cpp - the output side of the receiving tool. The report
 * module reads the entries and the last record, as every side does; this
 * module only prints them, field by field. */
#include "sbd/sbdrecv/sbdrecv_fmt.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "crashlog/logentry.h"
#include "crashrec/crashmap.h"
#include "crashrec/crashrec.h"
#include "crashrec/status.h"
#include "report/reportdata.h"

typedef struct sf_out {
    sbdrecv_sink sink;
    void *ctx;
} sf_out;

static void sf_printf(const sf_out *o, const char *fmt, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 2, 3)))
#endif
    ;

static void sf_printf(const sf_out *o, const char *fmt, ...)
{
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    o->sink(o->ctx, line);
}

extern "C" void sbdrecv_put_text(const char *text, sbdrecv_sink sink, void *ctx)
{
    if (!sink) return;
    if (!text) {
        sink(ctx, "none");
        return;
    }
    char chunk[128];
    size_t k = 0;
    chunk[k++] = '"';
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        if (k > sizeof chunk - 6) { /* room for the longest escape and NUL */
            chunk[k] = '\0';
            sink(ctx, chunk);
            k = 0;
        }
        unsigned c = *p;
        if (c == '"' || c == '\\') {
            chunk[k++] = '\\';
            chunk[k++] = (char)c;
        } else if (c == '\n') {
            chunk[k++] = '\\';
            chunk[k++] = 'n';
        } else if (c == '\r') {
            chunk[k++] = '\\';
            chunk[k++] = 'r';
        } else if (c == '\t') {
            chunk[k++] = '\\';
            chunk[k++] = 't';
        } else if (c < 0x20 || c > 0x7E) {
            static const char hex[] = "0123456789ABCDEF";
            chunk[k++] = '\\';
            chunk[k++] = 'x';
            chunk[k++] = hex[c >> 4];
            chunk[k++] = hex[c & 15u];
        } else {
            chunk[k++] = (char)c;
        }
    }
    chunk[k++] = '"';
    chunk[k] = '\0';
    sink(ctx, chunk);
}

static void sf_field_text(const sf_out *o, const char *label, const char *text)
{
    sf_printf(o, "  %-12s ", label);
    sbdrecv_put_text(text, o->sink, o->ctx);
    o->sink(o->ctx, "\n");
}

static const char *sf_status_name(int st)
{
    switch (st) {
    case ST_OK: return "ST_OK";
    case ST_NOMEM: return "ST_NOMEM";
    case ST_NOFILE: return "ST_NOFILE";
    case ST_TRUNC: return "ST_TRUNC";
    case ST_BADARG: return "ST_BADARG";
    case ST_BADDATA: return "ST_BADDATA";
    default: return "unknown status";
    }
}

/* The code's name in parentheses after its number, or nothing. */
static void sf_code(const sf_out *o, uint32_t code)
{
    const char *name = crashmap_code_name(code);
    if (name)
        sf_printf(o, "  %-12s 0x%08X (%s)\n", "code", (unsigned)code, name);
    else
        sf_printf(o, "  %-12s 0x%08X\n", "code", (unsigned)code);
}

static const char *sf_item_name(uint32_t type)
{
    switch (type) {
    case ITEM_BYTE: return "ITEM_BYTE";
    case ITEM_WORDS: return "ITEM_WORDS";
    case ITEM_RAW16: return "ITEM_RAW16";
    case ITEM_TEXT: return "ITEM_TEXT";
    default: return "type";
    }
}

static void sf_item(const sf_out *o, uint32_t index, const crashrec_item *it)
{
    sf_printf(o, "    #%u %s", index, sf_item_name(it->type));
    switch (it->type) {
    case ITEM_BYTE:
        if (it->data)
            sf_printf(o, " 0x%02X\n", *(const uint8_t *)it->data);
        else
            o->sink(o->ctx, " (no byte)\n");
        break;
    case ITEM_WORDS:
        if (!it->data) {
            o->sink(o->ctx, " (no words)\n");
            break;
        }
        o->sink(o->ctx, "\n");
        for (uint32_t w = 0; w < 17; w += 6) {
            o->sink(o->ctx, "      ");
            for (uint32_t k = w; k < w + 6 && k < 17; k++) {
                uint32_t v;
                memcpy(&v, (const uint8_t *)it->data + 4 * k, 4);
                sf_printf(o, " %08X", (unsigned)v);
            }
            o->sink(o->ctx, "\n");
        }
        break;
    case ITEM_RAW16:
        if (!it->data) {
            o->sink(o->ctx, " (no bytes)\n");
            break;
        }
        for (uint32_t k = 0; k < 16; k++)
            sf_printf(o, " %02X", ((const uint8_t *)it->data)[k]);
        o->sink(o->ctx, "\n");
        break;
    case ITEM_TEXT:
        o->sink(o->ctx, " ");
        sbdrecv_put_text((const char *)it->data, o->sink, o->ctx);
        o->sink(o->ctx, "\n");
        break;
    default:
        sf_printf(o, " %u (no data)\n", (unsigned)it->type);
        break;
    }
}

static void sf_record(const sf_out *o, const crashrec *rec)
{
    sf_code(o, rec->code);
    int full = rec->code != CRASHREC_CODE_SHORT;
    if (full) {
        sf_printf(o, "  %-12s 0x%08X\n", "word1", (unsigned)rec->word1);
        sf_printf(o, "  %-12s 0x%08X\n", "word2", (unsigned)rec->word2);
    }
    sf_printf(o, "  %-12s %u\n", "str_flag", (unsigned)rec->str_flag);
    sf_field_text(o, "str1", rec->str1);
    if (!full) return;
    sf_field_text(o, "str2", rec->str2);

    sf_printf(o, "  %-12s %u\n", "frames", (unsigned)rec->frame_count);
    for (uint32_t i = 0; i < rec->frame_count && rec->frames; i++) {
        const crashrec_frame *f = &rec->frames[i];
        sf_printf(o, "    #%u module %u offset 0x%08X", i + 1, (unsigned)f->module,
                  (unsigned)f->offset);
        if (f->module == 0) {
            o->sink(o->ctx, " (no module)\n");
        } else if (f->module > rec->module_count || !rec->modules) {
            o->sink(o->ctx, " (beyond the module list)\n");
        } else {
            o->sink(o->ctx, " ");
            sbdrecv_put_text(rec->modules[f->module - 1].name, o->sink, o->ctx);
            o->sink(o->ctx, "\n");
        }
    }
    sf_printf(o, "  %-12s %u\n", "modules", (unsigned)rec->module_count);
    for (uint32_t i = 0; i < rec->module_count && rec->modules; i++) {
        sf_printf(o, "    #%u stamp 0x%08X name ", i + 1, (unsigned)rec->modules[i].stamp);
        sbdrecv_put_text(rec->modules[i].name, o->sink, o->ctx);
        o->sink(o->ctx, "\n");
    }
    sf_field_text(o, "str3", rec->str3);
    if (rec->quad_present)
        sf_printf(o, "  %-12s %u %u %u %u\n", "quad", rec->quad[0], rec->quad[1], rec->quad[2],
                  rec->quad[3]);
    else
        sf_printf(o, "  %-12s none\n", "quad");
    sf_printf(o, "  %-12s %u\n", "items", (unsigned)rec->item_count);
    for (uint32_t i = 0; i < rec->item_count && rec->items; i++) sf_item(o, i + 1, &rec->items[i]);
}

extern "C" int sbdrecv_format(const uint8_t *data, uint32_t n, sbdrecv_sink sink, void *ctx)
{
    if (!sink) return -1;
    sf_out out = {sink, ctx};
    const sf_out *o = &out;
    if (!data && n) {
        o->sink(o->ctx, "report: no data\n");
        return -1;
    }
    sf_printf(o, "report: %u bytes\n", (unsigned)n);
    if (n == 0) {
        o->sink(o->ctx, "error: no log entry\n");
        return -1;
    }

    reportdata r;
    const int st = reportdata_parse(data, n, &r);
    for (uint32_t i = 0; i < r.entry_count; i++)
        sf_printf(o, "entry %u at offset %u: count %u, record %u bytes\n", (unsigned)(i + 1),
                  (unsigned)r.entries[i].offset, (unsigned)r.entries[i].count,
                  (unsigned)r.entries[i].length);
    if (st == REPORTDATA_BADENTRIES)
        sf_printf(o, "error: no valid log entry at offset %u (%u bytes left)\n", (unsigned)r.bad_offset,
                  (unsigned)(n - r.bad_offset));
    if (r.entry_count == 0) return -1;

    const reportdata_entry last = r.entries[r.entry_count - 1];
    sf_printf(o, "last entry: %u at offset %u, count %u\n", (unsigned)r.entry_count, (unsigned)last.offset,
              (unsigned)last.count);
    int rst = st;
    if (st == REPORTDATA_BADENTRIES) /* the entries before the fault are whole: show their last record */
        rst = reportdata_parse(data, last.offset + LOGENTRY_HEADER + last.length, &r);
    if (rst != REPORTDATA_OK) {
        sf_printf(o, "error: the last record does not decode (%s)\n", sf_status_name(r.rec_status));
        return -1;
    }
    o->sink(o->ctx, "record:\n");
    sf_record(o, &r.rec);
    sf_printf(o, "signature: %s\n", r.sigtext);
    reportdata_free(&r);
    return st == REPORTDATA_OK ? 0 : -1;
}
