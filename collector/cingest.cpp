/* cingest.cpp - the listener on standalone Asio. Connections that have not
 * delivered a whole packet are kept in the order they came; at the limit
 * the oldest of them makes room, so clients that connect and stay silent
 * can slow reports down by at most the time they are let stay, never keep
 * them out. */
#include "collector/cingest.h"

#include <asio.hpp>
#include <atomic>
#include <deque>
#include <list>
#include <memory>
#include <string>

#include "collector/cclock.h"
#include "collector/cpolicy.h"
#include "sbd/sbdpkt.h"

using asio::ip::tcp;

namespace {

const char *const reason_names[CINGEST_REASONS] = {
    "bad_tag", "bad_length", "closed_early", "timeout", "evicted", "bad_entries",
    "bad_record", "no_memory", "rate_limited", "queue_full", "shutdown"};

struct Conn {
    tcp::socket sock;
    std::chrono::steady_clock::time_point deadline; /* for the whole packet */
    std::string peer;
    uint8_t buf[SBDPKT_MAX];
    uint32_t have = 0;
    uint32_t need = 0; /* header and data, once the header is known */
    bool closed = false;
    bool held = false; /* waiting in cingest::held, no read issued */
    std::list<std::shared_ptr<Conn>>::iterator pos;
    explicit Conn(tcp::socket s) : sock(std::move(s)) {}
};

std::string peer_text(const tcp::socket &s)
{
    asio::error_code ec;
    tcp::endpoint ep = s.remote_endpoint(ec);
    if (ec) return "unknown";
    asio::ip::address a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a.to_string();
}

} // namespace

struct cingest {
    cingest_config cfg;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::signal_set signals{io, SIGINT, SIGTERM};
    asio::steady_timer pause{io};
    asio::steady_timer grace{io};
    asio::steady_timer resume{io};
    /* One timer for every read time-out: connections are kept in the order
     * they came and all get the same time, so the first one is always the
     * next to expire. */
    asio::steady_timer sweep{io};
    bool sweeping = false;
    std::list<std::shared_ptr<Conn>> open; /* incomplete, oldest first */
    std::deque<std::shared_ptr<Conn>> held; /* accepted, not read yet: the store is behind */
    bool resuming = false;
    std::atomic<uint64_t> rejected[CINGEST_REASONS] = {};
    std::atomic<uint32_t> connections{0};
    cpolicy_rate rate{0};
    bool stopping = false;
    uint16_t port = 0;

    void log(const std::string &line)
    {
        if (cfg.log) cfg.log(cfg.log_ctx, line.c_str());
    }

    void reject(int reason, const std::string &peer)
    {
        rejected[reason]++;
        log(std::string("report rejected peer=") + peer + " reason=" + reason_names[reason]);
    }

    void close(std::shared_ptr<Conn> c) /* by value: erasing it from the list must not end it */
    {
        if (c->closed) return;
        c->closed = true;
        open.erase(c->pos);
        asio::error_code ec;
        c->sock.shutdown(tcp::socket::shutdown_both, ec);
        c->sock.close(ec);
        connections--;
        if (stopping && open.empty()) {
            grace.cancel();
            sweep.cancel();
        }
    }

    void drop(std::shared_ptr<Conn> c, int reason)
    {
        if (c->closed) return;
        close(c);
        reject(reason, c->peer);
    }

    void accept()
    {
        acceptor.async_accept([this](const asio::error_code &ec, tcp::socket s) {
            if (stopping || !acceptor.is_open()) return;
            if (ec) {
                if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space) {
                    /* Out of descriptors: make room and pause rather than spin. */
                    if (!open.empty()) make_room();
                    pause.expires_after(std::chrono::milliseconds(CINGEST_ACCEPT_PAUSE_MS));
                    pause.async_wait([this](const asio::error_code &e) {
                        if (!e && !stopping) accept();
                    });
                    return;
                }
                accept();
                return;
            }
            start(std::move(s));
            accept();
        });
    }

    /* Closes the oldest incomplete connection that shows nothing to read.
     * One whose bytes wait in the kernel (held back while the store was
     * behind, or with its read handler not run yet) is passed over and
     * read, so that a flood of idle connections cannot push out reports
     * that only waited their turn; when every one has bytes waiting, the
     * oldest goes all the same. */
    void make_room()
    {
        for (auto it = open.begin(); it != open.end();) {
            std::shared_ptr<Conn> c = *it++;
            asio::error_code ec;
            if (c->sock.available(ec) == 0 || ec) {
                drop(c, CINGEST_EVICTED);
                return;
            }
            if (c->held) {
                c->held = false;
                read(c);
            }
        }
        drop(open.front(), CINGEST_EVICTED);
    }

    void start(tcp::socket s)
    {
        while (open.size() >= cfg.max_connections) make_room();
        auto c = std::make_shared<Conn>(std::move(s));
        c->peer = peer_text(c->sock);
        c->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(cfg.read_timeout_ms);
        open.push_back(c);
        c->pos = std::prev(open.end());
        connections++;
        arm_sweep();
        if (!held.empty() || backlogged()) {
            c->held = true;
            held.push_back(c);
            arm_resume();
            return;
        }
        read(c);
    }

    void arm_sweep()
    {
        if (sweeping || open.empty()) return;
        sweeping = true;
        sweep.expires_at(open.front()->deadline);
        sweep.async_wait([this](const asio::error_code &ec) {
            sweeping = false;
            if (ec) return;
            const auto now = std::chrono::steady_clock::now();
            while (!open.empty() && open.front()->deadline <= now) drop(open.front(), CINGEST_TIMEOUT);
            arm_sweep();
        });
    }

    bool backlogged() const
    {
        return !cwriter_failing(cfg.writer) && cwriter_backlog_ms(cfg.writer) > CINGEST_BACKLOG_MS;
    }

    void arm_resume()
    {
        if (resuming) return;
        resuming = true;
        resume.expires_after(std::chrono::milliseconds(CINGEST_RESUME_MS));
        resume.async_wait([this](const asio::error_code &ec) {
            resuming = false;
            if (ec) return;
            for (int i = 0; i < CINGEST_RESUME_BATCH && !held.empty() && !backlogged(); i++) {
                std::shared_ptr<Conn> c = held.front();
                held.pop_front();
                if (!c->closed && c->held) {
                    c->held = false;
                    read(c);
                }
            }
            while (!held.empty() && (held.front()->closed || !held.front()->held)) held.pop_front();
            if (!held.empty()) arm_resume();
        });
    }

    void read(const std::shared_ptr<Conn> &c)
    {
        const uint32_t want = c->need ? c->need : SBDPKT_MAX;
        c->sock.async_read_some(asio::buffer(c->buf + c->have, want - c->have),
                                [this, c](const asio::error_code &ec, std::size_t k) {
                                    if (c->closed) return;
                                    if (ec) {
                                        drop(c, CINGEST_CLOSED_EARLY);
                                        return;
                                    }
                                    got(c, (uint32_t)k);
                                });
    }

    void got(const std::shared_ptr<Conn> &c, uint32_t k)
    {
        c->have += k;
        if (!c->need) {
            uint32_t n = 0;
            switch (sbdpkt_check_header(c->buf, c->have, &n)) {
            case SBDPKT_OK: c->need = SBDPKT_HEADER + n; break;
            case SBDPKT_MORE: break;
            case SBDPKT_BADTAG: drop(c, CINGEST_BAD_TAG); return;
            default: drop(c, CINGEST_BAD_LENGTH); return;
            }
        }
        if (c->need && c->have >= c->need) {
            close(c);
            deliver(c->peer, c->buf + SBDPKT_HEADER, c->need - SBDPKT_HEADER);
            return;
        }
        read(c);
    }

    void deliver(const std::string &peer, const uint8_t *data, uint32_t n)
    {
        const int64_t now = cclock_now_ms();
        if (!rate.allow(peer, now)) {
            reject(CINGEST_RATE_LIMITED, peer);
            return;
        }
        cdecode_report d;
        const int st = cdecode_parse(data, n, &d);
        if (st != CDECODE_OK) {
            const int reason = st == CDECODE_BADENTRIES ? CINGEST_BAD_ENTRIES
                             : st == CDECODE_NOMEM      ? CINGEST_NO_MEMORY
                                                        : CINGEST_BAD_RECORD;
            reject(reason, peer);
            cwriter_put_reject(cfg.writer, now, peer.c_str(), cdecode_reason(st), data, n);
            return;
        }
        if (cwriter_put_report(cfg.writer, now, peer.c_str(), data, n, &d) != CWRITER_OK)
            reject(CINGEST_QUEUE_FULL, peer);
    }

    void begin_stop()
    {
        if (stopping) return;
        stopping = true;
        asio::error_code ec;
        acceptor.close(ec);
        pause.cancel();
        signals.cancel();
        /* Held connections are read now: the stop commits all that arrives. */
        resume.cancel();
        while (!held.empty()) {
            std::shared_ptr<Conn> c = held.front();
            held.pop_front();
            if (!c->closed && c->held) {
                c->held = false;
                read(c);
            }
        }
        log("shutdown open=" + std::to_string(open.size()));
        if (open.empty()) {
            /* A time-out armed for a connection that has since finished
             * would keep the loop alive until it fires. */
            sweep.cancel();
            return;
        }
        grace.expires_after(std::chrono::milliseconds(CINGEST_SHUTDOWN_GRACE_MS));
        grace.async_wait([this](const asio::error_code &) {
            while (!open.empty()) drop(open.front(), CINGEST_SHUTDOWN);
        });
    }
};

extern "C" cingest *cingest_create(const cingest_config *cfg, const char **err)
{
    static const char *unused;
    if (!err) err = &unused;
    *err = "";
    if (!cfg || !cfg->host || !cfg->writer || cfg->max_connections == 0 || cfg->read_timeout_ms == 0) {
        *err = "incomplete listener settings";
        return nullptr;
    }
    std::unique_ptr<cingest> in(new cingest);
    in->cfg = *cfg;
    in->rate = cpolicy_rate(cfg->peer_rate);
    asio::error_code ec;
    const asio::ip::address addr = asio::ip::make_address(cfg->host, ec);
    if (ec) {
        *err = "the report address is not a numeric IP address";
        return nullptr;
    }
    const tcp::endpoint ep(addr, cfg->port);
    in->acceptor.open(ep.protocol(), ec);
    if (!ec) in->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) in->acceptor.bind(ep, ec);
    if (ec) {
        *err = ec == asio::error::address_in_use ? "the report port is in use"
                                                 : "the report address cannot be bound";
        return nullptr;
    }
    in->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        *err = "the report listener cannot listen";
        return nullptr;
    }
    in->port = in->acceptor.local_endpoint(ec).port();
    return in.release();
}

extern "C" uint16_t cingest_port(const cingest *in) { return in ? in->port : 0; }

extern "C" void cingest_run(cingest *in)
{
    if (!in) return;
    in->signals.async_wait([in](const asio::error_code &ec, int) {
        if (!ec) in->begin_stop();
    });
    in->accept();
    in->io.run();
}

extern "C" void cingest_stop(cingest *in)
{
    if (!in) return;
    asio::post(in->io, [in] { in->begin_stop(); });
}

extern "C" uint64_t cingest_rejected(const cingest *in, int reason)
{
    return in && reason >= 0 && reason < CINGEST_REASONS ? in->rejected[reason].load() : 0;
}

extern "C" uint32_t cingest_connections(const cingest *in) { return in ? in->connections.load() : 0; }

extern "C" const char *cingest_reason_name(int reason)
{
    return reason >= 0 && reason < CINGEST_REASONS ? reason_names[reason] : "unknown";
}

extern "C" void cingest_free(cingest *in) { delete in; }
