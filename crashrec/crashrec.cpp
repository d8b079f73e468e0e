/* crashrec.cpp - operations on an in-memory crash record other than its
 * encoding and its signature: release, appending a text item, removing
 * items by type, releasing the third text and clearing the second word.
 *
 * Every block reachable from a record came from util/heap.h and belongs to
 * the record. crashrec_free, crashrec_drop_items and crashrec_drop_str3
 * mark their progress; appending a text and clearing a word do not. */
#include "crashrec/crashrec.h"

#include <stdint.h>

#include "util/heap.h"
#include "util/progress.h"

extern "C" void crashrec_free(crashrec *rec)
{
    PROGRESS_MARK();

    /* Frames, and their side table only when the frames are there. */
    PROGRESS_MARK();
    if (rec->frames) {
        if (rec->frame_aux) {
            for (uint32_t i = 0; i < rec->frame_count; i++) {
                heap_free(rec->frame_aux[i].aux_a);
                heap_free(rec->frame_aux[i].aux_b);
            }
            heap_free(rec->frame_aux);
        }
        heap_free(rec->frames);
    }

    PROGRESS_MARK();
    if (rec->modules) {
        for (uint32_t i = 0; i < rec->module_count; i++)
            heap_free(rec->modules[i].name);
        heap_free(rec->modules);
    }

    PROGRESS_MARK();
    heap_free(rec->str1);
    heap_free(rec->str2);
    heap_free(rec->str3);

    /* Only types 1 to 4 own a data block; any other type is its type alone. */
    PROGRESS_MARK();
    if (rec->items) {
        for (uint32_t i = 0; i < rec->item_count; i++) {
            uint32_t type = rec->items[i].type;
            if (type >= ITEM_BYTE && type <= ITEM_TEXT)
                heap_free(rec->items[i].data);
        }
        heap_free(rec->items);
    }

    PROGRESS_MARK();
}

extern "C" int crashrec_add_text(crashrec *rec, const char *text)
{
    if (!rec || !text) return ST_BADARG;

    /* The new count must exist and its byte size must fit size_t. */
    if (rec->item_count == UINT32_MAX ||
        (size_t)rec->item_count + 1 > SIZE_MAX / sizeof(crashrec_item))
        return ST_NOMEM;
    size_t size = ((size_t)rec->item_count + 1) * sizeof(crashrec_item);

    crashrec_item *grown;
    if (rec->items)
        grown = (crashrec_item *)heap_realloc(rec->items, size);
    else
        grown = (crashrec_item *)heap_malloc(size);
    if (!grown) return ST_NOMEM;
    rec->items = grown;

    crashrec_item *slot = &rec->items[rec->item_count];
    slot->type = ITEM_TEXT;
    slot->data = NULL;

    /* On failure the grown slot lies beyond item_count: not the record's. */
    char *copy = heap_strdup(text);
    if (!copy) return ST_NOMEM;

    slot->data = copy;
    rec->item_count++;
    return ST_OK;
}

/* Tells whether type is one of the n types. */
static int crashrec_type_listed(uint32_t type, uint32_t n, const uint32_t *types)
{
    for (uint32_t i = 0; i < n; i++)
        if (types[i] == type) return 1;
    return 0;
}

extern "C" int crashrec_drop_items(crashrec *rec, uint32_t n, const uint32_t *types)
{
    PROGRESS_MARK();
    if (!rec || !types || n == 0) {
        PROGRESS_MARK();
        return ST_BADARG;
    }

    /* Move the kept items to the front, in their order. The data blocks of
     * the dropped items are left alone: they are not released here. */
    PROGRESS_MARK();
    uint32_t k = 0;
    if (rec->items) {
        for (uint32_t i = 0; i < rec->item_count; i++) {
            if (crashrec_type_listed(rec->items[i].type, n, types)) continue;
            rec->items[k] = rec->items[i];
            k++;
        }
    }

    if (k == 0) {
        PROGRESS_MARK();
        heap_free(rec->items);
        rec->items = NULL;
        rec->item_count = 0;
    } else if (k < rec->item_count) {
        PROGRESS_MARK();
        crashrec_item *shrunk =
            (crashrec_item *)heap_realloc(rec->items, (size_t)k * sizeof(crashrec_item));
        if (!shrunk) {
            /* The old storage stays, larger than needed. Counting only the k
             * kept items means no block is reachable from two counted
             * entries, so the record stays fit for crashrec_free. */
            rec->item_count = k;
            PROGRESS_MARK();
            return ST_NOMEM;
        }
        rec->items = shrunk;
        rec->item_count = k;
    }

    PROGRESS_MARK();
    return ST_OK;
}

extern "C" int crashrec_drop_str3(crashrec *rec)
{
    PROGRESS_MARK();
    if (!rec) {
        PROGRESS_MARK();
        return ST_BADARG;
    }
    PROGRESS_MARK();
    heap_free(rec->str3);
    rec->str3 = NULL;
    PROGRESS_MARK();
    return ST_OK;
}

extern "C" int crashrec_clear_word2(crashrec *rec)
{
    if (!rec) return ST_BADARG;
    rec->word2 = 0;
    return ST_OK;
}
