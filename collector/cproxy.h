/* cproxy.h - the PROXY protocol's version 2 header, which a load balancer
 * (HAProxy's send-proxy-v2) puts before the bytes of each connection it
 * forwards: the address of the client it came from. Pure: bytes in, the
 * client's address out.
 *
 * Errors: cproxy_parse returns a CPROXY_ status. */
#ifndef COLLECTOR_CPROXY_H
#define COLLECTOR_CPROXY_H

#include <stdint.h>
#include <string>

#define CPROXY_FIXED 16   /* signature, version and command, family, length */
#define CPROXY_MAX   536  /* the longest header taken: the fixed part and 520 bytes of addresses and TLVs */

#define CPROXY_OK   0 /* whole: *len is its length, *client the address (or "" for LOCAL) */
#define CPROXY_MORE 1 /* not whole yet: *len is how many bytes are needed so far */
#define CPROXY_BAD  2 /* not a version 2 header, or one longer than CPROXY_MAX */

/* Reads the header at the start of the n bytes of b. For a PROXY command
 * over TCP or UDP on IPv4 or IPv6 *client is the source address as text;
 * for LOCAL (the balancer's own health checks) or no address family it
 * is "", meaning the connection's own address stands. */
int cproxy_parse(const uint8_t *b, uint32_t n, uint32_t *len, std::string *client);

#endif
