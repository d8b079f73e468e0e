/* sbdsock_win32.cpp - the socket layer on Windows: the real Windows
 * Sockets 1.1 calls (wsock32). */
#include "sbd/sbdsock.h"

#include <string.h>
#include <winsock.h>

/* The layer's numbers are the platform's own. */
static_assert(SBDSOCK_WSAEWOULDBLOCK == WSAEWOULDBLOCK, "WSAEWOULDBLOCK");
static_assert(SBDSOCK_WSAEMSGSIZE == WSAEMSGSIZE, "WSAEMSGSIZE");
static_assert(SBDSOCK_WSAENOTCONN == WSAENOTCONN, "WSAENOTCONN");
static_assert(SBDSOCK_WSAECONNREFUSED == WSAECONNREFUSED, "WSAECONNREFUSED");
static_assert(SBDSOCK_WSAECONNRESET == WSAECONNRESET, "WSAECONNRESET");
static_assert(SBDSOCK_WSASYSCALLFAILURE == WSASYSCALLFAILURE, "WSASYSCALLFAILURE");
static_assert(SBDSOCK_WSAHOST_NOT_FOUND == WSAHOST_NOT_FOUND, "WSAHOST_NOT_FOUND");
static_assert(SBDSOCK_AF_INET == AF_INET && SBDSOCK_SOCK_STREAM == SOCK_STREAM
              && SBDSOCK_IPPROTO_TCP == IPPROTO_TCP, "socket constants");
static_assert(sizeof(sbdsock_sockaddr_in) == sizeof(struct sockaddr_in), "sockaddr_in");
static_assert(sizeof(SOCKET) == sizeof(int32_t), "32-bit socket handles");

static int sw_startup(uint16_t version)
{
    WSADATA data; /* ignored */
    return WSAStartup(version, &data);
}

static void sw_cleanup(void) { WSACleanup(); }

static int sw_lookup(const char *name, sbdsock_host *out)
{
    struct hostent *h = gethostbyname(name);
    if (!h || !h->h_addr_list || !h->h_addr_list[0]) return 0;
    /* Copied at once: the entry is the thread's and the next call may
     * reuse it. */
    sbdsock_keep_host(out, h->h_addrtype, h->h_length, h->h_addr_list[0]);
    return 1;
}

static int32_t sw_socket(int af, int type, int protocol)
{
    SOCKET s = socket(af, type, protocol);
    return s == INVALID_SOCKET ? SBDSOCK_INVALID : (int32_t)s;
}

static int sw_ioctl_nonblock(int32_t sock)
{
    u_long on = 1;
    return ioctlsocket((SOCKET)sock, FIONBIO, &on) == 0 ? 0 : -1;
}

static uint16_t sw_htons(uint16_t value) { return htons(value); }

static int sw_connect(int32_t sock, const sbdsock_sockaddr_in *addr, int addrlen)
{
    struct sockaddr_in sa;
    if (!addr || addrlen < (int)sizeof sa) {
        WSASetLastError(WSAEFAULT);
        return -1;
    }
    memcpy(&sa, addr, sizeof sa); /* same layout, checked above */
    return connect((SOCKET)sock, (const struct sockaddr *)&sa, sizeof sa) == 0 ? 0 : -1;
}

static int sw_send(int32_t sock, const uint8_t *buf, int len, int flags)
{
    int n = send((SOCKET)sock, (const char *)buf, len, flags);
    return n == SOCKET_ERROR ? -1 : n;
}

static int sw_last_error(void) { return WSAGetLastError(); }

static void sw_closesocket(int32_t sock) { closesocket((SOCKET)sock); }

/* select with a zero time-out polls without waiting. A non-blocking
 * connect that succeeded makes the socket writable; one that failed is
 * reported in the exception set, with the reason in SO_ERROR. */
static int sw_conn_state(int32_t sock, int *code)
{
    fd_set wr, ex;
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    FD_SET((SOCKET)sock, &wr);
    FD_SET((SOCKET)sock, &ex);
    struct timeval zero;
    zero.tv_sec = 0;
    zero.tv_usec = 0;
    int err = 0;
    int r = select(0, NULL, &wr, &ex, &zero);
    if (r == SOCKET_ERROR) {
        err = WSAGetLastError();
    } else if (r == 0) {
        return SBDSOCK_CONN_PENDING;
    } else if (FD_ISSET((SOCKET)sock, &ex)) {
        int so_error = 0;
        int optlen = sizeof so_error;
        if (getsockopt((SOCKET)sock, SOL_SOCKET, SO_ERROR, (char *)&so_error, &optlen) != 0)
            err = WSAGetLastError();
        else
            err = so_error;
        if (err == 0) err = WSAECONNREFUSED; /* failed without a reason */
    } else {
        return SBDSOCK_CONN_READY;
    }
    WSASetLastError(err);
    if (code) *code = err;
    return SBDSOCK_CONN_FAILED;
}

extern "C" const sbdsock_ops sbdsock_platform = {
    sw_startup, sw_cleanup, sw_lookup, sw_socket, sw_ioctl_nonblock, sw_htons,
    sw_connect, sw_send, sw_last_error, sw_closesocket, sw_conn_state,
};
