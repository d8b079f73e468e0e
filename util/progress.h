/* progress.h - the process-wide progress marker: the last point that the
 * crash record library or the crash log began, as a line and source path. */
#ifndef UTIL_PROGRESS_H
#define UTIL_PROGRESS_H

#include <stdint.h>

#define PROGRESS_PATH_MAX 260

#ifdef __cplusplus
extern "C" {
#endif

extern int32_t progress_line;
extern char progress_path[PROGRESS_PATH_MAX];

/* Records (line, path); path must be given. A path of 260 characters or
 * more is cut to 259 so the stored text is always terminated. */
void progress_mark(int32_t line, const char *path);

/* Stores the last line through line_out and a heap copy of the last path
 * through copy_out (each when given); returns the copy, null when it
 * cannot be allocated. The caller frees the copy with heap_free. */
char *progress_get(int32_t *line_out, char **copy_out);

#ifdef __cplusplus
}
#endif

/* Marks the calling line of the calling source file. */
#define PROGRESS_MARK() progress_mark(__LINE__, __FILE__)

#endif
