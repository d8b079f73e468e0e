/* fuzz_sbdrecv.cpp - the report packet reader of sbdrecv over a real
 * socket pair, fed any bytes, and the printout of the data it accepts.
 *
 * The first input byte says how the bytes arrive (the rest are the bytes):
 * its low two bits 0 - all at once, then the peer closes; 1 - all at
 * once, the peer stays and the reader has no time to wait; 2 - the first
 * chunks of 1 to 8 bytes (bits 2 to 4) one by one, each sent once the
 * reader has taken the one before, then the rest, then the peer closes.
 *
 * What must hold: the outcome is the one the header and the number of
 * bytes call for (wrong tag, bad length, cut short or out of time, bytes
 * after the packet, or the packet); what was read is what was sent; and
 * the printout of accepted data is plain printable text whose outcome is
 * the library's own walk and decode of the data. */
#include <errno.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "crashlog/logentry.h"
#include "crashrec/crashrec.h"
#include "crashrec/recbuf.h"
#include "crashrec/status.h"
#include "sbd/sbdpkt.h"
#include "sbd/sbdrecv/sbdrecv_fmt.h"
#include "sbd/sbdrecv/sbdrecv_read.h"

enum { FZ_CLOSE = 0, FZ_STAY = 1, FZ_CHUNKS = 2 };

/* Long enough never to be reached where the peer closes. */
static const int32_t FZ_WAIT_MS = 10000;

static void fz_send_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue; /* the fuzzer's own timer */
        if (r <= 0) return;                     /* the reader is gone */
        p += r;
        n -= (size_t)r;
    }
}

/* Sends the first FZ_CHUNKS_MAX chunks of data one by one, each once the
 * reader has taken every byte before it, so that each arrives on its own
 * (the header split every way, the data begun in pieces), then the rest
 * at once; stops when the reader is done. */
static const size_t FZ_CHUNKS_MAX = 6;

static void fz_send_chunks(int wfd, int rfd, const uint8_t *data, size_t n, size_t chunk,
                           const std::atomic<bool> *done)
{
    size_t sent = 0;
    for (size_t off = 0; off < n && !done->load(); off += chunk, sent++) {
        if (sent == FZ_CHUNKS_MAX) chunk = n - off;
        size_t k = n - off < chunk ? n - off : chunk;
        fz_send_all(wfd, data + off, k);
        for (;;) {
            int pending = 0;
            if (done->load() || ioctl(rfd, FIONREAD, &pending) != 0 || pending == 0) break;
            sched_yield();
        }
    }
    shutdown(wfd, SHUT_WR);
}

/* One writer thread for the whole process, handed one input at a time: a
 * thread per input would pile up the sanitizer's records of finished
 * threads over millions of runs. */
struct fz_writer {
    std::mutex m;
    std::condition_variable cv;
    bool queued = false, busy = false;
    int wfd = -1, rfd = -1;
    const uint8_t *data = nullptr;
    size_t n = 0, chunk = 1;
    std::atomic<bool> done{false};

    void loop()
    {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            cv.wait(lock, [this] { return queued; });
            queued = false;
            busy = true;
            lock.unlock();
            fz_send_chunks(wfd, rfd, data, n, chunk, &done);
            lock.lock();
            busy = false;
            cv.notify_all();
        }
    }
    void start(int w, int r, const uint8_t *d, size_t len, size_t c)
    {
        std::lock_guard<std::mutex> lock(m);
        wfd = w, rfd = r, data = d, n = len, chunk = c;
        done = false;
        queued = true;
        cv.notify_all();
    }
    /* Tells the writer that the reader is done and waits until it stops. */
    void finish()
    {
        done = true;
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [this] { return !queued && !busy; });
    }
};

static fz_writer *fz_the_writer(void)
{
    /* Never destroyed: the thread runs until the process ends. */
    static fz_writer *w = [] {
        fz_writer *p = new fz_writer;
        std::thread(&fz_writer::loop, p).detach();
        return p;
    }();
    return w;
}

/* The reader's outcome for these bytes, all of them sent. */
static int fz_expected(const uint8_t *data, size_t n, bool peer_stays)
{
    uint32_t len = 0;
    int hs = sbdpkt_check_header(data, (uint32_t)n, &len);
    int incomplete = peer_stays ? SBDRECV_TIMEOUT : SBDRECV_SHORT;
    if (hs == SBDPKT_BADTAG) return SBDRECV_BADTAG;
    if (hs == SBDPKT_BADLEN) return SBDRECV_BADLEN;
    if (hs == SBDPKT_MORE) return incomplete;
    if (hs != SBDPKT_OK) abort();
    if (n < SBDPKT_HEADER + len) return incomplete;
    return n > SBDPKT_HEADER + len ? SBDRECV_TRAILING : SBDRECV_OK;
}

static void fz_collect(void *ctx, const char *text) { ((std::string *)ctx)->append(text); }

/* The printout of accepted data: printable ASCII and line ends only, and
 * a success exactly when the walk and the decode of the last record
 * succeed. */
static void fz_check_format(const uint8_t *data, uint32_t n)
{
    std::string out;
    int r = sbdrecv_format(data, n, fz_collect, &out);
    for (unsigned char c : out)
        if (c != '\n' && (c < 0x20 || c > 0x7E)) abort();
    if (out.empty() || out.back() != '\n') abort();

    recbuf last;
    uint32_t count = 0;
    int expected = -1;
    if (logentry_walk(data, n, &last, &count, NULL) >= 0) {
        crashrec rec;
        memset(&rec, 0, sizeof rec);
        if (crashrec_decode(&rec, &last) == ST_OK) expected = 0;
        crashrec_free(&rec);
    }
    if (r != expected) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    /* Everything fits the socket's buffer: a send never waits. */
    if (size < 1 || size > 8192) return 0;
    int mode = bytes[0] & 3;
    if (mode > FZ_CHUNKS) return 0;
    size_t chunk = 1 + ((bytes[0] >> 2) & 7);
    const uint8_t *data = bytes + 1;
    size_t n = size - 1;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
    int rfd = sv[0], wfd = sv[1];

    int32_t wait_ms = FZ_WAIT_MS;
    fz_writer *writer = NULL;
    if (mode == FZ_CHUNKS) {
        writer = fz_the_writer();
        writer->start(wfd, rfd, data, n, chunk);
    } else {
        fz_send_all(wfd, data, n);
        if (mode == FZ_CLOSE) shutdown(wfd, SHUT_WR);
        else wait_ms = 0;
    }

    uint8_t buf[SBDPKT_MAX];
    memset(buf, 0, sizeof buf);
    uint32_t len = UINT32_MAX;
    int st = sbdrecv_read_packet(rfd, buf, &len, wait_ms);
    if (writer) writer->finish();
    close(rfd);
    close(wfd);

    if (st != fz_expected(data, n, mode == FZ_STAY)) abort();
    if (len > n || len > SBDPKT_MAX || memcmp(buf, data, len) != 0) abort();
    if (sbdrecv_status_text(st) == NULL) abort();
    if (st != SBDRECV_OK) return 0;

    uint32_t dlen = 0;
    if (sbdpkt_check_header(buf, len, &dlen) != SBDPKT_OK || len != SBDPKT_HEADER + dlen) abort();
    fz_check_format(buf + SBDPKT_HEADER, dlen);
    return 0;
}
