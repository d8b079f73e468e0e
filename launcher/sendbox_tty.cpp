/* sendbox_tty.cpp - the consent dialog in a terminal, for POSIX runs where
 * the desktop dialog cannot start. Same texts, same decisions, same
 * time-out:
 *
 *   Enter                 OK
 *   Esc                   Cancel
 *   Ctrl-C, Ctrl-D, hang-up  the close box
 *   anything else         goes to the comment line (printable bytes are
 *                         added, Backspace removes the last character,
 *                         other keys are ignored) and counts as a key
 *                         pressed in the comment field, which stops the
 *                         time-out for good.
 *
 * The terminal on standard input is put in raw mode with reads that never
 * wait (VMIN 0, VTIME 0); the previous settings come back on close and
 * when SIGINT, SIGTERM or SIGHUP ends the process. */
#include "launcher/sendbox_tty.h"

#include "launcher/sendbox.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "launcher/sendbox_core.h"
#include "util/clock.h"
#include "util/utf8.h"

#define SENDBOX_TTY_LINE_MAX 256 /* comment bytes kept, terminator included */
#define SENDBOX_TTY_INPUT_MAX 64

static sendbox_core sendbox_st;
static int sendbox_in = -1;  /* the terminal, standard input */
static int sendbox_out = -1; /* the same terminal, opened for writing */
static struct termios sendbox_saved;
static volatile sig_atomic_t sendbox_raw; /* 1 while sendbox_saved must come back */

static char sendbox_line[SENDBOX_TTY_LINE_MAX];
static int32_t sendbox_len;
static int32_t sendbox_room;       /* bytes the comment may hold */
static int sendbox_skip_tail;      /* dropping the rest of a character that did not fit */

static unsigned char sendbox_input[SENDBOX_TTY_INPUT_MAX];
static int sendbox_in_len, sendbox_in_pos;

static const int sendbox_signals[] = {SIGINT, SIGTERM, SIGHUP};
#define SENDBOX_NSIGNALS ((int)(sizeof sendbox_signals / sizeof sendbox_signals[0]))
static struct sigaction sendbox_old_actions[SENDBOX_NSIGNALS];

static void sendbox_write(const char *text, size_t len)
{
    while (len > 0 && sendbox_out >= 0) {
        ssize_t n = write(sendbox_out, text, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text += n;
        len -= (size_t)n;
    }
}

static void sendbox_puts(const char *text) { sendbox_write(text, strlen(text)); }

/* Puts the terminal back as it was, from normal code or a signal handler. */
static void sendbox_restore_terminal(void)
{
    if (sendbox_raw) {
        tcsetattr(sendbox_in, TCSAFLUSH, &sendbox_saved);
        sendbox_raw = 0;
    }
}

static void sendbox_restore_signals(void)
{
    for (int i = 0; i < SENDBOX_NSIGNALS; i++)
        sigaction(sendbox_signals[i], &sendbox_old_actions[i], NULL);
}

/* The terminal comes back, then the signal goes on to whatever handled it
 * before (by default, the end of the process). */
static void sendbox_on_signal(int sig)
{
    int saved_errno = errno;
    sendbox_restore_terminal();
    sendbox_restore_signals();
    raise(sig);
    errno = saved_errno;
}

/* The next input byte, reading what the terminal holds when the buffer is
 * empty: 1 with a byte, 0 when nothing waits, -1 when the terminal has
 * gone (hang-up or a read error). */
static int sendbox_byte(unsigned char *out)
{
    if (sendbox_in_pos >= sendbox_in_len) {
        ssize_t n;
        do n = read(sendbox_in, sendbox_input, sizeof sendbox_input);
        while (n < 0 && errno == EINTR);
        if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
        if (n == 0) {
            /* Nothing to read: either nothing typed, or nobody left at the
             * other end of the terminal, which only poll tells apart. */
            struct pollfd p = {sendbox_in, POLLIN, 0};
            if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return -1;
            return 0;
        }
        sendbox_in_len = (int)n;
        sendbox_in_pos = 0;
    }
    *out = sendbox_input[sendbox_in_pos++];
    return 1;
}

/* The rest of an escape sequence (arrows, function keys): ignored. */
static void sendbox_skip_sequence(unsigned char intro)
{
    unsigned char c;
    if (intro == 'O') {
        sendbox_byte(&c);
        return;
    }
    /* CSI: parameters and intermediates up to a final byte 0x40..0x7E. */
    while (sendbox_byte(&c) == 1)
        if (c >= 0x40 && c <= 0x7e) return;
}

static void sendbox_add_byte(unsigned char c)
{
    if (utf8_is_continuation(c)) {
        /* continuation of a multi-byte character */
        if (sendbox_skip_tail) return;
    } else {
        sendbox_skip_tail = 0;
        int32_t need = (int32_t)utf8_lead_length(c);
        /* A character that does not fit whole is not begun. */
        if (sendbox_len + need > sendbox_room) {
            if (need > 1) sendbox_skip_tail = 1;
            return;
        }
    }
    if (sendbox_len >= sendbox_room) return;
    sendbox_line[sendbox_len++] = (char)c;
    sendbox_write((const char *)&c, 1);
}

static void sendbox_backspace(void)
{
    sendbox_skip_tail = 0;
    if (sendbox_len == 0) return;
    /* one whole character, with its continuation bytes */
    sendbox_len = (int32_t)utf8_cut(sendbox_line, (size_t)sendbox_len - 1, (size_t)sendbox_len);
    sendbox_puts("\b \b");
}

static int sendbox_next(void *)
{
    unsigned char c;
    int got = sendbox_byte(&c);
    if (got == 0) return SENDBOX_MSG_NONE;
    if (got < 0) {
        /* The terminal has gone: like the close box. */
        sendbox_core_decide(&sendbox_st, SENDBOX_DECLINED);
        return SENDBOX_MSG_OTHER;
    }
    switch (c) {
    case '\r':
    case '\n':
        sendbox_core_decide(&sendbox_st, SENDBOX_ACCEPTED);
        return SENDBOX_MSG_OTHER;
    case 0x03: /* Ctrl-C */
    case 0x04: /* Ctrl-D */
        sendbox_core_decide(&sendbox_st, SENDBOX_DECLINED);
        return SENDBOX_MSG_OTHER;
    case 0x1b: {
        unsigned char next;
        int more = sendbox_byte(&next);
        if (more == 1 && (next == '[' || next == 'O')) {
            sendbox_skip_sequence(next);
            return SENDBOX_MSG_COMMENT_KEY;
        }
        if (more == 1) sendbox_in_pos--; /* not part of a sequence: keep it */
        sendbox_core_decide(&sendbox_st, SENDBOX_DECLINED);
        return SENDBOX_MSG_OTHER;
    }
    case 0x7f:
    case 0x08:
        sendbox_backspace();
        return SENDBOX_MSG_COMMENT_KEY;
    default:
        if (c >= 0x20) sendbox_add_byte(c);
        return SENDBOX_MSG_COMMENT_KEY;
    }
}

static void sendbox_read_comment(void *, char *buf, int32_t size)
{
    int32_t n = sendbox_len < size - 1 ? sendbox_len : size - 1;
    if (n > 0) memcpy(buf, sendbox_line, (size_t)n);
    buf[n] = '\0';
}

static const sendbox_source sendbox_tty_source = {
    NULL, sendbox_next, sendbox_read_comment,
};

/* Standard input must be a terminal this process may use: one it can
 * open for writing and, when it is the controlling terminal, one whose
 * foreground this process holds (else raw mode would stop it). */
static int sendbox_attach(void)
{
    if (!isatty(0)) return 0;
    struct termios t;
    if (tcgetattr(0, &t) != 0) return 0;
    pid_t fg = tcgetpgrp(0);
    if (fg >= 0 && fg != getpgrp()) return 0;
    char name[256];
    if (ttyname_r(0, name, sizeof name) != 0) return 0;
    int out = open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (out < 0) return 0;
    sendbox_in = 0;
    sendbox_out = out;
    sendbox_saved = t;
    return 1;
}

extern "C" void sendbox_tty_close(void)
{
    if (sendbox_out < 0) return;
    sendbox_puts("\n");
    sendbox_restore_terminal();
    sendbox_restore_signals();
    close(sendbox_out);
    sendbox_out = -1;
    sendbox_in = -1;
    sendbox_in_len = sendbox_in_pos = 0;
    sendbox_len = 0;
    memset(sendbox_line, 0, sizeof sendbox_line);
    sendbox_core_decide(&sendbox_st, SENDBOX_DECLINED);
    sendbox_core_stop(&sendbox_st);
}

extern "C" int sendbox_tty_open(int32_t show, const char *message, const char *text,
                                int32_t limit, int32_t timeout_s)
{
    (void)show;
    if (sendbox_out >= 0) sendbox_tty_close();

    const int32_t t0 = clock_ms();
    if (!sendbox_attach()) return 1;

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = sendbox_on_signal;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < SENDBOX_NSIGNALS; i++)
        sigaction(sendbox_signals[i], &sa, &sendbox_old_actions[i]);

    struct termios raw = sendbox_saved;
    raw.c_iflag &= ~(tcflag_t)(ICRNL | INLCR | IGNCR | IXON | ISTRIP | BRKINT);
    raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    sendbox_raw = 1;
    if (tcsetattr(sendbox_in, TCSANOW, &raw) != 0) {
        sendbox_raw = 0;
        sendbox_restore_signals();
        close(sendbox_out);
        sendbox_out = sendbox_in = -1;
        return 1;
    }

    sendbox_len = 0;
    sendbox_skip_tail = 0;
    sendbox_in_len = sendbox_in_pos = 0;
    sendbox_room = limit - 1;
    if (sendbox_room > SENDBOX_TTY_LINE_MAX - 1) sendbox_room = SENDBOX_TTY_LINE_MAX - 1;
    if (sendbox_room < 0) sendbox_room = 0;

    sendbox_puts("\n== " SENDBOX_TITLE " ==\n");
    sendbox_puts(message ? message : sendbox_message(SENDBOX_KIND_CRASH));
    sendbox_puts("\n" SENDBOX_LABEL_CRC " ");
    if (text) sendbox_puts(text);
    sendbox_puts("\n[Enter] " SENDBOX_LABEL_OK "   [Esc] " SENDBOX_LABEL_CANCEL "\n"
                 SENDBOX_LABEL_COMMENTS " ");

    sendbox_core_start(&sendbox_st, t0, limit, timeout_s);
    return 0;
}

extern "C" int sendbox_tty_poll(char *comment)
{
    if (sendbox_out < 0) return SENDBOX_DECLINED;
    return sendbox_core_poll(&sendbox_st, &sendbox_tty_source, comment);
}
