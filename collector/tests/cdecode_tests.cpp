// cdecode_tests.cpp - what the collector makes of a packet's data, and the
// JSON written from it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string.h>

#include "collector/cdecode.h"
#include "collector/reportjson.h"
#include "collector/tests/collect_fixture.h"
#include "util/heap.h"

using nlohmann::json;

namespace {

struct Decoded {
    cdecode_report r;
    int st;
    explicit Decoded(const Bytes &b) { st = cdecode_parse(b.data(), (uint32_t)b.size(), &r); }
    ~Decoded() { cdecode_free(&r); }
};

} // namespace

TEST(CdecodeTest, WorkedSignatureEntriesAndComment)
{
    SampleRecord s;
    s.texts = {"level 3", "it froze after the boss"};
    s.earlier_entries = 2;
    s.count = 7;
    s.quad = true;
    const Bytes b = sample_report(s);
    Decoded d(b);
    ASSERT_EQ(d.st, CDECODE_OK);
    EXPECT_STREQ(d.r.sigtext, "6516-D4AC"); // one frame (module 1, offset 0x1000), stamp 0x12345678
    EXPECT_EQ(d.r.entry_count, 3u);
    EXPECT_EQ(d.r.entries[0].offset, 0u);
    EXPECT_EQ(d.r.entries[2].offset + LOGENTRY_HEADER + d.r.entries[2].length, b.size());
    EXPECT_EQ(d.r.count, 7u);
    EXPECT_EQ(d.r.entries[2].count, 7u);
    ASSERT_NE(d.r.comment, nullptr);
    EXPECT_STREQ(d.r.comment, "it froze after the boss");
    EXPECT_STREQ(d.r.version, "1.2.3.4");
}

TEST(CdecodeTest, CommentOnlyWhenTheItemsEndWithText)
{
    SampleRecord none;
    Decoded a(sample_report(none));
    ASSERT_EQ(a.st, CDECODE_OK);
    EXPECT_EQ(a.r.comment, nullptr);
    EXPECT_STREQ(a.r.version, "");

    // An empty text item is stored as absent: a merged comment, but empty.
    SampleRecord empty;
    empty.texts = {""};
    Decoded b(sample_report(empty));
    ASSERT_EQ(b.st, CDECODE_OK);
    ASSERT_NE(b.r.comment, nullptr);
    EXPECT_STREQ(b.r.comment, "");
}

TEST(CdecodeTest, RefusalsLeaveNothingHeld)
{
    SampleRecord s;
    s.texts = {"comment"};
    const Bytes good = sample_report(s);
    Bytes trailing = good;
    trailing.push_back(0);
    Bytes bad_magic = good;
    bad_magic[0] ^= 1;
    // A whole entry whose 3-byte payload is no record.
    const Bytes short_payload = {0x16, 0x23, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 5, 0, 0};
    Bytes cut_record = good; // the last entry claims fewer bytes than its record needs
    cut_record[8] = 10;
    cut_record.resize(LOGENTRY_HEADER + 10);
    struct Case {
        const char *name;
        Bytes data;
        int want;
    } cases[] = {
        {"empty", {}, CDECODE_BADENTRIES},
        {"trailing byte", trailing, CDECODE_BADENTRIES},
        {"wrong magic", bad_magic, CDECODE_BADENTRIES},
        {"header only", Bytes(good.begin(), good.begin() + 11), CDECODE_BADENTRIES},
        {"short payload", short_payload, CDECODE_BADRECORD},
        {"record cut", cut_record, CDECODE_BADRECORD},
    };
    for (const Case &c : cases) {
        cdecode_report r;
        memset(&r, 0x5a, sizeof r);
        EXPECT_EQ(cdecode_parse(c.data.data(), (uint32_t)c.data.size(), &r), c.want) << c.name;
        EXPECT_EQ(r.entry_count, 0u) << c.name;
        EXPECT_EQ(r.rec.items, nullptr) << c.name;
        EXPECT_EQ(r.comment, nullptr) << c.name;
        cdecode_free(&r);
    }
    cdecode_report r;
    EXPECT_EQ(cdecode_parse(nullptr, 4, &r), CDECODE_BADARG);
    EXPECT_EQ(cdecode_parse(good.data(), (uint32_t)good.size(), nullptr), CDECODE_BADARG);
    EXPECT_STREQ(cdecode_reason(CDECODE_BADRECORD), "bad_record");
}

TEST(CdecodeTest, EveryPrefixIsRefusedOrWhole)
{
    SampleRecord s;
    s.texts = {"a", "b"};
    s.earlier_entries = 1;
    const Bytes b = sample_report(s);
    const long live = heap_live_blocks();
    for (size_t n = 0; n < b.size(); n++) {
        cdecode_report r;
        const int st = cdecode_parse(b.data(), (uint32_t)n, &r);
        if (st == CDECODE_OK) {
            // Only a prefix that ends exactly after the first entry is whole.
            EXPECT_EQ(r.entry_count, 1u) << n;
        }
        cdecode_free(&r);
        EXPECT_EQ(heap_live_blocks(), live) << n;
    }
}

TEST(CdecodeTest, EveryAllocationFailureGivesNoMemoryAndNoLeak)
{
    SampleRecord s;
    s.texts = {"context", "comment"};
    const Bytes b = sample_report(s);
    const long live = heap_live_blocks();
    int failures = 0;
    for (long at = 1; at < 64; at++) {
        heap_fail_at(at);
        cdecode_report r;
        const int st = cdecode_parse(b.data(), (uint32_t)b.size(), &r);
        const bool fired = heap_injected() != 0;
        heap_fail_at(0);
        cdecode_free(&r);
        EXPECT_EQ(heap_live_blocks(), live) << at;
        if (!fired) {
            EXPECT_EQ(st, CDECODE_OK);
            break;
        }
        EXPECT_EQ(st, CDECODE_NOMEM) << at;
        failures++;
    }
    EXPECT_GT(failures, 3); // the control: injection did reach the decode
}

TEST(ReportJsonTest, FieldsAndMeta)
{
    SampleRecord s;
    s.texts = {"ctx", "crashed in menu"};
    s.quad = true;
    s.count = 3;
    Decoded d(sample_report(s));
    ASSERT_EQ(d.st, CDECODE_OK);
    reportjson_meta meta{42, 86400000LL + 1500, "10.0.0.7"};
    char *text = reportjson_write(&d.r, 99, &meta);
    ASSERT_NE(text, nullptr);
    const json j = json::parse(text);
    reportjson_free(text);
    EXPECT_EQ(j["id"], 42);
    EXPECT_EQ(j["received_at"], "1970-01-02T00:00:01.500Z");
    EXPECT_EQ(j["peer"], "10.0.0.7");
    EXPECT_EQ(j["size"], 99);
    EXPECT_EQ(j["signature"], "6516-D4AC");
    EXPECT_EQ(j["count"], 3);
    EXPECT_EQ(j["comment"], "crashed in menu");
    EXPECT_EQ(j["entries"].size(), 1u);
    const json &rec = j["record"];
    EXPECT_EQ(rec["code"], "C0000005");
    EXPECT_EQ(rec["code_name"], "access violation");
    EXPECT_EQ(rec["version"], "1.2.3.4");
    EXPECT_EQ(rec["program"], "game.exe");
    ASSERT_EQ(rec["frames"].size(), 1u);
    EXPECT_EQ(rec["frames"][0]["module"], "game.exe");
    EXPECT_EQ(rec["frames"][0]["stamp"], "0x12345678");
    EXPECT_EQ(rec["frames"][0]["offset"], "0x00001000");
    ASSERT_EQ(rec["items"].size(), 2u);
    EXPECT_EQ(rec["items"][1]["text"], "crashed in menu");

    // Without meta: no stored-report fields (the shape a tool decoding a
    // file writes).
    text = reportjson_write(&d.r, 99, nullptr);
    ASSERT_NE(text, nullptr);
    const json bare = json::parse(text);
    reportjson_free(text);
    EXPECT_FALSE(bare.contains("id"));
    EXPECT_EQ(bare["record"], rec);
}

TEST(ReportJsonTest, HostileTextsStayValidJson)
{
    SampleRecord s;
    s.texts = {std::string("\"quote\" </script>\x01 \xff\xfe end")};
    s.modules = {{0x12345678u, "bad\xc3("}};
    Decoded d(sample_report(s));
    ASSERT_EQ(d.st, CDECODE_OK);
    char *text = reportjson_write(&d.r, 1, nullptr);
    ASSERT_NE(text, nullptr);
    const json j = json::parse(text); // throws on anything that is not JSON
    reportjson_free(text);
    const std::string c = j["comment"];
    EXPECT_NE(c.find("\"quote\" </script>\x01 "), std::string::npos);
    EXPECT_NE(c.find("\xEF\xBF\xBD"), std::string::npos); // U+FFFD for the bad bytes
    EXPECT_EQ(c.find('\xff'), std::string::npos);
}
