/* sbdpkt.cpp - writing and checking the report packet's header. */
#include "sbd/sbdpkt.h"

extern "C" int sbdpkt_put_header(uint8_t *hdr, uint32_t n)
{
    if (!hdr || n == 0 || n > SBDPKT_DATA_MAX) return -1;
    hdr[0] = (uint8_t)SBDPKT_TAG0;
    hdr[1] = (uint8_t)SBDPKT_TAG1;
    hdr[2] = (uint8_t)(n & 0xFFu);
    hdr[3] = (uint8_t)(n >> 8);
    return 0;
}

extern "C" int sbdpkt_check_header(const uint8_t *hdr, uint32_t have, uint32_t *n)
{
    if (!hdr && have) return SBDPKT_BADARG;
    if (have >= 1 && hdr[0] != (uint8_t)SBDPKT_TAG0) return SBDPKT_BADTAG;
    if (have >= 2 && hdr[1] != (uint8_t)SBDPKT_TAG1) return SBDPKT_BADTAG;
    if (have < SBDPKT_HEADER) return SBDPKT_MORE;
    uint32_t len = (uint32_t)hdr[2] | ((uint32_t)hdr[3] << 8);
    if (len == 0 || len > SBDPKT_DATA_MAX) return SBDPKT_BADLEN;
    if (n) *n = len;
    return SBDPKT_OK;
}
