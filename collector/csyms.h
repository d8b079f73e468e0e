/* csyms.h - the collector's symbols: a directory of symbol files, each with
 * its index on disk (symbols/symindex.h), keyed by module and stamp, that
 * turn a shown frame into its function, source line and inlined calls.
 * Reports are symbolised when shown, never when stored, so symbols
 * uploaded late serve old reports too.
 *
 * At a big game's size: starting reads no symbol file (the module and
 * stamp come from each index's header, or from the head of a file that
 * has no index yet, whose index is built on its first lookup); a lookup
 * reads a few records of one index; an upload streams to a temporary file
 * of its own and is indexed from there, so memory never holds a file.
 *
 * A record names a module by its first CSYMS_RECORD_NAME_MAX characters
 * (the capture keeps no more), so that is what a file is matched by,
 * together with the stamp; files are stored under their whole name and
 * stamp, encoded, so two modules never share a file.
 *
 * Safe to use from several threads at once.
 *
 * Errors: functions that return int give CSYMS_OK or a CSYMS_ code, with a
 * one-line explanation in err when one is given; lookups give a frame or
 * nothing. */
#ifndef COLLECTOR_CSYMS_H
#define COLLECTOR_CSYMS_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "crashcatch/ccrec.h"
#include "symbols/symfile.h"

#define CSYMS_OK       0
#define CSYMS_BADFILE  1 /* the text is no valid symbol file */
#define CSYMS_IO       2 /* the directory or a file in it cannot be read or written */
#define CSYMS_NOMEM    3
#define CSYMS_BADARG   4
#define CSYMS_TOOLARGE 5 /* an upload over its size bound */
#define CSYMS_BADNAME  6 /* a module name too long to keep a file under */

#define CSYMS_FILE_SUFFIX ".sym"
#define CSYMS_RECORD_NAME_MAX (CCREC_NAME_MAX - 1) /* characters of a module name a record holds */
#define CSYMS_STORED_NAME_MAX 200 /* the longest encoded module name, within a file name's 255 bytes */
#define CSYMS_UPLOAD_MIB_DEFAULT 1024

/* One frame of the chain at an address: an inlined call, or the function. */
struct csyms_inline {
    std::string function;
    std::string file; /* "" when the symbols do not say */
    uint32_t line = 0; /* 0 when the symbols do not say */
};

/* What the symbols say of a frame. */
struct csyms_frame {
    std::string function;     /* the function whose code holds the address */
    uint32_t function_offset = 0;
    std::string file;         /* where in it the address lies (the call site when code was inlined) */
    uint32_t line = 0;
    std::vector<csyms_inline> inlined; /* the inlined calls at the address, innermost first */

    /* The function whose source holds the address: the innermost inlined
     * call, or the function itself. What groups crashes by code. */
    const std::string &innermost_function() const { return inlined.empty() ? function : inlined.front().function; }
};

/* What an upload or a load added. */
struct csyms_added {
    std::string module;
    uint32_t stamp = 0;
    uint64_t functions = 0;
};

class csyms_upload;

class csyms {
public:
    /* A set kept in dir. Without a directory the set keeps its uploads in
     * a private temporary one, removed with the set. Null when that
     * directory cannot be made or memory runs out. */
    static std::unique_ptr<csyms> create(const std::string &dir);
    ~csyms();
    csyms(const csyms &) = delete;
    csyms &operator=(const csyms &) = delete;

    /* Registers every *.sym file of the directory: *loaded and *skipped
     * count the files taken and those refused (a bad file is skipped, not
     * fatal; each is named through log). CSYMS_IO when the directory
     * cannot be read. Reads no more than each file's head. With tidy (the
     * directory's owner, at its start) the temporary files that a crash
     * left behind are removed; a reader of another's directory leaves
     * them, as they may be uploads under way. */
    int load_dir(const std::function<void(const std::string &)> &log, uint32_t *loaded, uint32_t *skipped,
                 bool tidy = false);

    /* Starts an upload of at most max_bytes into a temporary file of its
     * own. Null with err when the file cannot be made. */
    std::unique_ptr<csyms_upload> begin_upload(uint64_t max_bytes, char *err, size_t errlen);

    /* Takes a whole upload: indexes it and puts it in place of any file of
     * the same module and stamp. CSYMS_TOOLARGE when more than its bound
     * came, CSYMS_BADFILE for a malformed text, CSYMS_BADNAME for a module
     * name longer than CSYMS_STORED_NAME_MAX encoded, CSYMS_IO, CSYMS_NOMEM;
     * on failure nothing changes and the temporary file is gone. */
    int finish_upload(std::unique_ptr<csyms_upload> up, csyms_added *added, char *err, size_t errlen);

    /* Adds the symbol file in text[0..len), as an upload of those bytes. */
    int add(const char *text, size_t len, csyms_added *added, char *err, size_t errlen);

    /* What the symbols say of offset in the module that a record names
     * this way with this stamp; nothing when no file covers it. */
    std::optional<csyms_frame> lookup(std::string_view module, uint32_t stamp, uint32_t offset) const;

    /* How many symbol files the set holds. */
    uint32_t count() const;

    /* The file name a module's symbols are kept under (encoded, so it
     * cannot climb out of the directory nor meet another module's), or ""
     * when the name is too long. */
    static std::string file_name_of(std::string_view module, uint32_t stamp);

    struct entry;

private:
    csyms() = default;
    int install(const std::string &text_path, const std::string &index_path, const csyms_added &what,
                char *err, size_t errlen);
    std::shared_ptr<entry> find(std::string_view module, uint32_t stamp) const;

    std::string dir_;
    bool own_dir_ = false;
    mutable std::shared_mutex mu_;
    std::map<std::pair<std::string, uint32_t>, std::shared_ptr<entry>> files_;
};

/* One upload being received: bytes go straight to its temporary file. */
class csyms_upload {
public:
    ~csyms_upload();
    csyms_upload(const csyms_upload &) = delete;
    csyms_upload &operator=(const csyms_upload &) = delete;
    /* Appends bytes. False once the upload is over its bound or the file
     * cannot be written; the rest of the body is then to be refused. */
    bool write(const char *p, size_t n);
    bool too_large() const { return too_large_; }

private:
    friend class csyms;
    csyms_upload() = default;
    int fd_ = -1;
    std::string path_;
    uint64_t written_ = 0, max_ = 0;
    bool too_large_ = false, failed_ = false;
};

/* Adds "function", "function_offset" and, where the symbols say, "file",
 * "line" and "inlined" (innermost first, each with its "function" and
 * where known "file" and "line") to every frame object found in j (an
 * object with "module", "stamp" and "offset" texts, as the API writes
 * frames) whose module has symbols covering its offset. Frames of modules
 * without symbols are left as they are. s may be null. */
void csyms_annotate(const csyms *s, nlohmann::json &j);

#endif
