/* sbdclnt.h - the report client: delivers one report packet ("sb", a 16-bit
 * little-endian length, the data) over a non-blocking TCP connection,
 * one send attempt per step. */
#ifndef SBD_SBDCLNT_H
#define SBD_SBDCLNT_H

#include <stdint.h>

#define SBDCLNT_PKT_MAX 1028 /* 4 header bytes and up to 1024 data bytes */
#define SBD_WSAEWOULDBLOCK 10035
#define SBD_WSAEMSGSIZE 10040
#define SBDCLNT_ERRTEXT_MAX 116

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sbdclnt {
    int32_t sock;                 /* -1 when the client holds no socket */
    uint8_t pkt[SBDCLNT_PKT_MAX];
    uint32_t len;                 /* packet bytes to send: n + 4 */
    uint32_t pos;                 /* packet bytes accepted so far */
} sbdclnt;

sbdclnt *sbdclnt_open(const uint8_t *data, uint32_t n, const char *host, int port);
int sbdclnt_step(sbdclnt *clnt);
void sbdclnt_close(sbdclnt *clnt);
int sbdclnt_lasterror(char *text);
int sbdclnt_nonblock(int32_t sock);
int sbdclnt_startup(void);

#ifdef __cplusplus
}
#endif

#endif
