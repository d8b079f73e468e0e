/* symfile_impl.h - the inside of a symbol file, shared by the parser, the
 * writer, the index and the binary readers. Not part of the public
 * interface. */
#ifndef SYMBOLS_SYMFILE_IMPL_H
#define SYMBOLS_SYMFILE_IMPL_H

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "symbols/symfile.h"

/* One line record: [start, start + size) came from line of file. */
struct symfile_line {
    uint32_t start;
    uint32_t size;
    uint32_t line;
    uint32_t file; /* a FILE number */
};

/* One inlined call: the ranges of code that came from origin, inlined at
 * call_file:call_line of the function (depth 0) or of the inlined call one
 * level out. */
struct symfile_inline {
    uint32_t depth;
    uint32_t call_line;
    uint32_t call_file;
    uint32_t origin; /* an INLINE_ORIGIN number */
    std::vector<std::pair<uint32_t, uint32_t>> ranges; /* start, size */
};

struct symfile_func {
    uint32_t start;
    uint32_t size;
    std::string name;
    std::vector<symfile_line> lines;     /* sorted by start */
    std::vector<symfile_inline> inlines;
    bool is_public = false; /* a PUBLIC record: no lines, loses to a FUNC at its address */
};

struct symfile {
    std::string module;   /* the code file's base name: what records name */
    uint32_t stamp = 0;
    std::string os = "Linux";
    std::string arch = "x86_64";
    std::string debug_id; /* the MODULE id; made from the stamp when empty */
    std::string debug_file; /* the MODULE name: the PDB for PE images with one */
    std::string code_id;  /* INFO CODE_ID; none when empty */
    std::vector<std::pair<uint32_t, std::string>> files;   /* FILE number, name */
    std::vector<std::pair<uint32_t, std::string>> origins; /* INLINE_ORIGIN number, name */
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
 * the bytes are not its format. The debug-information reader fills sf
 * from DWARF (ELF or PE) or from the PDB that a PE image names (pdb_path
 * overrides where it is looked for); it gives SYMFILE_NOSYMS when there
 * is no debug information, and the symbol-table readers are used then. */
int symfile_read_debug(const char *path, const char *pdb_path, symfile *sf, char *err, size_t errlen);
int symfile_read_elf(const char *path, symfile *sf, char *err, size_t errlen);
int symfile_read_pe(const std::vector<uint8_t> &bytes, symfile *sf, char *err, size_t errlen);

/* The text of sf in the symbol-file format. Throws std::bad_alloc. */
std::string symfile_text(const symfile *sf);

/* The readable form of a linker's symbol name: C++ names demangled. */
std::string symfile_demangle(const std::string &raw);

/* ---- the text, read a record at a time --------------------------------- */

/* What the reader of symbol-file text hands on, record by record, for a
 * store to keep as it likes (a symfile in memory, an index on disk). Each
 * call returns SYMFILE_OK or a SYMFILE_ code that stops the reading. Line
 * and inline records belong to the latest func. */
struct symtext_sink {
    virtual ~symtext_sink() = default;
    virtual int module(std::string_view name, uint32_t stamp) = 0;
    virtual int file(uint32_t number, std::string_view name) = 0;
    virtual int origin(uint32_t number, std::string_view name) = 0;
    virtual int func(uint32_t start, uint32_t size, std::string_view name) = 0;
    virtual int line(const symfile_line &l) = 0;
    virtual int inline_call(const symfile_inline &in) = 0;
    /* A public symbol: no size, it reaches to the next symbol. */
    virtual int public_symbol(uint32_t start, std::string_view name) = 0;
};

/* Reads symbol-file text fed in pieces of any size; lines are taken whole.
 * Both formats: our old "CRASHSYM 1" and the MODULE-first text format,
 * told apart by the first line. Bounded: no line longer than
 * SYMTEXT_LINE_MAX is kept, whatever the input. */
class symtext_reader {
public:
    explicit symtext_reader(symtext_sink &sink) : sink_(sink) {}
    /* Feeds bytes; SYMFILE_OK or the first error (kept: later calls give it again). */
    int feed(const char *p, size_t n, char *err, size_t errlen);
    /* Ends the text: the last line without its newline, and the checks of
     * the whole (a module named). */
    int finish(char *err, size_t errlen);
    /* Whether the text was our old format, whose ranges must not overlap. */
    bool legacy() const { return legacy_; }
    /* The MODULE and INFO CODE_ID fields as read (empty in the old format). */
    const std::string &os() const { return os_; }
    const std::string &arch() const { return arch_; }
    const std::string &debug_id() const { return id_; }
    const std::string &debug_file() const { return name_; }
    const std::string &code_id() const { return code_id_; }

private:
    int take_line_(std::string_view line, char *err, size_t errlen);
    int take(std::string_view line, char *err, size_t errlen);
    int take_legacy(std::string_view line, char *err, size_t errlen);
    int take_module_text(std::string_view line, char *err, size_t errlen);
    int finish_module(char *err, size_t errlen);

    symtext_sink &sink_;
    std::string pending_;
    uint64_t lineno_ = 0;
    int status_ = SYMFILE_OK;
    bool legacy_ = false;
    bool have_module_ = false;
    bool module_told_ = false;
    bool have_func_ = false;
    bool windows_ = false;
    bool have_code_id_ = false;
    uint32_t stamp_ = 0;
    std::string name_;       /* the MODULE name */
    std::string code_name_;  /* INFO CODE_ID's file name */
    uint32_t code_stamp_ = 0;
    bool skip_func_ = false; /* the latest FUNC lies past 2^32: its lines go too */
    uint32_t lines_ = 0, inlines_ = 0; /* of the latest FUNC */
    uint64_t funcs_ = 0, names_ = 0;
    std::string os_, arch_, id_, code_id_;
};

#define SYMTEXT_LINE_MAX (SYMFILE_NAME_MAX + 256) /* longest record accepted */

/* The frames at one address, innermost first; the last is the function
 * itself. Made from the function, its inlined calls that hold the
 * address and the line record there: the one place where the chain's
 * rule lives, for every store. */
struct symfile_chain_frame {
    std::string function;
    std::string file;
    uint32_t line = 0;
};
struct symfile_chain_input {
    std::string function;
    const symfile_line *line = nullptr; /* the line record holding the address, if any */
    /* Inlined calls holding the address, any order; one per depth is used. */
    std::vector<const symfile_inline *> calls;
};
std::vector<symfile_chain_frame> symfile_chain(const symfile_chain_input &in,
                                               std::string (*file_name)(const void *ctx, uint32_t number),
                                               std::string (*origin_name)(const void *ctx, uint32_t number),
                                               const void *ctx);

#endif
