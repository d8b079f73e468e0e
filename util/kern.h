/* kern.h - the thin layer over the kernel services the system relies on.
 *
 * Each operation keeps the shape of the Windows call it stands for, so the
 * callers read the same on both targets. The Windows side makes the real
 * calls; the POSIX side provides the same operations from what the callers
 * rely on. Calls go through a table that tests may replace in part. */
#ifndef UTIL_KERN_H
#define UTIL_KERN_H

#include <stdint.h>
#include <stdio.h>

#define KERN_ERROR_ALREADY_EXISTS 183u
#define KERN_SW_SHOWDEFAULT 10
/* The one byte that lock_file locks: far past the end of any log, so that
 * the lock (mandatory on Windows) never covers data. */
#define KERN_LOCK_OFFSET 0x4000000000000000ull

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kern_systime {
    uint16_t hour, minute, second, millisecond; /* UTC */
} kern_systime;

typedef struct kern_ops {
    /* The whole command line, beginning with the program's path. */
    const char *(*get_command_line)(void);
    /* GetEnvironmentVariableA: 0 when missing or empty; else the value's
     * length, below size when value and terminator were stored, and the
     * size needed (above size - 1) when they do not fit. */
    uint32_t (*get_env)(const char *name, char *buf, uint32_t size);
    /* CreateMutexA(no attributes, not owned, name): a handle or null.
     * get_last_error then gives KERN_ERROR_ALREADY_EXISTS when the name
     * existed before the call. The name exists while any process holds a
     * handle and vanishes when the last holder ends, however it ends. */
    void *(*create_mutex)(const char *name);
    uint32_t (*get_last_error)(void);
    void (*close_handle)(void *handle);
    void *(*get_module_handle)(void);
    void (*sleep)(uint32_t ms);
    void (*get_system_time)(kern_systime *out);
    uint32_t (*get_tick_count)(void);
    /* GetTempPathA: the length placed in buf (with its trailing separator
     * where the system gives one), 0 on failure, or the size needed when
     * the path does not fit in size. */
    uint32_t (*get_temp_path)(uint32_t size, char *buf);
    /* LockFileEx(exclusive, fail immediately) on the file behind an open
     * stream, which must be writable: 1 when this stream now holds the
     * file's lock, 0 when another stream holds it (in this process or
     * another), -1 when the file cannot be locked at all (a file system
     * without locks). The lock keeps out only those who ask for it: the
     * locked range lies past any data, so readers are never refused. It
     * goes with the stream: closing the stream, or the end of the process
     * however it ends, releases it. */
    int (*lock_file)(FILE *stream);
    /* UnlockFileEx: releases the lock that lock_file gave this stream. */
    void (*unlock_file)(FILE *stream);
    /* SetEndOfFile at size: the file behind the stream ends after size
     * bytes. 1 on success, 0 on failure. The stream's buffer must have been
     * flushed, and its position is to be set before its next read or
     * write. */
    int (*set_end_of_file)(FILE *stream, uint32_t size);
} kern_ops;

/* The platform's real services. */
extern const kern_ops kern_platform;

/* The table in use (kern_platform unless a test replaced it). */
const kern_ops *kern_current(void);
/* Installs a table; null restores kern_platform. */
void kern_install(const kern_ops *ops);

/* POSIX only: the arguments from which the command line is rebuilt, each
 * one quoted when it holds a blank. A no-op on Windows. */
void kern_set_args(int argc, char **argv);

/* Calls through the current table. */
const char *kern_get_command_line(void);
uint32_t kern_get_env(const char *name, char *buf, uint32_t size);
void *kern_create_mutex(const char *name);
uint32_t kern_get_last_error(void);
void kern_close_handle(void *handle);
void *kern_get_module_handle(void);
void kern_sleep(uint32_t ms);
void kern_get_system_time(kern_systime *out);
uint32_t kern_get_tick_count(void);
uint32_t kern_get_temp_path(uint32_t size, char *buf);
int kern_lock_file(FILE *stream);
void kern_unlock_file(FILE *stream);
int kern_set_end_of_file(FILE *stream, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
