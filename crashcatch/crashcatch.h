/* crashcatch.h - in-game crash capture. A game calls crashcatch_install
 * once at start-up; when it then crashes, the library builds the crash
 * record (what each field means: crashrec/crashmap.h), counts it in the
 * crash log, starts the sender with the report data and lets the game end
 * with the crash's code.
 *
 *   crashcatch_config cfg;
 *   crashcatch_defaults(&cfg);
 *   cfg.host = "reports.example.com";
 *   cfg.port = 4711;
 *   cfg.product = "MyGame";
 *   cfg.version[0] = 1; cfg.version[1] = 4; ...
 *   if (crashcatch_install(&cfg) != CRASHCATCH_OK) { ... no capture ... }
 *   crashcatch_set_context("level 3");
 *
 * Everything a crash needs (buffers, the crash log's image, the sender's
 * command line and environment, the handler's stack or thread) is prepared
 * by install; after a crash the capture takes nothing from a heap and
 * nothing of the C runtime (stdio, malloc) in the crashed process. On
 * Windows the system's own file and process calls that the handler makes
 * may still use the process heap inside the system: a crash that leaves
 * the process heap's lock held ends the game after the handler's bounded
 * wait, without a report.
 *
 * Errors: every function that can fail returns a CRASHCATCH_* status;
 * CRASHCATCH_OK is 0. No function shows or logs anything. */
#ifndef CRASHCATCH_CRASHCATCH_H
#define CRASHCATCH_CRASHCATCH_H

#include <stdint.h>

#include "report/contract.h"

#define CRASHCATCH_OK        0
#define CRASHCATCH_BADARG    1 /* a configuration value is missing or out of range */
#define CRASHCATCH_INSTALLED 2 /* install while installed, or report/uninstall out of turn */
#define CRASHCATCH_SYSTEM    3 /* the system refused a resource (memory, thread, handler) */
#define CRASHCATCH_LAUNCH    4 /* the sender could not be started */

#define CRASHCATCH_HOST_MAX    255 /* characters of the report server's host */
#define CRASHCATCH_PATH_MAX    259 /* characters of the sender's and the log's path */
#define CRASHCATCH_PRODUCT_MAX 23  /* characters of the product name */
#define CRASHCATCH_CONTEXT_MAX 47  /* bytes of the context text kept; longer is cut */
#define CRASHCATCH_MESSAGE_MAX 200 /* bytes of a report's message kept; longer is cut */
#define CRASHCATCH_HISTORY_MAX 8   /* earlier crash log entries sent along */
#define CRASHCATCH_PORT_MIN    LAUNCH_PORT_MIN /* the sender's range */
#define CRASHCATCH_PORT_MAX    LAUNCH_PORT_MAX

#ifdef __cplusplus
extern "C" {
#endif

typedef struct crashcatch_config {
    /* The sender; null or empty: "crashsend.exe" beside the game's
     * executable on Windows, "crashsend" beside it elsewhere. */
    const char *sender;
    /* The report server: a host name or dotted address without blanks or
     * quotes, and a port in 1024..65535. */
    const char *host;
    uint32_t port;
    /* The product's name (1..CRASHCATCH_PRODUCT_MAX printable characters),
     * its version as four 16-bit numbers and its build number. */
    const char *product;
    uint16_t version[4];
    uint32_t build;
    /* The crash log file; null or empty: the library's default (the
     * crash log's name in the system's temporary directory). */
    const char *log_path;
    /* Earlier crash log entries sent along with a crash, 0..HISTORY_MAX;
     * fewer go when the report data would pass 1024 bytes. */
    uint32_t history;
} crashcatch_config;

/* Fills cfg with the defaults: default sender and log, no host, port 0,
 * no product, version 0.0.0.0, build 0, history 2. A null cfg does
 * nothing. */
void crashcatch_defaults(crashcatch_config *cfg);

/* Validates cfg and prepares everything a crash needs, then installs the
 * handlers (POSIX: the fatal signals on an alternate stack of the calling
 * thread; Windows: the unhandled-exception filter, the runtime's abort,
 * invalid-parameter and pure-call paths and a handler thread with its own
 * stack); std::terminate leads to the same place on both. The handlers
 * that were there before are kept and chained to.
 * Returns CRASHCATCH_OK; CRASHCATCH_BADARG for a null cfg, a missing or
 * malformed host, a port out of range, a missing or too long product, a
 * path too long or holding a double quote, or history out of range;
 * CRASHCATCH_INSTALLED when already installed; CRASHCATCH_SYSTEM when
 * memory, the alternate stack, the thread or a handler cannot be had.
 * The sender need not exist yet: a crash without it ends the game all
 * the same, with its crash counted in the log.
 * After any failure nothing is installed and nothing is held. Not
 * thread-safe against itself or crashcatch_uninstall. */
int crashcatch_install(const crashcatch_config *cfg);

/* Puts the previous handlers back and releases what install prepared.
 * Returns CRASHCATCH_OK, or CRASHCATCH_INSTALLED when nothing is
 * installed. A crash after it is not captured. */
int crashcatch_uninstall(void);

/* Sets the short context text that goes with a crash (the level, the
 * game mode...): the first CRASHCATCH_CONTEXT_MAX bytes of text are kept,
 * cut at a character boundary; null or empty clears it. Safe to call
 * from any thread at any time; a crash sees the old or the new text,
 * never a mix. Does nothing when not installed. */
void crashcatch_set_context(const char *text);

/* A non-fatal report: builds a full record (code CRASHMAP_CODE_NONFATAL)
 * with the calling thread's frames, from the function that called here
 * on, so that it has a signature and groups like a crash, with the
 * message (the first CRASHCATCH_MESSAGE_MAX bytes), the version and the
 * context; counts it in the crash log and starts the sender with it,
 * then returns at once: the game goes on while the sender asks the
 * player. Natively the sender runs in a session of its own, so that it
 * outlives the game going on or ending. Returns CRASHCATCH_OK when the
 * sender was started; CRASHCATCH_INSTALLED when not installed;
 * CRASHCATCH_BADARG for a null message; CRASHCATCH_LAUNCH when the sender
 * could not be started (the record is counted in the log all the same).
 * Not for a signal handler. */
int crashcatch_report(const char *message);

/* Gives the calling thread a stack of its own for the crash handler, so
 * that a stack overflow or a nearly exhausted stack on this thread is
 * still reported: natively an alternate signal stack (128 KiB, mapped
 * here); on Windows nothing is needed (the handler runs on a thread of
 * its own) and it does nothing. Call it at the start of every thread the
 * game creates, and crashcatch_thread_fini before the thread ends. A
 * thread that never called it is reported all the same for any crash that
 * leaves it stack to run the handler on. Works before and after install.
 * Returns CRASHCATCH_OK (also when the thread already has its stack);
 * CRASHCATCH_SYSTEM when the memory or the stack cannot be had. */
int crashcatch_thread_init(void);

/* Takes back what crashcatch_thread_init gave the calling thread; the
 * stack of the thread that installed the capture stays until uninstall.
 * Returns CRASHCATCH_OK, also when there is nothing to take back. */
int crashcatch_thread_fini(void);

#ifdef __cplusplus
}
#endif

#endif
