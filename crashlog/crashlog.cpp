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
 * buffer that a crash of the process would lose. */
#include "crashlog/crashlog.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "util/bytes.h"
#include "util/kern.h"
#include "util/progress.h"

#ifdef _WIN32
#define CL_SEP '\\'
#else
#define CL_SEP '/'
#endif

#define CL_MAGIC 8982u
#define CL_HEADER 12u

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

extern "C" int logentry_write(crashlog *log, const recbuf *rec, uint32_t count)
{
    if (!log || !log->stream || !rec) return ST_BADARG;
    /* Never read past the record's data area. */
    if (rec->length > RECBUF_MAX) return ST_BADARG;
    uint8_t header[CL_HEADER];
    put_le32(header, CL_MAGIC);
    put_le32(header + 4, count);
    put_le32(header + 8, rec->length);
    if (fwrite(header, 4, 3, log->stream) < 3) return ST_BADDATA;
    if (fwrite(rec->data, 1, rec->length, log->stream) < rec->length) return ST_BADDATA;
    /* A buffered stream only learns of a full disk when it flushes. */
    if (fflush(log->stream) != 0) return ST_BADDATA;
    return ST_OK;
}

extern "C" int logentry_read(crashlog *log, recbuf *rec, uint32_t *count_out)
{
    if (!log || !log->stream || !rec || !count_out) return ST_BADARG;
    uint8_t header[CL_HEADER];
    if (fread(header, 4, 3, log->stream) == 3) {
        uint32_t magic = get_le32(header);
        *count_out = get_le32(header + 4);
        rec->length = get_le32(header + 8);
        if (magic == CL_MAGIC && rec->length <= RECBUF_MAX &&
            fread(rec->data, 1, rec->length, log->stream) == rec->length)
            return ST_OK;
    }
    return feof(log->stream) ? ST_NOFILE : ST_BADDATA;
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
    uint8_t header[CL_HEADER];
    if (fread(header, 4, 3, log->stream) < 3) {
        if (feof(log->stream)) return ST_NOFILE;
        cl_seek_undo(log, back);
        return ST_BADDATA;
    }
    uint32_t magic = get_le32(header);
    uint32_t length = get_le32(header + 8);
    if (magic != CL_MAGIC || length > RECBUF_MAX) {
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

extern "C" int32_t crashlog_find(const uint8_t *payload, uint32_t length, uint32_t end, crashlog *log,
                                 uint32_t *count_out)
{
    PROGRESS_MARK();
    if (count_out) *count_out = 0;
    if (!payload || !log || !log->stream || !count_out) return -1;
    if (fseek(log->stream, 0, SEEK_SET) != 0) return -1;
    /* The position is kept here rather than asked of the stream: each
     * entry read whole moves it by exactly its frame's size. */
    uint64_t pos = 0;
    recbuf entry;
    while (pos < end) {
        uint32_t count = 0;
        int st = logentry_read(log, &entry, &count);
        if (st == ST_NOFILE) break; /* the end of the file, inside an entry too */
        if (st != ST_OK) return -1;
        if (entry.length == length && memcmp(entry.data, payload, length) == 0) {
            /* Back to the entry's start: the write that follows replaces
             * it, and a seek must stand between a read and a write. */
            if (fseek(log->stream, (long)pos, SEEK_SET) != 0) return -1;
            *count_out = count;
            return 1;
        }
        pos += CL_HEADER + entry.length;
    }
    if (fseek(log->stream, 0, SEEK_END) != 0) return -1;
    PROGRESS_MARK();
    return 0;
}

/* Empties the log: a new, empty file with the stream at offset 0. */
static int cl_empty(crashlog *log)
{
    crashlog_close(log);
    if (!cl_open(log, "w+b", CRASHLOG_WRITING)) return ST_NOFILE;
    PROGRESS_MARK();
    return ST_OK;
}

extern "C" int crashlog_prepare_add(crashlog *log, const recbuf *rec, int32_t *found, uint32_t limit)
{
    PROGRESS_MARK();
    if (!log || !rec || !found || rec->length > RECBUF_MAX) return ST_BADARG;
    *found = 0;
    /* A stream left by an earlier write may be open for appending only,
     * which cannot be scanned (and a reading one cannot be written): the
     * counted write always works on an update stream of its own, so an
     * unreadable stream never passes for an unreadable log. */
    if (log->stream) crashlog_close(log);
    if (!cl_open(log, "r+b", CRASHLOG_WRITING))
        return cl_open(log, "w+b", CRASHLOG_WRITING) ? ST_OK : ST_NOFILE;
    PROGRESS_MARK();
    if (fseek(log->stream, 0, SEEK_END) != 0) {
        crashlog_close(log);
        return cl_open(log, "w+b", CRASHLOG_WRITING) ? ST_OK : ST_NOFILE;
    }
    PROGRESS_MARK();
    /* A size that cannot be told is treated as one past the limit. */
    long size = ftell(log->stream);
    if (size < 0 || (unsigned long)size > limit) return cl_empty(log);
    uint32_t count = 0;
    if (crashlog_find(rec->data, rec->length, (uint32_t)size, log, &count) < 0) return cl_empty(log);
    *found = (int32_t)count;
    PROGRESS_MARK();
    return ST_OK;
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
    int32_t found = 0;
    int st = crashlog_prepare_add(log, rec, &found, limit);
    if (st != ST_OK) return st;
    PROGRESS_MARK();
    int32_t count = cl_count_sum(found, add);
    log->mode = CRASHLOG_WRITING;
    st = logentry_write(log, rec, (uint32_t)count);
    PROGRESS_MARK();
    return st;
}

extern "C" int crashlog_append(crashlog *log, const recbuf *rec, uint32_t count)
{
    if (!log || !rec || rec->length > RECBUF_MAX) return ST_BADARG;
    if (log->stream) crashlog_close(log);
    if (!cl_open(log, "ab", CRASHLOG_WRITING)) return ST_NOFILE;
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
    if (fwrite(bytes, 1, n, log->stream) < n) return ST_BADDATA;
    if (fflush(log->stream) != 0) return ST_BADDATA;
    return ST_OK;
}
