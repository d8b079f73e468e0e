/* mkreport_build.cpp - sample report data for tests and manual runs. The
 * records are built on the heap as the decoder would build them, so that
 * crashrec_add_text and crashrec_free apply to them unchanged. */
#include "sbd/tools/mkreport_build.h"

#include <stdio.h>
#include <string.h>

#include "crashlog/logentry.h"
#include "crashrec/crashrec.h"
#include "crashrec/reporthex.h"
#include "util/heap.h"
#include "crashrec/recbuf.h"
#include "crashrec/status.h"

extern "C" void mkreport_defaults(mkreport_opts *o)
{
    if (!o) return;
    o->entries = 1;
    o->count = 1;
    o->code = CRASHREC_CODE_ACCESS;
    o->frames = 4;
    o->text = NULL;
}

/* The modules of a small game and the places its threads stood. */
static const crashrec_module mk_modules[] = {
    {0x4F2A9C11u, (char *)"game.exe"},
    {0x4F2A9B70u, (char *)"render.dll"},
    {0x4F2A9A02u, (char *)"sound.dll"},
    {0x48025BE3u, (char *)"kernel32.dll"},
};
static const crashrec_frame mk_frames[MKREPORT_MAX_FRAMES] = {
    {2, 0x00013F80u}, {2, 0x00002B16u}, {1, 0x0000A2C4u}, {1, 0x00001E40u},
    {4, 0x0000B50Fu}, {0, 0x7C90E4F4u}, {3, 0x00004410u}, {1, 0x00009A10u},
    {1, 0x00009C3Au}, {2, 0x00020004u}, {2, 0x0001F2E8u}, {1, 0x00003000u},
    {4, 0x00016FD7u}, {1, 0x000012A0u}, {3, 0x00000F84u}, {1, 0x00001010u},
};
/* EAX EBX ECX EDX ESI EDI EBP ESP EIP EFLAGS CS DS ES FS GS SS, then the
 * address whose access failed. */
static const uint32_t mk_registers[17] = {
    0x00000000u, 0x0012F6A8u, 0x00000010u, 0x7C90E4F4u, 0x0A3C7E20u, 0x00000001u,
    0x0012F690u, 0x0012F670u, 0x10013F80u, 0x00010246u, 0x0000001Bu, 0x00000023u,
    0x00000023u, 0x0000003Bu, 0x00000000u, 0x00000023u, 0x00000010u,
};
static const uint8_t mk_code_bytes[16] = {
    0x8B, 0x48, 0x10, 0x85, 0xC9, 0x74, 0x0C, 0x8B,
    0x11, 0x51, 0xFF, 0x52, 0x08, 0x83, 0xC4, 0x04,
};

/* Fills rec with heap copies; ST_OK or ST_NOMEM (rec then fit for free). */
static int mk_full_record(crashrec *rec, const mkreport_opts *o)
{
    memset(rec, 0, sizeof *rec);
    rec->code = o->code;
    rec->word1 = 0x10013F80u; /* where it happened */
    rec->word2 = 0x00000010u; /* what it touched */
    rec->str_flag = 1;
    if (!(rec->str1 = heap_strdup("game.exe"))) return ST_NOMEM;
    if (!(rec->str2 = heap_strdup("1.4.2 build 2231"))) return ST_NOMEM;
    if (o->frames) {
        rec->frames = (crashrec_frame *)heap_calloc(o->frames, sizeof *rec->frames);
        if (!rec->frames) return ST_NOMEM;
        rec->frame_count = o->frames;
        memcpy(rec->frames, mk_frames, o->frames * sizeof *rec->frames);
    }
    uint32_t nmod = sizeof mk_modules / sizeof mk_modules[0];
    rec->modules = (crashrec_module *)heap_calloc(nmod, sizeof *rec->modules);
    if (!rec->modules) return ST_NOMEM;
    rec->module_count = nmod;
    for (uint32_t i = 0; i < nmod; i++) {
        rec->modules[i].stamp = mk_modules[i].stamp;
        if (!(rec->modules[i].name = heap_strdup(mk_modules[i].name))) return ST_NOMEM;
    }
    if (!(rec->str3 = heap_strdup("Windows 5.1 build 2600 Service Pack 3"))) return ST_NOMEM;
    rec->quad_present = 1;
    rec->quad[0] = 1, rec->quad[1] = 4, rec->quad[2] = 2, rec->quad[3] = 2231;

    rec->items = (crashrec_item *)heap_calloc(3, sizeof *rec->items);
    if (!rec->items) return ST_NOMEM;
    rec->item_count = 3;
    rec->items[0].type = ITEM_BYTE;
    rec->items[1].type = ITEM_WORDS;
    rec->items[2].type = ITEM_RAW16;
    uint8_t *access = (uint8_t *)heap_malloc(1);
    if (!(rec->items[0].data = access)) return ST_NOMEM;
    *access = 1; /* a write */
    if (!(rec->items[1].data = heap_malloc(sizeof mk_registers))) return ST_NOMEM;
    memcpy(rec->items[1].data, mk_registers, sizeof mk_registers);
    if (!(rec->items[2].data = heap_malloc(sizeof mk_code_bytes))) return ST_NOMEM;
    memcpy(rec->items[2].data, mk_code_bytes, sizeof mk_code_bytes);

    if (o->text) return crashrec_add_text(rec, o->text);
    return ST_OK;
}

/* Frames one encoded record at out + *off; 0, or -1 when it does not fit. */
static int mk_frame(const crashrec *rec, uint32_t count, uint8_t *out, uint32_t cap, uint32_t *off)
{
    recbuf rb;
    memset(&rb, 0, sizeof rb);
    if (crashrec_encode(rec, &rb) != ST_OK) return -1;
    int32_t used = logentry_encode(&rb, count, out + *off, cap - *off);
    if (used < 0) return -1;
    *off += (uint32_t)used;
    return 0;
}

extern "C" int32_t mkreport_build(const mkreport_opts *o, uint8_t *out, uint32_t cap)
{
    if (!o || !out || o->entries == 0 || o->frames > MKREPORT_MAX_FRAMES) return -1;
    if (cap > REPORT_DATA_MAX) cap = REPORT_DATA_MAX;
    uint32_t off = 0;

    /* Earlier crashes: short records, as an application reports its own. */
    for (uint32_t i = 1; i < o->entries; i++) {
        char text[64];
        static const char *const what[] = {
            "render.dll: device lost", "sound.dll: buffer underrun", "game.exe: save failed"};
        snprintf(text, sizeof text, "%s (earlier crash %u)", what[(i - 1) % 3], (unsigned)i);
        crashrec rec;
        memset(&rec, 0, sizeof rec);
        rec.code = CRASHREC_CODE_SHORT;
        rec.str_flag = 1;
        rec.str1 = text;
        if (mk_frame(&rec, i, out, cap, &off) != 0) return -1; /* rec owns no block */
    }

    crashrec rec;
    int st = mk_full_record(&rec, o);
    int framed = st == ST_OK ? mk_frame(&rec, o->count, out, cap, &off) : -1;
    crashrec_free(&rec);
    return framed == 0 ? (int32_t)off : -1;
}

extern "C" int32_t mkreport_hex(const uint8_t *data, uint32_t n, char *out)
{
    return reporthex_encode(data, n, out);
}
