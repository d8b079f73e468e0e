/* collect_bench.cpp - figures of the collector, not a test: reports a second
 * stored (committed, synchronous=FULL) by crashcollect from many concurrent
 * loopback senders, beside a bare Asio accept-read-close loop measured in
 * the same run with the same senders; and the service's resident memory
 * with idle connections open. With --hung-webhook, the same load once more
 * while the service tells a webhook that never answers.
 *
 *   collect_bench --collector build/bench/collector/crashcollect
 *                 [--senders 32] [--seconds 5] [--idle 1000] [--hung-webhook]
 */
#include <CLI/CLI.hpp>
#include <arpa/inet.h>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <fstream>
#include <httplib.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "collector/bench/benchwire.h"
#include "sbd/sbdpkt.h"
#include "sbd/tools/mkreport_build.h"

using asio::ip::tcp;
using clk = std::chrono::steady_clock;

using benchwire::Bare;
using benchwire::rss_kib;

namespace {

double since(clk::time_point t) { return std::chrono::duration<double>(clk::now() - t).count(); }

std::vector<uint8_t> packet_for(uint32_t count)
{
    mkreport_opts o;
    mkreport_defaults(&o);
    o.entries = 2;
    o.count = count;
    o.text = "the bench's comment";
    uint8_t data[SBDPKT_DATA_MAX];
    const int32_t n = mkreport_build(&o, data, sizeof data);
    if (n <= 0) abort();
    std::vector<uint8_t> p(SBDPKT_HEADER + n);
    sbdpkt_put_header(p.data(), (uint32_t)n);
    memcpy(p.data() + SBDPKT_HEADER, data, (size_t)n);
    return p;
}

/* Senders for the given time; returns the reports whose connection closed. */
uint64_t load(uint16_t port, int senders, double seconds)
{
    return benchwire::load(port, senders, seconds, [](int i) { return packet_for((uint32_t)i + 1); });
}

/* The collector on a SQLite file in a directory of its own. */
struct Service : benchwire::Collector {
    std::string dir;
    bool start(const std::string &exe, const std::vector<std::string> &extra = {})
    {
        char tmpl[] = "/tmp/collect-bench-XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir = tmpl;
        std::vector<std::string> a = {"--reports", "127.0.0.1:0", "--web", "127.0.0.1:0", "--db", dir + "/bench.db",
                                      "--read-timeout", "60000"};
        a.insert(a.end(), extra.begin(), extra.end());
        return Collector::start(exe, a, dir + "/out.txt", 6000);
    }
    void stop()
    {
        Collector::stop();
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
};

} // namespace

int main(int argc, char **argv)
{
    std::string exe;
    int senders = 32, idle = 1000;
    double seconds = 5;
    CLI::App app{"collect_bench - reports a second stored by crashcollect, and its memory"};
    app.add_option("--collector", exe, "the crashcollect to measure (a Release build)")->required();
    app.add_option("--senders", senders, "concurrent loopback senders")->capture_default_str();
    app.add_option("--seconds", seconds, "length of each load")->capture_default_str();
    app.add_option("--idle", idle, "idle connections for the memory figure")->capture_default_str();
    bool hung_webhook = false;
    app.add_flag("--hung-webhook", hung_webhook, "measure again with a webhook that never answers");
    CLI11_PARSE(app, argc, argv);
    signal(SIGPIPE, SIG_IGN);

    Bare bare;
    const uint16_t bport = bare.start();
    clk::time_point t = clk::now();
    const uint64_t bare_n = load(bport, senders, seconds);
    const double bare_rate = (double)bare_n / since(t);
    bare.stop();
    printf("bare accept-read-close loop: %8.0f packets/s (%llu in %.1f s, %d senders)\n", bare_rate,
           (unsigned long long)bare_n, seconds, senders);

    fflush(stdout); /* the service is forked: nothing buffered may be printed twice */
    Service svc;
    if (!svc.start(exe)) {
        fprintf(stderr, "crashcollect did not start\n");
        svc.stop();
        return 1;
    }
    const long rss_start = rss_kib(svc.pid);
    const long long before = svc.stored();
    t = clk::now();
    const uint64_t read_n = load(svc.reports, senders, seconds);
    long long stored = 0;
    for (int i = 0; i < 600 && (stored = svc.stored() - before) < (long long)read_n; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double elapsed = since(t);
    const double rate = (double)stored / elapsed;
    printf("crashcollect stored:         %8.0f reports/s committed (%lld of %llu read, %.2f s to the last commit)\n",
           rate, stored, (unsigned long long)read_n, elapsed);
    printf("ratio to the bare loop:      %8.2f\n", rate / bare_rate);
    const long rss_loaded = rss_kib(svc.pid);

    const std::vector<int> fds = benchwire::open_idle(svc.reports, idle);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const long rss_idle = rss_kib(svc.pid);
    printf("resident memory:             %8.1f MiB at start, %.1f MiB after the load, %.1f MiB with %zu idle connections\n",
           rss_start / 1024.0, rss_loaded / 1024.0, rss_idle / 1024.0, fds.size());
    for (int fd : fds) close(fd);
    svc.stop();

    if (hung_webhook) {
        /* A receiver that takes connections into its backlog and never
         * answers: every try of the webhook hangs for its whole bound. */
        int hung = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (hung < 0 || bind(hung, (sockaddr *)&a, sizeof a) != 0 || listen(hung, 64) != 0 ||
            getsockname(hung, (sockaddr *)&a, &len) != 0) {
            fprintf(stderr, "no listener for the hung webhook\n");
            return 1;
        }
        const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/hook";
        fflush(stdout);
        Service hsvc;
        if (!hsvc.start(exe, {"--webhook", url})) {
            fprintf(stderr, "crashcollect did not start\n");
            hsvc.stop();
            return 1;
        }
        t = clk::now();
        const uint64_t hread = load(hsvc.reports, senders, seconds);
        long long hstored = 0;
        for (int i = 0; i < 600 && (hstored = hsvc.stored()) < (long long)hread; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const double hrate = (double)hstored / since(t);
        printf("with a hung webhook:         %8.0f reports/s committed (%lld of %llu read), ratio %.2f "
               "(%.2f of the run without)\n",
               hrate, hstored, (unsigned long long)hread, hrate / bare_rate, hrate / rate);
        hsvc.stop();
        close(hung);
    }
    return 0;
}
