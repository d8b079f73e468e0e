/* crashrec_codec.cpp - the byte encoding of a crash record: the writer
 * (crashrec_encode), the reader (crashrec_decode) and the five cursor steps
 * they are built from.
 *
 * The layout has no magic, version or checksum. The code word selects a
 * short layout (code, then str_flag and str1) or a full one; integers are
 * little-endian and packed; a string is a 32-bit length and its bytes.
 * The writer allocates nothing and checks room before every field; on
 * overflow it stops with ST_TRUNC, leaving a prefix of the full encoding
 * whose frame or module count is repaired to the entries that fit. The
 * reader faces untrusted bytes: it never reads past the recbuf's length and
 * refuses a list count that the bytes left cannot hold before allocating
 * anything for it. */
#include "crashrec/crashrec.h"

#include <stdint.h>
#include <string.h>

#include "util/bytes.h"
#include "util/heap.h"
#include "util/progress.h"

/* Smallest encoded size of one list entry, used to refuse impossible
 * counts: a frame is two words, a module a stamp and a string length, an
 * item its type word. */
#define CRASHREC_FRAME_MIN  8u
#define CRASHREC_MODULE_MIN 8u
#define CRASHREC_ITEM_MIN   4u

#define CRASHREC_WORDS     17u /* words in an ITEM_WORDS block */
#define CRASHREC_WORDS_OUT 16u /* words that always travel */
#define CRASHREC_RAW_LEN   16u /* bytes in an ITEM_RAW16 block */

/* Room or bytes left between a cursor and an end; none when beyond it. */
static size_t crashrec_left(const uint8_t *cursor, const uint8_t *end)
{
    return cursor < end ? (size_t)(end - cursor) : 0;
}

/* ---- writer steps ---- */

extern "C" int crashrec_put_fixed(uint8_t **cursor, const void *src, uint32_t n,
                                  const uint8_t *end)
{
    PROGRESS_MARK();
    if (!cursor || !*cursor || !end || (n && !src)) {
        PROGRESS_MARK();
        return -1;
    }
    if (crashrec_left(*cursor, end) < n) {
        PROGRESS_MARK();
        return -1;
    }
    put_bytes(cursor, src, n);
    PROGRESS_MARK();
    return 0;
}

extern "C" int crashrec_put_str(uint8_t **cursor, const char *text, const uint8_t *end)
{
    PROGRESS_MARK();
    if (!cursor || !*cursor || !end) {
        PROGRESS_MARK();
        return -1;
    }
    size_t room = crashrec_left(*cursor, end);
    if (room < 4) {
        PROGRESS_MARK();
        return -1;
    }
    /* A text too long for the room left is cut so that it fills it. */
    size_t len = text ? strlen(text) : 0;
    if (len > room - 4) len = room - 4;

    uint8_t word[4];
    bytes_put_le32(word, (uint32_t)len);
    put_bytes(cursor, word, 4);
    put_bytes(cursor, text, (uint32_t)len);
    PROGRESS_MARK();
    return 0;
}

extern "C" int crashrec_put_overflow(const uint8_t *cursor, recbuf *out)
{
    PROGRESS_MARK();
    if (!out || !cursor || cursor < out->data || cursor > out->data + RECBUF_MAX) {
        PROGRESS_MARK();
        return ST_BADARG;
    }
    out->length = (uint32_t)(cursor - out->data);
    PROGRESS_MARK();
    return ST_TRUNC;
}

/* ---- reader steps ---- */

extern "C" int crashrec_get_fixed(const uint8_t **cursor, void *dst, uint32_t n,
                                  const uint8_t *end)
{
    PROGRESS_MARK();
    if (!cursor || !*cursor || !end || (n && !dst)) {
        PROGRESS_MARK();
        return -1;
    }
    if (crashrec_left(*cursor, end) < n) {
        PROGRESS_MARK();
        return -1;
    }
    get_bytes(cursor, dst, n);
    PROGRESS_MARK();
    return 0;
}

extern "C" int crashrec_get_str(const uint8_t **cursor, char **out, const uint8_t *end)
{
    PROGRESS_MARK();
    if (!cursor || !*cursor || !end || !out) {
        PROGRESS_MARK();
        return -1;
    }
    size_t left = crashrec_left(*cursor, end);
    if (left < 4) {
        PROGRESS_MARK();
        return -1;
    }
    uint32_t len = bytes_get_le32(*cursor);
    if (left - 4 < len) {
        PROGRESS_MARK();
        return -1;
    }
    uint8_t word[4];
    get_bytes(cursor, word, 4);
    if (len == 0) {
        /* An empty string reads as an absent text: the destination stays. */
        PROGRESS_MARK();
        return 0;
    }
    /* len is at most the bytes left, so len + 1 cannot wrap. */
    char *text = (char *)heap_malloc((size_t)len + 1);
    if (!text) {
        PROGRESS_MARK();
        return ST_NOMEM;
    }
    get_bytes(cursor, text, len);
    text[len] = '\0';
    *out = text;
    PROGRESS_MARK();
    return 0;
}

/* ---- writer ---- */

static int crashrec_put_u32(uint8_t **cursor, uint32_t v, const uint8_t *end)
{
    uint8_t word[4];
    bytes_put_le32(word, v);
    return crashrec_put_fixed(cursor, word, 4, end);
}

static int crashrec_put_u16(uint8_t **cursor, uint16_t v, const uint8_t *end)
{
    uint8_t half[2] = {(uint8_t)v, (uint8_t)(v >> 8)};
    return crashrec_put_fixed(cursor, half, 2, end);
}

/* Writes one item's type and payload. Returns 0, or -1 at the first field
 * that does not fit; what was written before it stays written. */
static int crashrec_put_item(uint8_t **cursor, const crashrec_item *item, int access,
                             const uint8_t *end)
{
    if (crashrec_put_u32(cursor, item->type, end) != 0) return -1;
    switch (item->type) {
    case ITEM_BYTE:
        if (access) return crashrec_put_fixed(cursor, item->data, 1, end);
        return 0;
    case ITEM_WORDS: {
        const uint32_t *words = (const uint32_t *)item->data;
        uint32_t n = access ? CRASHREC_WORDS : CRASHREC_WORDS_OUT;
        for (uint32_t w = 0; w < n; w++)
            if (crashrec_put_u32(cursor, words[w], end) != 0) return -1;
        return 0;
    }
    case ITEM_RAW16:
        return crashrec_put_fixed(cursor, item->data, CRASHREC_RAW_LEN, end);
    case ITEM_TEXT:
        return crashrec_put_str(cursor, (const char *)item->data, end);
    default:
        return 0;
    }
}

extern "C" int crashrec_encode(const crashrec *rec, recbuf *out)
{
    PROGRESS_MARK();
    if (!rec || !out) {
        PROGRESS_MARK();
        return ST_BADARG;
    }

    uint8_t *cur = out->data;
    const uint8_t *end = out->data + RECBUF_MAX;

    PROGRESS_MARK();
    if (crashrec_put_u32(&cur, rec->code, end) != 0) goto overflow;

    if (rec->code == CRASHREC_CODE_SHORT) {
        PROGRESS_MARK();
        if (rec->str_flag) {
            if (crashrec_put_u32(&cur, rec->str_flag, end) != 0) goto overflow;
            if (crashrec_put_str(&cur, rec->str1, end) != 0) goto overflow;
        }
        goto done;
    }

    PROGRESS_MARK();
    if (crashrec_put_u32(&cur, rec->word1, end) != 0) goto overflow;
    if (crashrec_put_u32(&cur, rec->word2, end) != 0) goto overflow;
    if (crashrec_put_u32(&cur, rec->str_flag, end) != 0) goto overflow;
    if (rec->str_flag) {
        PROGRESS_MARK();
        if (crashrec_put_str(&cur, rec->str1, end) != 0) goto overflow;
        if (crashrec_put_str(&cur, rec->str2, end) != 0) goto overflow;
    }

    /* Frames: an entry that does not fit whole ends the list there, and the
     * count already written is repaired to the entries before it. */
    PROGRESS_MARK();
    {
        uint8_t *count_at = cur;
        if (crashrec_put_u32(&cur, rec->frame_count, end) != 0) goto overflow;
        for (uint32_t i = 0; i < rec->frame_count; i++) {
            uint8_t *entry = cur;
            if (crashrec_put_u32(&cur, rec->frames[i].module, end) != 0 ||
                crashrec_put_u32(&cur, rec->frames[i].offset, end) != 0) {
                PROGRESS_MARK();
                bytes_put_le32(count_at, i);
                cur = entry;
                goto overflow;
            }
        }
    }

    /* Modules, repaired the same way; a module whose name was cut is whole. */
    PROGRESS_MARK();
    {
        uint8_t *count_at = cur;
        if (crashrec_put_u32(&cur, rec->module_count, end) != 0) goto overflow;
        for (uint32_t i = 0; i < rec->module_count; i++) {
            uint8_t *entry = cur;
            if (crashrec_put_u32(&cur, rec->modules[i].stamp, end) != 0 ||
                crashrec_put_str(&cur, rec->modules[i].name, end) != 0) {
                PROGRESS_MARK();
                bytes_put_le32(count_at, i);
                cur = entry;
                goto overflow;
            }
        }
    }

    PROGRESS_MARK();
    if (crashrec_put_str(&cur, rec->str3, end) != 0) goto overflow;
    if (crashrec_put_u16(&cur, rec->quad_present, end) != 0) goto overflow;
    if (rec->quad_present) {
        for (int q = 0; q < 4; q++)
            if (crashrec_put_u16(&cur, rec->quad[q], end) != 0) goto overflow;
    }

    /* Items get no repair: the count keeps its value and whatever of the
     * failing item was written stays in the length. */
    PROGRESS_MARK();
    if (crashrec_put_u32(&cur, rec->item_count, end) != 0) goto overflow;
    {
        int access = rec->code == CRASHREC_CODE_ACCESS;
        for (uint32_t i = 0; i < rec->item_count; i++) {
            if (crashrec_put_item(&cur, &rec->items[i], access, end) != 0) goto overflow;
        }
    }

done:
    out->length = (uint32_t)(cur - out->data);
    PROGRESS_MARK();
    return ST_OK;

overflow:
    PROGRESS_MARK();
    return crashrec_put_overflow(cur, out);
}

/* ---- reader ---- */

static int crashrec_get_u32(const uint8_t **cursor, uint32_t *v, const uint8_t *end)
{
    uint8_t word[4];
    if (crashrec_get_fixed(cursor, word, 4, end) != 0) return -1;
    *v = bytes_get_le32(word);
    return 0;
}

static int crashrec_get_u16(const uint8_t **cursor, uint16_t *v, const uint8_t *end)
{
    uint8_t half[2];
    if (crashrec_get_fixed(cursor, half, 2, end) != 0) return -1;
    *v = (uint16_t)(half[0] | (half[1] << 8));
    return 0;
}

/* Allocates a zeroed list for count entries of size bytes each, unless the
 * bytes left cannot hold count entries of at least min bytes: such a count
 * is refused (-1) before any allocation, so no list smaller than the count
 * is ever filled and no size computation can wrap. Returns 0 with *list
 * set, -1 for a refused count, ST_NOMEM when the allocation fails. */
static int crashrec_alloc_list(void **list, uint32_t count, size_t size, size_t min,
                               const uint8_t *cursor, const uint8_t *end)
{
    if (count > crashrec_left(cursor, end) / min) return -1;
    void *p = heap_calloc(count, size);
    if (!p) return ST_NOMEM;
    *list = p;
    return 0;
}

/* Reads one item's type and payload into *item, attaching each block to the
 * item the moment it is allocated. Returns 0, -1 for data that end too
 * early, ST_NOMEM for a failed allocation. */
static int crashrec_get_item(const uint8_t **cursor, crashrec_item *item, int access,
                             const uint8_t *end)
{
    if (crashrec_get_u32(cursor, &item->type, end) != 0) return -1;
    switch (item->type) {
    case ITEM_BYTE:
        if (!access) return 0;
        item->data = heap_calloc(1, 1);
        if (!item->data) return ST_NOMEM;
        return crashrec_get_fixed(cursor, item->data, 1, end);
    case ITEM_WORDS: {
        uint32_t *words = (uint32_t *)heap_calloc(CRASHREC_WORDS, sizeof(uint32_t));
        if (!words) return ST_NOMEM;
        item->data = words;
        uint32_t n = access ? CRASHREC_WORDS : CRASHREC_WORDS_OUT;
        for (uint32_t w = 0; w < n; w++)
            if (crashrec_get_u32(cursor, &words[w], end) != 0) return -1;
        return 0;
    }
    case ITEM_RAW16:
        item->data = heap_calloc(1, CRASHREC_RAW_LEN);
        if (!item->data) return ST_NOMEM;
        return crashrec_get_fixed(cursor, item->data, CRASHREC_RAW_LEN, end);
    case ITEM_TEXT:
        return crashrec_get_str(cursor, (char **)&item->data, end);
    default:
        return 0;
    }
}

extern "C" int crashrec_decode(crashrec *rec, const recbuf *in)
{
    PROGRESS_MARK();
    /* A length above the data area would send the reader past the buffer. */
    if (!rec || !in || in->length > RECBUF_MAX) {
        PROGRESS_MARK();
        return ST_BADARG;
    }

    PROGRESS_MARK();
    memset(rec, 0, sizeof *rec);

    /* Data that run out count as a record cut by a full buffer only when the
     * buffer is full; shorter data are simply malformed. */
    int fail = in->length == RECBUF_MAX ? ST_TRUNC : ST_BADDATA;
    int st = 0;
    const uint8_t *cur = in->data;
    const uint8_t *end = in->data + in->length;

    PROGRESS_MARK();
    if (crashrec_get_u32(&cur, &rec->code, end) != 0) goto failed;

    if (rec->code == CRASHREC_CODE_SHORT) {
        PROGRESS_MARK();
        if (cur < end) {
            if (crashrec_get_u32(&cur, &rec->str_flag, end) != 0) goto failed;
            st = crashrec_get_str(&cur, &rec->str1, end);
            if (st != 0) goto stopped;
        }
        goto done;
    }

    PROGRESS_MARK();
    if (crashrec_get_u32(&cur, &rec->word1, end) != 0) goto failed;
    if (crashrec_get_u32(&cur, &rec->word2, end) != 0) goto failed;
    if (crashrec_get_u32(&cur, &rec->str_flag, end) != 0) goto failed;
    if (rec->str_flag) {
        PROGRESS_MARK();
        st = crashrec_get_str(&cur, &rec->str1, end);
        if (st != 0) goto stopped;
        st = crashrec_get_str(&cur, &rec->str2, end);
        if (st != 0) goto stopped;
    }

    PROGRESS_MARK();
    if (crashrec_get_u32(&cur, &rec->frame_count, end) != 0) goto failed;
    if (rec->frame_count) {
        st = crashrec_alloc_list((void **)&rec->frames, rec->frame_count,
                                 sizeof(crashrec_frame), CRASHREC_FRAME_MIN, cur, end);
        if (st != 0) goto stopped;
        for (uint32_t i = 0; i < rec->frame_count; i++) {
            if (crashrec_get_u32(&cur, &rec->frames[i].module, end) != 0) goto failed;
            if (crashrec_get_u32(&cur, &rec->frames[i].offset, end) != 0) goto failed;
        }
    }

    PROGRESS_MARK();
    if (crashrec_get_u32(&cur, &rec->module_count, end) != 0) goto failed;
    if (rec->module_count) {
        st = crashrec_alloc_list((void **)&rec->modules, rec->module_count,
                                 sizeof(crashrec_module), CRASHREC_MODULE_MIN, cur, end);
        if (st != 0) goto stopped;
        for (uint32_t i = 0; i < rec->module_count; i++) {
            if (crashrec_get_u32(&cur, &rec->modules[i].stamp, end) != 0) goto failed;
            st = crashrec_get_str(&cur, &rec->modules[i].name, end);
            if (st != 0) goto stopped;
        }
    }

    PROGRESS_MARK();
    st = crashrec_get_str(&cur, &rec->str3, end);
    if (st != 0) goto stopped;
    if (crashrec_get_u16(&cur, &rec->quad_present, end) != 0) goto failed;
    if (rec->quad_present) {
        for (int q = 0; q < 4; q++)
            if (crashrec_get_u16(&cur, &rec->quad[q], end) != 0) goto failed;
    }

    /* A record that ends before its item count has no items. */
    PROGRESS_MARK();
    if (crashrec_left(cur, end) < 4) goto done;
    if (crashrec_get_u32(&cur, &rec->item_count, end) != 0) goto failed;
    if (rec->item_count) {
        st = crashrec_alloc_list((void **)&rec->items, rec->item_count,
                                 sizeof(crashrec_item), CRASHREC_ITEM_MIN, cur, end);
        if (st != 0) goto stopped;
        int access = rec->code == CRASHREC_CODE_ACCESS;
        for (uint32_t i = 0; i < rec->item_count; i++) {
            st = crashrec_get_item(&cur, &rec->items[i], access, end);
            if (st != 0) goto stopped;
        }
    }

done:
    PROGRESS_MARK();
    return ST_OK;

stopped:
    if (st == ST_NOMEM) {
        PROGRESS_MARK();
        return ST_NOMEM;
    }
failed:
    PROGRESS_MARK();
    return fail;
}
