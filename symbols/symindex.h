/* symindex.h - a symbol file's index on disk: its functions, line records
 * and inlined calls as sorted fixed-size records, so that an address is
 * looked up with a handful of reads and a symbol file of hundreds of
 * megabytes never has to be in memory. Built once from the text (either
 * format of symfile.h), read with pread: lookups from several threads at
 * once are safe, and what they read stays in the kernel's page cache, not
 * in the process.
 *
 * The index records the size and modification time of the text it was
 * built from; an index whose text has changed is refused as stale, and is
 * built again by its owner.
 *
 * Errors: functions that return int give SYMFILE_OK or a SYMFILE_ code of
 * symfile.h, with a one-line reason in err when one is given. C++ only:
 * this is the collector's and the tools' part, never the capture's. */
#ifndef SYMBOLS_SYMINDEX_H
#define SYMBOLS_SYMINDEX_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "symbols/symfile.h"

#define SYMINDEX_SUFFIX ".idx"

/* What a symbol file says of itself. */
struct symindex_info {
    std::string module;     /* the module's name as the file gives it, whole */
    uint32_t stamp = 0;
    uint64_t functions = 0; /* functions and public symbols */
};

/* Reads only the head of the symbol file at text_path, as far as the
 * module's name and stamp. SYMFILE_BADFILE when the head is not a symbol
 * file's, SYMFILE_IO, SYMFILE_NOMEM. */
int symindex_peek(const char *text_path, symindex_info *info, char *err, size_t errlen);

/* Builds the index of the symbol file at text_path into index_path,
 * written to a temporary file beside it and renamed into place. The text
 * is read once, a piece at a time: memory grows with the count of
 * functions (some 40 bytes each) and the lines of the largest function,
 * not with the size of the file. SYMFILE_BADFILE for any text that
 * symfile_parse refuses (nothing is left at index_path then), SYMFILE_IO,
 * SYMFILE_NOMEM. */
int symindex_build(const char *text_path, const char *index_path, symindex_info *info, char *err, size_t errlen);

class symindex {
public:
    /* Opens the index at index_path, checking it against the text at
     * text_path (when given) that it was built from. SYMFILE_BADFILE for a
     * file that is no index, a damaged one or a stale one; SYMFILE_IO. */
    static int open(const char *index_path, const char *text_path, std::unique_ptr<symindex> *out, char *err,
                    size_t errlen);
    ~symindex();
    symindex(const symindex &) = delete;
    symindex &operator=(const symindex &) = delete;

    const symindex_info &info() const { return info_; }

    /* The frames at offset, as symfile_lookup_hit gives them. Returns 1
     * with *hit filled, 0 when no function holds offset or the index
     * cannot be read there (a damaged or truncated file names nothing).
     * Throws std::bad_alloc. */
    int lookup(uint32_t offset, symfile_hit *hit) const;

    struct layout; /* the header as read */

private:
    symindex() = default;
    int fd_ = -1;
    symindex_info info_;
    std::unique_ptr<layout> at_;
};

#endif
