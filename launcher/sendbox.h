/* sendbox.h - the consent dialog: shows the crash signature, offers a
 * one-line comment, and is polled without blocking until decided. */
#ifndef LAUNCHER_SENDBOX_H
#define LAUNCHER_SENDBOX_H

/* The dialog's resource script includes this header for the ids and sees
 * only the macros. */

#define SENDBOX_PENDING  0
#define SENDBOX_ACCEPTED 1
#define SENDBOX_DECLINED 2

#define SENDBOX_COMMENT_MAX 70  /* comment buffer, terminator included */
#define SENDBOX_TIMEOUT_S   120

#define SENDBOX_ID_COMMENT   40
#define SENDBOX_ID_SIGNATURE 41

#ifndef RC_INVOKED

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 on success, 1 when the dialog cannot be created, 2 when control 40
 * or 41 is missing. */
int sendbox_open(int32_t show, const char *text, int32_t limit, int32_t timeout_s);
/* Handles waiting input without blocking; returns the state. On
 * SENDBOX_ACCEPTED the buffer holds the comment, terminated. */
int sendbox_poll(char *comment);
void sendbox_close(void);

#ifdef __cplusplus
}
#endif

#endif /* RC_INVOKED */

#endif
