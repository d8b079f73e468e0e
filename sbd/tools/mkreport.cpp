/* mkreport.cpp - mkreport prints the hexadecimal token of a sample report
 * for the sender's command line, built with the crash record library.
 *
 *   mkreport [--entries N] [--count C] [--code HEX] [--frames K]
 *            [--text TEXT] [--packet FILE]
 *
 * The last of the N log entries holds a full record (an access violation
 * in render.dll called from game.exe, with its register dump and code
 * bytes); earlier entries hold short records. --packet also writes the
 * report packet that a delivery of these data sends ("sb", the length,
 * the data), to compare with what a receiver got. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sbd/tools/mkreport_build.h"
#include "crashrec/recbuf.h"
#include "sbd/sbdpkt.h"

static void usage(void)
{
    fprintf(stderr,
            "usage: mkreport [--entries N] [--count C] [--code HEX] [--frames K] [--text TEXT]\n"
            "                [--packet FILE]\n"
            "  --entries N    log entries, 1 to 20 (default 1); the last holds the full record\n"
            "  --count C      occurrence count of the last entry (default 1)\n"
            "  --code HEX     record code of the last entry (default C0000005)\n"
            "  --frames K     frames of the last record, 0 to %d (default 4)\n"
            "  --text TEXT    append TEXT to the last record as a text item\n"
            "  --packet FILE  also write the report packet to FILE\n",
            MKREPORT_MAX_FRAMES);
}

static int parse_u32(const char *text, int base, unsigned long lo, unsigned long hi, uint32_t *out)
{
    if (!text || !*text || *text == '-') return 0;
    char *end = NULL;
    unsigned long v = strtoul(text, &end, base);
    if (!end || *end != '\0' || v < lo || v > hi) return 0;
    *out = (uint32_t)v;
    return 1;
}

int main(int argc, char **argv)
{
    mkreport_opts o;
    mkreport_defaults(&o);
    const char *packet = NULL;

    /* Every option takes a value: they come in pairs. */
    for (int i = 1; i < argc; i += 2) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : NULL;
        int ok = 1;
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            usage();
            return 0;
        } else if (!v) {
            ok = 0;
        } else if (strcmp(a, "--entries") == 0) {
            ok = parse_u32(v, 10, 1, 20, &o.entries);
        } else if (strcmp(a, "--count") == 0) {
            ok = parse_u32(v, 10, 0, 0xFFFFFFFFul, &o.count);
        } else if (strcmp(a, "--code") == 0) {
            if (v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) v += 2;
            ok = parse_u32(v, 16, 0, 0xFFFFFFFFul, &o.code);
        } else if (strcmp(a, "--frames") == 0) {
            ok = parse_u32(v, 10, 0, MKREPORT_MAX_FRAMES, &o.frames);
        } else if (strcmp(a, "--text") == 0) {
            o.text = v;
        } else if (strcmp(a, "--packet") == 0) {
            packet = v;
        } else {
            ok = 0;
        }
        if (!ok) {
            fprintf(stderr, "mkreport: bad option or value: %s\n", a);
            usage();
            return 1;
        }
    }

    uint8_t data[REPORT_DATA_MAX];
    int32_t n = mkreport_build(&o, data, sizeof data);
    if (n <= 0) {
        fprintf(stderr, "mkreport: the report does not fit in %d bytes (fewer entries or frames)\n",
                REPORT_DATA_MAX);
        return 1;
    }
    static char hex[4 + 2 * REPORT_DATA_MAX + 1];
    mkreport_hex(data, (uint32_t)n, hex);
    printf("%s\n", hex);

    if (packet) {
        uint8_t head[SBDPKT_HEADER];
        sbdpkt_put_header(head, (uint32_t)n); /* 1..REPORT_DATA_MAX, checked above */
        FILE *f = fopen(packet, "wb");
        int bad = !f;
        if (f) {
            bad = fwrite(head, 1, sizeof head, f) != sizeof head || fwrite(data, 1, (size_t)n, f) != (size_t)n;
            bad |= fclose(f) != 0;
        }
        if (bad) {
            fprintf(stderr, "mkreport: cannot write %s\n", packet);
            return 1;
        }
    }
    return 0;
}
