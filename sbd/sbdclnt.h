/* sbdclnt.h - the report client: delivers one report packet ("sb", a 16-bit
 * little-endian length, the data) over a non-blocking TCP connection,
 * one send attempt per step. All socket calls go through sbd/sbdsock.h.
 *
 * Calling order: sbdclnt_open once; sbdclnt_step until it returns non-zero
 * (n: every byte sent; -1: failed) or the caller gives up; sbdclnt_close
 * exactly once for every client that sbdclnt_open returned. */
#ifndef SBD_SBDCLNT_H
#define SBD_SBDCLNT_H

#include <stdint.h>

#include "sbd/sbdpkt.h"

#define SBDCLNT_ERRTEXT_MAX 116

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sbdclnt {
    int32_t sock;                 /* -1 when the client holds no socket */
    uint8_t pkt[SBDPKT_MAX];
    uint32_t len;                 /* packet bytes to send: n + 4 */
    uint32_t pos;                 /* packet bytes accepted so far */
    uint32_t connected;           /* 1 once the connection is established */
} sbdclnt;

/* A new client holding a copy of the n (1..1024) data bytes, its
 * connection to host:port started; null when it cannot be started. Only the
 * name lookup may wait. */
sbdclnt *sbdclnt_open(const uint8_t *data, uint32_t n, const char *host, int port);
/* One attempt, never waiting: n once every packet byte has been accepted,
 * 0 while bytes remain (the connection may still be under way), -1 on
 * failure. The client must be given. */
int sbdclnt_step(sbdclnt *clnt);
/* Closes a socket still open, wipes and frees the record, releases the
 * socket service. Null does nothing. */
void sbdclnt_close(sbdclnt *clnt);
/* The client as the run meets it: three operations with the contracts of
 * sbdclnt_open, sbdclnt_step and sbdclnt_close. */
typedef struct sbdclnt_ops {
    sbdclnt *(*open)(const uint8_t *data, uint32_t n, const char *host, int port);
    int (*step)(sbdclnt *clnt);
    void (*close)(sbdclnt *clnt);
} sbdclnt_ops;

/* The real client: sbdclnt_open, sbdclnt_step, sbdclnt_close. */
extern const sbdclnt_ops sbdclnt_platform;

/* The last Windows Sockets error code; with a buffer (at least
 * SBDCLNT_ERRTEXT_MAX bytes), also its text ("" for 0). */
int sbdclnt_lasterror(char *text);
/* 0 when the socket is now non-blocking, -1 for the handle -1, else the
 * error code. */
int sbdclnt_nonblock(int32_t sock);
/* Starts Windows Sockets 1.1: 0, or the non-zero start-up result. */
int sbdclnt_startup(void);

/* Overwrites size bytes with zeros in a way the compiler cannot drop, even
 * right before the block is freed. */
void sbdclnt_wipe(void *block, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
