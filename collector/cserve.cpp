/* cserve.cpp - the web side's event loop (standalone Asio, one thread),
 * its handler threads and the stream a handler reads and writes through. */
#include "collector/cserve.h"

#include <asio.hpp>
#include <errno.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "collector/cclock.h"
#include "collector/cmemory.h"
#include "collector/cpolicy.h"

namespace {

thread_local bool t_close_after = false;
class ConnStream;
thread_local ConnStream *t_stream = nullptr; /* the request this handler thread serves */

int64_t mono_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

#define CSERVE_SWEEP_MS 100 /* how often heads past their deadline are looked for */
#define CSERVE_READ_CHUNK 4096

/* Why a connection was closed without an answer; the words of the log. */
enum { R_PEER_CAP, R_HEAD_TIMEOUT, R_HEAD_TOO_LONG, R_EVICTED, R_TLS, R_REASONS };
const char *const reason_names[R_REASONS] = {"peer_connections", "head_timeout", "head_too_long", "evicted",
                                             "tls_failed"};

struct Conn {
    explicit Conn(asio::ip::tcp::socket s) : sock(std::move(s)) {}
    ~Conn()
    {
        if (ssl) SSL_free(ssl);
    }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
    asio::ip::tcp::socket sock;
    SSL *ssl = nullptr;       /* over TLS: on the socket's descriptor, which stays non-blocking */
    std::string peer;
    int peer_port = 0;
    std::string buf;          /* bytes read and not yet taken by a request */
    int64_t deadline_ms = 0;  /* of the head it waits for */
    uint32_t served = 0;
    bool closed = false;
    bool waiting = false;     /* in the list of heads waited for */
    std::list<std::shared_ptr<Conn>>::iterator at;
};
using ConnPtr = std::shared_ptr<Conn>;

/* The end of a request head in buf, searched from about `from`; npos when
 * not yet there. */
size_t head_end(const std::string &buf, size_t from)
{
    const size_t at = buf.find("\r\n\r\n", from > 3 ? from - 3 : 0);
    return at == std::string::npos ? at : at + 4;
}

/* What a handler reads and writes through: first the bytes the event loop
 * read, then the socket (non-blocking), each wait at most io_ms and all of
 * them together before the request's deadline. Reads and writes report a
 * time-out as -1, so that cpp-httplib gives the request up. */
class ConnStream : public httplib::Stream {
public:
    ConnStream(Conn &c, uint32_t io_ms, int64_t deadline_ms) : c_(c), io_ms_(io_ms), deadline_(deadline_ms) {}

    bool is_readable() const override
    {
        return pos_ < c_.buf.size() || (c_.ssl && SSL_pending(c_.ssl) > 0) || wait(POLLIN);
    }
    bool is_writable() const override { return wait(POLLOUT); }

    ssize_t read(char *ptr, size_t size) override
    {
        if (pos_ < c_.buf.size()) {
            const size_t n = std::min(size, c_.buf.size() - pos_);
            memcpy(ptr, c_.buf.data() + pos_, n);
            pos_ += n;
            return (ssize_t)n;
        }
        if (c_.ssl) return tls(false, ptr, size);
        for (;;) {
            const ssize_t n = recv(fd(), ptr, size, MSG_DONTWAIT);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait(POLLIN)) return -1;
        }
    }

    ssize_t write(const char *ptr, size_t size) override
    {
        if (c_.ssl) return tls(true, const_cast<char *>(ptr), size);
        for (;;) {
            const ssize_t n = send(fd(), ptr, size, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) return n;
            if (n < 0 && errno == EINTR) continue;
            if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || !wait(POLLOUT)) return -1;
        }
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override
    {
        ip = c_.peer;
        port = c_.peer_port;
    }

    void get_local_ip_and_port(std::string &ip, int &port) const override
    {
        asio::error_code ec;
        const auto ep = c_.sock.local_endpoint(ec);
        ip = ec ? "" : ep.address().to_string();
        port = ec ? 0 : ep.port();
    }

    socket_t socket() const override { return fd(); }

    /* Moves the deadline to at least deadline_ms. */
    void extend(int64_t deadline_ms) { deadline_ = std::max(deadline_, deadline_ms); }

    /* Drops the bytes that requests took from the connection's buffer. */
    void consume() { c_.buf.erase(0, pos_), pos_ = 0; }

private:
    int fd() const { return c_.sock.native_handle(); }

    /* One TLS read or write, waiting for the socket as OpenSSL asks. */
    ssize_t tls(bool writing, char *ptr, size_t size)
    {
        const int want = (int)std::min<size_t>(size, 1 << 20);
        for (;;) {
            ERR_clear_error();
            const int n = writing ? SSL_write(c_.ssl, ptr, want) : SSL_read(c_.ssl, ptr, want);
            if (n > 0) return n;
            const int e = SSL_get_error(c_.ssl, n);
            if (e == SSL_ERROR_ZERO_RETURN) return 0;
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return -1;
            if (!wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return -1;
        }
    }

    bool wait(short events) const
    {
        for (;;) {
            const int64_t left = deadline_ - mono_ms();
            if (left <= 0) return false;
            pollfd p{fd(), events, 0};
            const int r = poll(&p, 1, (int)std::min<int64_t>(left, io_ms_));
            if (r < 0 && errno == EINTR) continue;
            return r > 0;
        }
    }

    Conn &c_;
    size_t pos_ = 0;
    uint32_t io_ms_;
    int64_t deadline_;
};

} // namespace

struct WebServer::Impl {
    Impl(WebServer &o, const Limits &l, Log lg) : owner(o), limits(l), log(std::move(lg)) {}

    WebServer &owner;
    Limits limits;
    Log log;
    std::function<Health()> health;
    SSL_CTX *tls_ctx = nullptr;
    ~Impl()
    {
        if (tls_ctx) SSL_CTX_free(tls_ctx);
    }

    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
    asio::steady_timer sweeper{io};
    std::thread loop;
    uint16_t port = 0;

    /* The event loop's own state. */
    std::list<ConnPtr> waiting;                      /* oldest head deadline first */
    std::unordered_map<std::string, uint32_t> per_peer;
    uint32_t open = 0;
    bool accepting = false, stopping = false;
    cpolicy_logcap refusals{R_REASONS};
    std::atomic<uint32_t> open_shown{0};

    /* The handlers' queue. */
    std::mutex mu;
    std::condition_variable cv;
    std::deque<ConnPtr> ready;
    bool shutdown = false;
    std::vector<std::thread> handlers;

    void refused(int reason, const Conn &c)
    {
        const int64_t now = cclock_now_ms();
        std::vector<uint64_t> unlogged;
        if (refusals.due(now, &unlogged)) summarise(unlogged);
        if (refusals.note((size_t)reason, now) && log)
            log("web closed peer=" + c.peer + " reason=" + reason_names[reason]);
    }

    void summarise(const std::vector<uint64_t> &unlogged)
    {
        if (!log) return;
        for (size_t i = 0; i < unlogged.size(); i++)
            if (unlogged[i])
                log(std::string("web closed reason=") + reason_names[i] + " unlogged=" + std::to_string(unlogged[i]) +
                    " seconds=" + std::to_string(refusals.interval_ms() / 1000));
    }

    /* --- on the event loop ------------------------------------------------ */

    void close(const ConnPtr &c)
    {
        if (c->closed) return;
        c->closed = true;
        if (c->waiting) {
            waiting.erase(c->at);
            c->waiting = false;
        }
        asio::error_code ec;
        c->sock.close(ec);
        auto it = per_peer.find(c->peer);
        if (it != per_peer.end() && --it->second == 0) per_peer.erase(it);
        open--;
        open_shown.store(open);
        if (!accepting && !stopping) accept();
    }

    /* Accepts the next connection when there is room for it, or room can
     * be made by closing a head that waits; otherwise the kernel's backlog
     * holds it until a connection closes. */
    void accept()
    {
        if (stopping || (open >= limits.max_connections && waiting.empty())) {
            accepting = false;
            return;
        }
        accepting = true;
        acceptor.async_accept([this](const asio::error_code &ec, asio::ip::tcp::socket s) {
            accepting = false;
            if (stopping) return;
            if (ec) {
                /* Out of descriptors or the like: try again shortly. */
                auto t = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(100));
                t->async_wait([this, t](const asio::error_code &) {
                    if (!accepting) accept();
                });
                accepting = true;
                return;
            }
            admit(std::move(s));
            if (!accepting) accept();
        });
    }

    void admit(asio::ip::tcp::socket s)
    {
        auto c = std::make_shared<Conn>(std::move(s));
        asio::error_code ec;
        const auto ep = c->sock.remote_endpoint(ec);
        if (ec) return;
        c->peer = ep.address().to_string();
        c->peer_port = ep.port();
        c->sock.non_blocking(true, ec);
        c->sock.set_option(asio::ip::tcp::no_delay(true), ec);
        uint32_t &mine = per_peer[c->peer];
        open++;
        mine++;
        open_shown.store(open);
        if (mine > limits.peer_connections) {
            refused(R_PEER_CAP, *c);
            close(c);
            return;
        }
        if (open > limits.max_connections && !waiting.empty()) {
            ConnPtr oldest = waiting.front();
            refused(R_EVICTED, *oldest);
            close(oldest);
        }
        if (tls_ctx) {
            c->ssl = SSL_new(tls_ctx);
            if (!c->ssl || SSL_set_fd(c->ssl, c->sock.native_handle()) != 1) {
                refused(R_TLS, *c);
                close(c);
                return;
            }
            SSL_set_accept_state(c->ssl);
        }
        wait_head(c);
    }

    /* Puts c among those waiting for a head, with a deadline from now. */
    void wait_head(const ConnPtr &c)
    {
        if (c->closed) return;
        if (stopping) {
            close(c);
            return;
        }
        c->deadline_ms = mono_ms() + limits.head_ms;
        c->at = waiting.insert(waiting.end(), c);
        c->waiting = true;
        const size_t end = head_end(c->buf, 0);
        if (end != std::string::npos && end <= CSERVE_HEAD_MAX) {
            dispatch(c);
        } else if (c->buf.size() >= CSERVE_HEAD_MAX) {
            too_long(c);
        } else {
            read_more(c);
        }
    }

    /* The head arrived in bytes at the end of c->buf from had on. */
    void took(const ConnPtr &c, size_t had)
    {
        const size_t end = head_end(c->buf, had);
        if (end != std::string::npos && end <= CSERVE_HEAD_MAX)
            dispatch(c);
        else if (c->buf.size() >= CSERVE_HEAD_MAX)
            too_long(c);
        else
            read_more(c);
    }

    /* Over TLS: the handshake and then the head, as far as OpenSSL can go
     * without waiting; it waits for the socket as OpenSSL asks. */
    void read_tls(const ConnPtr &c)
    {
        char chunk[CSERVE_READ_CHUNK];
        ERR_clear_error();
        const int n = SSL_read(c->ssl, chunk, sizeof chunk);
        if (n > 0) {
            const size_t had = c->buf.size();
            c->buf.append(chunk, (size_t)n);
            took(c, had);
            return;
        }
        const int e = SSL_get_error(c->ssl, n);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            if (!SSL_is_init_finished(c->ssl)) refused(R_TLS, *c);
            close(c);
            return;
        }
        c->sock.async_wait(e == SSL_ERROR_WANT_READ ? asio::ip::tcp::socket::wait_read
                                                    : asio::ip::tcp::socket::wait_write,
                           [this, c](const asio::error_code &ec) {
                               if (c->closed) return;
                               if (ec)
                                   close(c);
                               else
                                   read_tls(c);
                           });
    }

    /* Writes text from offset over TLS, then closes. */
    void write_tls(const ConnPtr &c, std::shared_ptr<std::string> text, size_t offset)
    {
        while (offset < text->size()) {
            ERR_clear_error();
            const int n = SSL_write(c->ssl, text->data() + offset, (int)(text->size() - offset));
            if (n > 0) {
                offset += (size_t)n;
                continue;
            }
            const int e = SSL_get_error(c->ssl, n);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
            c->sock.async_wait(e == SSL_ERROR_WANT_READ ? asio::ip::tcp::socket::wait_read
                                                        : asio::ip::tcp::socket::wait_write,
                               [this, c, text, offset](const asio::error_code &ec) {
                                   if (c->closed) return;
                                   if (ec)
                                       close(c);
                                   else
                                       write_tls(c, text, offset);
                               });
            return;
        }
        if (offset >= text->size()) SSL_shutdown(c->ssl);
        close(c);
    }

    void read_more(const ConnPtr &c)
    {
        if (c->ssl) {
            read_tls(c);
            return;
        }
        const size_t had = c->buf.size();
        c->buf.resize(had + CSERVE_READ_CHUNK);
        c->sock.async_read_some(asio::buffer(&c->buf[had], CSERVE_READ_CHUNK),
                                [this, c, had](const asio::error_code &ec, size_t n) {
                                    c->buf.resize(had + n);
                                    if (c->closed) return;
                                    if (ec || n == 0) {
                                        close(c);
                                        return;
                                    }
                                    took(c, had);
                                });
    }

    void too_long(const ConnPtr &c)
    {
        refused(R_HEAD_TOO_LONG, *c);
        answer_and_close(c, 431, "{\"error\":\"the request head is too long\",\"status\":431}");
    }

    /* A whole head is at the start of c->buf. */
    void dispatch(const ConnPtr &c)
    {
        static const char probe[] = "GET " CSERVE_HEALTH_PATH " ";
        if (c->buf.compare(0, sizeof probe - 1, probe) == 0) {
            const Health h = health ? health() : Health{200, "{\"status\":\"ok\"}"};
            answer_and_close(c, h.status, h.body);
            return;
        }
        if (c->waiting) {
            waiting.erase(c->at);
            c->waiting = false;
        }
        {
            std::lock_guard<std::mutex> g(mu);
            ready.push_back(c);
        }
        cv.notify_one();
    }

    /* A short answer written by the event loop, then the close; the head
     * deadline still bounds it. */
    void answer_and_close(const ConnPtr &c, int status, const std::string &body)
    {
        auto text = std::make_shared<std::string>(
            "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : status == 431 ? " Request Header Fields Too Large" : " Service Unavailable") +
            "\r\nContent-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n"
            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        if (c->ssl) {
            write_tls(c, text, 0);
            return;
        }
        asio::async_write(c->sock, asio::buffer(*text), [this, c, text](const asio::error_code &, size_t) {
            asio::error_code ec;
            c->sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
            close(c);
        });
    }

    void sweep()
    {
        const int64_t now = mono_ms();
        while (!waiting.empty() && waiting.front()->deadline_ms <= now) {
            ConnPtr c = waiting.front();
            refused(R_HEAD_TIMEOUT, *c);
            close(c);
        }
        std::vector<uint64_t> unlogged;
        if (refusals.due(cclock_now_ms(), &unlogged)) summarise(unlogged);
        if (stopping) return;
        sweeper.expires_after(std::chrono::milliseconds(CSERVE_SWEEP_MS));
        sweeper.async_wait([this](const asio::error_code &ec) {
            if (!ec) sweep();
        });
    }

    /* --- on a handler thread ------------------------------------------------- */

    void handle()
    {
        for (;;) {
            ConnPtr c;
            {
                std::unique_lock<std::mutex> lk(mu);
                cv.wait(lk, [&] { return shutdown || !ready.empty(); });
                if (ready.empty()) return;
                c = ready.front();
                ready.pop_front();
            }
            ConnStream s(*c, limits.io_ms, mono_ms() + limits.request_ms);
            bool closed = false;
            t_close_after = false;
            c->served++;
            bool ok = false;
            {
                std::lock_guard<std::mutex> g(mu);
                closed = shutdown;
            }
            t_stream = &s;
            try {
                ok = owner.serve_one(s, closed || c->served >= CSERVE_KEEPALIVE_MAX, closed);
            } catch (...) {
                ok = false;
            }
            t_stream = nullptr;
            s.consume();
            cmemory_worked();
            const bool keep = ok && !closed && !t_close_after && c->served < CSERVE_KEEPALIVE_MAX;
            asio::post(io, [this, c, keep] {
                if (keep)
                    wait_head(c);
                else
                    close(c);
            });
        }
    }
};

WebServer::WebServer(const Limits &limits, Log log) : impl_(new Impl(*this, limits, std::move(log))) {}

WebServer::~WebServer() { stop(); }

bool WebServer::bind(const std::string &host, uint16_t port, std::string *why)
{
    asio::error_code ec;
    const asio::ip::address addr = asio::ip::make_address(host, ec);
    if (ec) {
        *why = "the web address is not a numeric address";
        return false;
    }
    const asio::ip::tcp::endpoint ep(addr, port);
    auto &a = impl_->acceptor;
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) a.non_blocking(true, ec);
    if (ec) {
        asio::error_code ignored;
        a.close(ignored);
        *why = "the web address cannot be bound (in use, or not an address of this machine)";
        return false;
    }
    impl_->port = a.local_endpoint(ec).port();
    return true;
}

bool WebServer::use_tls(const std::string &cert_file, const std::string &key_file, std::string *why)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        *why = "TLS cannot be set up";
        return false;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
        *why = "the certificate file cannot be read as PEM";
    } else if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        *why = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH
                   ? "the key does not belong to the certificate"
                   : "the key file cannot be read as PEM";
    } else if (SSL_CTX_check_private_key(ctx) != 1) {
        *why = "the key does not belong to the certificate";
    } else {
        if (impl_->tls_ctx) SSL_CTX_free(impl_->tls_ctx);
        impl_->tls_ctx = ctx;
        return true;
    }
    ERR_clear_error();
    SSL_CTX_free(ctx);
    return false;
}

bool WebServer::tls() const { return impl_->tls_ctx != nullptr; }

uint16_t WebServer::port() const { return impl_->port; }

void WebServer::set_health(std::function<Health()> health) { impl_->health = std::move(health); }

bool WebServer::start()
{
    Impl &m = *impl_;
    try {
        for (uint32_t i = 0; i < m.limits.threads; i++) m.handlers.emplace_back([&m] { m.handle(); });
        asio::post(m.io, [&m] {
            m.accept();
            m.sweep();
        });
        m.loop = std::thread([&m] {
            auto guard = asio::make_work_guard(m.io);
            m.io.run();
        });
    } catch (...) {
        stop();
        return false;
    }
    return true;
}

void WebServer::stop()
{
    Impl &m = *impl_;
    if (m.loop.joinable()) {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> closed = done->get_future();
        asio::post(m.io, [&m, done] {
            m.stopping = true;
            asio::error_code ec;
            m.acceptor.close(ec);
            m.sweeper.cancel();
            while (!m.waiting.empty()) m.close(m.waiting.front());
            done->set_value();
        });
        closed.wait_for(std::chrono::seconds(5));
    }
    {
        std::lock_guard<std::mutex> g(m.mu);
        m.shutdown = true;
    }
    m.cv.notify_all();
    for (std::thread &t : m.handlers)
        if (t.joinable()) t.join();
    m.handlers.clear();
    if (m.loop.joinable()) {
        m.io.stop();
        m.loop.join();
    }
    {
        std::lock_guard<std::mutex> g(m.mu);
        m.ready.clear();
    }
}

uint32_t WebServer::open_connections() const { return impl_->open_shown.load(); }

void WebServer::close_after_answer() { t_close_after = true; }

void WebServer::extend_request(uint32_t ms)
{
    if (t_stream) t_stream->extend(mono_ms() + ms);
}
