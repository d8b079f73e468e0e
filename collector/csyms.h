/* csyms.h - the collector's symbols: symbol files keyed by module name and
 * stamp, loaded from a directory at start and uploaded while running, that
 * turn a shown frame into a function and an offset within it. Reports are
 * symbolised when shown, never when stored, so symbols uploaded late serve
 * old reports too. Safe to use from several threads at once.
 *
 * Errors: functions that return int give CSYMS_OK or a CSYMS_ code, with a
 * one-line explanation in err when one is given; lookups give 1 or 0. */
#ifndef COLLECTOR_CSYMS_H
#define COLLECTOR_CSYMS_H

#include <stddef.h>
#include <stdint.h>

#include "symbols/symfile.h"

#define CSYMS_OK      0
#define CSYMS_BADFILE 1 /* the text is no valid symbol file */
#define CSYMS_IO      2 /* the directory or a file in it cannot be read or written */
#define CSYMS_NOMEM   3
#define CSYMS_BADARG  4

#define CSYMS_FILE_SUFFIX ".sym"
#define CSYMS_FUNCTION_MAX (SYMFILE_NAME_MAX + 1)

#ifdef __cplusplus
extern "C" {
#endif

typedef struct csyms csyms;

/* A new, empty set. dir (may be null) is where uploads are kept so that a
 * restart still has them. Null when memory runs out. */
csyms *csyms_new(const char *dir);

/* Releases the set; null is fine. */
void csyms_free(csyms *s);

/* Loads every *.sym file of the set's directory. *loaded and *skipped
 * (when given) count the files taken and those refused (a bad file is
 * skipped, not fatal; each is named through log when given). CSYMS_IO
 * when the directory cannot be read; CSYMS_BADARG without a directory. */
int csyms_load_dir(csyms *s, void (*log)(void *ctx, const char *line), void *ctx, uint32_t *loaded,
                   uint32_t *skipped);

/* Adds the symbol file in text[0..len), replacing one with the same
 * module and stamp, and keeps a copy in the directory when the set has
 * one. The module's name, stamp and function count go to the outputs that
 * are given. CSYMS_BADFILE for a malformed text (nothing changes),
 * CSYMS_IO when the copy cannot be written (the symbols are not taken
 * then either), CSYMS_NOMEM. */
int csyms_add(csyms *s, const char *text, size_t len, char *module, size_t module_size, uint32_t *stamp,
              uint32_t *functions, char *err, size_t errlen);

/* The function holding offset in the module with this name and stamp:
 * 1 with its name copied into function (CSYMS_FUNCTION_MAX bytes) and the
 * offset within it in *displacement; 0 when the set has no symbols for
 * the module or none covers the offset. */
int csyms_lookup(csyms *s, const char *module, uint32_t stamp, uint32_t offset, char *function,
                 uint32_t *displacement);

/* How many symbol files the set holds. */
uint32_t csyms_count(csyms *s);

#ifdef __cplusplus
}

#include <nlohmann/json.hpp>

/* Adds "function" and "function_offset" to every frame object found in j
 * (an object with "module", "stamp" and "offset" texts, as the API writes
 * frames) whose module has symbols covering its offset. Frames of modules
 * without symbols are left as they are. s may be null. */
void csyms_annotate(csyms *s, nlohmann::json &j);
#endif

#endif
