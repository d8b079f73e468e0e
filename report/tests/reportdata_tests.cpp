// reportdata_tests.cpp - what the report module keeps beyond a plain
// yes or no: the history read before a fault, the decoder's word, one
// record read alone, and the version text written without printf.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "crashrec/status.h"
#include "report/reportdata.h"
#include "sbd/tools/mkreport_build.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes sample(uint32_t entries, const char *text)
{
    mkreport_opts o;
    mkreport_defaults(&o);
    o.entries = entries;
    o.count = 5;
    o.text = text;
    Bytes b(REPORT_DATA_MAX);
    int32_t n = mkreport_build(&o, b.data(), (uint32_t)b.size());
    EXPECT_GT(n, 0);
    b.resize(n > 0 ? (size_t)n : 0);
    return b;
}

/* The last entry's payload of whole report data. */
recbuf last_payload(const Bytes &b, uint32_t *offset)
{
    recbuf rb;
    uint32_t count = 0;
    *offset = (uint32_t)logentry_walk(b.data(), (uint32_t)b.size(), &rb, &count, nullptr);
    return rb;
}

} // namespace

TEST(ReportdataTest, FaultsKeepTheHistoryReadBeforeThem)
{
    const Bytes good = sample(3, "the comment");
    reportdata whole;
    ASSERT_EQ(reportdata_parse(good.data(), (uint32_t)good.size(), &whole), REPORTDATA_OK);
    ASSERT_EQ(whole.entry_count, 3u);
    const uint32_t last = reportdata_last_offset(&whole);
    EXPECT_EQ(last, whole.entries[2].offset);
    EXPECT_EQ(whole.count, 5u);
    ASSERT_NE(whole.comment, nullptr);
    EXPECT_STREQ(whole.comment, "the comment");

    // A trailing byte: all three entries read whole, the fault just after.
    Bytes trailing = good;
    trailing.push_back(0);
    // The last entry's magic broken: two entries, the fault at the third.
    Bytes bad_magic = good;
    bad_magic[last] ^= 1;
    // The last payload's first byte cut off: entries whole, no record.
    Bytes cut = good;
    cut.erase(cut.begin() + last + LOGENTRY_HEADER);
    cut[last + 8] = (uint8_t)(whole.entries[2].length - 1);
    struct Case {
        const char *name;
        const Bytes &data;
        int want;
        uint32_t entries, bad_offset;
    } cases[] = {
        {"trailing byte", trailing, REPORTDATA_BADENTRIES, 3, (uint32_t)good.size()},
        {"bad magic", bad_magic, REPORTDATA_BADENTRIES, 2, last},
        {"record cut", cut, REPORTDATA_BADRECORD, 3, 0},
    };
    for (const Case &c : cases) {
        reportdata r;
        memset(&r, 0x5a, sizeof r);
        EXPECT_EQ(reportdata_parse(c.data.data(), (uint32_t)c.data.size(), &r), c.want) << c.name;
        EXPECT_EQ(r.entry_count, c.entries) << c.name;
        EXPECT_EQ(r.bad_offset, c.bad_offset) << c.name;
        for (uint32_t i = 0; i < r.entry_count && i < 2; i++)
            EXPECT_EQ(r.entries[i].offset, whole.entries[i].offset) << c.name;
        EXPECT_EQ(r.rec.items, nullptr) << c.name;
        EXPECT_EQ(r.comment, nullptr) << c.name;
        EXPECT_EQ(r.sigtext[0], '\0') << c.name;
        if (c.want == REPORTDATA_BADRECORD) {
            EXPECT_EQ(r.rec_status, ST_BADDATA) << c.name;
        }
        reportdata_free(&r);
    }
    reportdata_free(&whole);
}

TEST(ReportdataTest, ARecordAloneReadsAsTheLastOfItsData)
{
    const Bytes data = sample(2, "alone");
    reportdata whole, one;
    ASSERT_EQ(reportdata_parse(data.data(), (uint32_t)data.size(), &whole), REPORTDATA_OK);
    uint32_t offset = 0;
    const recbuf payload = last_payload(data, &offset);
    ASSERT_EQ(reportdata_parse_record(&payload, &one), REPORTDATA_OK);
    EXPECT_EQ(one.entry_count, 0u);
    EXPECT_EQ(one.signature, whole.signature);
    EXPECT_STREQ(one.sigtext, whole.sigtext);
    ASSERT_NE(one.comment, nullptr);
    EXPECT_STREQ(one.comment, "alone");
    reportdata_free(&one);
    reportdata_free(&whole);

    recbuf junk;
    junk.length = 3;
    memset(junk.data, 0xFF, 3);
    EXPECT_EQ(reportdata_parse_record(&junk, &one), REPORTDATA_BADRECORD);
    EXPECT_EQ(reportdata_parse_record(nullptr, &one), REPORTDATA_BADARG);
    EXPECT_EQ(reportdata_parse_record(&payload, nullptr), REPORTDATA_BADARG);
}

TEST(ReportdataTest, VersionTextsFromTheQuad)
{
    const Bytes data = sample(1, nullptr);
    uint32_t offset = 0;
    recbuf payload = last_payload(data, &offset);
    struct Case {
        uint16_t present;
        uint16_t quad[4];
        const char *want;
    } cases[] = {
        {1, {0, 0, 0, 0}, "0.0.0.0"},
        {1, {1, 20, 300, 4000}, "1.20.300.4000"},
        {1, {65535, 65535, 65535, 65535}, "65535.65535.65535.65535"},
        {1, {10, 9, 100, 99}, "10.9.100.99"},
        {0, {1, 2, 3, 4}, ""}, // no quad, no version at all
    };
    for (const Case &c : cases) {
        reportdata r;
        ASSERT_EQ(reportdata_parse_record(&payload, &r), REPORTDATA_OK);
        r.rec.quad_present = c.present;
        memcpy(r.rec.quad, c.quad, sizeof c.quad);
        recbuf with;
        ASSERT_EQ(crashrec_encode(&r.rec, &with), ST_OK);
        reportdata_free(&r);
        ASSERT_EQ(reportdata_parse_record(&with, &r), REPORTDATA_OK);
        EXPECT_STREQ(r.version, c.want);
        reportdata_free(&r);
    }
}
