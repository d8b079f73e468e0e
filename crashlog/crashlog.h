/* crashlog.h - the crash log file: log entry frames on disk, with repeats
 * of identical records counted in place and the file bounded by a limit. */
#ifndef CRASHLOG_CRASHLOG_H
#define CRASHLOG_CRASHLOG_H

#include <stdint.h>
#include <stdio.h>

#include "crashrec/recbuf.h"
#include "crashrec/status.h"

#define CRASHLOG_PATH_MAX 260
#define CRASHLOG_DEFAULT_NAME "morvlog.bin"
/* The longest that a write waits for the file's lock held by another. */
#define CRASHLOG_LOCK_WAIT_MS 2000u

#define CRASHLOG_CLOSED  0u
#define CRASHLOG_READING 1u
#define CRASHLOG_WRITING 2u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct crashlog {
    char pathname[CRASHLOG_PATH_MAX];
    FILE *stream;
    uint32_t mode;
} crashlog;

int crashlog_init(const char *path, crashlog *log);
void crashlog_reset(crashlog *log);
void crashlog_close(crashlog *log);
void crashlog_delete(crashlog *log);
int32_t crashlog_file_size(const char *path);
int32_t crashlog_tell(crashlog *log);
int crashlog_seek_entry(crashlog *log, int32_t offset);
int crashlog_read_next(crashlog *log, recbuf *rec, uint32_t *count_out);
int crashlog_add(crashlog *log, const recbuf *rec, int32_t add, uint32_t limit);
int crashlog_prepare_add(crashlog *log, const recbuf *rec, int32_t *found, uint32_t limit);
/* Scans the log from its start for the first entry whose payload equals
 * the given bytes, within the first end bytes of the file. 1: found, the
 * stream stands at the entry's start and its count is in *count_out;
 * 0: none, the stream stands at the end of the file and *count_out is 0;
 * -1: an entry could not be read (or an argument is missing). The count
 * goes through count_out so that every stored count, negative ones
 * included, can be told from a read failure. */
int32_t crashlog_find(const uint8_t *payload, uint32_t length, uint32_t end, crashlog *log,
                      uint32_t *count_out);
int crashlog_append(crashlog *log, const recbuf *rec, uint32_t count);
int crashlog_append_raw(crashlog *log, const uint8_t *bytes, uint32_t n, uint32_t bound);
uint32_t temp_path(char *buf, uint32_t size);
int logentry_write(crashlog *log, const recbuf *rec, uint32_t count);
int logentry_read(crashlog *log, recbuf *rec, uint32_t *count_out);

#ifdef __cplusplus
}
#endif

#endif
