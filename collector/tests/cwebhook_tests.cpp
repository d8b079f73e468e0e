// cwebhook_tests.cpp - the webhooks' sending threads against real
// receivers on loopback: order, signature, retries, a restart in between,
// receivers that are down, hang or trickle, and https.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "collector/cwebhook.h"

using nlohmann::json;

namespace {

const char *const SECRET = "a shared secret, never logged";
const int64_t WAIT_MS = 15000; /* the longest any test waits for something to arrive */

struct Got {
    std::string event, delivery, signature, body;
};

/* A receiver on a loopback port that records what it is sent and answers
 * 500 to the first `fail` requests, 204 to the rest. */
class Receiver {
public:
    explicit Receiver(int port = 0, int fail = 0) : fail_(fail)
    {
        svr_.Post("/hook", [this](const httplib::Request &req, httplib::Response &res) {
            std::lock_guard<std::mutex> g(mu_);
            got_.push_back({req.get_header_value("X-Crashcollect-Event"), req.get_header_value("X-Crashcollect-Delivery"),
                            req.get_header_value("X-Crashcollect-Signature"), req.body});
            if (fail_ > 0) {
                fail_--;
                res.status = 500;
            } else {
                res.status = 204;
                acked_.push_back(got_.back());
            }
        });
        port_ = port ? (svr_.bind_to_port("127.0.0.1", port) ? port : -1) : svr_.bind_to_any_port("127.0.0.1");
        if (port_ > 0) thread_ = std::thread([this] { svr_.listen_after_bind(); });
        /* A stop before the loop runs would be missed and the join wait for ever. */
        for (int i = 0; port_ > 0 && i < 1000 && !svr_.is_running(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~Receiver()
    {
        svr_.stop();
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
    /* Waits (bounded) until n requests were acknowledged. */
    bool wait_acked(size_t n)
    {
        for (int64_t t = 0; t < WAIT_MS; t += 10) {
            {
                std::lock_guard<std::mutex> g(mu_);
                if (acked_.size() >= n) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::vector<Got> got()
    {
        std::lock_guard<std::mutex> g(mu_);
        return got_;
    }
    std::vector<Got> acked()
    {
        std::lock_guard<std::mutex> g(mu_);
        return acked_;
    }

private:
    httplib::Server svr_;
    std::thread thread_;
    int port_ = -1;
    std::mutex mu_;
    int fail_;
    std::vector<Got> got_, acked_;
};

/* A listening socket that is never accepted from: connections complete in
 * the kernel's backlog and no answer ever comes. */
class Hung {
public:
    Hung()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, (sockaddr *)&a, sizeof a) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, (sockaddr *)&a, &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
    }
    ~Hung()
    {
        if (fd_ >= 0) close(fd_);
    }
    int fd() const { return fd_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
    int port_ = -1;

private:
    int fd_ = -1;
};

WebhookEvent event_of(int i)
{
    WebhookEvent e;
    e.event = i % 2 ? "spike" : "new_group";
    e.group = "g" + std::to_string(i);
    e.title = "game.exe+0x" + std::to_string(100 + i);
    e.version = "1.2.0.7";
    e.reports = i + 1;
    e.first_seen_ms = 1798675200000LL + i;
    e.url = "http://127.0.0.1/groups/g" + std::to_string(i);
    e.text = "event " + std::to_string(i);
    return e;
}

WebhookConfig config_of(std::vector<std::string> urls, WebhookOutbox *o, std::vector<std::string> *lines = nullptr,
                        std::mutex *lines_mu = nullptr)
{
    WebhookConfig c;
    c.urls = std::move(urls);
    c.secret = SECRET;
    c.outbox = o;
    c.retry.base_ms = 20;
    c.retry.max_ms = 100;
    c.try_ms = 2000;
    if (lines)
        c.log = [lines, lines_mu](const std::string &l) {
            std::lock_guard<std::mutex> g(*lines_mu);
            lines->push_back(l);
        };
    return c;
}

std::vector<std::string> groups_of(const std::vector<Got> &got)
{
    std::vector<std::string> g;
    for (const Got &x : got) g.push_back(json::parse(x.body)["group"]);
    return g;
}

bool wait_until(const std::function<bool()> &f)
{
    for (int64_t t = 0; t < WAIT_MS; t += 10) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

TEST(WebhookDispatchTest, EveryEventArrivesOnceInOrderSignedAndRetriedUnderOneDeliveryId)
{
    Receiver rx(0, 2); /* the first two tries fail */
    ASSERT_GT(rx.port(), 0);
    auto outbox = webhook_outbox_memory();
    std::vector<std::string> lines;
    std::mutex lines_mu;
    std::string why;
    auto d = webhook_start(config_of({rx.url()}, outbox.get(), &lines, &lines_mu), &why);
    ASSERT_TRUE(d) << why;
    for (int i = 0; i < 5; i++) ASSERT_TRUE(d->post(event_of(i)));
    ASSERT_TRUE(rx.wait_acked(5));

    const std::vector<Got> acked = rx.acked();
    EXPECT_EQ(groups_of(acked), (std::vector<std::string>{"g0", "g1", "g2", "g3", "g4"}));
    std::set<std::string> ids;
    for (const Got &g : acked) {
        EXPECT_EQ(g.signature, webhook_signature(SECRET, g.body));
        EXPECT_EQ(g.event, json::parse(g.body)["event"]);
        EXPECT_EQ(g.delivery.size(), 32u);
        ids.insert(g.delivery);
    }
    EXPECT_EQ(ids.size(), 5u);
    /* The failed tries were of the first event, under its one delivery id. */
    const std::vector<Got> got = rx.got();
    ASSERT_EQ(got.size(), 7u) << "five acknowledged, two refused, nothing sent twice once acknowledged";
    EXPECT_EQ(got[0].delivery, acked[0].delivery);
    EXPECT_EQ(got[1].delivery, acked[0].delivery);

    ASSERT_TRUE(wait_until([&] { return d->status()[0].delivered == 5; }));
    const WebhookUrlStatus st = d->status()[0];
    EXPECT_EQ(st.queued, 0u);
    EXPECT_EQ(st.last_status, 204);
    EXPECT_EQ(st.url, "http://127.0.0.1:" + std::to_string(rx.port()) + "/...");
    std::vector<WebhookDelivery> left;
    ASSERT_TRUE(outbox->pending(&left));
    EXPECT_TRUE(left.empty());
    d.reset();
    std::lock_guard<std::mutex> g(lines_mu);
    for (const std::string &l : lines) {
        EXPECT_EQ(l.find(SECRET), std::string::npos) << l;
        EXPECT_EQ(l.find("/hook"), std::string::npos) << "a URL's path is not logged: " << l;
    }
    EXPECT_FALSE(lines.empty());
}

TEST(WebhookDispatchTest, AReceiverDownAndUpAgainGetsEveryEventInOrderAcrossARestart)
{
    char dir[] = "/tmp/cwebhook-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string path = std::string(dir) + "/outbox.db";
    /* A port nobody listens on, which the receiver takes later. */
    int port;
    {
        Receiver probe;
        port = probe.port();
    }
    ASSERT_GT(port, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/hook";
    std::string why;
    {
        auto outbox = webhook_outbox_sqlite(path, &why);
        ASSERT_TRUE(outbox) << why;
        auto d = webhook_start(config_of({url}, outbox.get()), &why);
        ASSERT_TRUE(d) << why;
        for (int i = 0; i < 3; i++) ASSERT_TRUE(d->post(event_of(i)));
        /* Control: tries were made and failed before the restart. */
        ASSERT_TRUE(wait_until([&] { return !d->status()[0].last_error.empty(); }));
        EXPECT_EQ(d->status()[0].delivered, 0u);
        EXPECT_EQ(d->status()[0].queued, 3u);
    }
    auto outbox = webhook_outbox_sqlite(path, &why);
    ASSERT_TRUE(outbox) << why;
    auto d = webhook_start(config_of({url}, outbox.get()), &why);
    ASSERT_TRUE(d) << why;
    EXPECT_EQ(d->status()[0].queued, 3u) << "the outbox gave back what was not acknowledged";
    ASSERT_TRUE(d->post(event_of(3)));
    Receiver rx(port);
    ASSERT_EQ(rx.port(), port);
    ASSERT_TRUE(rx.wait_acked(4));
    ASSERT_TRUE(wait_until([&] { return d->status()[0].queued == 0; }));
    EXPECT_EQ(groups_of(rx.got()), (std::vector<std::string>{"g0", "g1", "g2", "g3"}));
    std::vector<WebhookDelivery> left;
    ASSERT_TRUE(outbox->pending(&left));
    EXPECT_TRUE(left.empty());
    d.reset();
    outbox.reset();
    for (const char *suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
    rmdir(dir);
}

TEST(WebhookDispatchTest, AReceiverThatNeverAnswersHoldsOnlyItsOwnQueue)
{
    Hung hung;
    ASSERT_GT(hung.port_, 0);
    Receiver rx;
    auto outbox = webhook_outbox_memory();
    WebhookConfig c = config_of({hung.url(), rx.url()}, outbox.get());
    c.try_ms = 4000;
    std::string why;
    auto d = webhook_start(c, &why);
    ASSERT_TRUE(d) << why;
    for (int i = 0; i < 3; i++) ASSERT_TRUE(d->post(event_of(i)));
    ASSERT_TRUE(rx.wait_acked(3));
    ASSERT_TRUE(wait_until([&] { return d->status()[1].delivered == 3; }));
    /* Everything reached the other receiver while the hung one's first try
     * had not even ended: neither post nor the other queue waited for it. */
    const std::vector<WebhookUrlStatus> st = d->status();
    EXPECT_EQ(st[0].last_try_ms, 0);
    EXPECT_EQ(st[0].queued, 3u);
    /* The stop cuts the hanging try off; it stays queued for the next start. */
    const auto t0 = std::chrono::steady_clock::now();
    d.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(c.try_ms));
    std::vector<WebhookDelivery> left;
    ASSERT_TRUE(outbox->pending(&left));
    EXPECT_EQ(left.size(), 3u);
}

TEST(WebhookDispatchTest, AReceiverThatTricklesItsAnswerIsCutOffAtTheTrysBound)
{
    Hung listener;
    ASSERT_GT(listener.port_, 0);
    std::atomic<bool> stop{false};
    std::atomic<int> trickled{0};
    /* Accepts, then sends a header a byte every 50 ms: each byte would
     * restart a read time-out. */
    std::thread t([&] {
        int c = accept(listener.fd(), nullptr, nullptr);
        if (c < 0) return;
        const char head[] = "HTTP/1.1 200 OK\r\nX-Slow: ";
        send(c, head, sizeof head - 1, MSG_NOSIGNAL);
        while (!stop && send(c, "a", 1, MSG_NOSIGNAL) == 1) {
            trickled++;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        close(c);
    });
    auto outbox = webhook_outbox_memory();
    WebhookConfig c = config_of({listener.url()}, outbox.get());
    c.try_ms = 800;
    c.retry.base_ms = 60000; /* one try only in this test */
    std::string why;
    auto d = webhook_start(c, &why);
    ASSERT_TRUE(d) << why;
    ASSERT_TRUE(d->post(event_of(0)));
    const bool ended = wait_until([&] { return d->status()[0].last_try_ms != 0; });
    const int seen = trickled.load();
    stop = true;
    t.join();
    ASSERT_TRUE(ended) << "the try never ended";
    EXPECT_GE(seen, 5) << "control: the receiver was trickling";
    const WebhookUrlStatus st = d->status()[0];
    EXPECT_EQ(st.last_status, 0);
    EXPECT_EQ(st.last_error, "timeout");
    EXPECT_EQ(st.delivered, 0u);
    EXPECT_EQ(st.queued, 1u);
}

TEST(WebhookDispatchTest, HttpsReceiversAreCheckedAgainstTheirCertificate)
{
    char dir[] = "/tmp/cwebhook-tls-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string cert = std::string(dir) + "/cert.pem", key = std::string(dir) + "/key.pem";
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                            "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert +
                            " >/dev/null 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0);
    httplib::SSLServer svr(cert.c_str(), key.c_str());
    ASSERT_TRUE(svr.is_valid());
    std::atomic<int> got{0};
    svr.Post("/hook", [&](const httplib::Request &req, httplib::Response &res) {
        if (req.get_header_value("X-Crashcollect-Signature") == webhook_signature(SECRET, req.body)) got++;
        res.status = 200;
    });
    const int port = svr.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread t([&] { svr.listen_after_bind(); });
    for (int i = 0; i < 1000 && !svr.is_running(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/hook";
    std::string why;
    {
        /* Control: a certificate nobody vouches for is refused. */
        auto outbox = webhook_outbox_memory();
        auto d = webhook_start(config_of({url}, outbox.get()), &why);
        ASSERT_TRUE(d) << why;
        ASSERT_TRUE(d->post(event_of(0)));
        ASSERT_TRUE(wait_until([&] { return d->status()[0].last_try_ms != 0; }));
        EXPECT_EQ(d->status()[0].delivered, 0u);
        EXPECT_FALSE(d->status()[0].last_error.empty());
    }
    EXPECT_EQ(got.load(), 0);
    {
        auto outbox = webhook_outbox_memory();
        WebhookConfig c = config_of({url}, outbox.get());
        c.ca_file = cert;
        auto d = webhook_start(c, &why);
        ASSERT_TRUE(d) << why;
        ASSERT_TRUE(d->post(event_of(1)));
        ASSERT_TRUE(wait_until([&] { return d->status()[0].delivered == 1; }));
    }
    EXPECT_EQ(got.load(), 1);
    svr.stop();
    t.join();
    unlink(cert.c_str());
    unlink(key.c_str());
    rmdir(dir);
}

TEST(WebhookDispatchTest, RefusesABadConfiguration)
{
    auto outbox = webhook_outbox_memory();
    std::string why;
    EXPECT_FALSE(webhook_start(config_of({"http://127.0.0.1:1/a", "http://127.0.0.1:1/a"}, outbox.get()), &why));
    EXPECT_NE(why.find("twice"), std::string::npos) << why;
    EXPECT_FALSE(webhook_start(config_of({"gopher://127.0.0.1/a"}, outbox.get()), &why));
    EXPECT_FALSE(webhook_start(config_of({"http://127.0.0.1:1/a"}, nullptr), &why));
    /* What the outbox holds for a URL no longer configured is removed, not sent. */
    std::vector<WebhookDelivery> old(1);
    old[0].url = "http://127.0.0.1:1/gone";
    old[0].body = "{}";
    ASSERT_TRUE(outbox->add(&old));
    Receiver rx;
    auto d = webhook_start(config_of({rx.url()}, outbox.get()), &why);
    ASSERT_TRUE(d) << why;
    EXPECT_EQ(d->status()[0].queued, 0u);
    std::vector<WebhookDelivery> left;
    ASSERT_TRUE(outbox->pending(&left));
    EXPECT_TRUE(left.empty());
}
