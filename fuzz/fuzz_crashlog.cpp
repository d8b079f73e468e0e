/* fuzz_crashlog.cpp - the crash log file over a file holding any bytes:
 * reading it through, going back to its entries, finding a payload and a
 * counted write, each checked against the walk of the same bytes with the
 * log entry cursor.
 *
 * The input: limit (4 bytes, little endian), add (4), flags (1), pick (1),
 * payload length (2), the payload, then the file's bytes. Flag 1 takes the
 * payload from entry number pick of the file (so that the counted write
 * meets its twin); flag 2 leaves the log reading before the counted write.
 *
 * The file is private to the process (one per fuzzing process, in
 * $TMPDIR, else /dev/shm, else /tmp) and removed at exit. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "crashlog/crashlog.h"
#include "crashlog/logentry.h"
#include "crashrec/recbuf.h"
#include "crashrec/status.h"
#include "util/bytes.h"

/* A counted write over a log whose last entry was cut short must cut the
 * torn bytes off, so that the entry it writes can be read back. Until the
 * crash log does so, such inputs are checked only for what holds either
 * way; set this once it does. */
static const bool FZ_TORN_TAIL_IS_CUT = true;

typedef std::vector<uint8_t> Bytes;

/* How the bytes after the last whole entry look. */
enum fz_tail { FZ_CLEAN, FZ_TORN, FZ_MALFORMED };

struct fz_entry {
    uint32_t off;
    uint32_t count;
    recbuf rec;
};

struct fz_walk {
    std::vector<fz_entry> entries;
    uint32_t end; /* where the whole entries end */
    fz_tail tail;
};

static std::string fz_path;

static void fz_remove(void) { remove(fz_path.c_str()); }

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *dir = getenv("TMPDIR");
    if (!dir || !*dir) dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    fz_path = std::string(dir) + "/crs-fuzz-crashlog-" + std::to_string(getpid()) + ".bin";
    if (fz_path.size() >= CRASHLOG_PATH_MAX) abort();
    atexit(fz_remove);
    return 0;
}

/* The entries of data as the cursor takes them, and what follows them:
 * nothing, a torn entry (fewer bytes than a header, or a sound header
 * whose payload the end cuts), or bytes that are no entry at all. */
static fz_walk fz_walk_bytes(const Bytes &data)
{
    fz_walk w;
    logentry_cursor cur;
    logentry_cursor_init(&cur, data.data(), (uint32_t)data.size());
    fz_entry e;
    int r;
    while ((r = logentry_next(&cur, &e.rec, &e.count, &e.off)) == 1) w.entries.push_back(e);
    w.end = cur.pos;
    if (r == 0) {
        w.tail = FZ_CLEAN;
        return w;
    }
    uint32_t left = (uint32_t)data.size() - cur.pos;
    if (left < LOGENTRY_HEADER) {
        w.tail = FZ_TORN;
        return w;
    }
    const uint8_t *h = data.data() + cur.pos;
    uint32_t length = bytes_get_le32(h + 8);
    bool sound = bytes_get_le32(h) == LOGENTRY_MAGIC && length <= RECBUF_MAX;
    w.tail = sound && left < LOGENTRY_HEADER + length ? FZ_TORN : FZ_MALFORMED;
    return w;
}

static void fz_write_file(const Bytes &data)
{
    FILE *f = fopen(fz_path.c_str(), "wb");
    if (!f) abort();
    if (!data.empty() && fwrite(data.data(), 1, data.size(), f) != data.size()) abort();
    if (fclose(f) != 0) abort();
}

static Bytes fz_read_file(void)
{
    Bytes out;
    FILE *f = fopen(fz_path.c_str(), "rb");
    if (!f) return out;
    uint8_t chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + got);
    fclose(f);
    return out;
}

static bool fz_same_entry(const recbuf *a, uint32_t ca, const fz_entry &b)
{
    return ca == b.count && a->length == b.rec.length &&
           memcmp(a->data, b.rec.data, a->length) == 0;
}

static bool fz_matches(const fz_entry &e, const recbuf *rec)
{
    return e.rec.length == rec->length && memcmp(e.rec.data, rec->data, rec->length) == 0;
}

static Bytes fz_frame(const recbuf *rec, uint32_t count)
{
    Bytes out(LOGENTRY_HEADER + rec->length);
    if (logentry_encode(rec, count, out.data(), (uint32_t)out.size()) != (int32_t)out.size())
        abort();
    return out;
}

/* The count after found + add, held at the ends of the signed range. */
static uint32_t fz_sum(uint32_t found, int32_t add)
{
    int64_t sum = (int64_t)(int32_t)found + add;
    if (sum > INT32_MAX) sum = INT32_MAX;
    if (sum < INT32_MIN) sum = INT32_MIN;
    return (uint32_t)(int32_t)sum;
}

/* Reading through: the same entries as the walk, then the end (a torn
 * entry reads as the end of the file) or a refusal. */
static void fz_check_read(crashlog *log, const fz_walk &w)
{
    recbuf rb;
    uint32_t count;
    for (const fz_entry &e : w.entries) {
        if (crashlog_read_next(log, &rb, &count) != ST_OK || !fz_same_entry(&rb, count, e)) abort();
    }
    int expected = w.tail == FZ_MALFORMED ? ST_BADDATA : ST_NOFILE;
    if (crashlog_read_next(log, &rb, &count) != expected) abort();
}

/* Back to a few entries by their offsets, each read again. */
static void fz_check_seek(crashlog *log, const fz_walk &w, uint8_t pick)
{
    if (w.entries.empty()) return;
    for (uint32_t k = 0; k < 3; k++) {
        const fz_entry &e = w.entries[(pick + k * 7u) % w.entries.size()];
        if (crashlog_seek_entry(log, (int32_t)e.off) != ST_OK) abort();
        if (crashlog_tell(log) != (int32_t)e.off) abort();
        recbuf rb;
        uint32_t count;
        if (crashlog_read_next(log, &rb, &count) != ST_OK || !fz_same_entry(&rb, count, e)) abort();
    }
    if (crashlog_seek_entry(log, -1) != ST_BADARG) abort();
}

/* What the find of rec within the first end bytes must give: 1 and the
 * entry, 0, or -1 for a malformed entry met before the end. */
static int fz_expect_find(const fz_walk &w, const recbuf *rec, uint32_t end, const fz_entry **hit)
{
    *hit = NULL;
    for (const fz_entry &e : w.entries) {
        if (e.off >= end) return 0;
        if (fz_matches(e, rec)) {
            *hit = &e;
            return 1;
        }
    }
    if (w.end >= end) return 0;
    return w.tail == FZ_MALFORMED ? -1 : 0;
}

static void fz_check_find(crashlog *log, const fz_walk &w, const recbuf *rec, uint32_t end,
                          uint32_t size)
{
    const fz_entry *hit;
    int expected = fz_expect_find(w, rec, end, &hit);
    uint32_t count = 12345;
    int32_t r = crashlog_find(rec->data, rec->length, end, log, &count);
    if (r != expected) abort();
    if (r == 1 && (count != hit->count || crashlog_tell(log) != (int32_t)hit->off)) abort();
    if (r == 0 && (count != 0 || crashlog_tell(log) != (int32_t)size)) abort();
}

/* After a counted write over a log that ended in a torn entry and held no
 * twin: the whole entries are kept; once the torn bytes are cut, the file
 * is whole entries again and the new one is read back with its count. */
static void fz_check_torn_write(const Bytes &old, const fz_walk &w, const Bytes &now,
                                const recbuf *rec, int32_t add)
{
    if (now.size() < w.end || memcmp(now.data(), old.data(), w.end) != 0) abort();
    if (!FZ_TORN_TAIL_IS_CUT) return;
    fz_walk after = fz_walk_bytes(now);
    if (after.tail != FZ_CLEAN || after.entries.size() != w.entries.size() + 1) abort();
    const fz_entry &e = after.entries.back();
    if (!fz_matches(e, rec) || e.count != (uint32_t)add) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    const size_t head = 12;
    if (size < head || size > (1u << 16)) return 0;
    uint32_t limit = bytes_get_le32(bytes);
    int32_t add = (int32_t)bytes_get_le32(bytes + 4);
    uint8_t flags = bytes[8], pick = bytes[9];
    uint32_t plen = (uint32_t)(bytes[10] | bytes[11] << 8) % (RECBUF_MAX + 1);
    if (flags & 1) plen = 0;
    if (size - head < plen) return 0;
    recbuf rec;
    memset(&rec, 0, sizeof rec);
    rec.length = plen;
    memcpy(rec.data, bytes + head, plen);
    Bytes old(bytes + head + plen, bytes + size);
    uint32_t n = (uint32_t)old.size();

    fz_walk w = fz_walk_bytes(old);
    if ((flags & 1) && !w.entries.empty()) rec = w.entries[pick % w.entries.size()].rec;
    fz_write_file(old);

    crashlog log;
    memset(&log, 0, sizeof log);
    if (crashlog_init(fz_path.c_str(), &log) != ST_OK) abort();
    fz_check_read(&log, w);
    fz_check_seek(&log, w, pick);
    crashlog_close(&log);

    /* The find works on the stream a read leaves open, whatever it read. */
    recbuf rb;
    uint32_t count;
    (void)crashlog_read_next(&log, &rb, &count);
    if (!log.stream) abort();
    fz_check_find(&log, w, &rec, n, n);
    fz_check_find(&log, w, &rec, limit, n);

    bool reading = (flags & 2) && log.mode == CRASHLOG_READING;
    if (!reading) crashlog_close(&log);
    if (crashlog_add(&log, &rec, add, limit) != ST_OK) abort();
    crashlog_close(&log);
    Bytes now = fz_read_file();

    /* The file that the counted write must leave. */
    Bytes expected;
    const fz_entry *hit = NULL;
    int found = reading || n > limit ? -1 : fz_expect_find(w, &rec, n, &hit);
    if (found < 0) {
        expected = fz_frame(&rec, (uint32_t)add); /* a fresh log */
    } else if (found == 1) {
        expected = old;
        bytes_put_le32(expected.data() + hit->off + 4, fz_sum(hit->count, add));
        /* Torn bytes after the entries may go or stay: the twin was met
         * before them and is read back either way. */
        if (w.tail == FZ_TORN && now.size() == w.end) expected.resize(w.end);
    } else if (w.tail == FZ_TORN) {
        fz_check_torn_write(old, w, now, &rec, add);
        return 0;
    } else {
        expected = old;
        Bytes frame = fz_frame(&rec, (uint32_t)add);
        expected.insert(expected.end(), frame.begin(), frame.end());
    }
    if (now != expected) abort();
    return 0;
}
