// The report client over the real socket layer, against loopback: a
// listener thread on an ephemeral port of 127.0.0.1 takes the packet with
// the receiving tool's reader; a closed port fails a step quickly. Every
// wait is bounded by a few seconds.
#include <gtest/gtest.h>

#include <string.h>
#include <thread>
#include <vector>

#include "sbd/sbdclnt.h"
#include "sbd/sbdrecv/sbdrecv_net.h"
#include "sbd/sbdrecv/sbdrecv_read.h"
#include "sbd/sbdsock.h"
#include "util/clock.h"
#include "util/heap.h"
#include "util/kern.h"

namespace {

const uint8_t kLoopback[4] = {127, 0, 0, 1};
const int32_t kBoundMs = 5000; // the longest any wait here may take

struct Received {
    int status = -1;
    uint32_t len = 0;
    uint8_t pkt[SBDPKT_MAX] = {};
};

class Loopback : public ::testing::Test {
protected:
    void SetUp() override
    {
        sbdsock_install(nullptr); // the real layer
        ASSERT_EQ(sbdrecv_net_start(), 0);
        live_before = heap_live_blocks();
    }
    void TearDown() override
    {
        sbdrecv_net_stop();
        EXPECT_EQ(heap_live_blocks(), live_before);
    }

    // Steps the client every 10 ms until it ends or kBoundMs pass.
    static int drive(sbdclnt *cl, int32_t *elapsed_ms)
    {
        int32_t start = clock_ms();
        int r = 0;
        while ((r = sbdclnt_step(cl)) == 0 && clock_diff(clock_ms(), start) < kBoundMs)
            kern_sleep(10);
        if (elapsed_ms) *elapsed_ms = clock_diff(clock_ms(), start);
        return r;
    }

    // Starts the layer and a non-blocking connection to the loopback port
    // through the real socket layer, below the client.
    static void connect_raw(int port, int32_t *out)
    {
        const sbdsock_ops *so = sbdsock_current();
        ASSERT_EQ(so->startup(SBDSOCK_VERSION_1_1), 0);
        int32_t s = so->socket(SBDSOCK_AF_INET, SBDSOCK_SOCK_STREAM, SBDSOCK_IPPROTO_TCP);
        ASSERT_NE(s, SBDSOCK_INVALID);
        *out = s;
        ASSERT_EQ(so->ioctl_nonblock(s), 0);
        sbdsock_sockaddr_in addr;
        memset(&addr, 0, sizeof addr);
        addr.sin_family = SBDSOCK_AF_INET;
        addr.sin_port = so->htons((uint16_t)port);
        memcpy(addr.sin_addr, kLoopback, 4);
        if (so->connect(s, &addr, (int)sizeof addr) != 0) {
            ASSERT_EQ(so->last_error(), SBDSOCK_WSAEWOULDBLOCK);
        }
    }

    long live_before = 0;
};

std::vector<uint8_t> pattern(uint32_t n)
{
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; i++) v[i] = (uint8_t)(i * 13 + 1);
    return v;
}

TEST_F(Loopback, DeliversThePacketWhole)
{
    struct Case {
        uint32_t n;
        const char *host;
    } cases[] = {{1, "127.0.0.1"}, {300, "127.0.0.1"}, {1024, "127.0.0.1"}, {77, "localhost"}};
    for (const Case &c : cases) {
        int port = 0;
        int32_t ls = sbdrecv_listen(kLoopback, 0, &port);
        ASSERT_NE(ls, -1);
        ASSERT_GT(port, 0);

        Received got;
        std::thread server([&] {
            int32_t s = sbdrecv_accept(ls, kBoundMs, nullptr);
            if (s == -1) return;
            got.status = sbdrecv_read_packet(s, got.pkt, &got.len, kBoundMs);
            sbdrecv_net_close(s);
        });

        std::vector<uint8_t> data = pattern(c.n);
        sbdclnt *cl = sbdclnt_open(data.data(), c.n, c.host, port);
        int r = cl ? drive(cl, nullptr) : -2;
        sbdclnt_close(cl);
        server.join();
        sbdrecv_net_close(ls);

        EXPECT_EQ(r, (int)c.n) << c.n << " bytes to " << c.host;
        EXPECT_EQ(got.status, SBDRECV_OK) << sbdrecv_status_text(got.status);
        ASSERT_EQ(got.len, c.n + 4);
        EXPECT_EQ(got.pkt[0], 's');
        EXPECT_EQ(got.pkt[1], 'b');
        EXPECT_EQ(got.pkt[2] | (got.pkt[3] << 8), (int)c.n);
        EXPECT_EQ(0, memcmp(got.pkt + 4, data.data(), c.n));
    }
}

// Nothing listens: the refusal must end the delivery within moments (on
// the first steps, or in open itself), not when the caller gives up.
TEST_F(Loopback, ClosedPortFailsQuickly)
{
    int port = 0;
    int32_t ls = sbdrecv_listen(kLoopback, 0, &port);
    ASSERT_NE(ls, -1);
    sbdrecv_net_close(ls); // the port is free again and nobody listens

    uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    int32_t start = clock_ms();
    sbdclnt *cl = sbdclnt_open(data, sizeof data, "127.0.0.1", port);
    if (!cl) {
        // Refused in open itself: that must be the refusal of the port, at
        // once, and not some other failure of open.
        EXPECT_EQ(sbdclnt_lasterror(nullptr), SBDSOCK_WSAECONNREFUSED);
        EXPECT_LT(clock_diff(clock_ms(), start), 3000) << "the refusal must not wait for a time-out";
        return;
    }
    int32_t elapsed = 0;
    int r = drive(cl, &elapsed);
    EXPECT_EQ(r, -1);
    // Immediate on Linux and under Wine; a Windows host may retry a refused
    // loopback connection for a second or so before it reports it.
    EXPECT_LT(clock_diff(clock_ms(), start), 3000) << "the refusal must not wait for a time-out";
    EXPECT_EQ(cl->sock, -1);
    char text[SBDCLNT_ERRTEXT_MAX];
    EXPECT_EQ(sbdclnt_lasterror(text), SBDSOCK_WSAECONNREFUSED);
    sbdclnt_close(cl);
}

// The real layer reports a listening peer as connected, and the first
// step goes out as soon as the connection stands.
TEST_F(Loopback, ConnectionStateOfTheRealLayer)
{
    int port = 0;
    int32_t ls = sbdrecv_listen(kLoopback, 0, &port);
    ASSERT_NE(ls, -1);
    const sbdsock_ops *so = sbdsock_current();
    int32_t s = SBDSOCK_INVALID;
    ASSERT_NO_FATAL_FAILURE(connect_raw(port, &s));

    int state = SBDSOCK_CONN_PENDING, code = 0;
    int32_t start = clock_ms();
    while ((state = so->conn_state(s, &code)) == SBDSOCK_CONN_PENDING
           && clock_diff(clock_ms(), start) < kBoundMs)
        kern_sleep(5);
    EXPECT_EQ(state, SBDSOCK_CONN_READY) << "code " << code;

    const uint8_t b[3] = {'s', 'b', 0};
    EXPECT_EQ(so->send(s, b, 3, 0), 3);
    so->closesocket(s);
    so->cleanup();
    sbdrecv_net_close(ls);
}

// A peer that resets the connection makes send fail with an error code;
// the process is not signalled.
TEST_F(Loopback, ResetPeerGivesAnError)
{
    int port = 0;
    int32_t ls = sbdrecv_listen(kLoopback, 0, &port);
    ASSERT_NE(ls, -1);
    const sbdsock_ops *so = sbdsock_current();
    int32_t s = SBDSOCK_INVALID;
    ASSERT_NO_FATAL_FAILURE(connect_raw(port, &s));
    int32_t peer = sbdrecv_accept(ls, kBoundMs, nullptr);
    ASSERT_NE(peer, -1);
    sbdrecv_net_abort(peer);

    uint8_t chunk[512];
    memset(chunk, 0x55, sizeof chunk);
    int r = 0;
    int32_t start = clock_ms();
    while ((r = so->send(s, chunk, (int)sizeof chunk, 0)) >= 0
           && clock_diff(clock_ms(), start) < kBoundMs)
        kern_sleep(10);
    EXPECT_EQ(r, -1);
    int code = so->last_error();
    EXPECT_TRUE(code == SBDSOCK_WSAECONNRESET || code == SBDSOCK_WSAECONNABORTED
                || code == SBDSOCK_WSAESHUTDOWN)
        << code;
    so->closesocket(s);
    so->cleanup();
    sbdrecv_net_close(ls);
}

TEST_F(Loopback, NonblockOnTheInvalidHandle)
{
    EXPECT_EQ(sbdclnt_nonblock(-1), -1);
}

} // namespace
