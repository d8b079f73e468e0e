/* cingest.cpp - the listener on standalone Asio. Connections that have not
 * delivered a whole packet are kept in the order they came; at the limit
 * the oldest of them that still lacks bytes makes room, so clients that
 * connect and stay silent can slow reports down by at most the time they
 * are let stay, never keep them out. A connection whose whole packet waits
 * is never closed to make room: when every open one holds a whole packet,
 * or the writer's queue is full, new connections wait in the kernel's
 * backlog instead, and a packet read whole is kept until the queue takes
 * it. */
#include "collector/cingest.h"

#include <asio.hpp>
#include <algorithm>
#include <atomic>
#include <sys/socket.h>
#include <deque>
#include <list>
#include <memory>
#include <string.h>
#include <string>
#include <vector>

#include "collector/cclock.h"
#include "collector/cpolicy.h"
#include "collector/cproxy.h"
#include "sbd/sbdpkt.h"

using asio::ip::tcp;

namespace {

const char *const reason_names[CINGEST_REASONS] = {
    "bad_tag", "bad_length", "closed_early", "timeout", "evicted", "bad_entries",
    "bad_record", "no_memory", "rate_limited", "queue_full", "shutdown", "bad_proxy"};

struct Conn {
    tcp::socket sock;
    std::chrono::steady_clock::time_point deadline; /* for the whole packet */
    std::string peer;
    /* SBDPKT_MAX bytes, taken when the first bytes arrive: a connection
     * that stays silent holds none. */
    std::unique_ptr<uint8_t[]> buf;
    uint32_t have = 0;
    uint32_t need = 0; /* header and data, once the header is known */
    bool closed = false;
    bool held = false; /* waiting in cingest::held, no read issued */
    bool proxied = false; /* a PROXY header is still to be read */
    std::unique_ptr<uint8_t[]> phdr; /* CPROXY_MAX bytes, while a PROXY header is still to be read */
    uint32_t phave = 0, pneed = CPROXY_FIXED;
    std::list<std::shared_ptr<Conn>>::iterator pos;
    explicit Conn(tcp::socket s) : sock(std::move(s)) {}
};

std::string address_text(asio::ip::address a)
{
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a.to_string();
}

std::string peer_text(const tcp::socket &s)
{
    asio::error_code ec;
    tcp::endpoint ep = s.remote_endpoint(ec);
    if (ec) return "unknown";
    return address_text(ep.address());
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
    /* Read whole while the writer's queue was full: kept here, socket
     * closed, until the queue has room; at most max_connections. */
    std::deque<std::shared_ptr<Conn>> parked;
    bool accepting = false; /* an accept, or a wait for one, is outstanding */
    cpolicy_logcap logcap{CINGEST_REASONS};
    asio::steady_timer logtick{io};
    bool ticking = false;
    std::atomic<uint64_t> rejected[CINGEST_REASONS] = {};
    std::atomic<uint32_t> connections{0};
    cpolicy_rate rate{0};
    std::vector<std::string> trusted;
    bool stopping = false;
    bool aborting = false; /* nothing more is read: open connections are reset at once */
    uint16_t port = 0;

    void log(const std::string &line)
    {
        if (cfg.log) cfg.log(cfg.log_ctx, line.c_str());
    }

    static int64_t steady_ms()
    {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }

    void reject(int reason, const std::string &peer)
    {
        rejected[reason]++;
        const int64_t now = steady_ms();
        summarise(now);
        if (logcap.note((size_t)reason, now))
            log(std::string("report rejected peer=") + peer + " reason=" + reason_names[reason]);
        else
            arm_logtick();
    }

    /* The refusals that had no line of their own, one line per reason. */
    void summarise(int64_t now)
    {
        std::vector<uint64_t> unlogged;
        if (!logcap.due(now, &unlogged)) return;
        for (int i = 0; i < CINGEST_REASONS; i++)
            if (unlogged[i])
                log(std::string("reports rejected reason=") + reason_names[i] + " unlogged=" +
                    std::to_string(unlogged[i]) + " seconds=" + std::to_string(logcap.interval_ms() / 1000));
    }

    void arm_logtick()
    {
        if (ticking || stopping) return;
        ticking = true;
        logtick.expires_after(std::chrono::milliseconds(std::max<int64_t>(0, logcap.ends(steady_ms()) - steady_ms())));
        logtick.async_wait([this](const asio::error_code &ec) {
            ticking = false;
            if (!ec) summarise(steady_ms());
        });
    }

    /* abort: a reset instead of the orderly close, for a connection closed
     * before its packet was read whole, so that its sender sees a failure
     * even when its bytes were still on their way (an orderly close would
     * read as "received" to a sender that waits for it). */
    void close(std::shared_ptr<Conn> c, bool abort = false) /* by value: erasing it from the list must not end it */
    {
        if (c->closed) return;
        c->closed = true;
        open.erase(c->pos);
        asio::error_code ec;
        if (abort)
            c->sock.set_option(asio::socket_base::linger(true, 0), ec);
        else
            c->sock.shutdown(tcp::socket::shutdown_both, ec);
        c->sock.close(ec);
        connections--;
        if (stopping && open.empty() && parked.empty()) {
            grace.cancel();
            sweep.cancel();
        }
        next_accept();
    }

    void drop(std::shared_ptr<Conn> c, int reason)
    {
        if (c->closed) return;
        /* A time-out closes in order: its sender had the whole read time to
         * send. Unless bytes of it wait unread (a connection held back while
         * the store was behind, or one whose packet came at the deadline):
         * an orderly close would reach its sender before the kernel's reset
         * for those bytes, and read as "received". */
        close(c, reason == CINGEST_EVICTED || reason == CINGEST_SHUTDOWN ||
                     (reason == CINGEST_TIMEOUT && (c->held || unread(*c))));
        reject(reason, c->peer);
    }

    bool full() const { return open.size() + parked.size() >= cfg.max_connections; }

    /* Accepts while there is room. At the limit it waits for the next
     * connection without taking it, makes room for it if some open one
     * still lacks bytes, and otherwise leaves it in the kernel's backlog
     * until a connection ends. */
    void next_accept()
    {
        if (accepting || stopping || !acceptor.is_open()) return;
        accepting = true;
        if (full()) {
            acceptor.async_wait(tcp::acceptor::wait_read, [this](const asio::error_code &ec) {
                accepting = false;
                if (stopping || !acceptor.is_open()) return;
                if (!ec && full()) make_room();
                if (!full()) next_accept(); /* else the next close calls it */
            });
            return;
        }
        acceptor.async_accept([this](const asio::error_code &ec, tcp::socket s) {
            accepting = false;
            if (stopping || !acceptor.is_open()) {
                /* Accepted just before the stop: reset, since an orderly close
                 * could reach a sender whose packet is still on its way
                 * before the kernel's reset for it, and read as "received". */
                if (!ec) {
                    asio::error_code e;
                    s.set_option(asio::socket_base::linger(true, 0), e);
                    s.close(e);
                }
                return;
            }
            if (ec) {
                if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space) {
                    /* Out of descriptors: make room and pause rather than spin. */
                    if (!open.empty()) make_room();
                    accepting = true;
                    pause.expires_after(std::chrono::milliseconds(CINGEST_ACCEPT_PAUSE_MS));
                    pause.async_wait([this](const asio::error_code &e) {
                        accepting = false;
                        if (!e && !stopping) next_accept();
                    });
                    return;
                }
                next_accept();
                return;
            }
            start(std::move(s));
            next_accept();
        });
    }

    /* Whether bytes of the peer wait in the kernel, not yet read. */
    static bool unread(Conn &c)
    {
        asio::error_code ec;
        return c.sock.available(ec) > 0 && !ec;
    }

    /* Whether the peer has written its whole packet: in buf and waiting in
     * the kernel together. Looks at the waiting bytes without taking them. */
    bool holds_whole(Conn &c)
    {
        asio::error_code ec;
        const size_t waiting = c.sock.available(ec);
        if (ec || waiting == 0) return false;
        if (c.proxied) return holds_whole_proxied(c, waiting);
        uint32_t need = c.need;
        if (!need) {
            uint8_t head[SBDPKT_HEADER];
            if (c.have) memcpy(head, c.buf.get(), c.have);
            const ssize_t k = ::recv(c.sock.native_handle(), head + c.have, SBDPKT_HEADER - c.have, MSG_PEEK | MSG_DONTWAIT);
            uint32_t n = 0;
            if (k <= 0 || sbdpkt_check_header(head, c.have + (uint32_t)k, &n) != SBDPKT_OK) return false;
            need = SBDPKT_HEADER + n;
        }
        return c.have + waiting >= need;
    }

    /* The same for a connection whose PROXY header is not read yet: the
     * header, then the packet's, then the packet, all waiting. */
    bool holds_whole_proxied(Conn &c, size_t waiting)
    {
        uint8_t head[CPROXY_MAX + SBDPKT_HEADER];
        if (c.phave) memcpy(head, c.phdr.get(), c.phave);
        const ssize_t k = ::recv(c.sock.native_handle(), head + c.phave, sizeof head - c.phave, MSG_PEEK | MSG_DONTWAIT);
        if (k <= 0) return false;
        const uint32_t have = c.phave + (uint32_t)k;
        uint32_t len = 0, n = 0;
        std::string client;
        if (cproxy_parse(head, have, &len, &client) != CPROXY_OK) return false;
        if (sbdpkt_check_header(head + len, have - len, &n) != SBDPKT_OK) return false;
        return c.phave + waiting >= len + SBDPKT_HEADER + n;
    }

    /* Closes the oldest open connection that does not hold a whole packet
     * (one that shows no bytes, or only part of its packet). Returns false
     * when every one holds a whole packet: then none is closed. */
    bool make_room()
    {
        for (auto it = open.begin(); it != open.end(); ++it) {
            std::shared_ptr<Conn> c = *it;
            if (!holds_whole(*c)) {
                drop(c, CINGEST_EVICTED);
                return true;
            }
        }
        return false;
    }

    void start(tcp::socket s)
    {
        auto c = std::make_shared<Conn>(std::move(s));
        c->peer = peer_text(c->sock);
        c->proxied = cfg.proxy_protocol && std::find(trusted.begin(), trusted.end(), c->peer) != trusted.end();
        if (c->proxied) c->phdr.reset(new uint8_t[CPROXY_MAX]);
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

    bool writer_full() const { return cwriter_pending(cfg.writer) >= CWRITER_QUEUE_MAX; }

    /* New packets wait unread while this holds. Only this thread puts to
     * the writer, so room seen here is still there at the put. */
    bool backlogged() const
    {
        return (!cwriter_failing(cfg.writer) && cwriter_backlog_ms(cfg.writer) > CINGEST_BACKLOG_MS) || writer_full();
    }

    void arm_resume()
    {
        if (resuming) return;
        resuming = true;
        resume.expires_after(std::chrono::milliseconds(CINGEST_RESUME_MS));
        resume.async_wait([this](const asio::error_code &ec) {
            resuming = false;
            if (ec) {
                /* Cancelled by the stop, which hands the parked ones on still. */
                if (stopping && !parked.empty()) arm_resume();
                return;
            }
            while (!parked.empty() && !writer_full()) {
                std::shared_ptr<Conn> c = parked.front();
                parked.pop_front();
                deliver(c->peer, c->buf.get() + SBDPKT_HEADER, c->need - SBDPKT_HEADER);
                next_accept();
            }
            for (int i = 0; i < CINGEST_RESUME_BATCH && !held.empty() && !backlogged(); i++) {
                std::shared_ptr<Conn> c = held.front();
                held.pop_front();
                if (!c->closed && c->held) {
                    c->held = false;
                    read(c);
                }
            }
            while (!held.empty() && (held.front()->closed || !held.front()->held)) held.pop_front();
            if (!held.empty() || !parked.empty()) arm_resume();
            else if (stopping && open.empty()) {
                grace.cancel();
                sweep.cancel();
            }
        });
    }

    /* Reads the PROXY header a byte count at a time that never takes a byte
     * of the packet behind it. */
    void read_proxy(const std::shared_ptr<Conn> &c)
    {
        c->sock.async_read_some(asio::buffer(c->phdr.get() + c->phave, c->pneed - c->phave),
                                [this, c](const asio::error_code &ec, std::size_t k) {
                                    if (c->closed) return;
                                    if (ec) {
                                        drop(c, CINGEST_CLOSED_EARLY);
                                        return;
                                    }
                                    c->phave += (uint32_t)k;
                                    std::string client;
                                    switch (cproxy_parse(c->phdr.get(), c->phave, &c->pneed, &client)) {
                                    case CPROXY_MORE: read_proxy(c); return;
                                    case CPROXY_OK: break;
                                    default: drop(c, CINGEST_BAD_PROXY); return;
                                    }
                                    if (!client.empty()) {
                                        asio::error_code e;
                                        const asio::ip::address a = asio::ip::make_address(client, e);
                                        c->peer = e ? client : address_text(a);
                                    }
                                    c->proxied = false;
                                    c->phdr.reset();
                                    read(c);
                                });
    }

    void read(const std::shared_ptr<Conn> &c)
    {
        if (c->proxied) {
            read_proxy(c);
            return;
        }
        if (!c->buf) {
            /* Nothing has come yet: the buffer waits for the first bytes
             * (one look at the kernel's count, then the read as before). */
            asio::error_code ec;
            if (c->sock.available(ec) == 0 && !ec) {
                c->sock.async_wait(tcp::socket::wait_read, [this, c](const asio::error_code &e) {
                    if (c->closed) return;
                    if (e) {
                        drop(c, CINGEST_CLOSED_EARLY);
                        return;
                    }
                    c->buf.reset(new uint8_t[SBDPKT_MAX]);
                    read(c);
                });
                return;
            }
            c->buf.reset(new uint8_t[SBDPKT_MAX]);
        }
        const uint32_t want = c->need ? c->need : SBDPKT_MAX;
        c->sock.async_read_some(asio::buffer(c->buf.get() + c->have, want - c->have),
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
            switch (sbdpkt_check_header(c->buf.get(), c->have, &n)) {
            case SBDPKT_OK: c->need = SBDPKT_HEADER + n; break;
            case SBDPKT_MORE: break;
            case SBDPKT_BADTAG: drop(c, CINGEST_BAD_TAG); return;
            default: drop(c, CINGEST_BAD_LENGTH); return;
            }
        }
        if (c->need && c->have >= c->need) {
            /* The store can take nothing more: a reset, not a close that
             * would read as delivered. */
            if (cwriter_file_lost(cfg.writer)) {
                drop(c, CINGEST_SHUTDOWN);
                return;
            }
            /* Parked ones go first: the writer takes reports in the order
             * they were read. */
            const bool park = writer_full() || !parked.empty();
            if (park) parked.push_back(c);
            close(c);
            if (park)
                arm_resume();
            else
                deliver(c->peer, c->buf.get() + SBDPKT_HEADER, c->need - SBDPKT_HEADER);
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
        logtick.cancel();
        /* Held connections are read now: the stop commits all that arrives
         * (an abort resets them, with every open one, below). */
        resume.cancel();
        while (!aborting && !held.empty()) {
            std::shared_ptr<Conn> c = held.front();
            held.pop_front();
            if (!c->closed && c->held) {
                c->held = false;
                read(c);
            }
        }
        log("shutdown open=" + std::to_string(open.size()));
        if (!parked.empty()) arm_resume();
        if (open.empty() && parked.empty()) {
            /* A time-out armed for a connection that has since finished
             * would keep the loop alive until it fires. */
            sweep.cancel();
            return;
        }
        grace.expires_after(std::chrono::milliseconds(aborting ? 0 : CINGEST_SHUTDOWN_GRACE_MS));
        grace.async_wait([this](const asio::error_code &) {
            while (!open.empty()) drop(open.front(), CINGEST_SHUTDOWN);
            /* The writer has not taken them in the grace time: it still may,
             * on its way out; a refusal here is counted as queue_full. */
            while (!parked.empty()) {
                std::shared_ptr<Conn> c = parked.front();
                parked.pop_front();
                deliver(c->peer, c->buf.get() + SBDPKT_HEADER, c->need - SBDPKT_HEADER);
            }
            resume.cancel();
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
    for (uint32_t i = 0; i < cfg->ntrusted; i++) in->trusted.push_back(cfg->trusted[i]);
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
    in->next_accept();
    in->io.run();
    in->summarise(INT64_MAX);
}

extern "C" void cingest_stop(cingest *in)
{
    if (!in) return;
    asio::post(in->io, [in] { in->begin_stop(); });
}

extern "C" void cingest_abort(cingest *in)
{
    if (!in) return;
    asio::post(in->io, [in] {
        in->aborting = true;
        in->begin_stop();
    });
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
