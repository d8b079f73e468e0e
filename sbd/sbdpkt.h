/* sbdpkt.h - the report packet on the wire: the tag "sb", the data length
 * as 16 bits little endian (1..REPORT_DATA_MAX), then the data. The one
 * place that knows the header; the client, the receivers and the tools
 * write and check it through these functions.
 *
 * Errors: sbdpkt_put_header returns 0 or -1; sbdpkt_check_header returns
 * one of the SBDPKT_ results below. Neither touches anything on failure. */
#ifndef SBD_SBDPKT_H
#define SBD_SBDPKT_H

#include <stdint.h>

#include "crashrec/recbuf.h"

#define SBDPKT_TAG0     's'
#define SBDPKT_TAG1     'b'
#define SBDPKT_HEADER   4u               /* tag and length */
#define SBDPKT_DATA_MAX REPORT_DATA_MAX  /* largest data of one packet */
#define SBDPKT_MAX      (SBDPKT_HEADER + SBDPKT_DATA_MAX)

/* Results of sbdpkt_check_header. */
#define SBDPKT_OK     0
#define SBDPKT_MORE   1 /* the bytes so far are fine but fewer than a header */
#define SBDPKT_BADTAG 2 /* the first two bytes are not "sb" */
#define SBDPKT_BADLEN 3 /* a length of 0 or above SBDPKT_DATA_MAX */
#define SBDPKT_BADARG 4 /* bytes announced but no pointer given */

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the SBDPKT_HEADER bytes of a packet carrying n data bytes into
 * hdr. Returns 0, or -1 with nothing written when hdr is missing or n lies
 * outside 1..SBDPKT_DATA_MAX. */
int sbdpkt_put_header(uint8_t *hdr, uint32_t n);

/* Checks the first have bytes of a header (any count; bytes past the
 * header are ignored): SBDPKT_BADTAG or SBDPKT_BADLEN as soon as the bytes
 * present show it, SBDPKT_MORE while they are fine but fewer than
 * SBDPKT_HEADER, SBDPKT_OK with the data length in *n (when n is given) for
 * a whole, valid header; SBDPKT_BADARG when hdr is missing and have is not
 * 0. *n is written only on SBDPKT_OK. */
int sbdpkt_check_header(const uint8_t *hdr, uint32_t have, uint32_t *n);

#ifdef __cplusplus
}
#endif

#endif
