/* cserve.h - the web side's connections beneath cpp-httplib's routes:
 * accepting, caps, the deadline of a request head and the threads that run
 * the handlers. cpp-httplib's own server gives each connection a thread
 * from the moment it is accepted and restarts its read time-out with every
 * byte, so a few clients that trickle header bytes hold every thread for
 * ever. Here a connection waits for its request head on one Asio thread
 * (the event loop reads what comes and keeps it), and only once the head is
 * whole does a handler thread take it, to route it with cpp-httplib and
 * answer. The head has a deadline from the connection (or the last answer)
 * that bytes do not extend; a request's body and its answer have one of
 * their own. Open connections are capped in total (at the cap the one that
 * has waited longest for a head makes room; when none waits, new ones stay
 * in the listen backlog) and per peer; refusals are logged a few a reason
 * and then summed (cpolicy_logcap). "GET /healthz" is answered on the Asio
 * thread from memory, so a load balancer's check holds while every handler
 * is busy.
 *
 * Errors: bind and use_tls return false with a reason; start returns false when a
 * thread cannot start; the rest do not fail. */
#ifndef COLLECTOR_CSERVE_H
#define COLLECTOR_CSERVE_H

#include <httplib.h>
#include <stdint.h>
#include <functional>
#include <memory>
#include <string>

#define CSERVE_HEAD_MS          10000 /* from the connection (or the last answer) to a whole request head */
#define CSERVE_IO_MS            5000  /* each wait to read a body or write an answer */
#define CSERVE_REQUEST_MS       60000 /* from a whole head to the end of the body and of the answer */
#define CSERVE_HEAD_MAX         16384 /* the longest request head */
#define CSERVE_KEEPALIVE_MAX    100   /* requests on one connection */
#define CSERVE_HEALTH_PATH      "/healthz"

class WebServer : public httplib::Server {
public:
    struct Limits {
        uint32_t threads = 1;          /* handler threads */
        uint32_t max_connections = 1;  /* open at once */
        uint32_t peer_connections = 1; /* of them from one address */
        uint32_t head_ms = CSERVE_HEAD_MS;
        uint32_t io_ms = CSERVE_IO_MS;
        uint32_t request_ms = CSERVE_REQUEST_MS;
    };
    /* The status and JSON body of "GET /healthz". */
    struct Health {
        int status;
        std::string body;
    };
    using Log = std::function<void(const std::string &line)>;

    WebServer(const Limits &limits, Log log);
    ~WebServer() override;
    WebServer(const WebServer &) = delete;
    WebServer &operator=(const WebServer &) = delete;

    /* Serves TLS (1.2 and later) with the PEM certificate chain and key
     * files; call before start. False with *why when they cannot be read
     * or do not match. The handshake and the head share the head's
     * deadline, on the event loop. */
    bool use_tls(const std::string &cert_file, const std::string &key_file, std::string *why);
    bool tls() const;

    /* Binds the numeric host and port (0 picks a free one) with a backlog
     * as deep as the system allows. False with *why on failure. */
    bool bind(const std::string &host, uint16_t port, std::string *why);
    uint16_t port() const;

    /* The answer to "GET /healthz"; called on the accepting thread, so it
     * must answer from memory at once. Without one it is 200 {"status":"ok"}. */
    void set_health(std::function<Health()> health);

    /* Starts the accepting thread and the handler threads; call once,
     * after bind and after the routes are set. */
    bool start();

    /* Stops accepting, closes the connections that wait for a head, lets
     * handlers finish what they are doing (bounded by the request
     * deadline) and joins every thread. */
    void stop();

    /* Web connections open now; from any thread. */
    uint32_t open_connections() const;

    /* From a handler: the connection is closed after this answer (for a
     * request refused before its body was read). */
    static void close_after_answer();

    /* From a handler: this request's deadline becomes at least ms from
     * now, for a body that may take long to come whole (a large upload
     * from a client that showed its token); each wait stays bounded by
     * io_ms. Outside a handler it does nothing. */
    static void extend_request(uint32_t ms);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    friend struct Impl;
    bool serve_one(httplib::Stream &s, bool close, bool &closed)
    {
        return process_request(s, close, closed, [](httplib::Request &) {});
    }
};

#endif
