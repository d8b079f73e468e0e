/* sbdrecv_read.h - reads one report packet ("sb", a 16-bit little-endian
 * length of 1 to 1024, the data) from a connection, within a bounded time.
 * It knows nothing of what the data mean (see sbdrecv_fmt.h). */
#ifndef SBD_SBDRECV_READ_H
#define SBD_SBDRECV_READ_H

#include <stdint.h>

#include "sbd/sbdpkt.h"


/* Results of the reader. */
#define SBDRECV_OK       0
#define SBDRECV_BADTAG   2 /* the first two bytes are not "sb" */
#define SBDRECV_BADLEN   3 /* a length of 0 or above 1024 */
#define SBDRECV_SHORT    4 /* the peer closed before the packet was whole */
#define SBDRECV_TIMEOUT  5 /* the packet was not whole in time */
#define SBDRECV_TRAILING 6 /* bytes followed the packet */
#define SBDRECV_IOERR    7 /* the connection failed */
#define SBDRECV_BADARG   8

#ifdef __cplusplus
extern "C" {
#endif

/* Reads one packet from sock into buf (SBDPKT_MAX bytes) within
 * timeout_ms in all, then makes sure nothing follows it: the peer must
 * close, or stay silent until the time is up. On SBDRECV_OK, *len is the
 * packet's size (header included). On a failure *len is the count of
 * bytes that were read into buf. */
int sbdrecv_read_packet(int32_t sock, uint8_t *buf, uint32_t *len, int32_t timeout_ms);

/* A short text for a result ("ok", "wrong tag", ...). */
const char *sbdrecv_status_text(int status);

#ifdef __cplusplus
}
#endif

#endif
