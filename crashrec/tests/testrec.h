// testrec.h - helpers shared by the crash record tests: building records
// out of heap blocks the way a decode would, moving bytes in and out of a
// recbuf, checking the heap balance, and comparing a record with what the
// reader gives back for it.
#ifndef CRASHREC_TESTS_TESTREC_H
#define CRASHREC_TESTS_TESTREC_H

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "crashrec/crashrec.h"

typedef std::vector<uint8_t> Bytes;

// A heap copy of text (through util/heap.h), or null for null.
char *th_dup(const char *text);
// A heap copy of a std::string.
char *th_dup(const std::string &text);

// Heap blocks for item payloads.
void *th_byte_block(uint8_t value);
void *th_words_block(uint32_t first); // words first, first+1, ..., first+16
void *th_raw_block(uint8_t first);    // bytes first, first+1, ..., first+15

// Lists built of heap blocks, replacing whatever the record held (the
// record must not own a list of that kind yet).
void th_set_frames(crashrec *rec, const std::vector<std::pair<uint32_t, uint32_t>> &frames);
void th_set_modules(crashrec *rec,
                    const std::vector<std::pair<uint32_t, const char *>> &modules);
// Appends an item owning data (may be null).
void th_push_item(crashrec *rec, uint32_t type, void *data);

// A record holding one of every field and item kind, with the given code.
void th_rich_record(crashrec *rec, uint32_t code);

Bytes th_bytes(const recbuf &rb);
void th_set(recbuf *rb, const Bytes &bytes); // zero-fills the rest
Bytes th_hex(const char *hex);               // "05 00 00 C0, 01 ..." -> bytes

// The record the reader must give back for a record the writer wrote in
// full (ST_OK): equal except where the format cannot carry a difference
// (empty texts read as absent, the short layout's dropped fields, the
// access-only item byte and 17th word, frame_aux). Reports the first
// difference it finds. When the writing filled the buffer (length 512), the
// text that ends the record may read back cut, as a prefix of its own.
::testing::AssertionResult th_reads_back_as(const crashrec *written, const crashrec *read,
                                            uint32_t written_length = 0);

// Checks that every heap block allocated during its life is released.
class HeapBalance : public ::testing::Test {
protected:
    long heap_start = 0;
    void SetUp() override;
    void TearDown() override;
};

// A fixture owning one cleared record, released after each test, with the
// heap balance checked after the release.
class RecordFixture : public HeapBalance {
protected:
    crashrec rec;
    void SetUp() override
    {
        HeapBalance::SetUp();
        memset(&rec, 0, sizeof rec);
    }
    void TearDown() override
    {
        crashrec_free(&rec);
        HeapBalance::TearDown();
    }
};

#endif
