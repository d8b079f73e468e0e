/* kern_posix.cpp - the kernel layer on POSIX, built from what the callers
 * rely on.
 *
 * The single-instance lock is an abstract-namespace Unix socket bound to the
 * lock's name: it exists exactly while a process holds the socket open, and
 * the kernel removes it when that process ends, by a crash or kill -9 too,
 * so a dead sender never silences later reports. */
#include "util/kern.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static char *kp_cmdline;       /* rebuilt from argv; lives for the process */
static uint32_t kp_last_error;

extern "C" void kern_set_args(int argc, char **argv)
{
    size_t total = 1;
    for (int i = 0; i < argc; i++) total += strlen(argv[i]) + 3;
    char *line = (char *)malloc(total);
    if (!line) return;
    char *w = line;
    for (int i = 0; i < argc; i++) {
        int quote = strchr(argv[i], ' ') != NULL || strchr(argv[i], '\b') != NULL || argv[i][0] == '\0';
        if (i) *w++ = ' ';
        if (quote) *w++ = '"';
        size_t n = strlen(argv[i]);
        memcpy(w, argv[i], n);
        w += n;
        if (quote) *w++ = '"';
    }
    *w = '\0';
    free(kp_cmdline);
    kp_cmdline = line;
}

static const char *kp_command_line(void) { return kp_cmdline ? kp_cmdline : ""; }

static uint32_t kp_get_env(const char *name, char *buf, uint32_t size)
{
    const char *v = getenv(name);
    if (!v || !*v) return 0;
    size_t n = strlen(v);
    if (n >= 0xFFFFFFFEu) return 0xFFFFFFFFu;
    if (n + 1 > size) return (uint32_t)(n + 1);
    memcpy(buf, v, n + 1);
    return (uint32_t)n;
}

/* A handle is the socket's descriptor plus one, so that 0 is never one. */
static void *kp_create_mutex(const char *name)
{
    kp_last_error = 0;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return NULL;
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof sa);
    sa.sun_family = AF_UNIX;
    size_t n = strlen(name);
    if (n > sizeof sa.sun_path - 1) n = sizeof sa.sun_path - 1;
    memcpy(sa.sun_path + 1, name, n); /* leading NUL: abstract namespace */
    socklen_t len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + n);
    if (bind(fd, (struct sockaddr *)&sa, len) != 0) {
        if (errno != EADDRINUSE) {
            close(fd);
            return NULL;
        }
        kp_last_error = KERN_ERROR_ALREADY_EXISTS;
    }
    return (void *)(intptr_t)(fd + 1);
}

static uint32_t kp_last_error_get(void) { return kp_last_error; }

static void kp_close_handle(void *h)
{
    if (h) close((int)((intptr_t)h - 1));
}

static void *kp_module_handle(void) { return (void *)&kp_cmdline; }

static void kp_sleep(uint32_t ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (long)(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static void kp_system_time(kern_systime *out)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    time_t secs = tv.tv_sec;
    struct tm tm;
    gmtime_r(&secs, &tm);
    out->hour = (uint16_t)tm.tm_hour;
    out->minute = (uint16_t)tm.tm_min;
    out->second = (uint16_t)tm.tm_sec;
    out->millisecond = (uint16_t)(tv.tv_usec / 1000);
}

static uint32_t kp_tick_count(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

/* The directory of TMPDIR, or /tmp, as the system reports it: the caller
 * adds the separator when it is missing. */
static uint32_t kp_temp_path(uint32_t size, char *buf)
{
    const char *dir = getenv("TMPDIR");
    if (!dir || !*dir) dir = "/tmp";
    size_t n = strlen(dir);
    if (n >= 0xFFFFFFFEu) return 0;
    if (n + 1 > size) return (uint32_t)(n + 1);
    memcpy(buf, dir, n + 1);
    return (uint32_t)n;
}

/* Open-file-description locks where the system has them: like the Windows
 * lock they belong to the stream, so two streams of one process exclude
 * each other and closing some other descriptor of the file keeps the lock.
 * Plain record locks belong to the process instead. */
#ifdef F_OFD_SETLK
#define KP_SETLK F_OFD_SETLK
#else
#define KP_SETLK F_SETLK
#endif

static int kp_lock_op(FILE *stream, short type)
{
    struct flock fl;
    memset(&fl, 0, sizeof fl); /* l_pid must be 0 for an open-file-description lock */
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = (off_t)KERN_LOCK_OFFSET;
    fl.l_len = 1;
    return fcntl(fileno(stream), KP_SETLK, &fl);
}

static int kp_lock_file(FILE *stream)
{
    if (kp_lock_op(stream, F_WRLCK) == 0) return 1;
    return (errno == EACCES || errno == EAGAIN) ? 0 : -1;
}

static void kp_unlock_file(FILE *stream) { (void)kp_lock_op(stream, F_UNLCK); }

static int kp_set_end_of_file(FILE *stream, uint32_t size)
{
    return ftruncate(fileno(stream), (off_t)size) == 0;
}

extern "C" const kern_ops kern_platform = {
    kp_command_line, kp_get_env, kp_create_mutex, kp_last_error_get, kp_close_handle,
    kp_module_handle, kp_sleep, kp_system_time, kp_tick_count, kp_temp_path,
    kp_lock_file, kp_unlock_file, kp_set_end_of_file,
};
