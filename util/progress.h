/* progress.h - the process-wide progress marker: the last point that the
 * crash record library or the crash log began, as a line and source path.
 *
 * Who reads it, and why it exists: nothing in the run reads it back. It is
 * there for a person with a debugger attached, or with a dump of the
 * process, who wants to know the last step begun when the process stopped
 * or died (a crash in the middle of an encoding or a log write names its
 * line). Such a reader looks at progress_line and progress_path in memory
 * at any moment, without calling anything, so both always hold the last
 * mark's values in full: progress_path is that mark's path, NUL-terminated
 * and padded with NULs to its end. Only the work of getting there is
 * saved: a path already in the buffer is not copied again.
 *
 * Errors: marking cannot fail; progress_get reports a failed allocation
 * with a null copy. Single-threaded: the values are written without a
 * lock, the line first and then the path. */
#ifndef UTIL_PROGRESS_H
#define UTIL_PROGRESS_H

#include <stdint.h>

#define PROGRESS_PATH_MAX 260

#ifdef __cplusplus
extern "C" {
#endif

extern int32_t progress_line;
extern char progress_path[PROGRESS_PATH_MAX];

/* Records (line, path); path must be given, and may be any text, even one
 * that changes or goes away after the call. A path of 260 characters or
 * more is cut to 259 so the stored text is always terminated. Allocates
 * nothing, so it is safe on every failure path. */
void progress_mark(int32_t line, const char *path);

/* progress_mark for a call site: site_path is text that stays as it is
 * for the whole process (the __FILE__ of the marking line), so the same
 * pointer as the last mark's means the same text, already stored. */
void progress_mark_site(int32_t line, const char *site_path);

/* Stores the last line through line_out and a heap copy of the last path
 * through copy_out (each when given); returns the copy, null when it
 * cannot be allocated (the line is stored all the same). The caller frees
 * the copy with heap_free; later marks do not change it. */
char *progress_get(int32_t *line_out, char **copy_out);

#ifdef __cplusplus
}
#endif

/* Marks the calling line of the calling source file. */
#define PROGRESS_MARK() progress_mark_site(__LINE__, __FILE__)

#endif
