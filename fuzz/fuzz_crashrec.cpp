/* fuzz_crashrec.cpp - the crash record decode over any payload of up to
 * 512 bytes, and for every payload that decodes, encode, decode again and
 * encode again.
 *
 * What must hold:
 * - the decode reads nothing beyond the payload's length: the bytes after
 *   it change neither the outcome nor the record;
 * - a failed decode says ST_TRUNC for a payload of exactly 512 bytes and
 *   ST_BADDATA for any other;
 * - every allocation of the decode can fail: the decode then says
 *   ST_NOMEM and whatever it built is released by crashrec_free;
 * - a decoded record encodes (whole, or cut only where the payload ended
 *   before its item count and the written count no longer fits), the
 *   encoding decodes, the second and third encodings are identical and
 *   the signature stays what it was. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "crashrec/crashrec.h"
#include "crashrec/recbuf.h"
#include "crashrec/status.h"
#include "util/heap.h"

/* A recbuf holding the payload, the rest of its data area set to fill. */
static void fz_load(recbuf *rb, const uint8_t *bytes, size_t size, uint8_t fill)
{
    memset(rb, fill, sizeof *rb);
    rb->length = (uint32_t)size;
    if (size) memcpy(rb->data, bytes, size);
}

static bool fz_same(const recbuf *a, const recbuf *b)
{
    return a->length == b->length && memcmp(a->data, b->data, a->length) == 0;
}

/* Decodes rb into a fresh record; returns the status. */
static int fz_decode(crashrec *rec, const recbuf *rb)
{
    memset(rec, 0, sizeof *rec);
    return crashrec_decode(rec, rb);
}

/* Encodes rec into out, cleared first, and returns the status. */
static int fz_encode(const crashrec *rec, recbuf *out)
{
    memset(out, 0, sizeof *out);
    return crashrec_encode(rec, out);
}

/* Makes the decode of rb fail at one of its allocations, picked by the
 * payload, and checks that the failure is reported and nothing leaks. */
static void fz_fail_one_allocation(const recbuf *rb, long allocations, const uint8_t *bytes,
                                   size_t size)
{
    if (allocations <= 0) return;
    uint32_t pick = 0;
    for (size_t i = 0; i < size; i++) pick = pick * 31u + bytes[i];
    long live = heap_live_blocks();
    crashrec rec;
    heap_fail_at(1 + (long)(pick % (uint32_t)allocations));
    int st = fz_decode(&rec, rb);
    int fired = heap_injected();
    heap_fail_at(0);
    if (st != ST_NOMEM || !fired) abort();
    crashrec_free(&rec);
    if (heap_live_blocks() != live) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    if (size > RECBUF_MAX) return 0; /* a longer payload is no recbuf's */

    recbuf in, in_other;
    fz_load(&in, bytes, size, 0x00);
    fz_load(&in_other, bytes, size, 0xFF);

    long live = heap_live_blocks();
    long calls = heap_alloc_calls();
    crashrec rec0;
    int st0 = fz_decode(&rec0, &in);
    long allocations = heap_alloc_calls() - calls;

    /* The bytes past the length must not matter. */
    crashrec other;
    int st_other = fz_decode(&other, &in_other);
    if (st_other != st0) abort();

    if (st0 != ST_OK) {
        int expected = size == RECBUF_MAX ? ST_TRUNC : ST_BADDATA;
        if (st0 != expected) abort();
        crashrec_free(&rec0);
        crashrec_free(&other);
        if (heap_live_blocks() != live) abort();
        fz_fail_one_allocation(&in, allocations, bytes, size);
        return 0;
    }

    recbuf e1, e1_other, e2, e3;
    int st1 = fz_encode(&rec0, &e1);
    if (fz_encode(&other, &e1_other) != st1 || !fz_same(&e1, &e1_other)) abort();
    crashrec_free(&other);
    /* Nothing but the item count the writer always adds can outgrow a
     * payload that decoded. */
    if (st1 != ST_OK && st1 != ST_TRUNC) abort();

    crashrec rec1;
    if (fz_decode(&rec1, &e1) != ST_OK) abort();
    int st2 = fz_encode(&rec1, &e2);
    if (st2 != st1 || !fz_same(&e1, &e2)) abort();

    crashrec rec2;
    if (fz_decode(&rec2, &e2) != ST_OK) abort();
    int st3 = fz_encode(&rec2, &e3);
    if (st3 != st2 || !fz_same(&e2, &e3)) abort();

    uint32_t sig = crashrec_signature(&rec0);
    if (crashrec_signature(&rec1) != sig || crashrec_signature(&rec2) != sig) abort();
    char text[CRASHREC_SIGTEXT_MAX];
    if (crashrec_signature_text(sig, text) != 9 || strlen(text) != 9) abort();

    crashrec_free(&rec0);
    crashrec_free(&rec1);
    crashrec_free(&rec2);
    if (heap_live_blocks() != live) abort();
    fz_fail_one_allocation(&in, allocations, bytes, size);
    return 0;
}
