/* sendbox.h - the consent dialog: shows the crash signature, offers a
 * one-line comment, and is polled without blocking until decided. */
#ifndef LAUNCHER_SENDBOX_H
#define LAUNCHER_SENDBOX_H

/* The dialog's resource script includes this header for the ids and sees
 * only the macros. */

#define SENDBOX_PENDING  0
#define SENDBOX_ACCEPTED 1
#define SENDBOX_DECLINED 2

#include "report/contract.h"

#define SENDBOX_COMMENT_MAX (LAUNCH_COMMENT_MAX + 1) /* comment buffer, terminator included */
/* The comment's bytes: the system's ANSI code page on Windows (any byte
 * may end a prefix), UTF-8 from the terminal and desktop dialogs. */
#ifdef _WIN32
#define SENDBOX_COMMENT_UTF8 0
#else
#define SENDBOX_COMMENT_UTF8 1
#endif
#define SENDBOX_TIMEOUT_S   120

/* What the dialog asks about: a crash that ended the game, or a problem
 * the game reported while it goes on. */
#define SENDBOX_KIND_CRASH    0
#define SENDBOX_KIND_NONFATAL 1

#define SENDBOX_ID_COMMENT   40
#define SENDBOX_ID_SIGNATURE 41

/* SENDBOX_PRODUCT, whom the player is asked to report to, is the studio's
 * name that the build gives the files showing the message (the CMake
 * option CRASHSEND_PRODUCT, launcher/sendbox.cmake, holds its default). */

/* The dialog's texts, the same on every side (the template, the desktop
 * dialog, the terminal). The message is the crash's; a report the game
 * made while it goes on (SENDBOX_KIND_NONFATAL) has one of its own, put in
 * the message's place when the dialog opens. */
#define SENDBOX_TITLE          "Abnormal Termination"
#define SENDBOX_MESSAGE        "Your game terminated abruptly.\nReport problem to " SENDBOX_PRODUCT "?"
#define SENDBOX_MESSAGE_NONFATAL "Your game found a problem and goes on.\nReport problem to " SENDBOX_PRODUCT "?"
#define SENDBOX_LABEL_CRC      "CRC:"
#define SENDBOX_LABEL_COMMENTS "Comments:"
#define SENDBOX_LABEL_OK       "OK"
#define SENDBOX_LABEL_CANCEL   "Cancel"

/* The template's layout in dialog units (x, y, width, height): the
 * dialog's position and client size, then each control in template order,
 * which is also the Tab order. The signature and "Comments:" rows reach
 * past the right edge and are clipped there. */
#define SENDBOX_RECT_DIALOG    20, 20, 216, 76
#define SENDBOX_RECT_MESSAGE   0, 0, 216, 24
#define SENDBOX_RECT_CRC       8, 24, 36, 8
#define SENDBOX_RECT_SIGNATURE 36, 24, 216, 8
#define SENDBOX_RECT_COMMENTS  8, 32, 216, 8
#define SENDBOX_RECT_COMMENT   8, 44, 200, 12
#define SENDBOX_RECT_OK        58, 60, 40, 14
#define SENDBOX_RECT_CANCEL    118, 60, 40, 14

#ifndef RC_INVOKED

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Shows the dialog with text as the signature, a comment buffer of limit
 * bytes (terminator included) and a time-out of timeout_s seconds from
 * now (none when 0 or less). 0 on success, 1 when the dialog cannot be
 * created (on POSIX systems: the desktop dialog cannot start on a display,
 * and standard input is no usable terminal either), 2 when control 40 or
 * 41 is missing; on 1 and 2 no dialog is left open.
 * A dialog still open is closed first. */
int sendbox_open(int32_t show, const char *text, int32_t limit, int32_t timeout_s);
/* As sendbox_open, the message chosen by kind (SENDBOX_KIND_*; any other
 * value is taken as a crash). sendbox_open is this with SENDBOX_KIND_CRASH. */
int sendbox_open_kind(int32_t kind, int32_t show, const char *text, int32_t limit,
                      int32_t timeout_s);
/* The message of a kind (SENDBOX_MESSAGE or SENDBOX_MESSAGE_NONFATAL);
 * never null. */
const char *sendbox_message(int32_t kind);
/* Handles waiting input without blocking; returns the state. On
 * SENDBOX_ACCEPTED the buffer (limit bytes) holds the comment, at most
 * limit - 1 bytes, terminated. With no dialog open (never opened, failed
 * to open, or closed) it returns SENDBOX_DECLINED at once, so that a
 * caller polling for a decision always gets one. */
int sendbox_poll(char *comment);
/* Destroys the dialog; harmless when none is open. */
void sendbox_close(void);

/* The dialog as the run meets it: three operations with the contracts of
 * sendbox_open_kind, sendbox_poll and sendbox_close. */
typedef struct sendbox_ops {
    int (*open)(int32_t kind, int32_t show, const char *text, int32_t limit, int32_t timeout_s);
    int (*poll)(char *comment);
    void (*close)(void);
} sendbox_ops;

/* The platform's dialog: sendbox_open_kind, sendbox_poll, sendbox_close. */
extern const sendbox_ops sendbox_platform;

#ifdef __cplusplus
}
#endif

#endif /* RC_INVOKED */

#endif
