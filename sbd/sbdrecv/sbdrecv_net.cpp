/* sbdrecv_net.cpp - sockets of the receiving tool, on both targets. The
 * platform differences are the headers, the handle type, start-up and the
 * close call; everything else is the common Berkeley subset that Windows
 * Sockets 1.1 also has (select with a time-out bounds every wait). */
#include "sbd/sbdrecv/sbdrecv_net.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "util/clock.h"

#ifdef _WIN32
#include <winsock.h>
typedef SOCKET sr_socket;
typedef int sr_socklen;
#define SR_INVALID INVALID_SOCKET
#define SR_CLOSE closesocket
#define SR_NFDS(s) 0
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
typedef int sr_socket;
typedef socklen_t sr_socklen;
#define SR_INVALID (-1)
#define SR_CLOSE close
#define SR_NFDS(s) ((s) + 1)
#endif

extern "C" int sbdrecv_net_start(void)
{
#ifdef _WIN32
    WSADATA data;
    return WSAStartup(0x0101, &data);
#else
    return 0;
#endif
}

extern "C" void sbdrecv_net_stop(void)
{
#ifdef _WIN32
    WSACleanup();
#endif
}

extern "C" int sbdrecv_parse_host(const char *host, uint8_t addr[4])
{
    if (!host || !addr) return 0;
    if (strcmp(host, "localhost") == 0) {
        addr[0] = 127, addr[1] = 0, addr[2] = 0, addr[3] = 1;
        return 1;
    }
    const char *p = host;
    for (int part = 0; part < 4; part++) {
        if (*p < '0' || *p > '9') return 0;
        unsigned v = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10u + (unsigned)(*p - '0');
            if (++digits > 3 || v > 255) return 0;
            p++;
        }
        addr[part] = (uint8_t)v;
        if (part < 3) {
            if (*p != '.') return 0;
            p++;
        }
    }
    return *p == '\0';
}

extern "C" int sbdrecv_is_loopback(const uint8_t addr[4]) { return addr && addr[0] == 127; }

extern "C" void sbdrecv_addr_text(const uint8_t addr[4], char *out)
{
    snprintf(out, 16, "%u.%u.%u.%u", addr[0], addr[1], addr[2], addr[3]);
}

static void sr_make_addr(struct sockaddr_in *sa, const uint8_t addr[4], int port)
{
    memset(sa, 0, sizeof *sa);
    sa->sin_family = AF_INET;
    sa->sin_port = htons((uint16_t)port);
    memcpy(&sa->sin_addr, addr, 4);
}

/* A call cut short by a signal that the process caught: on POSIX the
 * connection is as it was, and the call is made again. */
static int sr_interrupted(void)
{
#ifdef _WIN32
    return 0;
#else
    return errno == EINTR;
#endif
}

/* Waits until sock is readable; 1 ready, 0 time-out, -1 failure. A caught
 * signal (a handler of the embedding program, a profiler's timer) does not
 * end the wait: it goes on for the time that is left. */
static int sr_wait_readable(sr_socket sock, int32_t wait_ms)
{
    int32_t deadline = clock_add(clock_ms(), wait_ms);
    for (;;) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(sock, &rd);
        struct timeval tv;
        struct timeval *tvp = NULL;
        if (wait_ms >= 0) {
            tv.tv_sec = wait_ms / 1000;
            tv.tv_usec = (wait_ms % 1000) * 1000;
            tvp = &tv;
        }
        int r = select(SR_NFDS(sock), &rd, NULL, NULL, tvp);
        if (r >= 0) return r > 0 ? 1 : 0;
        if (!sr_interrupted()) return -1;
        if (wait_ms >= 0) {
            wait_ms = clock_diff(deadline, clock_ms());
            if (wait_ms < 0) wait_ms = 0;
        }
    }
}

extern "C" int32_t sbdrecv_listen(const uint8_t addr[4], int port, int *bound_port)
{
    if (!addr || port < 0 || port > 65535) return -1;
    sr_socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == SR_INVALID) return -1;
#ifndef _WIN32
    /* Wait for data with select: the descriptor must fit an fd_set. */
    if (s >= FD_SETSIZE) {
        SR_CLOSE(s);
        return -1;
    }
    int on = 1; /* a restarted tool may take its port again at once */
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
    struct sockaddr_in sa;
    sr_make_addr(&sa, addr, port);
    if (bind(s, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(s, 8) != 0) {
        SR_CLOSE(s);
        return -1;
    }
    if (bound_port) {
        struct sockaddr_in got;
        sr_socklen len = sizeof got;
        memset(&got, 0, sizeof got);
        if (getsockname(s, (struct sockaddr *)&got, &len) != 0) {
            SR_CLOSE(s);
            return -1;
        }
        *bound_port = ntohs(got.sin_port);
    }
    return (int32_t)s;
}

extern "C" int32_t sbdrecv_accept(int32_t lsock, int32_t wait_ms, char *peer)
{
    if (lsock == -1) return -1;
    if (sr_wait_readable((sr_socket)lsock, wait_ms) != 1) return -1;
    struct sockaddr_in sa;
    sr_socklen len = sizeof sa;
    memset(&sa, 0, sizeof sa);
    sr_socket c = accept((sr_socket)lsock, (struct sockaddr *)&sa, &len);
    if (c == SR_INVALID) return -1;
#ifndef _WIN32
    if (c >= FD_SETSIZE) {
        SR_CLOSE(c);
        return -1;
    }
#endif
    if (peer) {
        uint8_t a[4];
        memcpy(a, &sa.sin_addr, 4);
        snprintf(peer, SBDRECV_PEER_MAX, "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3],
                 (unsigned)ntohs(sa.sin_port));
    }
    return (int32_t)c;
}

extern "C" int sbdrecv_net_recv(int32_t sock, uint8_t *buf, uint32_t cap, int32_t wait_ms)
{
    if (sock == -1 || !buf || cap == 0) return -1;
    if (wait_ms < 0) wait_ms = 0;
    int ready = sr_wait_readable((sr_socket)sock, wait_ms);
    if (ready < 0) return -1;
    if (ready == 0) return SBDRECV_NET_TIMEOUT;
    int want = cap > 65536u ? 65536 : (int)cap;
    int n;
    do {
        n = (int)recv((sr_socket)sock, (char *)buf, want, 0);
    } while (n < 0 && sr_interrupted());
    return n < 0 ? -1 : n;
}

extern "C" void sbdrecv_net_close(int32_t sock)
{
    if (sock != -1) SR_CLOSE((sr_socket)sock);
}

extern "C" int32_t sbdrecv_dial(const uint8_t addr[4], int port)
{
    if (!addr) return -1;
    sr_socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == SR_INVALID) return -1;
    struct sockaddr_in sa;
    sr_make_addr(&sa, addr, port);
    if (connect(s, (struct sockaddr *)&sa, sizeof sa) != 0) {
        SR_CLOSE(s);
        return -1;
    }
    return (int32_t)s;
}

extern "C" int sbdrecv_send_all(int32_t sock, const uint8_t *buf, uint32_t n)
{
    if (sock == -1 || (!buf && n)) return -1;
    while (n > 0) {
        int chunk = n > 65536u ? 65536 : (int)n;
#ifdef _WIN32
        int sent = send((sr_socket)sock, (const char *)buf, chunk, 0);
#else
        int sent = (int)send(sock, buf, (size_t)chunk, MSG_NOSIGNAL);
#endif
        if (sent <= 0) return -1;
        buf += sent;
        n -= (uint32_t)sent;
    }
    return 0;
}

extern "C" void sbdrecv_net_abort(int32_t sock)
{
    if (sock == -1) return;
    struct linger lg;
    lg.l_onoff = 1;
    lg.l_linger = 0; /* close sends a reset */
    setsockopt((sr_socket)sock, SOL_SOCKET, SO_LINGER, (const char *)&lg, sizeof lg);
    SR_CLOSE((sr_socket)sock);
}
