/* benchwire.cpp - the collector benchmarks' senders and bare loop. */
#include "collector/bench/benchwire.h"

#include <arpa/inet.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace benchwire {

bool send_one(uint16_t port, const std::vector<uint8_t> &pkt)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, (sockaddr *)&a, sizeof a) == 0 && send(fd, pkt.data(), pkt.size(), MSG_NOSIGNAL) == (ssize_t)pkt.size();
    char b[64];
    while (ok) {
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n == 0) break;
        if (n < 0) ok = false;
    }
    close(fd);
    return ok;
}

uint64_t load(uint16_t port, int senders, double seconds,
              const std::function<std::vector<uint8_t>(int)> &packet_for)
{
    std::atomic<uint64_t> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < senders; i++)
        ts.emplace_back([&, i] {
            const std::vector<uint8_t> pkt = packet_for(i);
            while (!stop) done += send_one(port, pkt);
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &t : ts) t.join();
    return done;
}

void Bare::accept()
{
    acc.async_accept([this](const asio::error_code &ec, asio::ip::tcp::socket s) {
        if (ec) return;
        read(std::make_shared<Conn>(std::move(s)));
        accept();
    });
}

void Bare::read(std::shared_ptr<Conn> c)
{
    c->s.async_read_some(asio::buffer(c->buf + c->have, (c->need ? c->need : SBDPKT_MAX) - c->have),
                         [this, c](const asio::error_code &ec, size_t k) {
                             if (ec) return;
                             c->have += (uint32_t)k;
                             uint32_t n;
                             if (!c->need && sbdpkt_check_header(c->buf, c->have, &n) == SBDPKT_OK)
                                 c->need = SBDPKT_HEADER + n;
                             if (c->need && c->have >= c->need) {
                                 asio::error_code e;
                                 c->s.close(e);
                                 return;
                             }
                             read(c);
                         });
}

uint16_t Bare::start()
{
    accept();
    thread = std::thread([this] { io.run(); });
    return acc.local_endpoint().port();
}

void Bare::stop()
{
    asio::post(io, [this] { io.stop(); });
    thread.join();
}

bool Collector::start(const std::string &exe, const std::vector<std::string> &args, const std::string &out_file,
                      int wait_ms)
{
    pid = fork();
    if (pid == 0) {
        if (!freopen(out_file.c_str(), "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(127);
        std::vector<std::string> a = {exe};
        a.insert(a.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &x : a) argv.push_back(x.data());
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    for (int waited = 0; waited < wait_ms && (!reports || !web); waited += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream in(out_file);
        std::string line;
        while (std::getline(in, line)) {
            unsigned p;
            if (sscanf(line.c_str(), "reports on 127.0.0.1:%u", &p) == 1) reports = (uint16_t)p;
            if (sscanf(line.c_str(), "web on http://127.0.0.1:%u/", &p) == 1) web = (uint16_t)p;
        }
    }
    return reports && web;
}

long long Collector::stored() const
{
    httplib::Client cl("127.0.0.1", web);
    auto r = cl.Get("/api/stats");
    if (!r || r->status != 200) return -1;
    const nlohmann::json j = nlohmann::json::parse(r->body, nullptr, false);
    return j.is_object() && j["reports"].is_number_integer() ? j["reports"].get<long long>() : -1;
}

void Collector::stop()
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

std::vector<int> open_idle(uint16_t port, int n)
{
    std::vector<int> fds;
    for (int i = 0; i < n; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && connect(fd, (sockaddr *)&a, sizeof a) == 0)
            fds.push_back(fd);
        else if (fd >= 0)
            close(fd);
    }
    return fds;
}

long rss_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
    return -1;
}

} // namespace benchwire
