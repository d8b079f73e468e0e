// cserve_tests.cpp - the web side's connection machinery on a real
// loopback socket: a request's deadline bounds a body that trickles in,
// and a handler can give a long upload more time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "collector/cserve.h"

namespace {

/* Sends a request head and then its body a byte at a time, gap_ms apart;
 * returns what came back (empty when the server gave up on it). */
std::string trickle(uint16_t port, const std::string &path, const std::string &body, int gap_ms)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "";
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (connect(fd, (sockaddr *)&a, sizeof a) == 0) {
        const std::string head = "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n";
        bool sent = send(fd, head.data(), head.size(), MSG_NOSIGNAL) == (ssize_t)head.size();
        for (size_t i = 0; sent && i < body.size(); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
            sent = send(fd, &body[i], 1, MSG_NOSIGNAL) == 1;
        }
        char b[4096];
        ssize_t n;
        while ((n = recv(fd, b, sizeof b, 0)) > 0) got.append(b, (size_t)n);
    }
    close(fd);
    return got;
}

} // namespace

TEST(CserveTest, ARequestDeadlineBoundsATrickledBodyUnlessTheHandlerExtendsIt)
{
    WebServer::Limits l;
    l.threads = 2;
    l.max_connections = 8;
    l.peer_connections = 8;
    l.request_ms = 300;
    l.io_ms = 1000;
    WebServer svr(l, [](const std::string &) {});
    auto echo = [](bool extend) {
        return [extend](const httplib::Request &, httplib::Response &res, const httplib::ContentReader &reader) {
            if (extend) WebServer::extend_request(5000);
            std::string body;
            reader([&](const char *d, size_t n) {
                body.append(d, n);
                return true;
            });
            res.set_content("got " + body, "text/plain");
        };
    };
    svr.Post("/plain", echo(false));
    svr.Post("/extended", echo(true));
    std::string why;
    ASSERT_TRUE(svr.bind("127.0.0.1", 0, &why)) << why;
    ASSERT_TRUE(svr.start());

    // About 1 s of body against a 300 ms deadline.
    const std::string body = "0123456789";
    const struct {
        const char *path;
        bool answered;
    } cases[] = {{"/plain", false}, {"/extended", true}};
    for (const auto &c : cases) {
        const std::string got = trickle(svr.port(), c.path, body, 100);
        EXPECT_EQ(got.find("got " + body) != std::string::npos, c.answered) << c.path << ": " << got;
    }
    // Control: sent at once, the plain route answers.
    EXPECT_NE(trickle(svr.port(), "/plain", body, 0).find("got " + body), std::string::npos);
    svr.stop();
}
