/* symfile.h - symbol files: what turns a frame (module, stamp, offset) into
 * a function name. A symbol file names one module by its base file name
 * and its stamp (the same stamp the capture puts in a record: the PE
 * header's time stamp, or the first four bytes of the ELF build id read
 * little endian, 0 without one) and lists the module's functions as sorted,
 * non-overlapping ranges of offsets. An offset is the address minus the
 * module's load base: the relative virtual address in a PE image, the
 * virtual address of the file in an ELF object (which is the address minus
 * the load bias).
 *
 * On disk and on the wire a symbol file is text, one record a line:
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

#define SYMFILE_MAX_BYTES (64u << 20) /* largest symbol file accepted */
#define SYMFILE_MAX_FUNCS 4000000u    /* largest count of functions */
#define SYMFILE_NAME_MAX  1024u       /* longest module or function name */
#define SYMFILE_ERR_MAX   160u        /* room for an error text */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct symfile symfile;

/* Reads the function symbols of an ELF object or a PE image at path (an
 * ELF symbol table, or a PE image's COFF symbol table) into a new symbol
 * file named after the path's base name, or after module_name when given.
 * Returns SYMFILE_IO when the file cannot be read, SYMFILE_NOTBIN when it
 * is neither format, SYMFILE_BADFILE when its headers are inconsistent,
 * SYMFILE_NOSYMS when it holds no function symbols (a stripped binary),
 * SYMFILE_NOMEM. */
int symfile_from_binary(const char *path, const char *module_name, symfile **out, char *err,
                        size_t errlen);

/* Parses len bytes of symbol-file text. Returns SYMFILE_BADFILE for any
 * departure from the format (a wrong first line, a missing or second
 * MODULE line, bad hex, a name that is empty or longer than
 * SYMFILE_NAME_MAX, more than SYMFILE_MAX_FUNCS functions, more than
 * SYMFILE_MAX_BYTES bytes, ranges that overlap or wrap past 2^32),
 * SYMFILE_NOMEM, SYMFILE_BADARG without text. Ranges need not come
 * sorted. */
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
#endif

#endif
