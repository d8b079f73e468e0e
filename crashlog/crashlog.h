/* crashlog.h - the crash log file: log entry frames on disk, with repeats
 * of identical records counted in place and the file bounded by a limit.
 *
 * Errors: the operations that read or write the log return a status code
 * of crashrec/status.h: ST_BADARG for a missing or out-of-range argument,
 * ST_NOFILE when the file cannot be opened in the mode needed, or its lock
 * cannot be had within CRASHLOG_LOCK_WAIT_MS, or a read met the end of the
 * log, and ST_BADDATA for an entry that cannot be read before the end or a
 * write that fell short. The measures (crashlog_file_size, crashlog_tell)
 * give -1 for failure, temp_path 0, crashlog_find -1 (its 1 and 0 say
 * found or not). Nothing is ever shown or logged.
 *
 * The handle: crashlog_init once, then any operation; each opens, reopens
 * or switches the stream as it needs, and the mode says what the open
 * stream is for (stream is null exactly when the mode is CRASHLOG_CLOSED).
 * crashlog_close at the end. A handle serves one thread at a time; several
 * handles and processes may write one file, as the writes take the file's
 * lock for their duration.
 *
 * Every write that reports ST_OK can be read back: a new entry is written
 * right after the last whole entry, so bytes of a write cut short are cut
 * off before it (the counted write empties a log whose entries cannot be
 * read before the end, the append cuts it after its last whole entry). Progress is marked (util/progress.h) by init, reset,
 * close, delete and the counted write with its steps; reads, seeks and
 * appends do not mark. */
#ifndef CRASHLOG_CRASHLOG_H
#define CRASHLOG_CRASHLOG_H

#include <stdint.h>
#include <stdio.h>

#include "crashlog/logentry.h"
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

/* Sets the handle's path: path itself when not empty, else the system's
 * temporary directory followed by CRASHLOG_DEFAULT_NAME, and leaves the
 * handle closed. A stream that the handle held is forgotten, not closed.
 * ST_BADARG, with the handle untouched, when path or log is missing, path
 * has CRASHLOG_PATH_MAX characters or more (a cut path would name another
 * file), or the temporary directory is unknown or too long for the name. */
int crashlog_init(const char *path, crashlog *log);
/* Forgets the stream without closing it: the handle is closed, its path
 * kept. Null does nothing. */
void crashlog_reset(crashlog *log);
/* Closes the stream, if any, and resets the handle. Null does nothing. */
void crashlog_close(crashlog *log);
/* Closes the handle and removes the file; whether the removal succeeded is
 * not told. Null does nothing. */
void crashlog_delete(crashlog *log);
/* The size in bytes of the file at path, opened only to measure it: 0 when
 * it cannot be opened (or path is missing), so a missing file reads as an
 * empty one; -1 when its end cannot be sought or the size does not fit in
 * 31 bits. */
int32_t crashlog_file_size(const char *path);
/* The position of the handle's stream: -1 when log is missing, has no
 * stream, or the position cannot be told in 31 bits. */
int32_t crashlog_tell(crashlog *log);
/* Checks that a sound entry header stands at offset and leaves a reading
 * stream there for crashlog_read_next (a writing stream is closed first,
 * and a closed handle opens one). ST_NOFILE when the file cannot be opened
 * or the file ends before a whole header at the offset (the stream stays
 * open where the read stopped); ST_BADARG for a missing handle or a negative offset or one
 * that cannot be sought, ST_BADDATA for a wrong magic or a length above
 * RECBUF_MAX: after those two the stream is put back where it stood, or the
 * handle closed when that was offset 0 or the call opened the stream. */
int crashlog_seek_entry(crashlog *log, int32_t offset);
/* Reads the next entry into rec and *count_out, opening the file for
 * reading from its start when the handle is closed or was writing.
 * ST_NOFILE when the file cannot be opened or the log has ended (at its
 * end, or inside an entry cut short there), ST_BADDATA for a wrong magic or
 * a length above RECBUF_MAX before the end, ST_BADARG for a missing
 * argument. After a bad header, *count_out and rec->length hold its words. */
int crashlog_read_next(crashlog *log, recbuf *rec, uint32_t *count_out);
/* The counted write: raises the count of the first entry whose payload
 * equals rec's by add, in place, or writes rec as a new entry with count
 * add; the file is emptied first when it is larger than limit bytes, or
 * when an entry before the identical one cannot be read. Counts add as
 * signed 32-bit values held at the ends of that range. Reading before it
 * means a new log: the file is removed first. Holds the file's lock from
 * the scan to the write. ST_BADARG for a missing handle or record or a
 * length above RECBUF_MAX (nothing touched); ST_NOFILE when the file cannot
 * be opened or created, or its lock not had within CRASHLOG_LOCK_WAIT_MS
 * (the file untouched, the handle closed); ST_BADDATA when the write fell
 * short (what reached the file stays, the handle keeps its stream) or the
 * rest of a torn write could not be cut off (nothing written, the handle
 * closed). */
int crashlog_add(crashlog *log, const recbuf *rec, int32_t add, uint32_t limit);
/* The counted write's preparation, under the file's lock, which it releases
 * before it returns: opens the file for update (creating it), empties it
 * when it is larger than limit or holds an unreadable entry, and looks for
 * rec's payload. On ST_OK the stream stands where the entry is to be
 * written (the identical entry's start, with its count in *found, or the
 * end of the last whole entry, with *found 0 and a torn tail cut off) and
 * the handle is writing. Failures as crashlog_add's, with the handle
 * closed; *found is 0 after every failure past the argument checks. */
int crashlog_prepare_add(crashlog *log, const recbuf *rec, int32_t *found, uint32_t limit);
/* Scans the log from its start for the first entry whose payload equals
 * the given bytes, within the first end bytes of the file. 1: found, the
 * stream stands at the entry's start and its count is in *count_out;
 * 0: none, the stream stands at the end of the file and *count_out is 0;
 * -1: an entry could not be read (or an argument is missing, or the handle
 * has no stream that can be read). The count goes through count_out so
 * that every stored count, negative ones included, can be told from a read
 * failure. An entry cut short by the end of the file ends the scan as the
 * end does. Takes no lock: a step of the counted write, which holds it. */
int32_t crashlog_find(const uint8_t *payload, uint32_t length, uint32_t end, crashlog *log,
                      uint32_t *count_out);
/* Appends rec as a new entry with the given count, after the last whole
 * entry: whatever follows that entry and makes no entry (the rest of a
 * write cut short, bytes that are no entry at all) is cut off first, and
 * the entries before it are kept. Any stream the handle held is closed first, the file is created when
 * missing, and the lock is held for the write. ST_BADARG for a missing
 * handle or record or a length above RECBUF_MAX; ST_NOFILE when the file
 * cannot be opened or its lock not had in time (the handle closed);
 * ST_BADDATA when the write fell short, the file could not be read or
 * what follows its last whole entry could not be cut off. */
int crashlog_append(crashlog *log, const recbuf *rec, uint32_t count);
/* Appends the n bytes as they are, no frame of their own, at the end of
 * the file: pieces of an entry stay until an entry is written after them.
 * Reading before it means a new log: the file is removed first. A stream
 * kept from an earlier write is used, else the file is opened for
 * appending; the lock is held for the write. ST_BADARG for a missing handle
 * or bytes or n above bound; ST_NOFILE when the file cannot be opened or
 * its lock not had in time (the handle closed); ST_BADDATA when the write
 * fell short. */
int crashlog_append_raw(crashlog *log, const uint8_t *bytes, uint32_t n, uint32_t bound);
/* Places the system's temporary directory in buf, with a separator at its
 * end, and returns its length; 0 with buf empty (when size allows) when buf
 * is missing, size is 0, the system gives no directory, or the directory
 * and its separator do not fit in size - 1 characters. */
uint32_t temp_path(char *buf, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
