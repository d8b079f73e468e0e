// crashrec_prop_tests.cpp - randomized checks of the encoding with a fixed
// seed: random records written and read back, and random or mutated
// payloads read, released, and when readable written and read again.
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>

#include "crashrec/crashrec.h"
#include "crashrec/tests/testrec.h"
#include "util/heap.h"

namespace {

class Property : public HeapBalance {
protected:
    std::mt19937 rng{20240611u};

    uint32_t below(uint32_t n) { return n ? (uint32_t)(rng() % n) : 0; }
    bool chance(uint32_t percent) { return below(100) < percent; }

    char *random_text(uint32_t max_len)
    {
        if (chance(15)) return nullptr;
        uint32_t len = chance(5) ? below(600) : below(max_len + 1);
        std::string t;
        for (uint32_t i = 0; i < len; i++) t.push_back((char)(' ' + below(95)));
        return th_dup(t);
    }

    void random_record(crashrec *r)
    {
        memset(r, 0, sizeof *r);
        const uint32_t codes[] = {CRASHREC_CODE_SHORT, CRASHREC_CODE_ACCESS, 0, (uint32_t)rng()};
        r->code = codes[below(4)];
        r->word1 = (uint32_t)rng();
        r->word2 = (uint32_t)rng();
        r->str_flag = chance(30) ? 0 : (chance(50) ? 1 : (uint32_t)rng() | 1);
        r->str1 = random_text(20);
        r->str2 = random_text(20);
        std::vector<std::pair<uint32_t, uint32_t>> frames;
        uint32_t nf = chance(5) ? below(70) : below(6);
        for (uint32_t i = 0; i < nf; i++) frames.push_back({below(5), (uint32_t)rng()});
        th_set_frames(r, frames);
        uint32_t nm = below(5);
        if (nm) {
            r->module_count = nm;
            r->modules = (crashrec_module *)heap_calloc(nm, sizeof(crashrec_module));
            for (uint32_t i = 0; i < nm; i++) {
                r->modules[i].stamp = (uint32_t)rng();
                r->modules[i].name = random_text(16);
            }
        }
        r->str3 = random_text(20);
        r->quad_present = chance(50) ? 0 : (uint16_t)(1 + below(0xFFFF));
        for (int q = 0; q < 4; q++) r->quad[q] = (uint16_t)rng();
        uint32_t ni = chance(5) ? below(40) : below(6);
        for (uint32_t i = 0; i < ni; i++) {
            uint32_t type = below(10);
            void *data = nullptr;
            switch (type) {
            case ITEM_BYTE: data = th_byte_block((uint8_t)rng()); break;
            case ITEM_WORDS: data = th_words_block((uint32_t)rng()); break;
            case ITEM_RAW16: data = th_raw_block((uint8_t)rng()); break;
            case ITEM_TEXT: data = random_text(30); break;
            default: break;
            }
            th_push_item(r, type, data);
        }
    }

    // Reads bytes; where they are readable, writes the record again and
    // checks that it reads back equal and that the writing is stable.
    void check_payload(const recbuf &in)
    {
        crashrec first;
        int st = crashrec_decode(&first, &in);
        ASSERT_TRUE(st == ST_OK || st == ST_BADDATA || st == ST_TRUNC) << st;
        if (st != ST_OK) {
            EXPECT_EQ(st, in.length == RECBUF_MAX ? ST_TRUNC : ST_BADDATA);
            crashrec_free(&first);
            return;
        }
        recbuf out;
        int est = crashrec_encode(&first, &out);
        if (est == ST_TRUNC) {
            // Only the item count the writer always adds can make a record
            // that was read longer than the payload it came from.
            EXPECT_EQ(first.item_count, 0u);
            EXPECT_GT(in.length, RECBUF_MAX - 4);
        } else {
            ASSERT_EQ(est, ST_OK);
            EXPECT_LE(out.length, in.length + 4);
            crashrec second;
            ASSERT_EQ(crashrec_decode(&second, &out), ST_OK);
            EXPECT_TRUE(th_reads_back_as(&first, &second));
            recbuf again;
            ASSERT_EQ(crashrec_encode(&second, &again), ST_OK);
            EXPECT_EQ(th_bytes(again), th_bytes(out));
            crashrec_free(&second);
        }
        crashrec_free(&first);
    }

    void mutate(recbuf *b)
    {
        switch (below(5)) {
        case 0: // flip a bit
            if (b->length) b->data[below(b->length)] ^= (uint8_t)(1u << below(8));
            break;
        case 1: // replace a byte
            if (b->length) b->data[below(b->length)] = (uint8_t)rng();
            break;
        case 2: // cut the payload short
            b->length = below(b->length + 1);
            break;
        case 3: { // a large count or length somewhere
            if (b->length >= 4) {
                uint32_t at = below(b->length - 3);
                uint32_t v = chance(50) ? 0xFFFFFFFFu - below(4) : 0x20000000u * (1 + below(7));
                memcpy(b->data + at, &v, 4);
            }
            break;
        }
        default: // grow with random bytes
            while (b->length < RECBUF_MAX && chance(90)) b->data[b->length++] = (uint8_t)rng();
            break;
        }
    }
};

TEST_F(Property, RandomRecordsReadBackEqual)
{
    int ok = 0, trunc = 0;
    for (int iter = 0; iter < 3000; iter++) {
        SCOPED_TRACE(iter);
        crashrec rec;
        random_record(&rec);
        recbuf out;
        int st = crashrec_encode(&rec, &out);
        ASSERT_TRUE(st == ST_OK || st == ST_TRUNC);
        ASSERT_LE(out.length, (uint32_t)RECBUF_MAX);
        if (st == ST_OK) {
            ok++;
            crashrec back;
            ASSERT_EQ(crashrec_decode(&back, &out), ST_OK);
            EXPECT_TRUE(th_reads_back_as(&rec, &back, out.length));
            crashrec_free(&back);
        } else {
            trunc++;
        }
        check_payload(out);
        for (int m = 0; m < 3; m++) {
            recbuf mutated = out;
            mutate(&mutated);
            if (chance(50)) mutate(&mutated);
            check_payload(mutated);
            if (HasFatalFailure()) break;
        }
        crashrec_free(&rec);
        if (HasFatalFailure()) return;
    }
    // Both outcomes of the writer were exercised.
    EXPECT_GT(ok, 1000);
    EXPECT_GT(trunc, 20);
}

TEST_F(Property, RandomPayloadsAreReadSafely)
{
    for (int iter = 0; iter < 4000; iter++) {
        SCOPED_TRACE(iter);
        recbuf in;
        memset(&in, 0, sizeof in);
        in.length = chance(10) ? RECBUF_MAX : below(RECBUF_MAX + 1);
        // Mostly small byte values, so that counts and lengths are often
        // plausible and the reader gets deep into the record.
        for (uint32_t i = 0; i < in.length; i++)
            in.data[i] = chance(70) ? (uint8_t)below(3) : (uint8_t)rng();
        if (chance(30)) memcpy(in.data, "\x01\x00\x00\xE0", 4);
        if (chance(30)) memcpy(in.data, "\x05\x00\x00\xC0", 4);
        check_payload(in);
        if (HasFatalFailure()) return;
    }
}

} // namespace
