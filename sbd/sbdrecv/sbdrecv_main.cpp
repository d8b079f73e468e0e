/* sbdrecv_main.cpp - sbdrecv, a receiver of report packets for local use
 * and tests. It listens on a loopback address, reads one report packet per
 * connection within a bounded time, and prints each report as text.
 *
 *   sbdrecv [--once] [--raw FILE] [--timeout MS] [--wait MS] [--any-address]
 *           HOST PORT
 *
 * PORT 0 picks a free port. The first line on stdout is always
 * "listening on ADDRESS:PORT", flushed, so a script can read the port.
 * Refused packets are logged on stderr. Exit codes: 0 the (--once) packet
 * was valid; 1 usage or set-up failure, no connection within --wait, or
 * the --raw file could not be written; 2 the (--once) packet was refused. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sbd/sbdrecv/sbdrecv_fmt.h"
#include "sbd/sbdrecv/sbdrecv_net.h"
#include "sbd/sbdrecv/sbdrecv_read.h"

static void usage(void)
{
    fprintf(stderr,
            "usage: sbdrecv [--once] [--raw FILE] [--timeout MS] [--wait MS] [--any-address] HOST PORT\n"
            "  HOST           a loopback address (127.x.x.x or localhost)\n"
            "  PORT           0 to 65535; 0 picks a free port\n"
            "  --once         exit after the first connection (0 if its packet was valid)\n"
            "  --raw FILE     write each valid packet's bytes to FILE, exactly as received\n"
            "  --timeout MS   time allowed per connection for the whole packet (default 5000)\n"
            "  --wait MS      give up when no connection comes within MS (default: wait on)\n"
            "  --any-address  allow a HOST that is not a loopback address\n");
}

/* Reads a decimal number in lo..hi; 1 on success. */
static int parse_num(const char *text, long lo, long hi, long *out)
{
    if (!text || !*text) return 0;
    char *end = NULL;
    long v = strtol(text, &end, 10);
    if (!end || *end != '\0' || v < lo || v > hi) return 0;
    *out = v;
    return 1;
}

static void sink_stdout(void *, const char *text) { fputs(text, stdout); }

static int write_raw(const char *path, const uint8_t *buf, uint32_t len)
{
    FILE *f = fopen(path, "wb");
    if (!f) return -1;
    size_t put = fwrite(buf, 1, len, f);
    int closed = fclose(f);
    return put == len && closed == 0 ? 0 : -1;
}

int main(int argc, char **argv)
{
    int once = 0, any = 0;
    const char *raw = NULL;
    long timeout_ms = 5000, wait_ms = -1;
    const char *pos[2] = {NULL, NULL};
    int npos = 0;

    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (strcmp(a, "--once") == 0) {
            once = 1;
        } else if (strcmp(a, "--any-address") == 0) {
            any = 1;
        } else if (strcmp(a, "--raw") == 0 && i + 1 < argc) {
            raw = argv[++i];
        } else if (strcmp(a, "--timeout") == 0 && i + 1 < argc) {
            if (!parse_num(argv[++i], 1, 600000, &timeout_ms)) {
                fprintf(stderr, "sbdrecv: --timeout takes 1 to 600000 ms\n");
                return 1;
            }
        } else if (strcmp(a, "--wait") == 0 && i + 1 < argc) {
            if (!parse_num(argv[++i], 0, 86400000, &wait_ms)) {
                fprintf(stderr, "sbdrecv: --wait takes 0 to 86400000 ms\n");
                return 1;
            }
        } else if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            usage();
            return 0;
        } else if (a[0] == '-' && a[1] != '\0') {
            fprintf(stderr, "sbdrecv: unknown option %s\n", a);
            usage();
            return 1;
        } else if (npos < 2) {
            pos[npos++] = a;
        } else {
            usage();
            return 1;
        }
    }
    if (npos != 2) {
        usage();
        return 1;
    }

    uint8_t addr[4];
    long port = 0;
    if (!sbdrecv_parse_host(pos[0], addr)) {
        fprintf(stderr, "sbdrecv: %s is not an IPv4 address (a.b.c.d or localhost)\n", pos[0]);
        return 1;
    }
    if (!sbdrecv_is_loopback(addr) && !any) {
        fprintf(stderr, "sbdrecv: %s is not a loopback address (use --any-address to allow it)\n",
                pos[0]);
        return 1;
    }
    if (!parse_num(pos[1], 0, 65535, &port)) {
        fprintf(stderr, "sbdrecv: PORT must be 0 to 65535\n");
        return 1;
    }

    if (sbdrecv_net_start() != 0) {
        fprintf(stderr, "sbdrecv: sockets cannot be started\n");
        return 1;
    }
    int bound = 0;
    int32_t ls = sbdrecv_listen(addr, (int)port, &bound);
    if (ls == -1) {
        fprintf(stderr, "sbdrecv: cannot listen on %s:%ld\n", pos[0], port);
        sbdrecv_net_stop();
        return 1;
    }
    char addr_text[16];
    sbdrecv_addr_text(addr, addr_text);
    printf("listening on %s:%d\n", addr_text, bound);
    fflush(stdout);

    static uint8_t pkt[SBDPKT_MAX];
    int result = 1;
    for (;;) {
        char peer[SBDRECV_PEER_MAX] = "?";
        int32_t c = sbdrecv_accept(ls, (int32_t)wait_ms, peer);
        if (c == -1) {
            fprintf(stderr, "sbdrecv: no connection%s\n", wait_ms >= 0 ? " in time" : "");
            result = 1;
            break;
        }
        uint32_t len = 0;
        int st = sbdrecv_read_packet(c, pkt, &len, (int32_t)timeout_ms);
        sbdrecv_net_close(c);
        if (st == SBDRECV_OK) {
            printf("packet from %s: %u bytes\n", peer, (unsigned)len);
            sbdrecv_format(pkt + 4, len - 4, sink_stdout, NULL);
            fflush(stdout);
            result = 0;
            if (raw && write_raw(raw, pkt, len) != 0) {
                fprintf(stderr, "sbdrecv: cannot write %s\n", raw);
                result = 1;
            }
        } else {
            fprintf(stderr, "sbdrecv: %s: refused: %s (%u bytes read)\n", peer,
                    sbdrecv_status_text(st), (unsigned)len);
            result = 2;
        }
        if (once) break;
    }
    sbdrecv_net_close(ls);
    sbdrecv_net_stop();
    return result;
}
