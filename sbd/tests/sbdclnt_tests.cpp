// Tests of the report client through a fake socket layer: the packet, the
// open operation's clean-up at every failure, the send step's state machine
// (partial sends, zero counts, would-block, message size, other errors, a
// connection still under way or failed), close and the error texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <errno.h>
#include <string.h>
#include <set>
#include <string>
#include <vector>

#include "sbd/sbdclnt.h"
#include "sbd/sbdsock.h"
#include "util/heap.h"

namespace {

struct SendResult {
    int result;
    int error;
};

struct FakeNet {
    // Script.
    int startup_result = 0;
    bool lookup_found = true;
    sbdsock_host host = {SBDSOCK_AF_INET, 4, {127, 0, 0, 1}};
    int32_t socket_result = 77;
    int socket_error = SBDSOCK_WSAEMFILE;
    int nonblock_result = 0;
    int nonblock_error = SBDSOCK_WSAENOTSOCK;
    int connect_result = -1;
    int connect_error = SBDSOCK_WSAEWOULDBLOCK;
    std::deque<SendResult> sends; // then every send takes everything
    std::deque<int> states;       // then SBDSOCK_CONN_READY
    int state_error = SBDSOCK_WSAECONNREFUSED;

    // Record.
    std::vector<std::string> calls;
    int startups_ok = 0, cleanups = 0, closes = 0, state_calls = 0;
    uint16_t version = 0;
    std::string looked_up;
    int af = 0, type = 0, proto = 0;
    uint16_t htons_arg = 0;
    sbdsock_sockaddr_in addr = {};
    int addrlen = 0;
    std::vector<std::vector<uint8_t>> offered;
    int flags = -1;
    int last_error = 0;
};

FakeNet *net;

int f_startup(uint16_t version)
{
    net->calls.push_back("startup");
    net->version = version;
    if (net->startup_result == 0) net->startups_ok++;
    return net->startup_result;
}
void f_cleanup(void)
{
    net->calls.push_back("cleanup");
    net->cleanups++;
}
int f_lookup(const char *name, sbdsock_host *out)
{
    net->calls.push_back("lookup");
    net->looked_up = name;
    if (!net->lookup_found) {
        net->last_error = SBDSOCK_WSAHOST_NOT_FOUND;
        return 0;
    }
    *out = net->host;
    return 1;
}
int32_t f_socket(int af, int type, int proto)
{
    net->calls.push_back("socket");
    net->af = af, net->type = type, net->proto = proto;
    if (net->socket_result == SBDSOCK_INVALID) net->last_error = net->socket_error;
    return net->socket_result;
}
int f_nonblock(int32_t)
{
    net->calls.push_back("nonblock");
    if (net->nonblock_result != 0) net->last_error = net->nonblock_error;
    return net->nonblock_result;
}
uint16_t f_htons(uint16_t v)
{
    net->calls.push_back("htons");
    net->htons_arg = v;
    return (uint16_t)((v >> 8) | (v << 8));
}
int f_connect(int32_t, const sbdsock_sockaddr_in *addr, int addrlen)
{
    net->calls.push_back("connect");
    net->addr = *addr;
    net->addrlen = addrlen;
    if (net->connect_result != 0) net->last_error = net->connect_error;
    return net->connect_result;
}
int f_send(int32_t, const uint8_t *buf, int len, int flags)
{
    net->calls.push_back("send");
    net->flags = flags;
    net->offered.emplace_back(buf, buf + len);
    if (net->sends.empty()) return len;
    SendResult r = net->sends.front();
    net->sends.pop_front();
    if (r.result < 0 || r.error) net->last_error = r.error;
    return r.result;
}
int f_last_error(void)
{
    net->calls.push_back("last_error");
    return net->last_error;
}
void f_closesocket(int32_t)
{
    net->calls.push_back("closesocket");
    net->closes++;
}
int f_conn_state(int32_t, int *code)
{
    net->calls.push_back("conn_state");
    net->state_calls++;
    int st = SBDSOCK_CONN_READY;
    if (!net->states.empty()) {
        st = net->states.front();
        net->states.pop_front();
    }
    if (st == SBDSOCK_CONN_FAILED) {
        net->last_error = net->state_error;
        if (code) *code = net->state_error;
    }
    return st;
}

const sbdsock_ops fake_ops = {
    f_startup, f_cleanup, f_lookup, f_socket, f_nonblock, f_htons,
    f_connect, f_send, f_last_error, f_closesocket, f_conn_state,
};

std::vector<uint8_t> pattern(uint32_t n)
{
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; i++) v[i] = (uint8_t)(i * 7 + 3);
    return v;
}

class Client : public ::testing::Test {
protected:
    FakeNet fake;
    long live_before = 0;

    void SetUp() override
    {
        net = &fake;
        sbdsock_install(&fake_ops);
        heap_fail_at(0);
        live_before = heap_live_blocks();
    }
    void TearDown() override
    {
        heap_fail_at(0);
        sbdsock_install(nullptr);
        net = nullptr;
        EXPECT_EQ(heap_live_blocks(), live_before) << "a client record leaked";
    }

    sbdclnt *open(uint32_t n, const char *host = "reports.example", int port = 27015)
    {
        std::vector<uint8_t> data = pattern(n ? n : 1);
        return sbdclnt_open(data.data(), n, host, port);
    }
    // The platform calls made from now on.
    size_t mark() const { return fake.calls.size(); }
    std::vector<std::string> since(size_t m) const
    {
        return std::vector<std::string>(fake.calls.begin() + (long)m, fake.calls.end());
    }
};

typedef std::vector<std::string> Calls;

// ---- open -------------------------------------------------------------

TEST_F(Client, LengthOutsideOneTo1024IsRefusedBeforeAnything)
{
    for (uint32_t n : {0u, 1025u, 4096u, 0xFFFFFFFFu}) {
        long calls = heap_alloc_calls();
        uint8_t data[1] = {0};
        EXPECT_EQ(sbdclnt_open(data, n, "h", 1024), nullptr) << n;
        EXPECT_EQ(heap_alloc_calls(), calls) << "no allocation for n = " << n;
        EXPECT_TRUE(fake.calls.empty()) << "no platform call for n = " << n;
    }
}

TEST_F(Client, PacketHeaderAndCopyOfThePayload)
{
    struct Case {
        uint32_t n;
        uint8_t lo, hi;
    } cases[] = {{1, 0x01, 0x00}, {255, 0xFF, 0x00}, {256, 0x00, 0x01},
                 {300, 0x2C, 0x01}, {1024, 0x00, 0x04}};
    for (const Case &c : cases) {
        std::vector<uint8_t> data = pattern(c.n);
        sbdclnt *cl = sbdclnt_open(data.data(), c.n, "h", 1024);
        ASSERT_NE(cl, nullptr) << c.n;
        memset(data.data(), 0xEE, data.size()); // the client keeps its own copy
        EXPECT_EQ(cl->pkt[0], 0x73);
        EXPECT_EQ(cl->pkt[1], 0x62);
        EXPECT_EQ(cl->pkt[2], c.lo) << c.n;
        EXPECT_EQ(cl->pkt[3], c.hi) << c.n;
        std::vector<uint8_t> want = pattern(c.n);
        EXPECT_EQ(0, memcmp(cl->pkt + 4, want.data(), c.n)) << c.n;
        EXPECT_EQ(cl->len, c.n + 4);
        EXPECT_EQ(cl->pos, 0u);
        EXPECT_EQ(cl->sock, 77);
        sbdclnt_close(cl);
    }
}

TEST_F(Client, OpenCallsThePlatformInOrderWithTheStatedArguments)
{
    fake.host = {SBDSOCK_AF_INET, 4, {10, 1, 2, 3}};
    sbdclnt *cl = open(12, "reports.example", 70000); // the low 16 bits: 4464
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(fake.calls, (Calls{"startup", "lookup", "socket", "nonblock", "htons", "connect",
                                 "last_error"}));
    EXPECT_EQ(fake.version, 0x0101);
    EXPECT_EQ(fake.looked_up, "reports.example");
    EXPECT_EQ(fake.af, SBDSOCK_AF_INET);
    EXPECT_EQ(fake.type, SBDSOCK_SOCK_STREAM);
    EXPECT_EQ(fake.proto, SBDSOCK_IPPROTO_TCP);
    EXPECT_EQ(fake.htons_arg, 70000 & 0xFFFF);
    EXPECT_EQ(fake.addrlen, 16);
    EXPECT_EQ(fake.addr.sin_family, SBDSOCK_AF_INET);
    EXPECT_EQ(fake.addr.sin_port, (uint16_t)((4464 >> 8) | ((4464 & 0xFF) << 8)));
    const uint8_t ip[4] = {10, 1, 2, 3};
    EXPECT_EQ(0, memcmp(fake.addr.sin_addr, ip, 4));
    const uint8_t zero[8] = {};
    EXPECT_EQ(0, memcmp(fake.addr.sin_zero, zero, 8));
    sbdclnt_close(cl);
}

TEST_F(Client, ConnectedAtOnceNeedsNoConnectionCheck)
{
    fake.connect_result = 0;
    sbdclnt *cl = open(20);
    ASSERT_NE(cl, nullptr);
    size_t m = mark();
    EXPECT_EQ(sbdclnt_step(cl), 20);
    EXPECT_EQ(since(m), (Calls{"send", "closesocket"}));
    sbdclnt_close(cl);
}

// Every failure of open leaves nothing behind: the socket closed when one
// was made, one cleanup per successful start-up, the record freed.
TEST_F(Client, EveryOpenFailureCleansUp)
{
    struct Case {
        const char *what;
        void (*arrange)(FakeNet &);
        int closes, cleanups;
    } cases[] = {
        {"start-up", [](FakeNet &f) { f.startup_result = SBDSOCK_WSAVERNOTSUPPORTED; }, 0, 0},
        {"lookup", [](FakeNet &f) { f.lookup_found = false; }, 0, 1},
        {"socket", [](FakeNet &f) { f.socket_result = SBDSOCK_INVALID; }, 0, 1},
        {"non-blocking", [](FakeNet &f) { f.nonblock_result = -1; }, 1, 1},
        {"IPv6 entry", [](FakeNet &f) { f.host = {23, 16, {0xFE, 0x80}}; }, 1, 1},
        {"16-byte entry", [](FakeNet &f) { f.host = {SBDSOCK_AF_INET, 16, {1, 2, 3, 4}}; }, 1, 1},
        {"empty entry", [](FakeNet &f) { f.host = {SBDSOCK_AF_INET, 0, {}}; }, 1, 1},
        {"other family", [](FakeNet &f) { f.host = {1, 4, {1, 2, 3, 4}}; }, 1, 1},
        {"connect refused", [](FakeNet &f) { f.connect_error = SBDSOCK_WSAECONNREFUSED; }, 1, 1},
        {"connect in progress code", [](FakeNet &f) { f.connect_error = SBDSOCK_WSAEINPROGRESS; }, 1, 1},
    };
    for (const Case &c : cases) {
        fake = FakeNet();
        c.arrange(fake);
        long live = heap_live_blocks();
        EXPECT_EQ(open(100), nullptr) << c.what;
        EXPECT_EQ(fake.closes, c.closes) << c.what;
        EXPECT_EQ(fake.cleanups, c.cleanups) << c.what;
        EXPECT_EQ(fake.cleanups, fake.startups_ok) << c.what;
        EXPECT_EQ(heap_live_blocks(), live) << c.what;
        if (fake.cleanups) {
            EXPECT_EQ(fake.calls.back(), "cleanup") << c.what;
        }
    }
}

TEST_F(Client, AddressIsCheckedBeforeConnecting)
{
    fake.host = {SBDSOCK_AF_INET, 16, {1, 2, 3, 4}};
    EXPECT_EQ(open(10), nullptr);
    EXPECT_EQ(fake.calls, (Calls{"startup", "lookup", "socket", "nonblock", "closesocket", "cleanup"}));
}

TEST_F(Client, AllocationFailureCallsNoPlatform)
{
    heap_fail_at(1);
    EXPECT_EQ(open(10), nullptr);
    EXPECT_TRUE(heap_injected());
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(Client, MissingDataOrHostGivesNone)
{
    EXPECT_EQ(sbdclnt_open(nullptr, 10, "h", 1024), nullptr);
    uint8_t d[4] = {1, 2, 3, 4};
    EXPECT_EQ(sbdclnt_open(d, 4, nullptr, 1024), nullptr);
    EXPECT_TRUE(fake.calls.empty());
}

// ---- step -------------------------------------------------------------

// A script of send results and the step results it must give.
TEST_F(Client, StepStateMachine)
{
    const int n = 300, len = n + 4;
    struct Case {
        const char *what;
        std::vector<SendResult> sends;
        std::vector<int> results;
        uint32_t pos;
        bool sock_open;
        int closes;
    } cases[] = {
        {"all at once", {{len, 0}}, {n, n, n}, (uint32_t)len, false, 1},
        {"partial sends", {{100, 0}, {4, 0}, {200, 0}}, {0, 0, n, n}, (uint32_t)len, false, 1},
        {"zero count waits", {{0, 0}, {0, 0}, {len, 0}}, {0, 0, n}, (uint32_t)len, false, 1},
        {"would block waits",
         {{-1, SBDSOCK_WSAEWOULDBLOCK}, {-1, SBDSOCK_WSAEWOULDBLOCK}, {len, 0}},
         {0, 0, n}, (uint32_t)len, false, 1},
        {"message size keeps the socket", {{-1, SBDSOCK_WSAEMSGSIZE}}, {-1}, 0, true, 0},
        {"message size then success", {{-1, SBDSOCK_WSAEMSGSIZE}, {len, 0}}, {-1, n}, (uint32_t)len,
         false, 1},
        {"reset fails for good", {{10, 0}, {-1, SBDSOCK_WSAECONNRESET}}, {0, -1, -1, -1}, 10, false, 1},
        {"not connected fails", {{-1, SBDSOCK_WSAENOTCONN}}, {-1, -1}, 0, false, 1},
        {"zero count with a stale error code", {{0, SBDSOCK_WSAECONNRESET}, {len, 0}}, {0, n},
         (uint32_t)len, false, 1},
    };
    for (const Case &c : cases) {
        fake = FakeNet();
        fake.sends.assign(c.sends.begin(), c.sends.end());
        sbdclnt *cl = open(n);
        ASSERT_NE(cl, nullptr) << c.what;
        std::vector<int> got;
        for (size_t i = 0; i < c.results.size(); i++) got.push_back(sbdclnt_step(cl));
        EXPECT_EQ(got, c.results) << c.what;
        EXPECT_EQ(cl->pos, c.pos) << c.what;
        EXPECT_EQ(cl->sock != -1, c.sock_open) << c.what;
        EXPECT_EQ(fake.closes, c.closes) << c.what;
        sbdclnt_close(cl);
        EXPECT_EQ(fake.cleanups, 1) << c.what;
        EXPECT_EQ(fake.closes, c.closes + (c.sock_open ? 1 : 0)) << c.what;
    }
}

TEST_F(Client, PartialSendContinuesFromPos)
{
    fake.sends = {{100, 0}, {-1, SBDSOCK_WSAEWOULDBLOCK}, {1, 0}, {1000, 0}};
    sbdclnt *cl = open(300);
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(sbdclnt_step(cl), 0);
    EXPECT_EQ(cl->pos, 100u);
    EXPECT_EQ(sbdclnt_step(cl), 0);
    EXPECT_EQ(cl->pos, 100u);
    EXPECT_EQ(sbdclnt_step(cl), 0);
    EXPECT_EQ(sbdclnt_step(cl), 300);
    ASSERT_EQ(fake.offered.size(), 4u);
    // Each send offers the unsent tail, straight from the packet.
    const size_t starts[4] = {0, 100, 100, 101};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(fake.offered[i].size(), 304 - starts[i]) << i;
        EXPECT_EQ(0, memcmp(fake.offered[i].data(), cl->pkt + starts[i], 304 - starts[i])) << i;
    }
    EXPECT_EQ(fake.flags, 0);
    sbdclnt_close(cl);
}

TEST_F(Client, MessageSizeOffersTheSameBytesAgain)
{
    fake.sends = {{50, 0}, {-1, SBDSOCK_WSAEMSGSIZE}, {-1, SBDSOCK_WSAEMSGSIZE}};
    sbdclnt *cl = open(200);
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(sbdclnt_step(cl), 0);
    EXPECT_EQ(sbdclnt_step(cl), -1);
    EXPECT_EQ(sbdclnt_step(cl), -1);
    EXPECT_EQ(sbdclnt_step(cl), 200);
    ASSERT_EQ(fake.offered.size(), 4u);
    EXPECT_EQ(fake.offered[1], fake.offered[2]);
    EXPECT_EQ(fake.offered[2], fake.offered[3]);
    EXPECT_EQ(fake.offered[1].size(), 154u);
    EXPECT_EQ(fake.closes, 1);
    sbdclnt_close(cl);
}

TEST_F(Client, StepsAfterDoneOrFailedCallNoPlatform)
{
    for (bool fail : {false, true}) {
        fake = FakeNet();
        if (fail) fake.sends = {{-1, SBDSOCK_WSAECONNABORTED}};
        sbdclnt *cl = open(64);
        ASSERT_NE(cl, nullptr);
        int first = sbdclnt_step(cl);
        EXPECT_EQ(first, fail ? -1 : 64);
        EXPECT_EQ(cl->sock, -1);
        size_t m = mark();
        for (int i = 0; i < 5; i++) EXPECT_EQ(sbdclnt_step(cl), first);
        EXPECT_TRUE(since(m).empty()) << (fail ? "failed" : "done");
        sbdclnt_close(cl);
        EXPECT_EQ(fake.closes, 1) << "no second closesocket";
        EXPECT_EQ(fake.cleanups, 1);
    }
}

// A server that never takes the data: the client has no time-out of its
// own, every step says "not yet" and nothing is closed. The caller's 30
// seconds make at most about 300 steps.
TEST_F(Client, WouldBlockForeverKeepsReturningZero)
{
    for (int i = 0; i < 400; i++) fake.sends.push_back({-1, SBDSOCK_WSAEWOULDBLOCK});
    sbdclnt *cl = open(1024);
    ASSERT_NE(cl, nullptr);
    for (int i = 0; i < 300; i++) ASSERT_EQ(sbdclnt_step(cl), 0) << i;
    EXPECT_EQ(cl->pos, 0u);
    EXPECT_NE(cl->sock, -1);
    EXPECT_EQ(fake.closes, 0);
    sbdclnt_close(cl);
    EXPECT_EQ(fake.closes, 1);
    EXPECT_EQ(fake.cleanups, 1);
}

// ---- a connection still under way, or failed --------------------------

TEST_F(Client, PendingConnectionSendsNothingAndWaits)
{
    fake.states = {SBDSOCK_CONN_PENDING, SBDSOCK_CONN_PENDING, SBDSOCK_CONN_READY};
    sbdclnt *cl = open(30);
    ASSERT_NE(cl, nullptr);
    EXPECT_EQ(sbdclnt_step(cl), 0);
    EXPECT_EQ(sbdclnt_step(cl), 0);
    EXPECT_TRUE(fake.offered.empty()) << "no send while the connection is under way";
    fake.sends = {{10, 0}};
    EXPECT_EQ(sbdclnt_step(cl), 0);
    EXPECT_EQ(fake.state_calls, 3);
    EXPECT_EQ(sbdclnt_step(cl), 30);
    EXPECT_EQ(fake.state_calls, 3) << "once connected, no further check";
    sbdclnt_close(cl);
}

TEST_F(Client, FailedConnectionFailsTheStepAtOnce)
{
    for (int code : {SBDSOCK_WSAECONNREFUSED, SBDSOCK_WSAENETUNREACH, SBDSOCK_WSAETIMEDOUT}) {
        fake = FakeNet();
        fake.states = {SBDSOCK_CONN_PENDING, SBDSOCK_CONN_FAILED};
        fake.state_error = code;
        sbdclnt *cl = open(30);
        ASSERT_NE(cl, nullptr);
        EXPECT_EQ(sbdclnt_step(cl), 0);
        EXPECT_EQ(sbdclnt_step(cl), -1);
        EXPECT_EQ(cl->sock, -1);
        EXPECT_EQ(fake.closes, 1);
        EXPECT_TRUE(fake.offered.empty());
        EXPECT_EQ(sbdclnt_lasterror(nullptr), code);
        size_t m = mark();
        EXPECT_EQ(sbdclnt_step(cl), -1);
        EXPECT_TRUE(since(m).empty());
        sbdclnt_close(cl);
        EXPECT_EQ(fake.closes, 1);
        EXPECT_EQ(fake.cleanups, 1);
    }
}

// ---- close --------------------------------------------------------------

TEST_F(Client, CloseOfNoneDoesNothing)
{
    sbdclnt_close(nullptr);
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(Client, CloseAfterCompletionOnlyCleansUp)
{
    sbdclnt *cl = open(5);
    ASSERT_NE(cl, nullptr);
    ASSERT_EQ(sbdclnt_step(cl), 5);
    size_t m = mark();
    sbdclnt_close(cl);
    EXPECT_EQ(since(m), (Calls{"cleanup"}));
}

TEST_F(Client, CloseWhileSendingClosesTheSocket)
{
    fake.sends = {{2, 0}};
    sbdclnt *cl = open(5);
    ASSERT_NE(cl, nullptr);
    ASSERT_EQ(sbdclnt_step(cl), 0);
    size_t m = mark();
    sbdclnt_close(cl);
    EXPECT_EQ(since(m), (Calls{"closesocket", "cleanup"}));
}

TEST(ClientWipe, ZeroesEveryByte)
{
    std::vector<uint8_t> block(sizeof(sbdclnt), 0xA5);
    sbdclnt_wipe(block.data(), (uint32_t)block.size());
    EXPECT_EQ(block, std::vector<uint8_t>(sizeof(sbdclnt), 0));
    sbdclnt_wipe(nullptr, 10); // no effect, no crash
}

// ---- start-up, non-blocking mode, error texts ---------------------------

TEST_F(Client, StartupGivesThePlatformResult)
{
    EXPECT_EQ(sbdclnt_startup(), 0);
    fake.startup_result = SBDSOCK_WSASYSNOTREADY;
    EXPECT_EQ(sbdclnt_startup(), SBDSOCK_WSASYSNOTREADY);
    EXPECT_EQ(fake.version, 0x0101);
    fake.cleanups = fake.startups_ok; // balanced for the leak check's sake
}

TEST_F(Client, NonblockResults)
{
    EXPECT_EQ(sbdclnt_nonblock(-1), -1);
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(sbdclnt_nonblock(5), 0);
    fake.nonblock_result = -1;
    fake.nonblock_error = SBDSOCK_WSAENOTSOCK;
    EXPECT_EQ(sbdclnt_nonblock(5), SBDSOCK_WSAENOTSOCK);
}

// What a caller can rely on from the texts, without restating them: the
// codes that start-up and socket creation report each have a text of
// their own, every other code shares the fallback, 0 has none, and every
// text fits the buffer, the longest one filling it.
TEST_F(Client, LastErrorTexts)
{
    const int known[] = {
        SBDSOCK_WSAEFAULT,          SBDSOCK_WSAEMFILE,         SBDSOCK_WSAEINPROGRESS,
        SBDSOCK_WSAEPROTOTYPE,      SBDSOCK_WSAEPROTONOSUPPORT, SBDSOCK_WSAESOCKTNOSUPPORT,
        SBDSOCK_WSAEAFNOSUPPORT,    SBDSOCK_WSAENETDOWN,       SBDSOCK_WSAENOBUFS,
        SBDSOCK_WSAEPROCLIM,        SBDSOCK_WSASYSNOTREADY,    SBDSOCK_WSAVERNOTSUPPORTED,
        SBDSOCK_WSANOTINITIALISED,
    };
    const int unknown[] = {SBDSOCK_WSAEWOULDBLOCK, SBDSOCK_WSAECONNREFUSED, -1, 1};
    auto text_of = [&](int code) {
        fake.last_error = code;
        char buf[SBDCLNT_ERRTEXT_MAX + 4];
        memset(buf, 'X', sizeof buf);
        EXPECT_EQ(sbdclnt_lasterror(buf), code);
        EXPECT_EQ(sbdclnt_lasterror(nullptr), code);
        // Terminated within the buffer, nothing written past it.
        const void *nul = memchr(buf, '\0', SBDCLNT_ERRTEXT_MAX);
        EXPECT_NE(nul, nullptr) << code;
        EXPECT_EQ(buf[SBDCLNT_ERRTEXT_MAX], 'X') << code;
        return nul ? std::string(buf) : std::string();
    };

    EXPECT_EQ(text_of(0), "");
    const std::string fallback = text_of(unknown[0]);
    EXPECT_FALSE(fallback.empty());
    for (int code : unknown) EXPECT_EQ(text_of(code), fallback) << code;

    std::set<std::string> seen;
    size_t longest = 0;
    for (int code : known) {
        std::string t = text_of(code);
        EXPECT_FALSE(t.empty()) << code;
        EXPECT_NE(t, fallback) << code;
        EXPECT_TRUE(seen.insert(t).second) << code << " shares its text";
        longest = std::max(longest, t.size());
    }
    EXPECT_EQ(longest, (size_t)SBDCLNT_ERRTEXT_MAX - 1);
}

#ifndef _WIN32
// errno reaches the client as the Windows Sockets code it distinguishes.
TEST(SocketLayerPosix, ErrnoMapping)
{
    struct Case {
        int err, code;
    } cases[] = {
        {0, 0},
        {EAGAIN, SBDSOCK_WSAEWOULDBLOCK},
        {EWOULDBLOCK, SBDSOCK_WSAEWOULDBLOCK},
        {EINPROGRESS, SBDSOCK_WSAEWOULDBLOCK},
        {EMSGSIZE, SBDSOCK_WSAEMSGSIZE},
        {ECONNREFUSED, SBDSOCK_WSAECONNREFUSED},
        {ECONNRESET, SBDSOCK_WSAECONNRESET},
        {EPIPE, SBDSOCK_WSAECONNRESET},
        {ENOTCONN, SBDSOCK_WSAENOTCONN},
        {ETIMEDOUT, SBDSOCK_WSAETIMEDOUT},
        {EMFILE, SBDSOCK_WSAEMFILE},
        {ENETUNREACH, SBDSOCK_WSAENETUNREACH},
        {EHOSTUNREACH, SBDSOCK_WSAEHOSTUNREACH},
        {EAFNOSUPPORT, SBDSOCK_WSAEAFNOSUPPORT},
        {ENOENT, SBDSOCK_WSASYSCALLFAILURE},
    };
    for (const Case &c : cases) EXPECT_EQ(sbdsock_map_errno(c.err), c.code) << c.err;
}
#endif

// ---- invariants -------------------------------------------------------------

#if GTEST_HAS_DEATH_TEST && !defined(_WIN32) && !defined(NDEBUG)
TEST_F(Client, BrokenInvariantsAreAsserted)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    sbdclnt *cl = open(10);
    ASSERT_NE(cl, nullptr);
    // A broken invariant stops the process with a diagnostic that names the
    // source file.
    cl->pos = cl->len + 1;
    EXPECT_DEATH(sbdclnt_step(cl), "sbdclnt\\.cpp");
    cl->pos = cl->len; // complete, yet a socket is still held
    EXPECT_DEATH(sbdclnt_step(cl), "sbdclnt\\.cpp");
    // Control: the same client with its invariants whole steps normally
    // (the fake takes the whole packet at once).
    cl->pos = 0;
    EXPECT_EQ(sbdclnt_step(cl), 10);
    sbdclnt_close(cl);
}
#endif

} // namespace
