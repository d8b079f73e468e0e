/* sbdsock_posix.cpp - the socket layer over BSD sockets.
 *
 * Provides the Windows Sockets operations the client relies on. errno is
 * mapped to the Windows Sockets numbers (Windows numbers them as 10000 plus
 * the BSD errno), so the client sees the same codes on both targets: a
 * non-blocking connect under way (EINPROGRESS) and a send that would wait
 * (EAGAIN/EWOULDBLOCK) both read as WSAEWOULDBLOCK. The last error is kept
 * per thread, as WSAGetLastError does. */
#include "sbd/sbdsock.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static thread_local int sp_last_error;

extern "C" int sbdsock_map_errno(int err)
{
    switch (err) {
    case 0: return 0;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINPROGRESS: return SBDSOCK_WSAEWOULDBLOCK;
    case EMSGSIZE: return SBDSOCK_WSAEMSGSIZE;
    case EINTR: return SBDSOCK_WSAEINTR;
    case EBADF: return SBDSOCK_WSAEBADF;
    case EACCES: return SBDSOCK_WSAEACCES;
    case EFAULT: return SBDSOCK_WSAEFAULT;
    case EINVAL: return SBDSOCK_WSAEINVAL;
    case EMFILE:
    case ENFILE: return SBDSOCK_WSAEMFILE;
    case EALREADY: return SBDSOCK_WSAEALREADY;
    case ENOTSOCK: return SBDSOCK_WSAENOTSOCK;
    case EDESTADDRREQ: return SBDSOCK_WSAEDESTADDRREQ;
    case EPROTOTYPE: return SBDSOCK_WSAEPROTOTYPE;
    case ENOPROTOOPT: return SBDSOCK_WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return SBDSOCK_WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return SBDSOCK_WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return SBDSOCK_WSAEOPNOTSUPP;
    case EAFNOSUPPORT: return SBDSOCK_WSAEAFNOSUPPORT;
    case EADDRINUSE: return SBDSOCK_WSAEADDRINUSE;
    case EADDRNOTAVAIL: return SBDSOCK_WSAEADDRNOTAVAIL;
    case ENETDOWN: return SBDSOCK_WSAENETDOWN;
    case ENETUNREACH: return SBDSOCK_WSAENETUNREACH;
    case ENETRESET: return SBDSOCK_WSAENETRESET;
    case ECONNABORTED: return SBDSOCK_WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE: return SBDSOCK_WSAECONNRESET; /* the peer is gone */
    case ENOBUFS:
    case ENOMEM: return SBDSOCK_WSAENOBUFS;
    case EISCONN: return SBDSOCK_WSAEISCONN;
    case ENOTCONN: return SBDSOCK_WSAENOTCONN;
    case ESHUTDOWN: return SBDSOCK_WSAESHUTDOWN;
    case ETIMEDOUT: return SBDSOCK_WSAETIMEDOUT;
    case ECONNREFUSED: return SBDSOCK_WSAECONNREFUSED;
    case ENAMETOOLONG: return SBDSOCK_WSAENAMETOOLONG;
    case EHOSTDOWN: return SBDSOCK_WSAEHOSTDOWN;
    case EHOSTUNREACH: return SBDSOCK_WSAEHOSTUNREACH;
    default: return SBDSOCK_WSASYSCALLFAILURE;
    }
}

static void sp_fail(int err) { sp_last_error = sbdsock_map_errno(err); }

/* There is nothing to start: the version is accepted as the client asks. */
static int sp_startup(uint16_t) { return 0; }
static void sp_cleanup(void) {}

static int sp_lookup(const char *name, sbdsock_host *out)
{
    struct hostent *h = gethostbyname(name);
    if (!h || !h->h_addr_list || !h->h_addr_list[0]) {
        sp_last_error = SBDSOCK_WSAHOST_NOT_FOUND;
        return 0;
    }
    /* Windows' values: AF_INET is 2 on both, AF_INET6 is 23 there. */
    int32_t family = h->h_addrtype == AF_INET ? SBDSOCK_AF_INET
                   : h->h_addrtype == AF_INET6 ? 23 : -1;
    sbdsock_keep_host(out, family, h->h_length, h->h_addr_list[0]);
    return 1;
}

static int32_t sp_socket(int af, int type, int protocol)
{
    if (af == SBDSOCK_AF_INET) af = AF_INET;
    if (type == SBDSOCK_SOCK_STREAM) type = SOCK_STREAM;
    if (protocol == SBDSOCK_IPPROTO_TCP) protocol = IPPROTO_TCP;
    int fd = socket(af, type, protocol);
    if (fd < 0) {
        sp_fail(errno);
        return SBDSOCK_INVALID;
    }
    return fd;
}

static int sp_ioctl_nonblock(int32_t sock)
{
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
        sp_fail(errno);
        return -1;
    }
    return 0;
}

static uint16_t sp_htons(uint16_t value) { return htons(value); }

static int sp_connect(int32_t sock, const sbdsock_sockaddr_in *addr, int addrlen)
{
    if (!addr || addrlen < (int)sizeof *addr) {
        sp_last_error = SBDSOCK_WSAEFAULT;
        return -1;
    }
    /* Rebuilt field by field: the native layout may differ (sin_len). */
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = addr->sin_family == SBDSOCK_AF_INET ? AF_INET : (sa_family_t)addr->sin_family;
    sa.sin_port = addr->sin_port;
    memcpy(&sa.sin_addr, addr->sin_addr, 4);
    if (connect(sock, (const struct sockaddr *)&sa, sizeof sa) < 0) {
        sp_fail(errno);
        return -1;
    }
    return 0;
}

static int sp_send(int32_t sock, const uint8_t *buf, int len, int flags)
{
#ifdef MSG_NOSIGNAL
    flags |= MSG_NOSIGNAL; /* a reset peer must give EPIPE, not SIGPIPE */
#endif
    ssize_t n = send(sock, buf, len < 0 ? 0 : (size_t)len, flags);
    if (n < 0) {
        sp_fail(errno);
        return -1;
    }
    return (int)n;
}

static int sp_last_error_get(void) { return sp_last_error; }

static void sp_closesocket(int32_t sock) { close(sock); }

/* poll rather than select: a descriptor above FD_SETSIZE must not overrun
 * an fd_set. Writable with no pending error means connected; a pending
 * error (SO_ERROR) or a hang-up means the connection failed. */
static int sp_conn_state(int32_t sock, int *code)
{
    struct pollfd p;
    p.fd = sock;
    p.events = POLLOUT;
    p.revents = 0;
    int err = 0;
    int r = poll(&p, 1, 0);
    if (r < 0) {
        err = sbdsock_map_errno(errno);
    } else if (r == 0) {
        return SBDSOCK_CONN_PENDING;
    } else {
        int so_error = 0;
        socklen_t optlen = sizeof so_error;
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &so_error, &optlen) < 0)
            err = sbdsock_map_errno(errno);
        else if (so_error != 0)
            err = sbdsock_map_errno(so_error);
        else if (p.revents & POLLOUT)
            return SBDSOCK_CONN_READY;
        else
            err = SBDSOCK_WSAECONNRESET; /* hung up without a reason */
    }
    sp_last_error = err;
    if (code) *code = err;
    return SBDSOCK_CONN_FAILED;
}

extern "C" const sbdsock_ops sbdsock_platform = {
    sp_startup, sp_cleanup, sp_lookup, sp_socket, sp_ioctl_nonblock, sp_htons,
    sp_connect, sp_send, sp_last_error_get, sp_closesocket, sp_conn_state,
};
