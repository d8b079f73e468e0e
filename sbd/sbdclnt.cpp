/* sbdclnt.cpp - the report client.
 *
 * One record per delivery holds the whole packet ("sb", the 16-bit
 * little-endian length, the data), built once by the open operation, and
 * the non-blocking socket. Each step makes at most one send attempt of the
 * unsent tail and returns at once; the caller decides how often to step and
 * when to give up. The client only sends, never reads.
 *
 * A step may come while the non-blocking connection is still being set up.
 * Windows does not report a send on such a socket as "would block" but as
 * an error (WSAENOTCONN), which would end every delivery to a server that
 * is not local on its first step. So until the connection is known to be
 * established, each step first asks the socket layer, without waiting, how
 * the connection stands: still under way, the step sends nothing and
 * returns 0; failed (refused, unreachable, reset), the step fails at once.
 *
 * Every socket call goes through sbd/sbdsock.h. */
#include "sbd/sbdclnt.h"

#include <assert.h>
#include <string.h>

#include "sbd/sbdsock.h"
#include "util/heap.h"
#include "crashrec/recbuf.h"

/* Overwrites through a volatile pointer: each store is an access the
 * compiler must perform, so the wipe survives even right before heap_free
 * (a plain memset there is a dead store that optimisers may remove). */
extern "C" void sbdclnt_wipe(void *block, uint32_t size)
{
    if (!block) return;
    volatile uint8_t *p = (volatile uint8_t *)block;
    while (size--) *p++ = 0;
}

/* Every release of a record wipes it first: it holds the report data. */
static void sbdclnt_release(struct sbdclnt *clnt)
{
    sbdclnt_wipe(clnt, (uint32_t)sizeof *clnt);
    heap_free(clnt);
}

extern "C" int sbdclnt_startup(void)
{
    return sbdsock_current()->startup(SBDSOCK_VERSION_1_1);
}

extern "C" int sbdclnt_nonblock(int32_t sock)
{
    if (sock == SBDSOCK_INVALID) return -1;
    const sbdsock_ops *so = sbdsock_current();
    if (so->ioctl_nonblock(sock) == 0) return 0;
    return so->last_error();
}

extern "C" sbdclnt *sbdclnt_open(const uint8_t *data, uint32_t n, const char *host, int port)
{
    if (n == 0 || n > SBDPKT_DATA_MAX) return NULL;
    if (!data || !host) return NULL;

    struct sbdclnt *clnt = (struct sbdclnt *)heap_calloc(1, sizeof *clnt);
    if (!clnt) return NULL;
    clnt->sock = SBDSOCK_INVALID;
    sbdpkt_put_header(clnt->pkt, n); /* n was checked above */
    memcpy(clnt->pkt + SBDPKT_HEADER, data, n);
    clnt->len = n + SBDPKT_HEADER;
    clnt->pos = 0;
    clnt->connected = 0;

    if (sbdclnt_startup() != 0) {
        sbdclnt_release(clnt);
        return NULL;
    }
    const sbdsock_ops *so = sbdsock_current();

    sbdsock_host entry;
    memset(&entry, 0, sizeof entry);
    if (!so->lookup(host, &entry)) {
        so->cleanup();
        sbdclnt_release(clnt);
        return NULL;
    }

    clnt->sock = so->socket(SBDSOCK_AF_INET, SBDSOCK_SOCK_STREAM, SBDSOCK_IPPROTO_TCP);
    if (clnt->sock == SBDSOCK_INVALID) {
        so->cleanup();
        sbdclnt_release(clnt);
        return NULL;
    }

    if (sbdclnt_nonblock(clnt->sock) != 0) {
        so->closesocket(clnt->sock);
        so->cleanup();
        sbdclnt_release(clnt);
        return NULL;
    }

    /* The socket is an IPv4 one and sin_addr has room for 4 bytes: an
     * entry of any other family or address length cannot be connected to,
     * and copying its address would overrun the structure. */
    if (entry.family != SBDSOCK_AF_INET || entry.length != 4) {
        so->closesocket(clnt->sock);
        so->cleanup();
        sbdclnt_release(clnt);
        return NULL;
    }
    sbdsock_sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = (uint16_t)entry.family;
    addr.sin_port = so->htons((uint16_t)port);
    memcpy(addr.sin_addr, entry.addr, 4);

    if (so->connect(clnt->sock, &addr, (int)sizeof addr) == 0) {
        clnt->connected = 1;
        return clnt;
    }
    if (so->last_error() == SBDSOCK_WSAEWOULDBLOCK) return clnt; /* under way */

    so->closesocket(clnt->sock);
    so->cleanup();
    sbdclnt_release(clnt);
    return NULL;
}

/* The parameter carries the module's name so that the assertion texts
 * read as the invariants are stated. */
extern "C" int sbdclnt_step(sbdclnt *sbdclnt)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtype-limits" /* pos is unsigned: >= 0 is the stated form */
    assert((sbdclnt->pos >= 0) && (sbdclnt->pos <= sbdclnt->len));
#pragma GCC diagnostic pop
    if (sbdclnt->pos == sbdclnt->len) assert(sbdclnt->sock == -1);

    if (sbdclnt->pos == sbdclnt->len) return (int)(sbdclnt->len - 4);
    if (sbdclnt->sock == SBDSOCK_INVALID) return -1;

    const sbdsock_ops *so = sbdsock_current();

    if (!sbdclnt->connected) {
        int code = 0;
        int state = so->conn_state(sbdclnt->sock, &code);
        if (state == SBDSOCK_CONN_PENDING) return 0;
        if (state != SBDSOCK_CONN_READY) {
            so->closesocket(sbdclnt->sock);
            sbdclnt->sock = SBDSOCK_INVALID;
            return -1;
        }
        sbdclnt->connected = 1;
    }

    int sent = so->send(sbdclnt->sock, sbdclnt->pkt + sbdclnt->pos,
                        (int)(sbdclnt->len - sbdclnt->pos), 0);
    if (sent > 0) {
        /* The platform never accepts more than offered; a count above that
         * would break the invariants, so it counts as the whole tail. */
        uint32_t left = sbdclnt->len - sbdclnt->pos;
        sbdclnt->pos += (uint32_t)sent > left ? left : (uint32_t)sent;
        if (sbdclnt->pos < sbdclnt->len) return 0;
        so->closesocket(sbdclnt->sock);
        sbdclnt->sock = SBDSOCK_INVALID;
        return (int)(sbdclnt->len - 4);
    }

    int code = so->last_error();
    if (sent == 0 || code == SBDSOCK_WSAEWOULDBLOCK) return 0;
    if (code == SBDSOCK_WSAEMSGSIZE) return -1; /* socket kept, same bytes next time */

    so->closesocket(sbdclnt->sock);
    sbdclnt->sock = SBDSOCK_INVALID;
    return -1;
}

extern "C" void sbdclnt_close(sbdclnt *clnt)
{
    if (!clnt) return;
    const sbdsock_ops *so = sbdsock_current();
    if (clnt->sock != SBDSOCK_INVALID) so->closesocket(clnt->sock);
    sbdclnt_release(clnt);
    so->cleanup();
}

extern "C" const sbdclnt_ops sbdclnt_platform = {sbdclnt_open, sbdclnt_step, sbdclnt_close};

typedef struct sbdclnt_errtext {
    int code;
    const char *text;
} sbdclnt_errtext;

static const sbdclnt_errtext sbdclnt_errtexts[] = {
    {10014, "The lpWSAData is not a valid pointer."},
    {10024, "No more socket descriptors are available."},
    {10036, "A blocking Windows Sockets 1.1 operation is in progress."},
    {10041, "The specified protocol is the wrong type for this socket."},
    {10043, "The specified protocol is not supported."},
    {10044, "The specified socket type is not supported in this address family."},
    {10047, "The specified address family is not supported."},
    {10050, "The network subsystem or the associated service provider has failed."},
    {10055, "No buffer space is available. The socket cannot be created."},
    {10067, "Limit on the number of tasks supported by the Windows Sockets implementation has been reached."},
    {10091, "Indicates that the underlying network subsystem is not ready for network communication."},
    {10092, "The version of Windows Sockets support requested is not provided by this particular Windows Sockets implementation."},
    {10093, "A successful WSAStartup must occur before using this API."},
};

extern "C" int sbdclnt_lasterror(char *text)
{
    int code = sbdsock_current()->last_error();
    if (!text) return code;
    if (code == 0) {
        text[0] = '\0';
        return code;
    }
    const char *found = "Unknown Winsock Error";
    for (size_t i = 0; i < sizeof sbdclnt_errtexts / sizeof sbdclnt_errtexts[0]; i++) {
        if (sbdclnt_errtexts[i].code == code) {
            found = sbdclnt_errtexts[i].text;
            break;
        }
    }
    /* Every text is shorter than SBDCLNT_ERRTEXT_MAX. */
    memcpy(text, found, strlen(found) + 1);
    return code;
}
