// crashrec_tests.cpp - the record operations: release, appending a text
// item, dropping items by type, dropping the third text, clearing the
// second word, with their allocation failures and progress marks.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "crashrec/crashrec.h"
#include "crashrec/tests/testrec.h"
#include "util/heap.h"
#include "util/progress.h"

namespace {

class RecordOps : public RecordFixture {
protected:
    std::vector<uint32_t> types() const
    {
        std::vector<uint32_t> t;
        for (uint32_t i = 0; i < rec.item_count; i++) t.push_back(rec.items[i].type);
        return t;
    }
};

void expect_marked_in(const char *path)
{
    EXPECT_STREQ(progress_path, path);
    EXPECT_GT(progress_line, 0);
}

void set_sentinel_mark()
{
    progress_mark(4242, "tests/sentinel");
}

void expect_sentinel_mark()
{
    EXPECT_EQ(progress_line, 4242);
    EXPECT_STREQ(progress_path, "tests/sentinel");
}

// ---- crashrec_add_text ----

TEST_F(RecordOps, AddTextToEmptyRecordCopiesTheText)
{
    char text[] = "it crashed";
    set_sentinel_mark();
    ASSERT_EQ(crashrec_add_text(&rec, text), ST_OK);
    expect_sentinel_mark();
    ASSERT_EQ(rec.item_count, 1u);
    ASSERT_NE(rec.items, nullptr);
    EXPECT_EQ(rec.items[0].type, ITEM_TEXT);
    ASSERT_NE(rec.items[0].data, nullptr);
    EXPECT_NE(rec.items[0].data, (void *)text);
    EXPECT_STREQ((const char *)rec.items[0].data, "it crashed");
    text[0] = 'X'; // the caller keeps its own text
    EXPECT_STREQ((const char *)rec.items[0].data, "it crashed");
}

TEST_F(RecordOps, AddTextAppendsInOrderAfterExistingItems)
{
    th_push_item(&rec, ITEM_RAW16, th_raw_block(1));
    ASSERT_EQ(crashrec_add_text(&rec, "one"), ST_OK);
    ASSERT_EQ(crashrec_add_text(&rec, "two"), ST_OK);
    EXPECT_EQ(types(), (std::vector<uint32_t>{ITEM_RAW16, ITEM_TEXT, ITEM_TEXT}));
    EXPECT_STREQ((const char *)rec.items[1].data, "one");
    EXPECT_STREQ((const char *)rec.items[2].data, "two");
}

TEST_F(RecordOps, AddEmptyTextGivesEmptyTextNotNull)
{
    ASSERT_EQ(crashrec_add_text(&rec, ""), ST_OK);
    ASSERT_NE(rec.items[0].data, nullptr);
    EXPECT_STREQ((const char *)rec.items[0].data, "");
}

TEST_F(RecordOps, AddTextRefusesMissingArguments)
{
    EXPECT_EQ(crashrec_add_text(nullptr, "x"), ST_BADARG);
    EXPECT_EQ(crashrec_add_text(&rec, nullptr), ST_BADARG);
    EXPECT_EQ(rec.item_count, 0u);
    EXPECT_EQ(rec.items, nullptr);
}

TEST_F(RecordOps, AddTextGrowFailureLeavesListAsItWas)
{
    th_push_item(&rec, ITEM_TEXT, th_dup("kept"));
    crashrec_item *before = rec.items;
    heap_fail_at(1);
    EXPECT_EQ(crashrec_add_text(&rec, "new"), ST_NOMEM);
    EXPECT_TRUE(heap_injected());
    EXPECT_EQ(rec.items, before);
    ASSERT_EQ(rec.item_count, 1u);
    EXPECT_STREQ((const char *)rec.items[0].data, "kept");
}

TEST_F(RecordOps, AddTextGrowFailureOnEmptyRecordKeepsNoStorage)
{
    heap_fail_at(1);
    EXPECT_EQ(crashrec_add_text(&rec, "new"), ST_NOMEM);
    EXPECT_EQ(rec.items, nullptr);
    EXPECT_EQ(rec.item_count, 0u);
}

TEST_F(RecordOps, AddTextCopyFailureKeepsCountAndFreesCleanly)
{
    th_push_item(&rec, ITEM_TEXT, th_dup("kept"));
    heap_fail_at(2); // the grow succeeds, the copy fails
    EXPECT_EQ(crashrec_add_text(&rec, "new"), ST_NOMEM);
    EXPECT_TRUE(heap_injected());
    ASSERT_EQ(rec.item_count, 1u);
    EXPECT_STREQ((const char *)rec.items[0].data, "kept");
    // A later append reuses the spare slot.
    heap_fail_at(0);
    ASSERT_EQ(crashrec_add_text(&rec, "again"), ST_OK);
    ASSERT_EQ(rec.item_count, 2u);
    EXPECT_STREQ((const char *)rec.items[1].data, "again");
}

TEST_F(RecordOps, AddTextCopyFailureOnEmptyRecordLeavesStorageForFree)
{
    heap_fail_at(2);
    EXPECT_EQ(crashrec_add_text(&rec, "new"), ST_NOMEM);
    EXPECT_EQ(rec.item_count, 0u);
    EXPECT_NE(rec.items, nullptr); // one spare entry, released by crashrec_free
}

TEST_F(RecordOps, AddTextSucceedsOnceAllocationsAllow)
{
    th_push_item(&rec, 9, nullptr);
    int failures = 0;
    for (long n = 1;; n++) {
        heap_fail_at(n);
        int st = crashrec_add_text(&rec, "comment");
        if (st == ST_OK) break;
        ASSERT_EQ(st, ST_NOMEM);
        ASSERT_EQ(rec.item_count, 1u);
        failures++;
        ASSERT_LT(n, 10);
    }
    EXPECT_EQ(failures, 2);
    ASSERT_EQ(rec.item_count, 2u);
    EXPECT_STREQ((const char *)rec.items[1].data, "comment");
}

// ---- crashrec_drop_items ----

struct DropCase {
    const char *name;
    std::vector<uint32_t> items;
    std::vector<uint32_t> drop;
    std::vector<uint32_t> kept;
};

class DropItems : public RecordOps, public ::testing::WithParamInterface<DropCase> {};

// An item of the given type owning a block that names its position.
void push_numbered(crashrec *rec, uint32_t type, uint32_t pos)
{
    switch (type) {
    case ITEM_BYTE: th_push_item(rec, type, th_byte_block((uint8_t)pos)); break;
    case ITEM_WORDS: th_push_item(rec, type, th_words_block(pos)); break;
    case ITEM_RAW16: th_push_item(rec, type, th_raw_block((uint8_t)pos)); break;
    case ITEM_TEXT: th_push_item(rec, type, th_dup(std::to_string(pos))); break;
    default: th_push_item(rec, type, nullptr); break;
    }
}

TEST_P(DropItems, KeepsTheOthersInOrderAndLeavesDroppedBlocks)
{
    const DropCase &c = GetParam();
    for (size_t i = 0; i < c.items.size(); i++) push_numbered(&rec, c.items[i], (uint32_t)i);

    std::vector<void *> kept_blocks, dropped_blocks;
    for (uint32_t i = 0; i < rec.item_count; i++) {
        bool drop = false;
        for (uint32_t t : c.drop) drop = drop || rec.items[i].type == t;
        (drop ? dropped_blocks : kept_blocks).push_back(rec.items[i].data);
    }
    crashrec_item *before = rec.items;

    ASSERT_EQ(crashrec_drop_items(&rec, (uint32_t)c.drop.size(), c.drop.data()), ST_OK);
    expect_marked_in("crashrec/crashrec.cpp");
    EXPECT_EQ(types(), c.kept);
    if (c.kept.empty()) {
        EXPECT_EQ(rec.items, nullptr);
    } else {
        for (size_t i = 0; i < kept_blocks.size(); i++) EXPECT_EQ(rec.items[i].data, kept_blocks[i]);
    }
    if (c.kept.size() == c.items.size()) {
        EXPECT_EQ(rec.items, before);
    }

    // Dropped items' blocks are not released by the drop: they are still
    // live here and the test releases them.
    for (void *b : dropped_blocks) heap_free(b);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DropItems,
    ::testing::Values(
        DropCase{"TextsAmongOthers", {1, 4, 2, 4}, {4}, {1, 2}},
        DropCase{"TwoTypes", {1, 4, 2, 3, 9}, {2, 9}, {1, 4, 3}},
        DropCase{"EveryItem", {4, 4, 4}, {4}, {}},
        DropCase{"EveryItemByManyTypes", {1, 2, 3}, {3, 2, 1}, {}},
        DropCase{"NoItemMatches", {1, 2, 3}, {4, 7}, {1, 2, 3}},
        DropCase{"FirstOnly", {7, 1, 1}, {7}, {1, 1}},
        DropCase{"LastOnly", {1, 1, 7}, {7}, {1, 1}},
        DropCase{"NoItems", {}, {4}, {}}),
    [](const ::testing::TestParamInfo<DropCase> &info) { return std::string(info.param.name); });

TEST_F(RecordOps, DropItemsRefusesBadArguments)
{
    uint32_t t = ITEM_TEXT;
    // n of 0, also on a record without items.
    EXPECT_EQ(crashrec_drop_items(&rec, 0, &t), ST_BADARG);
    expect_marked_in("crashrec/crashrec.cpp");
    th_push_item(&rec, ITEM_TEXT, th_dup("x"));
    crashrec_item *before = rec.items;
    EXPECT_EQ(crashrec_drop_items(&rec, 0, &t), ST_BADARG);
    EXPECT_EQ(crashrec_drop_items(&rec, 1, nullptr), ST_BADARG);
    EXPECT_EQ(crashrec_drop_items(nullptr, 1, &t), ST_BADARG);
    EXPECT_EQ(rec.items, before);
    EXPECT_EQ(rec.item_count, 1u);
}

TEST_F(RecordOps, DropItemsReleasesSpareStorageLeftByFailedAppend)
{
    heap_fail_at(2);
    ASSERT_EQ(crashrec_add_text(&rec, "x"), ST_NOMEM);
    ASSERT_NE(rec.items, nullptr);
    uint32_t t = 9;
    EXPECT_EQ(crashrec_drop_items(&rec, 1, &t), ST_OK);
    EXPECT_EQ(rec.items, nullptr);
    EXPECT_EQ(rec.item_count, 0u);
}

TEST_F(RecordOps, DropItemsShrinkFailureCountsOnlyTheKeptItems)
{
    // 1, 4, 2, 4 dropping 4: the kept 1 and 2 are moved to the front, then
    // the shrink fails.
    push_numbered(&rec, 1, 0);
    push_numbered(&rec, 4, 1);
    push_numbered(&rec, 2, 2);
    push_numbered(&rec, 4, 3);
    void *b1 = rec.items[0].data, *t1 = rec.items[1].data, *b2 = rec.items[2].data,
         *t2 = rec.items[3].data;

    uint32_t t = ITEM_TEXT;
    heap_fail_at(1);
    EXPECT_EQ(crashrec_drop_items(&rec, 1, &t), ST_NOMEM);
    EXPECT_TRUE(heap_injected());
    expect_marked_in("crashrec/crashrec.cpp");
    EXPECT_EQ(types(), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(rec.items[0].data, b1);
    EXPECT_EQ(rec.items[1].data, b2);
    // The texts are not released by the drop; crashrec_free (in TearDown)
    // releases the kept blocks exactly once.
    heap_free(t1);
    heap_free(t2);
}

TEST_F(RecordOps, DropItemsSucceedsOnceAllocationsAllow)
{
    for (long n = 1;; n++) {
        crashrec r;
        memset(&r, 0, sizeof r);
        push_numbered(&r, 3, 0);
        push_numbered(&r, 9, 1);
        push_numbered(&r, 3, 2);
        uint32_t t = 9;
        heap_fail_at(n);
        int st = crashrec_drop_items(&r, 1, &t);
        bool injected = heap_injected();
        heap_fail_at(0);
        ASSERT_EQ(r.item_count, 2u);
        EXPECT_EQ(r.items[0].type, 3u);
        EXPECT_EQ(r.items[1].type, 3u);
        crashrec_free(&r);
        if (!injected) {
            EXPECT_EQ(st, ST_OK);
            break;
        }
        EXPECT_EQ(st, ST_NOMEM);
        ASSERT_LT(n, 10);
    }
}

// ---- crashrec_free ----

TEST_F(RecordOps, FreeReleasesEveryBlockOfARichRecord)
{
    th_rich_record(&rec, CRASHREC_CODE_ACCESS);
    rec.frame_aux = (crashrec_aux *)heap_calloc(rec.frame_count, sizeof(crashrec_aux));
    rec.frame_aux[0].aux_a = heap_malloc(8);
    rec.frame_aux[0].aux_b = heap_malloc(8);
    rec.frame_aux[2].aux_b = heap_malloc(8); // the others stay null
    EXPECT_GT(heap_live_blocks(), heap_start + 15);
    crashrec_free(&rec);
    expect_marked_in("crashrec/crashrec.cpp");
    EXPECT_EQ(heap_live_blocks(), heap_start);
    memset(&rec, 0, sizeof rec); // released: only fit for a fresh start
}

TEST_F(RecordOps, FreePassesOverDataOfUnknownItemTypes)
{
    void *seven = heap_malloc(4);
    th_push_item(&rec, 1, th_byte_block(1));
    th_push_item(&rec, 2, th_words_block(1));
    th_push_item(&rec, 3, th_raw_block(1));
    th_push_item(&rec, 4, th_dup("t"));
    th_push_item(&rec, 7, seven);
    crashrec_free(&rec);
    memset(&rec, 0, sizeof rec);
    // Only the type-7 block remains.
    EXPECT_EQ(heap_live_blocks(), heap_start + 1);
    heap_free(seven);
}

TEST_F(RecordOps, FreeLooksAtFrameAuxOnlyWithFrames)
{
    // Not heap blocks: releasing them would corrupt the heap count (and be
    // caught by the sanitizer), so free must not look at them.
    static char not_heap[2];
    crashrec_aux aux = {not_heap, 0, 0, not_heap + 1};
    rec.frame_count = 1;
    rec.frame_aux = &aux;
    crashrec_free(&rec);
    EXPECT_EQ(heap_live_blocks(), heap_start);
    memset(&rec, 0, sizeof rec);
}

TEST_F(RecordOps, FreeWithFramesButNoAuxAndNullTexts)
{
    th_set_frames(&rec, {{0, 1}, {0, 2}});
    th_set_modules(&rec, {{1, nullptr}});
    th_push_item(&rec, ITEM_TEXT, nullptr);
    th_push_item(&rec, ITEM_BYTE, nullptr);
    crashrec_free(&rec);
    EXPECT_EQ(heap_live_blocks(), heap_start);
    memset(&rec, 0, sizeof rec);
}

// ---- crashrec_drop_str3 and crashrec_clear_word2 ----

TEST_F(RecordOps, DropStr3ReleasesTheText)
{
    rec.str3 = th_dup("third");
    rec.str1 = th_dup("first");
    long live = heap_live_blocks();
    ASSERT_EQ(crashrec_drop_str3(&rec), ST_OK);
    expect_marked_in("crashrec/crashrec.cpp");
    EXPECT_EQ(rec.str3, nullptr);
    EXPECT_STREQ(rec.str1, "first");
    EXPECT_EQ(heap_live_blocks(), live - 1);
    EXPECT_EQ(crashrec_drop_str3(&rec), ST_OK); // already null
    set_sentinel_mark();
    EXPECT_EQ(crashrec_drop_str3(nullptr), ST_BADARG);
    expect_marked_in("crashrec/crashrec.cpp");
}

TEST_F(RecordOps, ClearWord2ChangesNothingElse)
{
    th_rich_record(&rec, 0x1234);
    crashrec before;
    memcpy(&before, &rec, sizeof rec);
    set_sentinel_mark();
    ASSERT_EQ(crashrec_clear_word2(&rec), ST_OK);
    expect_sentinel_mark();
    EXPECT_EQ(rec.word2, 0u);
    before.word2 = 0;
    EXPECT_EQ(memcmp(&before, &rec, sizeof rec), 0);
    EXPECT_EQ(crashrec_clear_word2(nullptr), ST_BADARG);
    expect_sentinel_mark();
}

} // namespace
