/* symfile_impl.h - the inside of a symbol file, shared by the parser and
 * the binary readers. Not part of the public interface. */
#ifndef SYMBOLS_SYMFILE_IMPL_H
#define SYMBOLS_SYMFILE_IMPL_H

#include <stdint.h>

#include <string>
#include <vector>

#include "symbols/symfile.h"

struct symfile_func {
    uint32_t start;
    uint32_t size;
    std::string name;
};

struct symfile {
    std::string module;
    uint32_t stamp = 0;
    std::vector<symfile_func> funcs; /* sorted by start, not overlapping */
};

/* Writes a one-line error text into err (when given). Returns code. */
int symfile_fail(int code, char *err, size_t errlen, const char *fmt, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 4, 5)))
#endif
    ;

/* Sorts the functions, gives zero sizes the room up to the next start (or
 * to limit), drops duplicates and cuts overlaps, so that lookups can use a
 * binary search. Names that cannot be written on one line lose their
 * control characters. */
void symfile_settle(symfile *sf, uint64_t limit);

/* Readers of binaries; each returns a SYMFILE_ code, SYMFILE_NOTBIN when
 * the bytes are not its format. */
int symfile_read_elf(const char *path, symfile *sf, char *err, size_t errlen);
int symfile_read_pe(const std::vector<uint8_t> &bytes, symfile *sf, char *err, size_t errlen);

/* The readable form of a linker's symbol name: C++ names demangled. */
std::string symfile_demangle(const std::string &raw);

#endif
