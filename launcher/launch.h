/* launch.h - the front of the run: command-line split, launch gates, hex
 * decoding, the comment merge, the run itself and its opt-in diagnostic.
 *
 * Errors: the launch gates return 1 to go on and 0 to stop; operations
 * that return a count, a length or an offset return -1 for failure;
 * hex_decode returns its output or null; report_run (and _with) returns
 * the process exit code, report_run_reason and report_deliver (and their
 * _with forms) a launch_reason. */
#ifndef LAUNCHER_LAUNCH_H
#define LAUNCHER_LAUNCH_H

#include <stdint.h>

#include "crashrec/crashrec.h"
#include "launcher/sendbox.h"
#include "report/contract.h"
#include "sbd/sbdclnt.h"

/* The flag, the arguments, the port range, the data and comment limits
 * and the exit codes are the launch contract's (report/contract.h). */
#define LAUNCH_ENV_BUF    256   /* the flag's value must fit with its terminator */
#define LAUNCH_MUTEX_NAME "MyKestrideMutex9283"
#define DELIVERY_TIMEOUT_MS 30000
#define POLL_INTERVAL_MS    100 /* pause between two non-blocking steps of the run */
/* Set to any non-empty value, the sender says on standard error (and to
 * an attached debugger on Windows) why it ended with 1. */
#define LAUNCH_DEBUG_ENV_NAME "CRASHSEND_DEBUG"

#ifdef __cplusplus
extern "C" {
#endif

/* The show-window value the entry point was given; read by the dialog. */
extern int32_t launch_show_cmd;

/* The last command-line copy made by split_args (the tokens point into
 * it) and the single-instance handle; both live until the process ends. */
extern char *launch_cmdline;
extern void *launch_mutex;

/* How a run ended. LAUNCH_DELIVERED and LAUNCH_DECLINED end it with 0,
 * every other reason with 1; launch_reason_text names each one. */
typedef enum launch_reason {
    LAUNCH_DELIVERED = 0,  /* the data went out in full */
    LAUNCH_DECLINED,       /* the user declined, or the dialog timed out */
    LAUNCH_BAD_FLAG,       /* KESTRIDE is not exactly "Y" */
    LAUNCH_LOCKED,         /* another sender holds the single-instance lock */
    LAUNCH_QUOTED_ARG,     /* an argument holds a double quote (POSIX) */
    LAUNCH_NO_MEMORY,      /* the command line could not be copied */
    LAUNCH_BAD_ARGS,       /* not exactly host, port and data after the path */
    LAUNCH_BAD_PORT,       /* the port is not 1024..65535 */
    LAUNCH_BAD_LENGTH,     /* the length digits are no hex, or not 1..1024 */
    LAUNCH_BAD_DIGITS,     /* the data are not the announced hex digits alone */
    LAUNCH_BAD_ENTRIES,    /* the data are not log entries ending in a record */
    LAUNCH_NO_DIALOG,      /* the consent dialog could not be shown */
    LAUNCH_NO_CONNECTION,  /* the delivery could not be started */
    LAUNCH_SEND_FAILED,    /* the connection failed during the delivery */
    LAUNCH_SEND_TIMEOUT,   /* not everything was sent within 30 s */
    LAUNCH_REASON_COUNT
} launch_reason;

/* The line that names the reason, without a line feed; never null (an
 * unknown value gets a text of its own). */
const char *launch_reason_text(int32_t reason);

/* The diagnostic: when LAUNCH_DEBUG_ENV_NAME is set to a non-empty value,
 * writes "crashsend: " and the reason's text as one line to standard
 * error, and on Windows to the debugger as well (OutputDebugStringA);
 * otherwise does nothing at all. Reasons that end the run with 0 are not
 * told. A write that fails is not retried or reported. */
void launch_diag(int32_t reason);

/* The platform's half of launch_diag: writes the len bytes of line (which
 * end in a line feed) to standard error, and on Windows to the debugger. */
void launch_diag_write(const char *line, uint32_t len);

/* POSIX: whether the arguments are tokens that the command-line split
 * could give. The split has no escape for a double quote, so no token of
 * a Windows launch ever holds one, and a launch line holding one could
 * carry a host, a port or data of its own: returns 0 when any of the
 * first LAUNCH_MAX_TOKENS arguments holds a double quote, 1 otherwise
 * (argv may be null when argc is 0). Later arguments are never tokens
 * and cannot matter. */
int launch_args_faithful(int argc, char *const *argv);

/* POSIX: the tokens of the arguments, as split_args gives them from the
 * command line that the arguments stand for: stores argv[0] up to
 * argv[max - 1] (fewer when argc is smaller) in tokens and returns their
 * count, 0 when argc is 0 or less. The tokens are the arguments
 * themselves; nothing is copied, so nothing can fail. Refusing an
 * argument that launch_args_faithful refuses is the caller's part. */
int32_t launch_args_tokens(int argc, char **argv, char **tokens, int32_t max);

/* Splits a copy of line into at most max tokens, stored in tokens.
 * Returns the count, or -1 when the copy cannot be made. */
int32_t split_args(const char *line, char **tokens, int32_t max);

/* Launch gates: 1 to go on, 0 to stop. */
int launch_env_ok(void);
int launch_single_instance(void);

/* Reads a port in the manner of atoi (leading white space, one sign,
 * digits up to the first other character). Returns it when it lies in
 * LAUNCH_PORT_MIN..LAUNCH_PORT_MAX, else -1. */
int32_t launch_port(const char *text);

/* Decodes 2 * count hexadecimal digits of text into count bytes of out.
 * Returns out, or null when text or out is missing, count is 0, or a
 * non-digit (the terminator included) stands among the 2 * count
 * characters; never reads past the first non-digit. */
uint8_t *hex_decode(const char *text, uint8_t *out, uint32_t count);

/* Walks the log entries of data[0..n), decodes the last one's payload into
 * rec and stores its count word. Returns the last entry's offset, or -1
 * when an entry is malformed, the entries do not fill the n bytes exactly,
 * or the last payload is no valid crash record. rec may then hold a half
 * decoded record, fit only for crashrec_free. */
int32_t report_parse_last(const uint8_t *data, int32_t n, crashrec *rec, uint32_t *count_out);

/* Merges the user's comment into the report data as the last text item
 * of rec, the decoded record of the last log entry (at offset last, with
 * the count word entry_count) of data[0..n), and writes that entry again
 * in place. An accepted report is never lost to its comment: the comment
 * is cut to its longest prefix that fits whole (the data within
 * REPORT_DATA_MAX, the record within RECBUF_MAX, the entry within the
 * buffer after last); where the comment's bytes are UTF-8
 * (SENDBOX_COMMENT_UTF8) the cut falls at a character boundary, elsewhere
 * at any byte. When no byte fits, or the text cannot be added (no
 * memory), or the record would not carry it (a short record), the data
 * and rec are left exactly as they were.
 *
 * data must have room for REPORT_DATA_MAX bytes. Returns the new data
 * length (n when nothing was merged, an empty or null comment included),
 * or -1 when rec or data is missing, n is outside 1..REPORT_DATA_MAX or
 * last outside 0..n - 1; nothing is changed then. On success the bytes
 * before last are untouched and rec holds the comment as merged. */
int32_t report_merge_comment(crashrec *rec, const char *comment, uint8_t *data, int32_t n,
                             int32_t last, uint32_t entry_count);

/* What the run works through besides the kernel layer: the consent
 * dialog and the report client. launch_platform holds the real ones
 * (sendbox_platform, sbdclnt_platform); tests pass tables of their own.
 * The kernel layer is a table too, the one installed for the process
 * (kern_install): the launch gates take no arguments, and the capture and
 * the crash log meet the kernel through the same table. */
typedef struct launch_ops {
    const sendbox_ops *dialog;
    const sbdclnt_ops *client;
} launch_ops;

extern const launch_ops launch_platform;

/* The delivery phase of the run: sends data[0..n) through the report
 * client to host:port and drives it, sleeping POLL_INTERVAL_MS between
 * steps, until every byte is sent, the connection fails, or
 * DELIVERY_TIMEOUT_MS have passed. Returns LAUNCH_DELIVERED, or
 * LAUNCH_NO_CONNECTION (missing data or host, n outside
 * 1..REPORT_DATA_MAX, or the connection could not be started),
 * LAUNCH_SEND_FAILED or LAUNCH_SEND_TIMEOUT. */
int32_t report_deliver(const uint8_t *data, int32_t n, const char *host, int32_t port);
/* report_deliver through the given client (which must be given). */
int32_t report_deliver_with(const sbdclnt_ops *client, const uint8_t *data, int32_t n,
                            const char *host, int32_t port);

/* The whole run from the tokens of the command line; returns why it
 * ended. Nothing is shown or written: see report_run. */
int32_t report_run_reason(int32_t count, char **tokens);
/* report_run_reason through the given dialog and client (ops and both of
 * its tables must be given). */
int32_t report_run_reason_with(const launch_ops *ops, int32_t count, char **tokens);

/* The whole run; returns the exit code: 0 when the report was delivered
 * in full or the user declined, 1 for every refusal or failure, whose
 * reason launch_diag then tells. */
int report_run(int32_t count, char **tokens);
/* report_run through the given dialog and client (as report_run_reason_with). */
int report_run_with(const launch_ops *ops, int32_t count, char **tokens);

#ifdef __cplusplus
}
#endif

#endif
