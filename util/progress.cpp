/* progress.cpp - the progress marker. Marking allocates nothing, so it is
 * safe on every failure path, those of failed allocations included. */
#include "util/progress.h"

#include <string.h>

#include "util/heap.h"

int32_t progress_line;
char progress_path[PROGRESS_PATH_MAX];

extern "C" void progress_mark(int32_t line, const char *path)
{
    progress_line = line;
    /* strncpy pads the rest with NULs, so no tail of a longer path stays. */
    strncpy(progress_path, path, PROGRESS_PATH_MAX - 1);
    progress_path[PROGRESS_PATH_MAX - 1] = '\0';
}

extern "C" char *progress_get(int32_t *line_out, char **copy_out)
{
    if (line_out) *line_out = progress_line;
    char *copy = heap_strdup(progress_path);
    if (copy_out) *copy_out = copy;
    return copy;
}
