/* sbdrecv_net.h - the few socket operations of the receiving tool: listen
 * on an IPv4 address, accept and receive with bounded waits, and (for tests
 * and scripts) a plain blocking connection. Windows Sockets 1.1 on Windows,
 * BSD sockets elsewhere. Sockets are 32-bit handles, -1 for none. A signal
 * that the process catches during a wait does not end it early. */
#ifndef SBD_SBDRECV_NET_H
#define SBD_SBDRECV_NET_H

#include <stddef.h>
#include <stdint.h>

#define SBDRECV_NET_TIMEOUT (-2) /* sbdrecv_net_recv: nothing came in time */
#define SBDRECV_PEER_MAX    24   /* "255.255.255.255:65535" and a terminator */

#ifdef __cplusplus
extern "C" {
#endif

/* Starts and stops the platform's sockets (a no-op on POSIX); 0 when
 * started. Every successful start is matched by one stop. */
int sbdrecv_net_start(void);
void sbdrecv_net_stop(void);

/* Reads a dotted IPv4 address (four decimal parts, 0..255) or the name
 * "localhost" into addr, in network order. 1 on success, 0 otherwise; no
 * name service is asked. */
int sbdrecv_parse_host(const char *host, uint8_t addr[4]);
/* 1 for an address of 127.0.0.0/8. */
int sbdrecv_is_loopback(const uint8_t addr[4]);
/* Writes "a.b.c.d" (at least 16 bytes). */
void sbdrecv_addr_text(const uint8_t addr[4], char *out);

/* A listening TCP socket on addr:port (port 0 picks a free one); the port
 * in use goes to *bound_port when given. -1 on failure. */
int32_t sbdrecv_listen(const uint8_t addr[4], int port, int *bound_port);
/* Waits at most wait_ms (negative: without limit) for a connection; the
 * connected socket, or -1 on time-out or failure. The peer's "a.b.c.d:port"
 * goes to peer (SBDRECV_PEER_MAX bytes) when given. */
int32_t sbdrecv_accept(int32_t lsock, int32_t wait_ms, char *peer);
/* Waits at most wait_ms (0: not at all) for data and receives up to cap
 * bytes: the count, 0 when the peer has closed, SBDRECV_NET_TIMEOUT when
 * nothing came in time, -1 on failure. */
int sbdrecv_net_recv(int32_t sock, uint8_t *buf, uint32_t cap, int32_t wait_ms);
void sbdrecv_net_close(int32_t sock);

/* A blocking connection to addr:port, -1 on failure; and a blocking send
 * of all n bytes, 0 on success. For tests and scripts. */
int32_t sbdrecv_dial(const uint8_t addr[4], int port);
int sbdrecv_send_all(int32_t sock, const uint8_t *buf, uint32_t n);
/* Closes the connection with a reset instead of an orderly close. */
void sbdrecv_net_abort(int32_t sock);

#ifdef __cplusplus
}
#endif

#endif
