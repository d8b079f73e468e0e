/* crashlog.cpp - the crash log file: log entry frames kept one after another
 * in a binary file, by default "morvlog.bin" in the temporary directory.
 *
 * The counted write looks for an entry with the same payload and raises its
 * occurrence count in place, or writes a new entry; the file is emptied
 * before a counted write once it has grown past the caller's size limit.
 * Entries can also be appended with a given count or as raw bytes, read
 * back in order and re-read from a remembered offset.
 *
 * Every operation that needs a stream opens it itself; the handle's mode
 * tells what the open stream is used for. Writes are flushed before they
 * report success, so a short write (a full disk) is reported where it
 * happens and an entry that was reported written is in the file, not in a
 * buffer that a crash of the process would lose.
 *
 * Games write the log as they crash, so a write cut short (a crash mid-way,
 * a full disk, a file-size limit) leaves part of an entry at the end of the
 * file. Readers take such a tail for the end of the log; an entry written
 * after it would be read as the tail's missing bytes and never come back.
 * So a new entry always goes directly after the last whole entry: the torn
 * tail is cut off first. (An entry that cannot be read before the end of
 * the file empties the log for a counted write, as it always did; an
 * append cuts the file after the last whole entry instead.) And several processes may write one log: the
 * writes that read the file and then change it (the counted write, the
 * appends) hold the file's lock from their first read to their last write,
 * or one writer's scan would miss, count over or cut off another's entry.
 * The lock is waited for a bounded time only. */
#include "crashlog/crashlog.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "crashlog/logentry.h"
#include "util/clock.h"
#include "util/kern.h"
#include "util/progress.h"

#ifdef _WIN32
#define CL_SEP '\\'
#else
#define CL_SEP '/'
#endif

/* Between two tries for a lock that another writer holds: short, as a
 * writer holds it for one scan of a bounded file. */
#define CL_LOCK_RETRY_MS 5u

/* Opens pathname in the given mode; on success the handle holds the stream
 * in the given mode, on failure it is left closed. A failed open is no
 * step of its own: it leaves the progress marker as the caller set it. */
static int cl_open(crashlog *log, const char *how, uint32_t mode)
{
    FILE *f = fopen(log->pathname, how);
    if (!f) {
        log->stream = NULL;
        log->mode = CRASHLOG_CLOSED;
        return 0;
    }
    log->stream = f;
    log->mode = mode;
    return 1;
}

/* Opens pathname for update, creating the file when it is missing. "w+b"
 * would create it too, but would also empty a log that another writer
 * created in the meantime. */
static int cl_open_update(crashlog *log)
{
    if (cl_open(log, "r+b", CRASHLOG_WRITING)) return 1;
    FILE *f = fopen(log->pathname, "ab");
    if (!f) return 0;
    fclose(f);
    return cl_open(log, "r+b", CRASHLOG_WRITING);
}

/* The file's lock, held on the handle's stream for one operation and
 * released when the holder goes out of scope. Closing the stream releases
 * the lock too; close_log releases it first so that nothing is unlocked
 * through a closed stream. */
class cl_lock {
public:
    explicit cl_lock(crashlog *log) : log_(log) {}
    cl_lock(const cl_lock &) = delete;
    cl_lock &operator=(const cl_lock &) = delete;
    ~cl_lock() { release(); }

    /* Locks the handle's stream, trying again until CRASHLOG_LOCK_WAIT_MS
     * have passed; false when another writer held the lock all that time.
     * A file that cannot be locked at all (a file system without locks)
     * is written unlocked, as it would have been without the lock: the log
     * stays usable there. */
    bool take()
    {
        const int32_t start = clock_ms();
        for (;;) {
            int r = kern_lock_file(log_->stream);
            if (r > 0) {
                held_ = log_->stream;
                return true;
            }
            if (r < 0) return true;
            if (clock_diff(clock_ms(), start) >= (int32_t)CRASHLOG_LOCK_WAIT_MS) return false;
            kern_sleep(CL_LOCK_RETRY_MS);
        }
    }

    void release()
    {
        if (held_) kern_unlock_file(held_);
        held_ = NULL;
    }

    void close_log()
    {
        release();
        crashlog_close(log_);
    }

private:
    crashlog *log_;
    FILE *held_ = NULL;
};

extern "C" uint32_t temp_path(char *buf, uint32_t size)
{
    if (!buf || size == 0) return 0;
    uint32_t n = kern_get_temp_path(size, buf);
    /* 0 is a failure; a value of size or more is the size the path would
     * need, and the buffer holds nothing usable. */
    if (n == 0 || n >= size) {
        buf[0] = '\0';
        return 0;
    }
    buf[n] = '\0';
    if (buf[n - 1] == CL_SEP) return n;
    /* The separator and the terminator must both fit; a cut path would
     * name another directory. */
    if (n > size - 2) {
        buf[0] = '\0';
        return 0;
    }
    buf[n] = CL_SEP;
    buf[n + 1] = '\0';
    return n + 1;
}

extern "C" int crashlog_init(const char *path, crashlog *log)
{
    PROGRESS_MARK();
    if (!path || !log) return ST_BADARG;
    if (path[0] != '\0') {
        /* A longer path cannot be held whole, and a cut one would name
         * another file: refused, the handle left as it was. */
        size_t n = strlen(path);
        if (n >= CRASHLOG_PATH_MAX) return ST_BADARG;
        memmove(log->pathname, path, n + 1);
    } else {
        /* The directory may take every character that leaves room for the
         * file name and the terminator, its separator included. */
        const uint32_t name_len = (uint32_t)(sizeof CRASHLOG_DEFAULT_NAME - 1);
        uint32_t n = temp_path(log->pathname, CRASHLOG_PATH_MAX - name_len);
        if (n == 0) return ST_BADARG;
        memcpy(log->pathname + n, CRASHLOG_DEFAULT_NAME, name_len + 1);
    }
    crashlog_reset(log);
    PROGRESS_MARK();
    return ST_OK;
}

extern "C" void crashlog_reset(crashlog *log)
{
    PROGRESS_MARK();
    if (!log) return;
    log->stream = NULL;
    log->mode = CRASHLOG_CLOSED;
}

extern "C" void crashlog_close(crashlog *log)
{
    PROGRESS_MARK();
    if (!log) return;
    if (log->stream) fclose(log->stream);
    crashlog_reset(log);
}

extern "C" void crashlog_delete(crashlog *log)
{
    PROGRESS_MARK();
    if (!log) return;
    crashlog_close(log);
    remove(log->pathname);
}

extern "C" int32_t crashlog_file_size(const char *path)
{
    if (!path) return 0;
    FILE *f = fopen(path, "r");
    if (!f) return 0;
    if (fseek(f, 0, SEEK_END) != 0) {
        fclose(f);
        return -1;
    }
    long size = ftell(f);
    fclose(f);
    /* A size that a signed 32-bit result cannot carry is not told. */
    if (size < 0 || size > INT32_MAX) return -1;
    return (int32_t)size;
}

extern "C" int32_t crashlog_tell(crashlog *log)
{
    if (!log || !log->stream) return -1;
    long pos = ftell(log->stream);
    if (pos < 0 || pos > INT32_MAX) return -1;
    return (int32_t)pos;
}

/* Undoes a failed seek_entry: back to where the stream stood, or closed
 * when that was the start (or the stream was opened by the call). */
static void cl_seek_undo(crashlog *log, long back)
{
    if (back != 0 && fseek(log->stream, back, SEEK_SET) == 0) return;
    crashlog_close(log);
}

extern "C" int crashlog_seek_entry(crashlog *log, int32_t offset)
{
    if (!log) return ST_BADARG;
    if (log->mode == CRASHLOG_WRITING) crashlog_close(log);
    long back = 0;
    if (log->stream) {
        back = ftell(log->stream);
        if (back < 0) back = 0;
    } else if (!cl_open(log, "rb", CRASHLOG_READING)) {
        return ST_NOFILE;
    }
    log->mode = CRASHLOG_READING;
    if (offset < 0 || fseek(log->stream, offset, SEEK_SET) != 0) {
        cl_seek_undo(log, back);
        return ST_BADARG;
    }
    uint8_t header[LOGENTRY_HEADER];
    if (fread(header, 4, 3, log->stream) < 3) {
        if (feof(log->stream)) return ST_NOFILE;
        cl_seek_undo(log, back);
        return ST_BADDATA;
    }
    uint32_t count = 0, length = 0;
    if (logentry_decode_header(header, sizeof header, &count, &length) < 0) {
        cl_seek_undo(log, back);
        return ST_BADDATA;
    }
    if (fseek(log->stream, offset, SEEK_SET) != 0) {
        cl_seek_undo(log, back);
        return ST_BADARG;
    }
    return ST_OK;
}

extern "C" int crashlog_read_next(crashlog *log, recbuf *rec, uint32_t *count_out)
{
    if (!log || !rec || !count_out) return ST_BADARG;
    /* Reading after writing starts again from the first entry. */
    if (log->mode == CRASHLOG_WRITING) crashlog_close(log);
    if (!log->stream && !cl_open(log, "rb", CRASHLOG_READING)) return ST_NOFILE;
    log->mode = CRASHLOG_READING;
    return logentry_read(log, rec, count_out);
}

/* An offset reached by reading whole entries, for a file whose size the
 * callers measured in 32 bits; held at the largest when it is not. */
static uint32_t cl_offset32(uint64_t pos) { return pos > UINT32_MAX ? UINT32_MAX : (uint32_t)pos; }

/* The scan of the counted write, from the start of the file, entry after
 * entry, until the region's end. 1: an entry whose payload equals the
 * given bytes, the stream back at its start and its count in *count_out.
 * 0: none; *whole_end_out is then the end of the last whole entry, where a
 * new entry belongs (bytes between it and the end of the file, if any, are
 * a write cut short), and the stream is left anywhere. -1: the stream
 * could not be positioned, or an entry could not be read; in that case
 * *whole_end_out is that entry's offset. A null payload matches nothing. */
static int cl_scan(crashlog *log, const uint8_t *payload, uint32_t length, uint32_t end,
                   uint32_t *count_out, uint32_t *whole_end_out)
{
    if (fseek(log->stream, 0, SEEK_SET) != 0) return -1;
    /* The position is kept here rather than asked of the stream: each
     * entry read whole moves it by exactly its frame's size. */
    uint64_t pos = 0;
    recbuf entry;
    while (pos < end) {
        uint32_t count = 0;
        int st = logentry_read(log, &entry, &count);
        if (st == ST_NOFILE) break; /* the end of the file, inside an entry too */
        if (st != ST_OK) {
            *whole_end_out = cl_offset32(pos);
            return -1;
        }
        if (payload && entry.length == length && memcmp(entry.data, payload, length) == 0) {
            /* Back to the entry's start: the write that follows replaces
             * it, and a seek must stand between a read and a write. */
            if (fseek(log->stream, (long)pos, SEEK_SET) != 0) return -1;
            *count_out = count;
            return 1;
        }
        pos += LOGENTRY_HEADER + entry.length;
    }
    *whole_end_out = cl_offset32(pos);
    return 0;
}

/* crashlog_find with the end of the last whole entry for the counted
 * write; *whole_end_out is set when the result is 0. */
static int32_t cl_find(const uint8_t *payload, uint32_t length, uint32_t end, crashlog *log,
                       uint32_t *count_out, uint32_t *whole_end_out)
{
    PROGRESS_MARK();
    if (count_out) *count_out = 0;
    if (!payload || !log || !log->stream || !count_out) return -1;
    int r = cl_scan(log, payload, length, end, count_out, whole_end_out);
    if (r != 0) return r;
    if (fseek(log->stream, 0, SEEK_END) != 0) return -1;
    PROGRESS_MARK();
    return 0;
}

extern "C" int32_t crashlog_find(const uint8_t *payload, uint32_t length, uint32_t end, crashlog *log,
                                 uint32_t *count_out)
{
    uint32_t whole_end = 0;
    return cl_find(payload, length, end, log, count_out, &whole_end);
}

/* Cuts the file behind the handle's stream to size bytes and leaves the
 * stream there. The first seek hands any buffered bytes to the file and
 * drops what was read ahead, so that nothing past the cut comes back. */
static bool cl_cut(crashlog *log, uint32_t size)
{
    if (fseek(log->stream, (long)size, SEEK_SET) != 0) return false;
    if (!kern_set_end_of_file(log->stream, size)) return false;
    return fseek(log->stream, (long)size, SEEK_SET) == 0;
}

/* Empties the locked log: the file cut to nothing, the stream at offset 0.
 * Cut rather than reopened with "w+b", which would give the lock up in
 * the middle of the write. */
static int cl_empty(crashlog *log, cl_lock &lock)
{
    if (!cl_cut(log, 0)) {
        lock.close_log();
        return ST_NOFILE;
    }
    PROGRESS_MARK();
    return ST_OK;
}

/* crashlog_prepare_add under a lock that the caller's holder keeps: on
 * ST_OK the stream is open, locked and standing where the entry is to be
 * written; on failure the handle is closed and the lock released. */
static int cl_prepare(crashlog *log, const recbuf *rec, int32_t *found, uint32_t limit,
                      cl_lock &lock)
{
    PROGRESS_MARK();
    if (!log || !rec || !found || rec->length > RECBUF_MAX) return ST_BADARG;
    *found = 0;
    /* A stream left by an earlier write may be open for appending only,
     * which cannot be scanned (and a reading one cannot be written): the
     * counted write always works on an update stream of its own, so an
     * unreadable stream never passes for an unreadable log. */
    if (log->stream) crashlog_close(log);
    if (!cl_open_update(log)) return ST_NOFILE;
    if (!lock.take()) {
        lock.close_log();
        return ST_NOFILE;
    }
    PROGRESS_MARK();
    if (fseek(log->stream, 0, SEEK_END) != 0) {
        if (cl_cut(log, 0)) return ST_OK;
        lock.close_log();
        return ST_NOFILE;
    }
    PROGRESS_MARK();
    /* A size that cannot be told is treated as one past the limit. */
    long size = ftell(log->stream);
    if (size < 0 || (unsigned long)size > limit) return cl_empty(log, lock);
    uint32_t count = 0, whole_end = 0;
    int32_t r = cl_find(rec->data, rec->length, (uint32_t)size, log, &count, &whole_end);
    if (r < 0) return cl_empty(log, lock);
    /* A new entry written after a torn tail would never be read back. */
    if (r == 0 && whole_end < (unsigned long)size && !cl_cut(log, whole_end)) {
        lock.close_log();
        return ST_BADDATA;
    }
    *found = (int32_t)count;
    PROGRESS_MARK();
    return ST_OK;
}

extern "C" int crashlog_prepare_add(crashlog *log, const recbuf *rec, int32_t *found, uint32_t limit)
{
    cl_lock lock(log);
    return cl_prepare(log, rec, found, limit, lock);
}

/* found + add as signed 32-bit counts, held at the ends of the range
 * instead of wrapping: a count that overflows stays the largest (or
 * smallest) count there is. */
static int32_t cl_count_sum(int32_t found, int32_t add)
{
    int64_t sum = (int64_t)found + (int64_t)add;
    if (sum > INT32_MAX) return INT32_MAX;
    if (sum < INT32_MIN) return INT32_MIN;
    return (int32_t)sum;
}

extern "C" int crashlog_add(crashlog *log, const recbuf *rec, int32_t add, uint32_t limit)
{
    PROGRESS_MARK();
    if (!log || !rec || rec->length > RECBUF_MAX) return ST_BADARG;
    if (log->mode == CRASHLOG_READING) crashlog_delete(log);
    PROGRESS_MARK();
    /* Held from the scan to the write: released when this returns. */
    cl_lock lock(log);
    int32_t found = 0;
    int st = cl_prepare(log, rec, &found, limit, lock);
    if (st != ST_OK) return st;
    PROGRESS_MARK();
    int32_t count = cl_count_sum(found, add);
    log->mode = CRASHLOG_WRITING;
    st = logentry_write(log, rec, (uint32_t)count);
    PROGRESS_MARK();
    return st;
}

/* Before an append on the locked stream: whatever follows the last whole
 * entry is cut off, and the stream stands at the end of the file. That is
 * the rest of a write cut short, or bytes that make no entry at all (the
 * zeros that a power loss may leave, raw bytes): an entry appended after
 * them would be read as part of them. A read error is no such thing, and
 * cuts nothing. */
static int cl_drop_torn_tail(crashlog *log)
{
    if (fseek(log->stream, 0, SEEK_END) != 0) return ST_BADDATA;
    long size = ftell(log->stream);
    /* A file too large to be told (or scanned) as a log is appended to. */
    if (size < 0 || size > INT32_MAX) return ST_OK;
    uint32_t count = 0, whole_end = (uint32_t)size;
    if (cl_scan(log, NULL, 0, (uint32_t)size, &count, &whole_end) < 0 && ferror(log->stream))
        return ST_BADDATA;
    if (whole_end < (unsigned long)size) return cl_cut(log, whole_end) ? ST_OK : ST_BADDATA;
    return fseek(log->stream, 0, SEEK_END) == 0 ? ST_OK : ST_BADDATA;
}

extern "C" int crashlog_append(crashlog *log, const recbuf *rec, uint32_t count)
{
    if (!log || !rec || rec->length > RECBUF_MAX) return ST_BADARG;
    if (log->stream) crashlog_close(log);
    /* Appending as "ab" does, and readable for the look at the tail. */
    if (!cl_open(log, "a+b", CRASHLOG_WRITING)) return ST_NOFILE;
    cl_lock lock(log);
    if (!lock.take()) {
        lock.close_log();
        return ST_NOFILE;
    }
    int st = cl_drop_torn_tail(log);
    if (st != ST_OK) return st;
    return logentry_write(log, rec, count);
}

extern "C" int crashlog_append_raw(crashlog *log, const uint8_t *bytes, uint32_t n, uint32_t bound)
{
    if (!log || !bytes || bound < n) return ST_BADARG;
    if (log->mode == CRASHLOG_READING) crashlog_delete(log);
    /* A stream kept from a counted write may stand inside the file, after
     * an entry updated in place: appends go to the end all the same. */
    if (log->stream && fseek(log->stream, 0, SEEK_END) != 0) crashlog_close(log);
    if (!log->stream && !cl_open(log, "ab", CRASHLOG_WRITING)) return ST_NOFILE;
    log->mode = CRASHLOG_WRITING;
    /* Raw bytes are no entry, so no tail is cut for them (a frame may be
     * written in pieces); the lock keeps them out of another writer's scan
     * and cut, and that writer's entries out from under them. */
    cl_lock lock(log);
    if (!lock.take()) {
        lock.close_log();
        return ST_NOFILE;
    }
    if (fseek(log->stream, 0, SEEK_END) != 0) return ST_BADDATA;
    if (fwrite(bytes, 1, n, log->stream) < n) return ST_BADDATA;
    if (fflush(log->stream) != 0) return ST_BADDATA;
    return ST_OK;
}
