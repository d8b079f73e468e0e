/* mkseeds.cpp - writes the seed corpus of the fuzz targets from the
 * library's own encoders and the sample report builder, so the seeds are
 * what the system really writes, plus the frames at the boundaries.
 *
 *   fuzz_mkseeds DIR     (normally fuzz/corpus; DIR/NAME/ must exist)
 *
 * The seeds are committed; run this again when a format gains a case. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "crashlog/logentry.h"
#include "crashrec/crashrec.h"
#include "crashrec/recbuf.h"
#include "crashrec/status.h"
#include "sbd/sbdpkt.h"
#include "sbd/tools/mkreport_build.h"
#include "util/bytes.h"

typedef std::vector<uint8_t> Bytes;

static std::string g_dir;
static int g_failed;

static void put(const char *target, const std::string &name, const Bytes &b)
{
    std::string path = g_dir + "/" + target + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || (!b.empty() && fwrite(b.data(), 1, b.size(), f) != b.size()) || fclose(f) != 0) {
        fprintf(stderr, "mkseeds: cannot write %s\n", path.c_str());
        g_failed = 1;
    }
}

static void append(Bytes &to, const Bytes &b) { to.insert(to.end(), b.begin(), b.end()); }

static Bytes word(uint32_t v)
{
    Bytes b(4);
    bytes_put_le32(b.data(), v);
    return b;
}

/* Sample report data from the builder; empty on failure. */
static Bytes report(uint32_t entries, uint32_t code, uint32_t frames, const char *text)
{
    mkreport_opts o;
    mkreport_defaults(&o);
    o.entries = entries;
    o.code = code;
    o.frames = frames;
    o.text = text;
    uint8_t out[REPORT_DATA_MAX];
    int32_t n = mkreport_build(&o, out, sizeof out);
    if (n < 0) {
        fprintf(stderr, "mkseeds: sample report %u/%08X/%u does not build\n", (unsigned)entries,
                (unsigned)code, (unsigned)frames);
        g_failed = 1;
        return Bytes();
    }
    return Bytes(out, out + n);
}

/* The last entry's payload of report data. */
static Bytes last_payload(const Bytes &data)
{
    recbuf last;
    uint32_t count = 0;
    if (data.empty() || logentry_walk(data.data(), (uint32_t)data.size(), &last, &count, NULL) < 0)
        return Bytes();
    return Bytes(last.data, last.data + last.length);
}

static Bytes encode(const crashrec *rec)
{
    recbuf rb;
    memset(&rb, 0, sizeof rb);
    int st = crashrec_encode(rec, &rb);
    if (st != ST_OK && st != ST_TRUNC) g_failed = 1;
    return Bytes(rb.data, rb.data + rb.length);
}

/* A frame of the given payload bytes (any length up to RECBUF_MAX). */
static Bytes frame(const Bytes &payload, uint32_t count)
{
    recbuf rb;
    memset(&rb, 0, sizeof rb);
    rb.length = (uint32_t)payload.size();
    if (!payload.empty()) memcpy(rb.data, payload.data(), payload.size());
    Bytes out(LOGENTRY_HEADER + RECBUF_MAX);
    int32_t n = logentry_encode(&rb, count, out.data(), (uint32_t)out.size());
    if (n < 0) {
        g_failed = 1;
        return Bytes();
    }
    out.resize((size_t)n);
    return out;
}

/* A header with any words, for the frames the encoder refuses to write. */
static Bytes raw_header(uint32_t magic, uint32_t count, uint32_t length)
{
    Bytes b = word(magic);
    append(b, word(count));
    append(b, word(length));
    return b;
}

static std::string hex_token(const Bytes &data)
{
    std::string out(4 + 2 * data.size() + 1, '\0');
    if (mkreport_hex(data.data(), (uint32_t)data.size(), &out[0]) < 0) g_failed = 1;
    out.resize(out.size() - 1);
    return out;
}

static Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

static void crashrec_seeds(void)
{
    const char *t = "crashrec";
    put(t, "sample-access-4frames", last_payload(report(1, CRASHREC_CODE_ACCESS, 4, NULL)));
    put(t, "sample-access-16frames-text",
        last_payload(report(1, CRASHREC_CODE_ACCESS, 16, "the game froze after the cutscene")));
    put(t, "sample-other-code-0frames", last_payload(report(1, 0x80000003u, 0, NULL)));
    put(t, "sample-other-code-8frames", last_payload(report(1, 0xC00000FDu, 8, "stack")));

    /* The worked examples of the format: a full record of 62 bytes and
     * short records of 13 and 4 bytes. */
    crashrec rec;
    memset(&rec, 0, sizeof rec);
    crashrec_frame fr = {1, 16};
    crashrec_module mod = {32, (char *)"ab"};
    crashrec_item item = {ITEM_TEXT, (void *)"hi"};
    rec.code = CRASHREC_CODE_ACCESS;
    rec.word1 = 1;
    rec.word2 = 2;
    rec.frame_count = 1;
    rec.frames = &fr;
    rec.module_count = 1;
    rec.modules = &mod;
    rec.item_count = 1;
    rec.items = &item;
    put(t, "full-62", encode(&rec));

    crashrec shortrec;
    memset(&shortrec, 0, sizeof shortrec);
    shortrec.code = CRASHREC_CODE_SHORT;
    put(t, "short-4", encode(&shortrec));
    shortrec.str_flag = 7;
    shortrec.str1 = (char *)"x";
    put(t, "short-13", encode(&shortrec));

    /* The smallest full record, and one of every item kind with a quad. */
    crashrec small;
    memset(&small, 0, sizeof small);
    small.code = 0x40000015u;
    put(t, "full-smallest-34", encode(&small));

    uint8_t byte = 2;
    uint32_t words[17];
    uint8_t raw[16];
    for (uint32_t i = 0; i < 17; i++) words[i] = 0x01010101u * i;
    for (uint32_t i = 0; i < 16; i++) raw[i] = (uint8_t)(0xF0 + i);
    crashrec_item items[5] = {
        {ITEM_BYTE, &byte}, {ITEM_WORDS, words}, {ITEM_RAW16, raw}, {ITEM_TEXT, (void *)"note"},
        {9, NULL}};
    crashrec_module mods[2] = {{0x11111111u, (char *)"game.exe"}, {0x22222222u, NULL}};
    crashrec_frame frs[3] = {{1, 0x100}, {2, 0x200}, {0, 0x300}};
    crashrec rich;
    memset(&rich, 0, sizeof rich);
    rich.code = CRASHREC_CODE_ACCESS;
    rich.str_flag = 1;
    rich.str1 = (char *)"one";
    rich.str2 = (char *)"two";
    rich.frame_count = 3;
    rich.frames = frs;
    rich.module_count = 2;
    rich.modules = mods;
    rich.str3 = (char *)"three";
    rich.quad_present = 1;
    rich.quad[0] = 1, rich.quad[1] = 2, rich.quad[2] = 3, rich.quad[3] = 4;
    rich.item_count = 5;
    rich.items = items;
    put(t, "full-every-item-access", encode(&rich));
    rich.code = 0x12345678u;
    put(t, "full-every-item-other-code", encode(&rich));

    /* Frames only: 59 fit with the item count; 61 fill all 512 bytes with
     * ST_TRUNC. And a last text item cut to fill the buffer exactly. */
    crashrec frames_only;
    memset(&frames_only, 0, sizeof frames_only);
    crashrec_frame many[61];
    for (uint32_t i = 0; i < 61; i++) many[i] = {0, 0x1000u + i};
    frames_only.code = 0x80000001u;
    frames_only.frames = many;
    frames_only.frame_count = 59;
    put(t, "frames-59-506", encode(&frames_only));
    frames_only.frame_count = 61;
    put(t, "frames-61-512-trunc", encode(&frames_only));

    std::string long_text(600, 'c');
    crashrec_item long_item = {ITEM_TEXT, (void *)long_text.c_str()};
    crashrec cut;
    memset(&cut, 0, sizeof cut);
    cut.code = 0x80000001u;
    cut.item_count = 1;
    cut.items = &long_item;
    put(t, "text-cut-512", encode(&cut));
}

static void logentry_seeds(void)
{
    const char *t = "logentry";
    put(t, "sample-1-entry", report(1, CRASHREC_CODE_ACCESS, 4, NULL));
    put(t, "sample-3-entries", report(3, CRASHREC_CODE_ACCESS, 4, "a comment"));
    put(t, "sample-8-entries", report(8, CRASHREC_CODE_ACCESS, 0, NULL));

    Bytes empty_payload = frame(Bytes(), 0);
    put(t, "frame-len-0", empty_payload);
    put(t, "frame-len-511", frame(Bytes(511, 0x5A), 1));
    put(t, "frame-len-512", frame(Bytes(512, 0x5A), 2));
    Bytes len513 = raw_header(LOGENTRY_MAGIC, 3, 513);
    append(len513, Bytes(513, 0x5A));
    put(t, "frame-len-513", len513);
    Bytes bad_magic = raw_header(LOGENTRY_MAGIC + 1, 1, 4);
    append(bad_magic, word(CRASHREC_CODE_SHORT));
    put(t, "frame-bad-magic", bad_magic);
    put(t, "frame-header-11", Bytes(empty_payload.begin(), empty_payload.end() - 1));
    Bytes cut = frame(Bytes(40, 0x11), 5);
    cut.pop_back();
    put(t, "frame-payload-cut", cut);
    Bytes two = frame(Bytes(8, 1), 1);
    append(two, frame(Bytes(9, 2), 0xFFFFFFFFu));
    Bytes trailing = two;
    trailing.push_back(0);
    put(t, "frames-2", two);
    put(t, "frames-2-trailing-byte", trailing);
}

static void launch_seeds(void)
{
    const char *t = "launch";
    std::string one = hex_token(report(1, CRASHREC_CODE_ACCESS, 4, NULL));
    std::string three = hex_token(report(3, CRASHREC_CODE_ACCESS, 2, "hello"));
    put(t, "quoted-path", text("\"C:\\Program Files\\Kestride\\crashsend.exe\" 127.0.0.1 4242 " + one));
    put(t, "plain", text("crashsend.exe localhost 65535 " + three));
    put(t, "backspaces", text("crashsend.exe\b\b127.0.0.1\b1024  " + one));
    std::string lower = one;
    for (char &c : lower)
        if (c >= 'A' && c <= 'F') c = (char)(c - 'A' + 'a');
    put(t, "lower-case", text("crashsend.exe 10.0.0.1 4242 " + lower));
    put(t, "odd-digits", text("crashsend.exe 10.0.0.1 4242 " + one.substr(0, one.size() - 1)));
    put(t, "extra-token", text("crashsend.exe 10.0.0.1 4242 " + one + " more"));
    put(t, "quote-run-on", text("\"crashsend.exe\"\"h\"4242 \"" + one));
    put(t, "length-only", text("x h 4242 0100"));
    put(t, "empty", Bytes());
}

/* The crash log target's input: limit, add, flags, pick, payload length,
 * the payload and the file. */
static Bytes log_input(uint32_t limit, int32_t add, uint8_t flags, uint8_t pick,
                       const Bytes &payload, const Bytes &file)
{
    Bytes b = word(limit);
    append(b, word((uint32_t)add));
    b.push_back(flags);
    b.push_back(pick);
    b.push_back((uint8_t)(payload.size() & 0xFF));
    b.push_back((uint8_t)(payload.size() >> 8));
    append(b, payload);
    append(b, file);
    return b;
}

static void crashlog_seeds(void)
{
    const char *t = "crashlog";
    Bytes log3 = report(3, CRASHREC_CODE_ACCESS, 4, NULL);
    Bytes fresh = last_payload(report(1, 0x80000003u, 2, NULL));
    put(t, "twin-count", log_input(1u << 20, 1, 1, 2, Bytes(), log3));
    put(t, "twin-first", log_input(1u << 20, 1, 1, 0, Bytes(), log3));
    put(t, "new-entry", log_input(1u << 20, 1, 0, 0, fresh, log3));
    put(t, "over-limit", log_input(100, 1, 1, 1, Bytes(), log3));
    put(t, "still-reading", log_input(1u << 20, 1, 3, 1, Bytes(), log3));
    put(t, "count-saturates", log_input(1u << 20, INT32_MAX, 1, 0, Bytes(),
                                        frame(Bytes(6, 7), (uint32_t)INT32_MAX)));
    put(t, "empty-file", log_input(1u << 20, 1, 0, 0, fresh, Bytes()));
    Bytes torn = log3;
    torn.resize(torn.size() - 30);
    put(t, "torn-payload-twin-before", log_input(1u << 20, 1, 1, 0, Bytes(), torn));
    Bytes torn_header = log3;
    append(torn_header, Bytes{0x16, 0x23, 0x00});
    put(t, "torn-header", log_input(1u << 20, 1, 0, 0, fresh, torn_header));
    Bytes bad = log3;
    append(bad, raw_header(LOGENTRY_MAGIC + 1, 0, 0));
    put(t, "malformed-tail", log_input(1u << 20, 1, 0, 0, fresh, bad));
}

/* The packet target's input: how the bytes arrive, then the bytes. */
static Bytes packet_input(uint8_t mode, const Bytes &data, uint32_t announced)
{
    Bytes b{mode};
    uint8_t hdr[SBDPKT_HEADER] = {SBDPKT_TAG0, SBDPKT_TAG1, 0, 0};
    if (sbdpkt_put_header(hdr, announced) != 0) {
        hdr[2] = (uint8_t)(announced & 0xFF);
        hdr[3] = (uint8_t)(announced >> 8);
    }
    b.insert(b.end(), hdr, hdr + SBDPKT_HEADER);
    append(b, data);
    return b;
}

static void sbdrecv_seeds(void)
{
    const char *t = "sbdrecv";
    Bytes one = report(1, CRASHREC_CODE_ACCESS, 4, NULL);
    Bytes three = report(3, CRASHREC_CODE_ACCESS, 16, "the comment");
    uint32_t n1 = (uint32_t)one.size(), n3 = (uint32_t)three.size();
    put(t, "packet-close", packet_input(0, one, n1));
    put(t, "packet-stay", packet_input(1, three, n3));
    put(t, "packet-chunks-3", packet_input(2 | (2 << 2), one, n1));
    put(t, "packet-chunks-1", packet_input(2, three, n3));
    put(t, "packet-short", packet_input(0, one, n1 + 1));
    Bytes more = one;
    more.push_back(0);
    put(t, "packet-trailing", packet_input(0, more, n1));
    put(t, "length-0", packet_input(0, Bytes(), 0));
    put(t, "length-1025", packet_input(0, Bytes(8, 0), REPORT_DATA_MAX + 1));
    put(t, "wrong-tag", Bytes{0, 'b', 's', 1, 0, 0});
    put(t, "packet-bad-record", packet_input(0, frame(Bytes(3, 0xEE), 1), 15));
}

/* The collector target's input: a whole packet (header, then the data),
 * or the data alone. */
static Bytes collect_input(const Bytes &data)
{
    uint8_t hdr[SBDPKT_HEADER];
    if (sbdpkt_put_header(hdr, (uint32_t)data.size()) != 0) g_failed = 1;
    Bytes b(hdr, hdr + SBDPKT_HEADER);
    append(b, data);
    return b;
}

static void collect_seeds(void)
{
    const char *t = "collect";
    put(t, "report-4frames", collect_input(report(1, CRASHREC_CODE_ACCESS, 4, NULL)));
    put(t, "report-3-entries-16frames-comment",
        collect_input(report(3, CRASHREC_CODE_ACCESS, 16, "the comment")));
    put(t, "report-0frames", collect_input(report(1, 0x80000003u, 0, NULL)));
    put(t, "data-8frames-text", report(1, 0xC00000FDu, 8, "stack"));
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: fuzz_mkseeds DIR\n");
        return 2;
    }
    g_dir = argv[1];
    crashrec_seeds();
    logentry_seeds();
    launch_seeds();
    crashlog_seeds();
    sbdrecv_seeds();
    collect_seeds();
    return g_failed;
}
