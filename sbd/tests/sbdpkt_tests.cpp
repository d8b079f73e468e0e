// Tests of the report packet's header: what the writer puts down is what
// the check accepts, and the check judges partial headers as they arrive.
#include <gtest/gtest.h>

#include "sbd/sbdpkt.h"

TEST(PacketHeader, CheckJudgesWhatHasArrived)
{
    struct Case {
        const char *hdr;
        // The length travels beside the text because headers hold zero bytes: strlen would see
        // only three bytes in "sb\x01\x00".
        uint32_t have;
        int status;
        // The length field is stored low byte first, so 2C 01 reads as 0x2C + 256 = 300. 00 04
        // gives 1024, the largest accepted, and 01 04 gives 1025, which is refused. This value is
        // compared only when the status is SBDPKT_OK.
        uint32_t n;
    } cases[] = {
        {"", 0, SBDPKT_MORE, 0},
        {"s", 1, SBDPKT_MORE, 0},
        {"x", 1, SBDPKT_BADTAG, 0},
        {"sx", 2, SBDPKT_BADTAG, 0},
        {"Sb", 2, SBDPKT_BADTAG, 0},
        {"sb", 2, SBDPKT_MORE, 0},
        {"sb\x01", 3, SBDPKT_MORE, 0},
        {"sb\x01\x00", 4, SBDPKT_OK, 1},
        {"sb\x2C\x01", 4, SBDPKT_OK, 300},
        {"sb\x00\x04", 4, SBDPKT_OK, 1024},
        {"sb\x00\x00", 4, SBDPKT_BADLEN, 0},
        {"sb\x01\x04", 4, SBDPKT_BADLEN, 0},
        {"sb\xFF\xFF", 4, SBDPKT_BADLEN, 0},
    };
    for (const Case &c : cases) {
        uint32_t n = 0;
        EXPECT_EQ(sbdpkt_check_header((const uint8_t *)c.hdr, c.have, &n), c.status)
            << "header of " << c.have << " bytes";
        if (c.status == SBDPKT_OK) {
            EXPECT_EQ(n, c.n);
        }
    }
}

TEST(PacketHeader, PutWritesWhatCheckReadsAndRefusesOutOfRange)
{
    // 255 and 256 lie on either side of the low byte's limit, so a lost or swapped high byte shows
    // up.
    for (uint32_t n : {1u, 255u, 256u, 300u, (uint32_t)SBDPKT_DATA_MAX}) {
        uint8_t hdr[SBDPKT_HEADER] = {};
        ASSERT_EQ(sbdpkt_put_header(hdr, n), 0) << n;
        uint32_t back = 0;
        EXPECT_EQ(sbdpkt_check_header(hdr, sizeof hdr, &back), SBDPKT_OK) << n;
        EXPECT_EQ(back, n);
    }
    for (uint32_t n : {0u, (uint32_t)SBDPKT_DATA_MAX + 1, 65535u}) {
        // The sevens make a write before the refusal visible.
        uint8_t hdr[SBDPKT_HEADER] = {7, 7, 7, 7};
        EXPECT_EQ(sbdpkt_put_header(hdr, n), -1) << n;
        EXPECT_EQ(hdr[0], 7) << "nothing written for " << n;
    }
    EXPECT_EQ(sbdpkt_put_header(nullptr, 1), -1);
    EXPECT_EQ(sbdpkt_check_header(nullptr, 2, nullptr), SBDPKT_BADARG);
    // Null is accepted when no bytes are claimed, but two claimed bytes make it a bad argument.
    EXPECT_EQ(sbdpkt_check_header(nullptr, 0, nullptr), SBDPKT_MORE);
}
