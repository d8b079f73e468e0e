/* symfile.h - symbol files: what turns a frame (module, stamp, offset) into
 * a function, a source file and line, and the chain of inlined calls at
 * that address. A symbol file names one module by its base file name and
 * its stamp (the same stamp the capture puts in a record: the PE header's
 * time stamp, or the first four bytes of the ELF build id read little
 * endian, 0 without one). An offset is the address minus the module's load
 * base: the relative virtual address in a PE image, the virtual address of
 * the file in an ELF object (which is the address minus the load bias).
 *
 * On disk and on the wire a symbol file is the public line-oriented text
 * format that studios' tools already write and read, one record a line:
 *
 *   MODULE <os> <arch> <debug id> <debug file name>
 *   INFO CODE_ID <code id> [<code file name>]
 *   FILE <number> <source path>
 *   INLINE_ORIGIN <number> <function name>
 *   FUNC [m] <start> <size> <parameter size> <function name>
 *   <start> <size> <line> <file number>               (lines of that FUNC)
 *   INLINE <depth> <call line> <call file number> <origin number> (<start> <size>)+
 *   PUBLIC [m] <start> <parameter size> <name>
 *   STACK ..., INFO ...                                (read past)
 *
 * Addresses and sizes in hexadecimal, the other numbers decimal. How a
 * file is matched to a record's module:
 *   - os "windows": the stamp is the first 8 hex digits of INFO CODE_ID
 *     (the PE time stamp, followed by the image size), the module name the
 *     CODE_ID's file name (the MODULE name is the PDB's then);
 *   - any other os: the stamp is the first 8 hex digits of the MODULE id,
 *     which are the build id's first four bytes read little endian (the id
 *     is the build id's first 16 bytes as a GUID whose first three fields
 *     are little endian, then the age, 0), the module name the MODULE name.
 * The old text of this system, still read:
 *
 *   CRASHSYM 1
 *   MODULE <stamp, 8 hex digits> <name>
 *   FUNC <start, hex> <size, hex> <function name>
 *
 * Symbol files come from outside (uploads to the collector), so the
 * parser bounds every count and length and refuses anything else.
 *
 * Errors: functions that return int give SYMFILE_OK or one of the
 * SYMFILE_ codes below, and leave *out untouched on failure; an error text
 * buffer, when given, gets one line saying what was wrong. */
#ifndef SYMBOLS_SYMFILE_H
#define SYMBOLS_SYMFILE_H

#include <stddef.h>
#include <stdint.h>

#define SYMFILE_OK       0
#define SYMFILE_NOMEM    1 /* an allocation failed */
#define SYMFILE_IO       2 /* the file cannot be opened or read */
#define SYMFILE_BADFILE  3 /* not a symbol file, or a malformed or oversized one */
#define SYMFILE_NOTBIN   4 /* neither an ELF object nor a PE image */
#define SYMFILE_NOSYMS   5 /* the binary holds no function symbols */
#define SYMFILE_BADARG   6 /* a required argument is missing */

#define SYMFILE_MAX_BYTES (64u << 20) /* largest symbol file parsed in memory (symfile_parse) */
#define SYMFILE_MAX_FUNCS 16000000u   /* largest count of functions and public symbols */
#define SYMFILE_MAX_LINES 1000000u    /* most line records of one function */
#define SYMFILE_MAX_INLINES 1000000u  /* most inlined calls of one function */
#define SYMFILE_MAX_RANGES 64u        /* most ranges of one inlined call */
#define SYMFILE_MAX_DEPTH 64u         /* deepest inlining */
#define SYMFILE_NAME_MAX  1024u       /* longest module or function name */
#define SYMFILE_ERR_MAX   160u        /* room for an error text */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct symfile symfile;

/* Reads the functions of an ELF object or a PE image at path into a new
 * symbol file named after the path's base name, or after module_name when
 * given: from its debug information when it has some (DWARF in the ELF or
 * PE file, or the PDB a PE image names, found next to the image or at
 * pdb_path when given), with lines and inlined calls; else from its
 * symbol table (ELF, or a PE image's COFF table) with names only.
 * Returns SYMFILE_IO when the file cannot be read, SYMFILE_NOTBIN when it
 * is neither format, SYMFILE_BADFILE when its headers or its debug
 * information are inconsistent, SYMFILE_NOSYMS when it holds no function
 * symbols (a stripped binary), SYMFILE_NOMEM. */
int symfile_from_binary(const char *path, const char *module_name, symfile **out, char *err,
                        size_t errlen);
int symfile_from_binary_pdb(const char *path, const char *module_name, const char *pdb_path, symfile **out,
                            char *err, size_t errlen);

/* Parses len bytes of symbol-file text, either format. Returns
 * SYMFILE_BADFILE for any departure from the format (a wrong first line,
 * a missing or second MODULE line, bad numbers, a name that is empty or
 * longer than SYMFILE_NAME_MAX, a line or inline record before any FUNC,
 * more than the SYMFILE_MAX_ counts, more than SYMFILE_MAX_BYTES bytes,
 * ranges that wrap past 2^32, and in the old format ranges that overlap),
 * SYMFILE_NOMEM, SYMFILE_BADARG without text. Ranges need not come
 * sorted; records at addresses past 2^32 are passed over. */
int symfile_parse(const char *text, size_t len, symfile **out, char *err, size_t errlen);

/* Reads and parses the file at path (SYMFILE_IO when it cannot be read). */
int symfile_load(const char *path, symfile **out, char *err, size_t errlen);

/* The text of sf in the format above, as a NUL-terminated heap string that
 * the caller frees with free(); its length in *len when len is given.
 * Returns null when memory runs out or sf is missing. */
char *symfile_format(const symfile *sf, size_t *len);

/* The module's name (never null) and stamp, and the count of functions. */
const char *symfile_module(const symfile *sf);
uint32_t symfile_stamp(const symfile *sf);
uint32_t symfile_count(const symfile *sf);

/* Finds the function whose range holds offset. Returns 1 with its name in
 * *name (owned by sf, valid until symfile_free) and the offset from its
 * start in *displacement; 0 when no range holds it or sf is missing. */
int symfile_lookup(const symfile *sf, uint32_t offset, const char **name, uint32_t *displacement);

/* Releases sf; null does nothing. */
void symfile_free(symfile *sf);

#ifdef __cplusplus
}

#include <string>
#include <vector>

/* One frame of a symbolised address: a function, and where in the source
 * the address lies (file "" and line 0 when the symbols do not say). */
struct symfile_frame {
    std::string function;
    std::string file;
    uint32_t line = 0;
};

/* What symbols say of an address: the frames there, innermost first (the
 * inlined calls, then the function whose code holds the address, last),
 * and the offset from that function's start. */
struct symfile_hit {
    uint32_t function_offset = 0;
    std::vector<symfile_frame> frames;
};

/* Finds offset in sf with its source line and inlined calls. Returns 1
 * with *hit filled; 0 when no range holds it or sf is missing. Throws
 * std::bad_alloc when memory runs out. */
int symfile_lookup_hit(const symfile *sf, uint32_t offset, symfile_hit *hit);
#endif

#endif
