/* sendbox_posix.cpp - the consent dialog on POSIX systems: the desktop
 * dialog where a display is named and GTK starts on it, else the terminal
 * dialog, else none (open fails and the run ends with 1).
 *
 * The desktop dialog lives in a module next to the program, loaded at run
 * time (sendbox_gtk.h): the program links no GTK library, so it starts,
 * and falls back to the terminal, on a machine that has none. The state,
 * the comment limit and the time-out of the desktop dialog are kept here
 * by sendbox_core, exactly as for the other sides. */
#include "launcher/sendbox.h"

#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "launcher/sendbox_core.h"
#include "launcher/sendbox_gtk.h"
#include "launcher/sendbox_tty.h"
#include "util/clock.h"

/* Passes of GTK's main context in one poll, at most. Each pass hands over
 * one event; a source that is always ready (an animation) must not keep a
 * poll, and with it the time-out, from ever ending. */
#define SENDBOX_DESKTOP_PASSES_MAX 256

namespace {

enum sendbox_side { SIDE_NONE, SIDE_DESKTOP, SIDE_TERMINAL };

sendbox_side side = SIDE_NONE;
sendbox_core desktop_core;
const sendbox_gtk_ops *desktop_ops;
int32_t desktop_passes; /* passes run by the current poll */

/* How long an X server has to answer the connection set-up before the
 * desktop dialog is given up for the terminal. GTK's own connection waits
 * for that answer without a bound. */
#define SENDBOX_X_ANSWER_MS 2000
#define SENDBOX_X_TCP_BASE  6000

/* An open descriptor for the server of an X display name ("[host]:N[.S]"),
 * connected within the time left; -1 when there is none, -2 when the host
 * is a name (not looked up here). */
int x_connect(const char *display, int32_t deadline)
{
    const char *colon = strrchr(display, ':');
    if (!colon || colon[1] < '0' || colon[1] > '9') return -1;
    const long n = strtol(colon + 1, nullptr, 10);
    if (n < 0 || n > 65535 - SENDBOX_X_TCP_BASE) return -1;
    const std::string host(display, (size_t)(colon - display));
    int fd = -1;
    if (host.empty() || host == "unix") {
        /* The abstract name first, as the X library does, then the path. */
        for (int abstract = 1; abstract >= 0 && fd < 0; abstract--) {
            sockaddr_un sa;
            memset(&sa, 0, sizeof sa);
            sa.sun_family = AF_UNIX;
            int len = snprintf(sa.sun_path + abstract, sizeof sa.sun_path - 1, "/tmp/.X11-unix/X%ld", n);
            /* Non-blocking: a server that accepts nothing fills its queue,
             * and a blocking connect would then wait for ever. */
            fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd >= 0 && connect(fd, (sockaddr *)&sa, (socklen_t)(offsetof(sockaddr_un, sun_path) + abstract + len)) != 0) {
                close(fd);
                fd = -1;
            }
        }
        return fd;
    }
    addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    /* Numeric hosts only: a name lookup has no bound; a named host is left
     * to GTK as it is. */
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    const std::string port = std::to_string(SENDBOX_X_TCP_BASE + n);
    const int looked = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (looked == EAI_NONAME) return -2;
    if (looked != 0) return -1;
    for (addrinfo *ai = res; ai && fd < 0; ai = ai->ai_next) {
        fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
        pollfd p = {fd, POLLOUT, 0};
        const int left = clock_diff(deadline, clock_ms());
        int err = 0;
        socklen_t el = sizeof err;
        if (errno != EINPROGRESS || left <= 0 || poll(&p, 1, left) != 1 ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    return fd;
}

/* Whether the X server of DISPLAY answers a connection set-up within
 * SENDBOX_X_ANSWER_MS. Any answer counts, a refusal included: GTK then
 * fails at once and the terminal takes over; only silence is waited out
 * here. */
bool x_answers(const char *display)
{
    const int32_t deadline = clock_add(clock_ms(), SENDBOX_X_ANSWER_MS);
    int fd = x_connect(display, deadline);
    if (fd == -2) return true; /* a host name: not probed */
    if (fd < 0) return false;
    /* Little-endian set-up request for protocol 11.0 without authorisation. */
    static const uint8_t setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    bool answered = send(fd, setup, sizeof setup, MSG_NOSIGNAL) == (ssize_t)sizeof setup;
    if (answered) {
        pollfd p = {fd, POLLIN, 0};
        int left = clock_diff(deadline, clock_ms());
        answered = left > 0 && poll(&p, 1, left) == 1 && (p.revents & (POLLIN | POLLHUP));
    }
    close(fd);
    return answered;
}

/* Whether the desktop dialog may be tried: a display is named, and an X
 * display (the one GTK takes when there is no Wayland one) answers. */
bool display_usable()
{
    const char *x11 = getenv("DISPLAY");
    const char *wayland = getenv("WAYLAND_DISPLAY");
    if (wayland && *wayland) return true;
    return x11 && *x11 && x_answers(x11);
}

/* The module in the program's own directory, never from a search path:
 * what the program loads is what was installed beside it. Loaded once and
 * kept: GTK cannot be unloaded. Null when it is missing, when GTK's
 * libraries cannot be loaded, or when it comes from another build. */
const sendbox_gtk_ops *desktop_module()
{
    static bool tried;
    static const sendbox_gtk_ops *ops;
    if (tried) return ops;
    tried = true;

    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0 || n >= (ssize_t)sizeof exe - 1) return nullptr;
    exe[n] = '\0';
    const char *slash = strrchr(exe, '/');
    if (!slash) return nullptr;
    std::string path(exe, (size_t)(slash + 1 - exe));
    path += SENDBOX_GTK_MODULE;

    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    auto entry = (sendbox_gtk_entry_fn)dlsym(handle, SENDBOX_GTK_ENTRY);
    const sendbox_gtk_ops *found = entry ? entry() : nullptr;
    if (!found || found->abi != SENDBOX_GTK_ABI || !found->open || !found->next ||
        !found->read_comment || !found->close)
        return nullptr; /* left loaded: closing what GTK began is not safe either */
    ops = found;
    return ops;
}

int desktop_next(void *)
{
    if (desktop_passes >= SENDBOX_DESKTOP_PASSES_MAX) return SENDBOX_MSG_NONE;
    desktop_passes++;
    int32_t decision = SENDBOX_PENDING;
    int kind = desktop_ops->next(&decision);
    if (decision != SENDBOX_PENDING) sendbox_core_decide(&desktop_core, decision);
    return kind;
}

void desktop_read_comment(void *, char *buf, int32_t size)
{
    desktop_ops->read_comment(buf, size);
}

const sendbox_source desktop_source = {nullptr, desktop_next, desktop_read_comment};

} // namespace

extern "C" void sendbox_close(void)
{
    if (side == SIDE_DESKTOP) {
        desktop_ops->close();
        sendbox_core_stop(&desktop_core);
    } else if (side == SIDE_TERMINAL) {
        sendbox_tty_close();
    }
    side = SIDE_NONE;
}

extern "C" int sendbox_open(int32_t show, const char *text, int32_t limit, int32_t timeout_s)
{
    return sendbox_open_kind(SENDBOX_KIND_CRASH, show, text, limit, timeout_s);
}

extern "C" int sendbox_open_kind(int32_t kind, int32_t show, const char *text, int32_t limit,
                                 int32_t timeout_s)
{
    sendbox_close(); /* one dialog at a time */
    const char *message = sendbox_message(kind);

    const int32_t t0 = clock_ms();
    /* The show value is the Windows start-up's; a POSIX start always asks
     * for the default, and the desktop dialog is simply shown and raised. */
    if (display_usable()) {
        const sendbox_gtk_ops *ops = desktop_module();
        if (ops && ops->open(message, text, limit) == 0) {
            desktop_ops = ops;
            sendbox_core_start(&desktop_core, t0, limit, timeout_s);
            side = SIDE_DESKTOP;
            return 0;
        }
    }
    if (sendbox_tty_open(show, message, text, limit, timeout_s) == 0) {
        side = SIDE_TERMINAL;
        return 0;
    }
    return 1;
}

extern "C" int sendbox_poll(char *comment)
{
    if (side == SIDE_DESKTOP) {
        desktop_passes = 0;
        return sendbox_core_poll(&desktop_core, &desktop_source, comment);
    }
    if (side == SIDE_TERMINAL) return sendbox_tty_poll(comment);
    return SENDBOX_DECLINED;
}
