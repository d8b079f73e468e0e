// testrec.cpp - helpers shared by the crash record tests.
#include "crashrec/tests/testrec.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "util/heap.h"

char *th_dup(const char *text)
{
    return text ? heap_strdup(text) : nullptr;
}

char *th_dup(const std::string &text)
{
    return heap_strdup(text.c_str());
}

void *th_byte_block(uint8_t value)
{
    uint8_t *p = (uint8_t *)heap_malloc(1);
    *p = value;
    return p;
}

void *th_words_block(uint32_t first)
{
    uint32_t *w = (uint32_t *)heap_calloc(17, sizeof(uint32_t));
    for (uint32_t i = 0; i < 17; i++) w[i] = first + i;
    return w;
}

void *th_raw_block(uint8_t first)
{
    uint8_t *b = (uint8_t *)heap_malloc(16);
    for (int i = 0; i < 16; i++) b[i] = (uint8_t)(first + i);
    return b;
}

void th_set_frames(crashrec *rec, const std::vector<std::pair<uint32_t, uint32_t>> &frames)
{
    rec->frame_count = (uint32_t)frames.size();
    rec->frames = nullptr;
    if (frames.empty()) return;
    rec->frames = (crashrec_frame *)heap_calloc(frames.size(), sizeof(crashrec_frame));
    for (size_t i = 0; i < frames.size(); i++) {
        rec->frames[i].module = frames[i].first;
        rec->frames[i].offset = frames[i].second;
    }
}

void th_set_modules(crashrec *rec,
                    const std::vector<std::pair<uint32_t, const char *>> &modules)
{
    rec->module_count = (uint32_t)modules.size();
    rec->modules = nullptr;
    if (modules.empty()) return;
    rec->modules = (crashrec_module *)heap_calloc(modules.size(), sizeof(crashrec_module));
    for (size_t i = 0; i < modules.size(); i++) {
        rec->modules[i].stamp = modules[i].first;
        rec->modules[i].name = th_dup(modules[i].second);
    }
}

void th_push_item(crashrec *rec, uint32_t type, void *data)
{
    size_t n = rec->item_count + 1;
    rec->items = (crashrec_item *)(rec->items ? heap_realloc(rec->items, n * sizeof(crashrec_item))
                                              : heap_malloc(n * sizeof(crashrec_item)));
    rec->items[rec->item_count].type = type;
    rec->items[rec->item_count].data = data;
    rec->item_count++;
}

void th_rich_record(crashrec *rec, uint32_t code)
{
    memset(rec, 0, sizeof *rec);
    rec->code = code;
    rec->word1 = 0x11111111;
    rec->word2 = 0x22222222;
    rec->str_flag = 3;
    rec->str1 = th_dup("first");
    rec->str2 = th_dup("second text");
    th_set_frames(rec, {{1, 0x1000}, {2, 0x2000}, {0, 0x30}});
    th_set_modules(rec, {{0xA1, "game.exe"}, {0xB2, nullptr}, {0xC3, "kernel.dll"}});
    rec->str3 = th_dup("third");
    rec->quad_present = 1;
    rec->quad[0] = 0x0102;
    rec->quad[1] = 0x0304;
    rec->quad[2] = 0x0506;
    rec->quad[3] = 0x0708;
    th_push_item(rec, ITEM_BYTE, code == CRASHREC_CODE_ACCESS ? th_byte_block(0x5A) : nullptr);
    th_push_item(rec, ITEM_WORDS, th_words_block(100));
    th_push_item(rec, ITEM_RAW16, th_raw_block(0x40));
    th_push_item(rec, ITEM_TEXT, th_dup("a comment"));
    th_push_item(rec, 9, nullptr);
    th_push_item(rec, ITEM_TEXT, nullptr);
}

Bytes th_bytes(const recbuf &rb)
{
    return Bytes(rb.data, rb.data + (rb.length <= RECBUF_MAX ? rb.length : RECBUF_MAX));
}

void th_set(recbuf *rb, const Bytes &bytes)
{
    memset(rb, 0, sizeof *rb);
    size_t n = bytes.size() < RECBUF_MAX ? bytes.size() : RECBUF_MAX;
    if (n) memcpy(rb->data, bytes.data(), n);
    rb->length = (uint32_t)n;
}

Bytes th_hex(const char *hex)
{
    Bytes out;
    int hi = -1;
    for (const char *p = hex; *p; p++) {
        if (!isxdigit((unsigned char)*p)) continue;
        int v = isdigit((unsigned char)*p) ? *p - '0' : (toupper((unsigned char)*p) - 'A' + 10);
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back((uint8_t)(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

// Texts as the format carries them: null and "" are one and the same.
static bool th_text_eq(const char *a, const char *b)
{
    const char *x = a ? a : "";
    const char *y = b ? b : "";
    return strcmp(x, y) == 0;
}

// The text that ends a record filling the buffer may be cut to fit.
static bool th_text_eq_or_cut(const char *a, const char *b, bool may_cut)
{
    if (!may_cut) return th_text_eq(a, b);
    const char *x = a ? a : "";
    const char *y = b ? b : "";
    return strncmp(x, y, strlen(y)) == 0;
}

static std::string th_show(const char *t)
{
    return t ? '"' + std::string(t) + '"' : std::string("null");
}

#define TH_FAIL(msg) return ::testing::AssertionFailure() << msg

::testing::AssertionResult th_reads_back_as(const crashrec *w, const crashrec *r,
                                            uint32_t written_length)
{
    const bool filled = written_length == RECBUF_MAX;
    if (r->code != w->code) TH_FAIL("code " << r->code << " != " << w->code);
    if (r->frame_aux) TH_FAIL("frame_aux present after a read");

    // A read never leaves an empty text: it is absent.
    const char *texts[] = {r->str1, r->str2, r->str3};
    for (const char *t : texts)
        if (t && !*t) TH_FAIL("an empty text read back as present");

    if (w->code == CRASHREC_CODE_SHORT) {
        if (r->str_flag != w->str_flag) TH_FAIL("str_flag " << r->str_flag << " != " << w->str_flag);
        if (w->str_flag && !th_text_eq_or_cut(w->str1, r->str1, filled))
            TH_FAIL("str1 " << th_show(r->str1) << " != " << th_show(w->str1));
        if (!w->str_flag && r->str1) TH_FAIL("str1 read back without str_flag");
        if (r->word1 || r->word2 || r->str2 || r->frame_count || r->frames || r->module_count ||
            r->modules || r->str3 || r->quad_present || r->quad[0] || r->quad[1] || r->quad[2] ||
            r->quad[3] || r->item_count || r->items)
            TH_FAIL("a short record read back with fields beyond str1");
        return ::testing::AssertionSuccess();
    }

    if (r->word1 != w->word1) TH_FAIL("word1");
    if (r->word2 != w->word2) TH_FAIL("word2");
    if (r->str_flag != w->str_flag) TH_FAIL("str_flag");
    if (w->str_flag) {
        if (!th_text_eq(w->str1, r->str1)) TH_FAIL("str1 " << th_show(r->str1) << " != " << th_show(w->str1));
        if (!th_text_eq(w->str2, r->str2)) TH_FAIL("str2 " << th_show(r->str2) << " != " << th_show(w->str2));
    } else if (r->str1 || r->str2) {
        TH_FAIL("str1/str2 read back without str_flag");
    }

    if (r->frame_count != w->frame_count) TH_FAIL("frame_count " << r->frame_count << " != " << w->frame_count);
    if ((r->frames != nullptr) != (r->frame_count != 0)) TH_FAIL("frames presence");
    for (uint32_t i = 0; i < w->frame_count; i++) {
        if (r->frames[i].module != w->frames[i].module || r->frames[i].offset != w->frames[i].offset)
            TH_FAIL("frame " << i);
    }

    if (r->module_count != w->module_count) TH_FAIL("module_count " << r->module_count << " != " << w->module_count);
    if ((r->modules != nullptr) != (r->module_count != 0)) TH_FAIL("modules presence");
    for (uint32_t i = 0; i < w->module_count; i++) {
        if (r->modules[i].stamp != w->modules[i].stamp) TH_FAIL("module " << i << " stamp");
        if (!th_text_eq(w->modules[i].name, r->modules[i].name)) TH_FAIL("module " << i << " name");
        if (r->modules[i].name && !*r->modules[i].name) TH_FAIL("module " << i << " empty name present");
    }

    if (!th_text_eq(w->str3, r->str3)) TH_FAIL("str3 " << th_show(r->str3) << " != " << th_show(w->str3));
    if (r->quad_present != w->quad_present) TH_FAIL("quad_present");
    for (int q = 0; q < 4; q++) {
        uint16_t want = w->quad_present ? w->quad[q] : 0;
        if (r->quad[q] != want) TH_FAIL("quad " << q);
    }

    if (r->item_count != w->item_count) TH_FAIL("item_count " << r->item_count << " != " << w->item_count);
    if ((r->items != nullptr) != (r->item_count != 0)) TH_FAIL("items presence");
    bool access = w->code == CRASHREC_CODE_ACCESS;
    for (uint32_t i = 0; i < w->item_count; i++) {
        const crashrec_item &a = w->items[i];
        const crashrec_item &b = r->items[i];
        if (a.type != b.type) TH_FAIL("item " << i << " type " << b.type << " != " << a.type);
        switch (a.type) {
        case ITEM_BYTE:
            if (access) {
                if (!b.data || *(const uint8_t *)b.data != *(const uint8_t *)a.data)
                    TH_FAIL("item " << i << " byte");
            } else if (b.data) {
                TH_FAIL("item " << i << " byte read back without the access code");
            }
            break;
        case ITEM_WORDS: {
            if (!b.data) TH_FAIL("item " << i << " words missing");
            const uint32_t *x = (const uint32_t *)a.data;
            const uint32_t *y = (const uint32_t *)b.data;
            for (int k = 0; k < 16; k++)
                if (x[k] != y[k]) TH_FAIL("item " << i << " word " << k);
            if (y[16] != (access ? x[16] : 0u)) TH_FAIL("item " << i << " word 17");
            break;
        }
        case ITEM_RAW16:
            if (!b.data || memcmp(a.data, b.data, 16) != 0) TH_FAIL("item " << i << " raw block");
            break;
        case ITEM_TEXT:
            if (!th_text_eq_or_cut((const char *)a.data, (const char *)b.data,
                                   filled && i + 1 == w->item_count))
                TH_FAIL("item " << i << " text " << th_show((const char *)b.data) << " != "
                                << th_show((const char *)a.data));
            if (b.data && !*(const char *)b.data) TH_FAIL("item " << i << " empty text present");
            break;
        default:
            if (b.data) TH_FAIL("item " << i << " of type " << a.type << " has data");
            break;
        }
    }
    return ::testing::AssertionSuccess();
}

void HeapBalance::SetUp()
{
    heap_fail_at(0);
    heap_start = heap_live_blocks();
}

void HeapBalance::TearDown()
{
    heap_fail_at(0);
    EXPECT_EQ(heap_live_blocks(), heap_start) << "heap blocks leaked or released twice";
}
