/* sbdsock.h - the thin socket layer under the report client.
 *
 * Each operation keeps the shape of the Windows Sockets 1.1 call it stands
 * for, and error codes are always Windows Sockets numbers, so the client
 * reads the same on both targets. The Windows side makes the real calls;
 * the POSIX side provides the same operations over BSD sockets and maps
 * errno to the matching Windows Sockets codes. Calls go through a table
 * that tests may replace in part (copy sbdsock_platform, override entries,
 * sbdsock_install). */
#ifndef SBD_SBDSOCK_H
#define SBD_SBDSOCK_H

#include <stdint.h>

/* Values as Windows Sockets defines them; the POSIX side translates. */
#define SBDSOCK_AF_INET     2
#define SBDSOCK_SOCK_STREAM 1
#define SBDSOCK_IPPROTO_TCP 6
#define SBDSOCK_INVALID     (-1) /* INVALID_SOCKET as a 32-bit handle */
#define SBDSOCK_VERSION_1_1 0x0101u
#define SBDSOCK_ADDR_MAX    16   /* bytes of a host address kept by lookup */

/* Windows Sockets error numbers the layers produce. */
#define SBDSOCK_WSAEINTR           10004
#define SBDSOCK_WSAEBADF           10009
#define SBDSOCK_WSAEACCES          10013
#define SBDSOCK_WSAEFAULT          10014
#define SBDSOCK_WSAEINVAL          10022
#define SBDSOCK_WSAEMFILE          10024
#define SBDSOCK_WSAEWOULDBLOCK     10035
#define SBDSOCK_WSAEINPROGRESS     10036
#define SBDSOCK_WSAEALREADY        10037
#define SBDSOCK_WSAENOTSOCK        10038
#define SBDSOCK_WSAEDESTADDRREQ    10039
#define SBDSOCK_WSAEMSGSIZE        10040
#define SBDSOCK_WSAEPROTOTYPE      10041
#define SBDSOCK_WSAENOPROTOOPT     10042
#define SBDSOCK_WSAEPROTONOSUPPORT 10043
#define SBDSOCK_WSAESOCKTNOSUPPORT 10044
#define SBDSOCK_WSAEOPNOTSUPP      10045
#define SBDSOCK_WSAEAFNOSUPPORT    10047
#define SBDSOCK_WSAEADDRINUSE      10048
#define SBDSOCK_WSAEADDRNOTAVAIL   10049
#define SBDSOCK_WSAENETDOWN        10050
#define SBDSOCK_WSAENETUNREACH     10051
#define SBDSOCK_WSAENETRESET       10052
#define SBDSOCK_WSAECONNABORTED    10053
#define SBDSOCK_WSAECONNRESET      10054
#define SBDSOCK_WSAENOBUFS         10055
#define SBDSOCK_WSAEISCONN         10056
#define SBDSOCK_WSAENOTCONN        10057
#define SBDSOCK_WSAESHUTDOWN       10058
#define SBDSOCK_WSAETIMEDOUT       10060
#define SBDSOCK_WSAECONNREFUSED    10061
#define SBDSOCK_WSAENAMETOOLONG    10063
#define SBDSOCK_WSAEHOSTDOWN       10064
#define SBDSOCK_WSAEHOSTUNREACH    10065
#define SBDSOCK_WSAEPROCLIM        10067
#define SBDSOCK_WSASYSNOTREADY     10091
#define SBDSOCK_WSAVERNOTSUPPORTED 10092
#define SBDSOCK_WSANOTINITIALISED  10093
#define SBDSOCK_WSASYSCALLFAILURE  10107 /* the generic code of the POSIX side */
#define SBDSOCK_WSAHOST_NOT_FOUND  11001

/* Results of conn_state. */
#define SBDSOCK_CONN_FAILED  (-1)
#define SBDSOCK_CONN_PENDING 0
#define SBDSOCK_CONN_READY   1

#ifdef __cplusplus
extern "C" {
#endif

/* What the client takes from a host entry (gethostbyname): its address
 * type, its address length and its first address. lookup copies them out
 * at once, because the platform's entry lives only until the next call. */
typedef struct sbdsock_host {
    int32_t family;                  /* h_addrtype, a Windows Sockets value */
    int32_t length;                  /* h_length, as the entry gives it */
    uint8_t addr[SBDSOCK_ADDR_MAX];  /* the first min(length, 16) bytes */
} sbdsock_host;

/* The 16-byte IPv4 socket address in the Windows layout: family in host
 * order, port and address in network order, 8 zero bytes. */
typedef struct sbdsock_sockaddr_in {
    uint16_t sin_family;
    uint16_t sin_port;
    uint8_t sin_addr[4];
    uint8_t sin_zero[8];
} sbdsock_sockaddr_in;

typedef struct sbdsock_ops {
    /* WSAStartup(version): 0 when started, else its non-zero result. */
    int (*startup)(uint16_t version);
    /* WSACleanup, once for each successful startup. */
    void (*cleanup)(void);
    /* gethostbyname(name): 1 with *out filled, 0 for no entry (or an entry
     * without any address). */
    int (*lookup)(const char *name, sbdsock_host *out);
    /* socket(af, type, protocol): a handle, or SBDSOCK_INVALID. */
    int32_t (*socket)(int af, int type, int protocol);
    /* ioctlsocket(sock, FIONBIO, 1): 0 when the socket is non-blocking,
     * -1 with last_error set otherwise. */
    int (*ioctl_nonblock)(int32_t sock);
    /* htons: the value in network byte order. */
    uint16_t (*htons)(uint16_t value);
    /* connect: 0, or -1 with last_error set (SBDSOCK_WSAEWOULDBLOCK when
     * the connection is under way). */
    int (*connect)(int32_t sock, const sbdsock_sockaddr_in *addr, int addrlen);
    /* send: the count of bytes accepted (0 included), or -1 with
     * last_error set. A reset peer gives an error, never a signal. */
    int (*send)(int32_t sock, const uint8_t *buf, int len, int flags);
    /* WSAGetLastError: the code of the last failed call of this thread. */
    int (*last_error)(void);
    /* closesocket. */
    void (*closesocket)(int32_t sock);
    /* Non-blocking check of a started connection, never waiting:
     * SBDSOCK_CONN_READY once it is established, SBDSOCK_CONN_PENDING while
     * it is under way, SBDSOCK_CONN_FAILED when it failed, with the reason
     * in *code (when given) and as last_error. */
    int (*conn_state)(int32_t sock, int *code);
} sbdsock_ops;

/* The platform's real sockets. */
extern const sbdsock_ops sbdsock_platform;

/* The table in use (sbdsock_platform unless a test replaced it). */
const sbdsock_ops *sbdsock_current(void);
/* Installs a table; null restores sbdsock_platform. */
void sbdsock_install(const sbdsock_ops *ops);

/* Fills *out from a host entry's family (already a Windows Sockets value),
 * address length and first address, keeping at most SBDSOCK_ADDR_MAX
 * bytes of it; the platform sides' lookups share it. */
void sbdsock_keep_host(sbdsock_host *out, int32_t family, int32_t length, const void *addr);

#ifndef _WIN32
/* POSIX side: the Windows Sockets number for an errno value (0 for 0,
 * SBDSOCK_WSASYSCALLFAILURE for one without a counterpart). */
int sbdsock_map_errno(int err);
#endif

#ifdef __cplusplus
}
#endif

#endif
