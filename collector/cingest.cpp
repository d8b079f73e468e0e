/* cingest.cpp - the listener on standalone Asio: one acceptor, and loops
 * that each read and close the connections handed to them (why one
 * acceptor: cingest.h). Connections that have not delivered a whole packet
 * are kept in the order they came; at the limit the oldest of them that
 * still lacks bytes makes room, so clients that connect and stay silent
 * can slow reports down by at most the time they are let stay, never keep
 * them out. A connection whose whole packet waits is never closed to make
 * room: when every open one holds a whole packet, or the writer's queue is
 * full, new connections wait in the kernel's backlog instead, and a packet
 * read whole is kept until the queue takes it.
 *
 * Threads: the acceptor, the limit, the log's cap and its timer live on
 * the first loop (the caller's thread); each loop owns its connections
 * and their timers, and nothing of a connection is touched from another
 * thread. What the loops share is atomic (the counts) or behind a mutex
 * of its own (the per-peer rate, the log's cap). */
#include "collector/cingest.h"

#include <asio.hpp>
#include <algorithm>
#include <atomic>
#include <sys/socket.h>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string.h>
#include <string>
#include <thread>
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
    uint64_t seq = 0; /* the order of accepting, over every loop */
    std::chrono::steady_clock::time_point deadline; /* for the whole packet */
    std::string peer;
    /* SBDPKT_MAX bytes, taken when the first bytes arrive: a connection
     * that stays silent holds none. */
    std::unique_ptr<uint8_t[]> buf;
    uint32_t have = 0;
    uint32_t need = 0; /* header and data, once the header is known */
    bool closed = false;
    bool held = false; /* waiting in Loop::held, no read issued */
    bool parked = false; /* read whole, waiting in Loop::parked for room in the writer's queue */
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

int64_t steady_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

/* A reset instead of an orderly close (see Loop::close). */
void reset(tcp::socket &s)
{
    asio::error_code e;
    s.set_option(asio::socket_base::linger(true, 0), e);
    s.close(e);
}

struct Loop;

} // namespace

struct cingest {
    cingest_config cfg;
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    tcp::acceptor acceptor{io};
    asio::signal_set signals{io, SIGINT, SIGTERM};
    asio::steady_timer pause{io};
    asio::steady_timer logtick{io};
    std::vector<std::unique_ptr<Loop>> loops; /* the first runs on io */
    size_t turn = 0;          /* the loop the next connection goes to */
    uint64_t seq = 0;
    bool accepting = false;   /* an accept, a wait for one or the pause is outstanding */
    bool stopping = false;
    bool aborting = false;
    /* A round for room at the limit: every loop names its oldest
     * connection that lacks bytes, the oldest of those is closed. */
    bool rooming = false;
    size_t answers = 0;
    uint64_t best_seq = 0;
    Loop *best = nullptr;
    std::weak_ptr<Conn> best_conn;

    /* Shared by the loops. */
    std::atomic<uint32_t> occupied{0};     /* open and parked, every loop: what the limit counts */
    std::atomic<uint32_t> connections{0};  /* open, every loop */
    std::atomic<bool> want_room{false};    /* the acceptor waits for a connection to end */
    std::atomic<uint32_t> putting{0};      /* puts to the writer under way (room taken for them) */
    std::atomic<uint64_t> rejected[CINGEST_REASONS] = {};
    std::atomic<bool> closing{false};      /* stopping, for the other threads */
    std::mutex rate_mu;
    cpolicy_rate rate{0};
    std::mutex log_mu; /* logcap and ticking */
    cpolicy_logcap logcap{CINGEST_REASONS};
    bool ticking = false;
    std::vector<std::string> trusted;
    uint16_t port = 0;

    ~cingest();

    void log(const std::string &line)
    {
        if (cfg.log) cfg.log(cfg.log_ctx, line.c_str());
    }

    /* From any loop. */
    void reject(int reason, const std::string &peer)
    {
        rejected[reason]++;
        const int64_t now = steady_ms();
        bool arm = false;
        {
            std::lock_guard<std::mutex> g(log_mu);
            summarise_locked(now);
            if (logcap.note((size_t)reason, now))
                log(std::string("report rejected peer=") + peer + " reason=" + reason_names[reason]);
            else if (!ticking && !closing) {
                ticking = true;
                arm = true;
            }
        }
        if (arm) asio::post(io, [this] { arm_logtick(); });
    }

    void summarise(int64_t now)
    {
        std::lock_guard<std::mutex> g(log_mu);
        summarise_locked(now);
    }

    /* The refusals that had no line of their own, one line per reason. */
    void summarise_locked(int64_t now)
    {
        std::vector<uint64_t> unlogged;
        if (!logcap.due(now, &unlogged)) return;
        for (int i = 0; i < CINGEST_REASONS; i++)
            if (unlogged[i])
                log(std::string("reports rejected reason=") + reason_names[i] + " unlogged=" +
                    std::to_string(unlogged[i]) + " seconds=" + std::to_string(logcap.interval_ms() / 1000));
    }

    /* On io, with ticking taken by reject. */
    void arm_logtick()
    {
        int64_t ends;
        {
            std::lock_guard<std::mutex> g(log_mu);
            if (stopping) {
                ticking = false;
                return;
            }
            ends = logcap.ends(steady_ms());
        }
        logtick.expires_after(std::chrono::milliseconds(std::max<int64_t>(0, ends - steady_ms())));
        logtick.async_wait([this](const asio::error_code &ec) {
            std::lock_guard<std::mutex> g(log_mu);
            ticking = false;
            if (!ec) summarise_locked(steady_ms());
        });
    }

    bool allow(const std::string &peer, int64_t now)
    {
        std::lock_guard<std::mutex> g(rate_mu);
        return rate.allow(peer, now);
    }

    /* Room in the writer's queue for one put, taken before it and given
     * back after it: several loops put, and room seen by one must still be
     * there at its put. False (nothing taken) when the queue is full. */
    bool reserve()
    {
        const uint32_t before = putting.fetch_add(1);
        if (cwriter_pending(cfg.writer) + before >= CWRITER_QUEUE_MAX) {
            putting--;
            return false;
        }
        return true;
    }
    void unreserve() { putting--; }
    bool writer_full() const { return cwriter_pending(cfg.writer) + putting.load() >= CWRITER_QUEUE_MAX; }

    /* New packets wait unread while this holds. */
    bool backlogged() const
    {
        if (writer_full()) return true;
        return !cwriter_failing(cfg.writer) && cwriter_commit_due_ms(cfg.writer) > CINGEST_LATENCY_MS;
    }

    bool full() const { return occupied.load() >= cfg.max_connections; }

    /* From any loop: a connection no longer counts against the limit. */
    void freed()
    {
        occupied--;
        if (want_room.exchange(false)) asio::post(io, [this] { next_accept(); });
    }

    /* The rest on io. */
    void next_accept();
    void accepted(Loop *to, const asio::error_code &ec, tcp::socket s);
    void make_room();
    void offered(Loop *from, std::weak_ptr<Conn> c, uint64_t seq);
    void room_done();
    void begin_stop(bool abort);
};

namespace {

/* One event loop and the connections handed to it. Everything here runs on
 * its io but what says otherwise. */
struct Loop {
    cingest &hub;
    std::unique_ptr<asio::io_context> own; /* null for the first loop: it runs on hub.io */
    asio::io_context &io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    asio::steady_timer grace, resume;
    /* One timer for every read time-out: connections are kept in the
     * order they came and all get the same time, so the first one is
     * always the next to expire. */
    asio::steady_timer sweep;
    bool sweeping = false;
    std::list<std::shared_ptr<Conn>> open; /* incomplete, oldest first */
    std::deque<std::shared_ptr<Conn>> held; /* accepted, not read yet: the store is behind */
    bool resuming = false;
    /* Read whole while the writer's queue was full: kept here, socket
     * closed, until the queue has room; they count against the limit. */
    std::deque<std::shared_ptr<Conn>> parked;
    bool stopping = false;
    bool aborting = false; /* nothing more is read: open connections are reset at once */
    std::thread thread;    /* for every loop but the first */

    Loop(cingest &h, bool first)
        : hub(h), own(first ? nullptr : new asio::io_context(1)), io(own ? *own : h.io), work(io.get_executor()),
          grace(io), resume(io), sweep(io)
    {
    }

    /* abort: a reset instead of the orderly close, for a connection closed
     * before its packet was read whole, so that its sender sees a failure
     * even when its bytes were still on their way (an orderly close would
     * read as "received" to a sender that waits for it). A parked one
     * still counts against the limit. */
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
        hub.connections--;
        if (stopping && open.empty() && parked.empty()) {
            grace.cancel();
            sweep.cancel();
        }
        if (!c->parked) hub.freed();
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
        hub.reject(reason, c->peer);
    }

    /* Whether bytes of the peer wait in the kernel, not yet read. */
    static bool unread(Conn &c)
    {
        asio::error_code ec;
        return c.sock.available(ec) > 0 && !ec;
    }

    /* Whether the peer has written its whole packet: in buf and waiting in
     * the kernel together. Looks at the waiting bytes without taking them. */
    static bool holds_whole(Conn &c)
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
    static bool holds_whole_proxied(Conn &c, size_t waiting)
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

    /* The oldest open connection that does not hold a whole packet (one
     * that shows no bytes, or only part of its packet); null when every
     * one holds a whole packet. */
    std::shared_ptr<Conn> oldest_lacking()
    {
        for (const std::shared_ptr<Conn> &c : open)
            if (!holds_whole(*c)) return c;
        return nullptr;
    }

    /* A round for room: tells the acceptor this loop's candidate. */
    void offer()
    {
        std::shared_ptr<Conn> c = stopping ? nullptr : oldest_lacking();
        const uint64_t seq = c ? c->seq : 0;
        asio::post(hub.io, [this, w = std::weak_ptr<Conn>(c), seq] { hub.offered(this, w, seq); });
    }

    /* The round chose c: it makes room unless it has since ended or
     * become whole, when the oldest of this loop that lacks bytes does. */
    void evict(const std::weak_ptr<Conn> &w)
    {
        std::shared_ptr<Conn> c = w.lock();
        if (!c || c->closed || holds_whole(*c)) c = stopping ? nullptr : oldest_lacking();
        if (c) drop(c, CINGEST_EVICTED);
        asio::post(hub.io, [this] { hub.room_done(); });
    }

    /* Counted by the acceptor already (occupied and connections). */
    void start(tcp::socket s, uint64_t seq)
    {
        auto c = std::make_shared<Conn>(std::move(s));
        c->seq = seq;
        c->peer = peer_text(c->sock);
        const std::vector<std::string> &trusted = hub.trusted;
        c->proxied = hub.cfg.proxy_protocol && std::find(trusted.begin(), trusted.end(), c->peer) != trusted.end();
        if (c->proxied) c->phdr.reset(new uint8_t[CPROXY_MAX]);
        c->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(hub.cfg.read_timeout_ms);
        open.push_back(c);
        c->pos = std::prev(open.end());
        arm_sweep();
        if (!held.empty() || hub.backlogged()) {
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

    void unpark()
    {
        std::shared_ptr<Conn> c = parked.front();
        parked.pop_front();
        deliver(c->peer, c->buf.get() + SBDPKT_HEADER, c->need - SBDPKT_HEADER);
        hub.freed();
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
            while (!parked.empty() && hub.reserve()) {
                unpark();
                hub.unreserve();
            }
            for (int i = 0; i < CINGEST_RESUME_BATCH && !held.empty() && !hub.backlogged(); i++) {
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
            if (cwriter_file_lost(hub.cfg.writer)) {
                drop(c, CINGEST_SHUTDOWN);
                return;
            }
            /* Parked ones go first: the writer takes this loop's reports in
             * the order they were read. */
            c->parked = !parked.empty() || !hub.reserve();
            if (c->parked) parked.push_back(c);
            close(c);
            if (c->parked) {
                arm_resume();
            } else {
                deliver(c->peer, c->buf.get() + SBDPKT_HEADER, c->need - SBDPKT_HEADER);
                hub.unreserve();
            }
            return;
        }
        read(c);
    }

    void deliver(const std::string &peer, const uint8_t *data, uint32_t n)
    {
        const int64_t now = cclock_now_ms();
        if (!hub.allow(peer, now)) {
            hub.reject(CINGEST_RATE_LIMITED, peer);
            return;
        }
        cdecode_report d;
        const int st = cdecode_parse(data, n, &d);
        if (st != CDECODE_OK) {
            const int reason = st == CDECODE_BADENTRIES ? CINGEST_BAD_ENTRIES
                             : st == CDECODE_NOMEM      ? CINGEST_NO_MEMORY
                                                        : CINGEST_BAD_RECORD;
            hub.reject(reason, peer);
            cwriter_put_reject(hub.cfg.writer, now, peer.c_str(), cdecode_reason(st), data, n);
            return;
        }
        if (cwriter_put_report(hub.cfg.writer, now, peer.c_str(), data, n, &d) != CWRITER_OK)
            hub.reject(CINGEST_QUEUE_FULL, peer);
    }

    void begin_stop(bool abort)
    {
        aborting = aborting || abort;
        if (stopping) return;
        stopping = true;
        work.reset();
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
            while (!parked.empty()) unpark();
            resume.cancel();
        });
    }
};

} // namespace

cingest::~cingest()
{
    /* Loops that never ran their stop (cingest_run not called) end here. */
    for (std::unique_ptr<Loop> &l : loops)
        if (l->thread.joinable()) {
            l->work.reset();
            l->own->stop();
            l->thread.join();
        }
}

/* Accepts while there is room. At the limit it waits for the next
 * connection without taking it, makes room for it if some open one still
 * lacks bytes, and otherwise leaves it in the kernel's backlog until a
 * connection ends. */
void cingest::next_accept()
{
    if (accepting || rooming || stopping || !acceptor.is_open()) return;
    if (full()) {
        /* Set before the second look: a loop that frees a place after it
         * sees the flag and calls again. */
        want_room = true;
        if (full()) {
            accepting = true;
            acceptor.async_wait(tcp::acceptor::wait_read, [this](const asio::error_code &ec) {
                accepting = false;
                if (stopping || !acceptor.is_open()) return;
                if (!ec && full()) {
                    make_room();
                    return;
                }
                next_accept(); /* at the limit still, the next end of a connection calls it */
            });
            return;
        }
        want_room = false;
    }
    accepting = true;
    Loop *to = loops[turn].get();
    turn = (turn + 1) % loops.size();
    acceptor.async_accept(to->io, [this, to](const asio::error_code &ec, tcp::socket s) {
        accepted(to, ec, std::move(s));
    });
}

void cingest::accepted(Loop *to, const asio::error_code &ec, tcp::socket s)
{
    accepting = false;
    if (stopping || !acceptor.is_open()) {
        /* Accepted just before the stop: reset, since an orderly close could
         * reach a sender whose packet is still on its way before the
         * kernel's reset for it, and read as "received". */
        if (!ec) reset(s);
        return;
    }
    if (ec) {
        if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space) {
            /* Out of descriptors: make room and pause rather than spin. */
            if (connections.load()) make_room();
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
    occupied++;
    connections++;
    asio::post(to->io, [to, s = std::move(s), n = ++seq]() mutable { to->start(std::move(s), n); });
    next_accept();
}

void cingest::make_room()
{
    if (rooming) return;
    rooming = true;
    answers = 0;
    best = nullptr;
    best_seq = 0;
    best_conn.reset();
    for (std::unique_ptr<Loop> &l : loops) asio::post(l->io, [l = l.get()] { l->offer(); });
}

void cingest::offered(Loop *from, std::weak_ptr<Conn> c, uint64_t n)
{
    if (n && (!best || n < best_seq)) {
        best = from;
        best_seq = n;
        best_conn = std::move(c);
    }
    if (++answers < loops.size()) return;
    if (best && !stopping) {
        asio::post(best->io, [l = best, w = best_conn] { l->evict(w); });
        return;
    }
    /* Every open one holds a whole packet: the next connection waits for
     * one of them to end (want_room is set). */
    rooming = false;
    if (!full()) next_accept();
}

void cingest::room_done()
{
    rooming = false;
    if (!full()) next_accept(); /* else the next end of a connection calls it */
}

void cingest::begin_stop(bool abort)
{
    aborting = aborting || abort;
    if (stopping) {
        if (abort)
            for (std::unique_ptr<Loop> &l : loops) asio::post(l->io, [l = l.get()] { l->begin_stop(true); });
        return;
    }
    stopping = true;
    closing = true;
    asio::error_code ec;
    acceptor.close(ec);
    pause.cancel();
    signals.cancel();
    logtick.cancel();
    work.reset();
    log("shutdown open=" + std::to_string(connections.load()));
    for (std::unique_ptr<Loop> &l : loops) asio::post(l->io, [l = l.get(), a = aborting] { l->begin_stop(a); });
}

extern "C" cingest *cingest_create(const cingest_config *cfg, const char **err)
{
    static const char *unused;
    if (!err) err = &unused;
    *err = "";
    if (!cfg || !cfg->host || !cfg->writer || cfg->max_connections == 0 || cfg->read_timeout_ms == 0 ||
        cfg->threads == 0 || cfg->threads > CINGEST_THREADS_MAX) {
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
    try {
        for (uint32_t i = 0; i < cfg->threads; i++) {
            in->loops.emplace_back(new Loop(*in, i == 0));
            Loop *l = in->loops.back().get();
            if (i) l->thread = std::thread([l] { l->io.run(); });
        }
    } catch (const std::exception &) {
        *err = "the report listener's threads cannot start";
        return nullptr;
    }
    return in.release();
}

extern "C" uint32_t cingest_threads_default(void)
{
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : std::min<uint32_t>(cores, CINGEST_THREADS_AUTO);
}

extern "C" uint16_t cingest_port(const cingest *in) { return in ? in->port : 0; }

extern "C" void cingest_run(cingest *in)
{
    if (!in) return;
    in->signals.async_wait([in](const asio::error_code &ec, int) {
        if (!ec) in->begin_stop(false);
    });
    in->next_accept();
    in->io.run();
    for (std::unique_ptr<Loop> &l : in->loops)
        if (l->thread.joinable()) l->thread.join();
    in->summarise(INT64_MAX);
}

extern "C" void cingest_stop(cingest *in)
{
    if (!in) return;
    asio::post(in->io, [in] { in->begin_stop(false); });
}

extern "C" void cingest_abort(cingest *in)
{
    if (!in) return;
    asio::post(in->io, [in] { in->begin_stop(true); });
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
