/* report.cpp - the whole run of the sender, in one pass on one thread:
 * launch checks, the walk of the log entries in the report data, the
 * consent dialog, the merge of the user's comment into the last entry,
 * and the delivery of the data to the report server.
 *
 * The run talks to the platform only through the kernel layer (pauses),
 * the clock and the interfaces of the dialog and the report client, so
 * its whole order can be driven by fakes in tests. Every failure ends the
 * run at the point where it is found with exit code 1; declining ends it
 * with 0. Nothing is shown, written or logged. */
#include "launcher/launch.h"

#include <string.h>

#include "crashlog/logentry.h"
#include "crashrec/crashrec.h"
#include "launcher/sendbox.h"
#include "sbd/sbdclnt.h"
#include "util/clock.h"
#include "util/kern.h"
#include "crashrec/recbuf.h"

#define REPORT_TEXT_ITEM_OVERHEAD 8 /* type and length words of a text item */

extern "C" int32_t report_parse_last(const uint8_t *data, int32_t n, crashrec *rec, uint32_t *count_out)
{
    if (!data || !rec || !count_out || n < 1) return -1;
    recbuf payload;
    uint32_t count = 0;
    int32_t last = logentry_walk(data, (uint32_t)n, &payload, &count, NULL);
    if (last < 0) return -1;
    if (crashrec_decode(rec, &payload) != ST_OK) return -1;
    *count_out = count;
    return last;
}

/* Start of the run: tokens, port and the hex payload into data. Returns n
 * (1..REPORT_DATA_MAX), or -1 on any refusal. */
static int32_t report_decode_launch(int32_t count, char **tokens, int32_t *port, uint8_t *data)
{
    if (count != LAUNCH_MAX_TOKENS || !tokens) return -1;
    for (int i = 1; i < LAUNCH_MAX_TOKENS; i++) {
        if (!tokens[i]) return -1;
    }
    *port = launch_port(tokens[2]);
    if (*port < 0) return -1;

    const char *hex = tokens[3];
    uint8_t len[2];
    if (!hex_decode(hex, len, 2)) return -1;
    int32_t n = len[0] + 256 * len[1];
    if (n < 1 || n > REPORT_DATA_MAX) return -1;
    /* The 4 length digits were all digits, so the data digits begin
     * inside the token; and they are checked one by one, so a short token
     * fails at its terminator. */
    if (!hex_decode(hex + 4, data, (uint32_t)n)) return -1;
    if (hex[4 + 2 * n] != '\0') return -1;
    return n;
}

/* Shows the dialog and polls it until it is decided, then destroys it.
 * Returns the decision, or -1 when the dialog could not be opened: no
 * poll could ever decide then, and waiting would never end. */
static int report_decide(const char *sigtext, char *comment)
{
    if (sendbox_open(launch_show_cmd, sigtext, SENDBOX_COMMENT_MAX, SENDBOX_TIMEOUT_S) != 0) {
        sendbox_close(); /* every opened dialog is closed; harmless after a failure */
        return -1;
    }
    int state;
    for (;;) {
        state = sendbox_poll(comment);
        if (state != SENDBOX_PENDING) break;
        kern_sleep(POLL_INTERVAL_MS);
    }
    sendbox_close();
    return state;
}

/* Appends the comment to the record and writes the record again over the
 * last log entry. Returns the new data length, or -1. */
static int32_t report_merge(crashrec *rec, const char *comment, uint8_t *data, int32_t n,
                            int32_t last, uint32_t entry_count)
{
    size_t len = strlen(comment);
    if (len + (size_t)n + REPORT_TEXT_ITEM_OVERHEAD > REPORT_DATA_MAX) return -1;
    if (crashrec_add_text(rec, comment) != ST_OK) return -1;
    recbuf payload;
    if (crashrec_encode(rec, &payload) != ST_OK) return -1;
    int32_t written = logentry_encode(&payload, entry_count, data + last,
                                      (uint32_t)(REPORT_DATA_MAX - last));
    if (written < 0) return -1;
    return last + written;
}

/* Sends data[0..n) and drives the client until it has sent everything,
 * has failed, or the delivery time is up. Returns the exit code. */
static int report_deliver(const uint8_t *data, int32_t n, const char *host, int32_t port)
{
    sbdclnt *clnt = sbdclnt_open(data, (uint32_t)n, host, port);
    if (!clnt) return 1;
    int32_t deadline = clock_add(clock_ms(), DELIVERY_TIMEOUT_MS);
    int result = 0;
    for (;;) {
        if (clock_diff(clock_ms(), deadline) >= 0) break; /* reaching it counts */
        result = sbdclnt_step(clnt);
        if (result != 0) break;
        kern_sleep(POLL_INTERVAL_MS);
    }
    sbdclnt_close(clnt);
    return result == n ? 0 : 1;
}

extern "C" int report_run(int32_t count, char **tokens)
{
    if (!launch_env_ok()) return 1;
    if (!launch_single_instance()) return 1;

    uint8_t data[REPORT_DATA_MAX];
    int32_t port = 0;
    int32_t n = report_decode_launch(count, tokens, &port, data);
    if (n < 0) return 1;

    /* The record is released on every path once a decode has begun, so
     * that no path leaves blocks behind for a leak check to find. */
    crashrec rec;
    memset(&rec, 0, sizeof rec);
    uint32_t entry_count = 0;
    int32_t last = report_parse_last(data, n, &rec, &entry_count);
    if (last < 0) {
        crashrec_free(&rec);
        return 1;
    }

    char sigtext[CRASHREC_SIGTEXT_MAX];
    crashrec_signature_text(crashrec_signature(&rec), sigtext);

    char comment[SENDBOX_COMMENT_MAX];
    memset(comment, 0, sizeof comment);
    int decision = report_decide(sigtext, comment);
    if (decision != SENDBOX_ACCEPTED) {
        crashrec_free(&rec);
        return decision < 0 ? 1 : 0;
    }
    comment[SENDBOX_COMMENT_MAX - 1] = '\0';

    if (comment[0] != '\0') {
        n = report_merge(&rec, comment, data, n, last, entry_count);
        if (n < 0) {
            crashrec_free(&rec);
            return 1;
        }
    }
    crashrec_free(&rec);

    return report_deliver(data, n, tokens[1], port);
}
