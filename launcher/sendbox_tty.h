/* sendbox_tty.h - the consent dialog in a terminal: the side of
 * sendbox_open that POSIX runs fall back to when the desktop dialog cannot
 * start. The same contracts as sendbox_open, sendbox_poll and
 * sendbox_close (sendbox.h), for the terminal on standard input alone. */
#ifndef LAUNCHER_SENDBOX_TTY_H
#define LAUNCHER_SENDBOX_TTY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Puts the terminal on standard input in raw mode and shows the dialog's
 * texts there, message (the crash's when null) under the title. 0 on success; 1 when standard input is no terminal this
 * process may use (none, not openable for writing, or its foreground
 * belongs to another process group) or raw mode cannot be set; nothing is
 * left changed on 1. A terminal dialog still open is closed first. The
 * show value is ignored. */
int sendbox_tty_open(int32_t show, const char *message, const char *text, int32_t limit,
                     int32_t timeout_s);
/* As sendbox_poll; a terminal that has gone (hang-up, read error) declines. */
int sendbox_tty_poll(char *comment);
/* Puts the terminal back as it was; harmless when none is open. */
void sendbox_tty_close(void);

#ifdef __cplusplus
}
#endif

#endif
