/* benchwire.h - what the collector's benchmarks share on the wire: one
 * report sent the way a sender sends it, a load of concurrent senders,
 * the bare accept-read-close loop every ingest figure is a ratio over,
 * the collector measured, and a process's resident memory.
 *
 * Errors: send_one says whether the report went out and its connection
 * closed in order; Collector::start whether the collector came up;
 * rss_kib and Collector::stored give -1 when there is nothing to read; the
 * bare loop aborts through Asio's exceptions when it cannot listen. */
#ifndef COLLECTOR_BENCH_BENCHWIRE_H
#define COLLECTOR_BENCH_BENCHWIRE_H

#include <stdint.h>
#include <sys/types.h>

#include <asio.hpp>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sbd/sbdpkt.h"

namespace benchwire {

/* One report on one connection to 127.0.0.1:port: connect, send the
 * packet, wait for the close. True when the close came in order. */
bool send_one(uint16_t port, const std::vector<uint8_t> &pkt);

/* `senders` threads, each sending packet_for(its index) over and over for
 * `seconds`; returns how many reports' connections closed in order. */
uint64_t load(uint16_t port, int senders, double seconds,
              const std::function<std::vector<uint8_t>(int)> &packet_for);

/* The bare loop: accept, read one packet, close; nothing else, on one
 * thread, on a free loopback port. */
struct Bare {
    asio::io_context io{1};
    asio::ip::tcp::acceptor acc{io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::thread thread;
    /* Starts it; returns its port. */
    uint16_t start();
    /* Stops it and waits for its thread. */
    void stop();

private:
    struct Conn {
        asio::ip::tcp::socket s;
        uint8_t buf[SBDPKT_MAX];
        uint32_t have = 0, need = 0;
        explicit Conn(asio::ip::tcp::socket so) : s(std::move(so)) {}
    };
    void accept();
    void read(std::shared_ptr<Conn> c);
};

/* A crashcollect started for a figure, on free loopback ports. */
struct Collector {
    pid_t pid = -1;
    uint16_t reports = 0, web = 0;
    /* Starts exe with args (after its name), its standard output to
     * out_file and its errors to /dev/null, and waits at most wait_ms for
     * the two start-up lines that name its ports. False when they did not
     * come (the process is left for stop to end). */
    bool start(const std::string &exe, const std::vector<std::string> &args, const std::string &out_file,
               int wait_ms);
    /* The stored reports /api/stats counts, or -1. */
    long long stored() const;
    /* SIGTERM, then waits for it to end. */
    void stop();
};

/* n idle connections to 127.0.0.1:port, each connected and sending
 * nothing; those that could not connect are left out. Closed by the
 * caller. */
std::vector<int> open_idle(uint16_t port, int n);

/* The resident memory of process pid in KiB, or -1. */
long rss_kib(pid_t pid);

} // namespace benchwire

#endif
