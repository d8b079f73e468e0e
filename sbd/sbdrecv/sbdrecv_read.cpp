/* sbdrecv_read.cpp - the packet reader of the receiving tool. The header
 * check is pure; the read loop bounds the whole connection by one
 * deadline on the shared millisecond clock. */
#include "sbd/sbdrecv/sbdrecv_read.h"

#include "sbd/sbdpkt.h"
#include "sbd/sbdrecv/sbdrecv_net.h"
#include "util/clock.h"

/* Time left before the deadline, never below 0. */
static int32_t sr_left(int32_t deadline)
{
    int32_t left = clock_diff(deadline, clock_ms());
    return left > 0 ? left : 0;
}

/* One receive of at most want - *have bytes into buf + *have. */
static int sr_recv_some(int32_t sock, uint8_t *buf, uint32_t *have, uint32_t want, int32_t deadline)
{
    int r = sbdrecv_net_recv(sock, buf + *have, want - *have, sr_left(deadline));
    if (r == SBDRECV_NET_TIMEOUT) return SBDRECV_TIMEOUT;
    if (r < 0) return SBDRECV_IOERR;
    if (r == 0) return SBDRECV_SHORT;
    *have += (uint32_t)r;
    return SBDRECV_OK;
}

/* Receives until *have reaches want. */
static int sr_fill(int32_t sock, uint8_t *buf, uint32_t *have, uint32_t want, int32_t deadline)
{
    while (*have < want) {
        int st = sr_recv_some(sock, buf, have, want, deadline);
        if (st != SBDRECV_OK) return st;
    }
    return SBDRECV_OK;
}

extern "C" int sbdrecv_read_packet(int32_t sock, uint8_t *buf, uint32_t *len, int32_t timeout_ms)
{
    if (!buf || !len) return SBDRECV_BADARG;
    *len = 0;
    if (sock == -1 || timeout_ms < 0) return SBDRECV_BADARG;
    int32_t deadline = clock_add(clock_ms(), timeout_ms);

    /* The header: take what comes, up to its 4 bytes, and judge each
     * part as it arrives, so a wrong tag is refused without waiting. */
    uint32_t have = 0;
    uint32_t n = 0;
    for (;;) {
        int hs = sbdpkt_check_header(buf, have, &n);
        if (hs == SBDPKT_OK) break;
        if (hs != SBDPKT_MORE) {
            *len = have;
            return hs == SBDPKT_BADTAG ? SBDRECV_BADTAG : SBDRECV_BADLEN;
        }
        int st = sr_recv_some(sock, buf, &have, SBDPKT_HEADER, deadline);
        if (st != SBDRECV_OK) {
            *len = have;
            return st;
        }
    }

    int st = sr_fill(sock, buf, &have, SBDPKT_HEADER + n, deadline);
    *len = have;
    if (st != SBDRECV_OK) return st;

    /* Nothing may follow: wait for the close, within what time is left. */
    uint8_t extra[16];
    int r = sbdrecv_net_recv(sock, extra, sizeof extra, sr_left(deadline));
    if (r > 0) return SBDRECV_TRAILING;
    /* A close (0), silence until the deadline or a reset after the last
     * byte: the packet itself was whole. */
    return SBDRECV_OK;
}

extern "C" const char *sbdrecv_status_text(int status)
{
    switch (status) {
    case SBDRECV_OK: return "ok";
    case SBDRECV_BADTAG: return "wrong tag";
    case SBDRECV_BADLEN: return "length out of range (1 to 1024)";
    case SBDRECV_SHORT: return "connection closed before the packet was complete";
    case SBDRECV_TIMEOUT: return "packet not complete in time";
    case SBDRECV_TRAILING: return "bytes after the packet";
    case SBDRECV_IOERR: return "connection failed";
    case SBDRECV_BADARG: return "bad argument";
    default: return "unknown result";
    }
}
