/* report.cpp - the whole run of the sender, in one pass on one thread:
 * launch checks, the walk of the log entries in the report data, the
 * consent dialog, the merge of the user's comment into the last entry,
 * and the delivery of the data to the report server.
 *
 * The run talks to the platform only through the kernel layer (pauses),
 * the clock and the table of the dialog and the report client that it is
 * given (launch_ops), so its whole order can be driven by fakes in tests.
 * Every failure ends the run at the point where it is found with exit
 * code 1; declining ends it with 0. Nothing is shown, written or logged, unless the diagnostic is
 * asked for (launch_diag). */
#include "launcher/launch.h"

#include <string.h>

#include "crashlog/logentry.h"
#include "crashrec/crashmap.h"
#include "crashrec/crashrec.h"
#include "crashrec/recbuf.h"
#include "launcher/sendbox.h"
#include "report/reportdata.h"
#include "sbd/sbdclnt.h"
#include "util/heap.h"
#include "util/kern.h"
#include "util/utf8.h"

extern "C" int32_t report_parse_last(const uint8_t *data, int32_t n, crashrec *rec, uint32_t *count_out)
{
    if (!data || !rec || !count_out || n < 1) return -1;
    reportdata r;
    int st = reportdata_parse(data, (uint32_t)n, &r);
    if (st != REPORTDATA_OK) {
        /* A record that did not decode is left cleared, fit for crashrec_free. */
        if (st != REPORTDATA_BADENTRIES) memset(rec, 0, sizeof *rec);
        return -1;
    }
    *rec = r.rec; /* the blocks go with it */
    *count_out = r.count;
    return (int32_t)reportdata_last_offset(&r);
}

/* Start of the run: tokens, port and the hex payload into data. Stores n
 * (1..REPORT_DATA_MAX) and returns LAUNCH_DELIVERED, or returns the
 * refusal. */
static int32_t report_decode_launch(int32_t count, char **tokens, int32_t *port, uint8_t *data,
                                    int32_t *n_out)
{
    if (count < 0) return LAUNCH_NO_MEMORY;
    if (count != LAUNCH_MAX_TOKENS || !tokens) return LAUNCH_BAD_ARGS;
    for (int i = LAUNCH_ARG_HOST; i < LAUNCH_MAX_TOKENS; i++) {
        if (!tokens[i]) return LAUNCH_BAD_ARGS;
    }
    *port = launch_port(tokens[LAUNCH_ARG_PORT]);
    if (*port < 0) return LAUNCH_BAD_PORT;

    const char *hex = tokens[LAUNCH_ARG_DATA];
    uint8_t len[LAUNCH_HEX_LENGTH_DIGITS / 2];
    if (!hex_decode(hex, len, sizeof len)) return LAUNCH_BAD_LENGTH;
    int32_t n = len[0] + 256 * len[1];
    if (n < 1 || n > REPORT_DATA_MAX) return LAUNCH_BAD_LENGTH;
    /* The length digits were all digits, so the data digits begin inside
     * the token; and they are checked one by one, so a short token fails
     * at its terminator. */
    const char *digits = hex + LAUNCH_HEX_LENGTH_DIGITS;
    if (!hex_decode(digits, data, (uint32_t)n)) return LAUNCH_BAD_DIGITS;
    if (digits[2 * n] != '\0') return LAUNCH_BAD_DIGITS;
    *n_out = n;
    return LAUNCH_DELIVERED;
}

/* What the dialog asks about: a report the game made and went on after,
 * or a crash. */
static int32_t report_kind(const crashrec *rec)
{
    return rec->code == CRASHMAP_CODE_NONFATAL || rec->code == CRASHMAP_CODE_REPORT
               ? SENDBOX_KIND_NONFATAL : SENDBOX_KIND_CRASH;
}

/* Shows the dialog and polls it until it is decided, then destroys it.
 * Returns the decision, or -1 when the dialog could not be opened: no
 * poll could ever decide then, and waiting would never end. */
static int report_decide(const sendbox_ops *dialog, int32_t kind, const char *sigtext, char *comment)
{
    if (dialog->open(kind, launch_show_cmd, sigtext, SENDBOX_COMMENT_MAX, SENDBOX_TIMEOUT_S) != 0) {
        dialog->close(); /* every opened dialog is closed; harmless after a failure */
        return -1;
    }
    int state;
    for (;;) {
        state = dialog->poll(comment);
        if (state != SENDBOX_PENDING) break;
        kern_sleep(POLL_INTERVAL_MS);
    }
    dialog->close();
    return state;
}

extern "C" int32_t report_merge_comment(crashrec *rec, const char *comment, uint8_t *data,
                                        int32_t n, int32_t last, uint32_t entry_count)
{
    if (!rec || !data || n < 1 || n > REPORT_DATA_MAX || last < 0 || last >= n) return -1;
    if (!comment || comment[0] == '\0') return n;
    size_t full = strlen(comment);

    /* The data's own limit first: the comment and its item's two words. */
    size_t room = (size_t)(REPORT_DATA_MAX - n);
    if (room <= LAUNCH_TEXT_ITEM_OVERHEAD) return n;
    size_t len = full < room - LAUNCH_TEXT_ITEM_OVERHEAD ? full : room - LAUNCH_TEXT_ITEM_OVERHEAD;

    /* The text item holds a copy of the whole comment; every prefix tried
     * below is that copy cut short by a terminator, so nothing is
     * allocated after this point. */
    if (crashrec_add_text(rec, comment) != ST_OK) return n;
    char *text = (char *)rec->items[rec->item_count - 1].data;
    recbuf payload;

    /* The record with an empty comment gives the size that every byte of
     * the comment adds to; the encoder would cut a text that ends the
     * record to fit, so the room is taken from that size rather than from
     * whether an encoding succeeds. */
    text[0] = '\0';
    size_t base = 0;
    if (crashrec_encode(rec, &payload) == ST_OK) base = payload.length;
    size_t entry_room = (size_t)(REPORT_DATA_MAX - last);
    if (base == 0 || base + LOGENTRY_HEADER > entry_room) {
        len = 0;
    } else {
        size_t record_left = RECBUF_MAX - base;
        size_t entry_left = entry_room - LOGENTRY_HEADER - base;
        if (len > record_left) len = record_left;
        if (len > entry_left) len = entry_left;
    }
    if (SENDBOX_COMMENT_UTF8) len = utf8_cut(comment, len, full);

    int32_t written = -1;
    if (len > 0) {
        memcpy(text, comment, len);
        text[len] = '\0';
        /* A record that does not carry its items (a short record) does not
         * grow: then the comment cannot travel, and the data stay as they
         * came. */
        if (crashrec_encode(rec, &payload) == ST_OK && payload.length == base + len)
            written = logentry_encode(&payload, entry_count, data + last, (uint32_t)entry_room);
    }
    if (written < 0) {
        rec->item_count--;
        heap_free(text);
        return n;
    }
    return last + written;
}

extern "C" const launch_ops launch_platform = {&sendbox_platform, &sbdclnt_platform};

extern "C" int32_t report_run_reason_with(const launch_ops *ops, int32_t count, char **tokens)
{
    if (!launch_env_ok()) return LAUNCH_BAD_FLAG;
    if (!launch_single_instance()) return LAUNCH_LOCKED;

    uint8_t data[REPORT_DATA_MAX];
    int32_t port = 0;
    int32_t n = 0;
    int32_t refused = report_decode_launch(count, tokens, &port, data, &n);
    if (refused != LAUNCH_DELIVERED) return refused;

    /* The record is released on every path once a decode has begun, so
     * that no path leaves blocks behind for a leak check to find. */
    reportdata report;
    if (reportdata_parse(data, (uint32_t)n, &report) != REPORTDATA_OK) return LAUNCH_BAD_ENTRIES;

    char comment[SENDBOX_COMMENT_MAX];
    memset(comment, 0, sizeof comment);
    int decision = report_decide(ops->dialog, report_kind(&report.rec), report.sigtext, comment);
    if (decision != SENDBOX_ACCEPTED) {
        reportdata_free(&report);
        return decision < 0 ? LAUNCH_NO_DIALOG : LAUNCH_DECLINED;
    }
    comment[SENDBOX_COMMENT_MAX - 1] = '\0';

    /* The user said yes: whatever part of the comment fits goes along, and
     * the report goes out even when none of it does. */
    n = report_merge_comment(&report.rec, comment, data, n, (int32_t)reportdata_last_offset(&report),
                             report.count);
    reportdata_free(&report);

    return report_deliver_with(ops->client, data, n, tokens[LAUNCH_ARG_HOST], port);
}

extern "C" int32_t report_run_reason(int32_t count, char **tokens)
{
    return report_run_reason_with(&launch_platform, count, tokens);
}

extern "C" int report_run(int32_t count, char **tokens) { return report_run_with(&launch_platform, count, tokens); }

extern "C" int report_run_with(const launch_ops *ops, int32_t count, char **tokens)
{
    int32_t reason = report_run_reason_with(ops, count, tokens);
    if (reason == LAUNCH_DELIVERED || reason == LAUNCH_DECLINED) return LAUNCH_EXIT_OK;
    launch_diag(reason);
    return LAUNCH_EXIT_FAILED;
}
