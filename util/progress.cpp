/* progress.cpp - the progress marker. Marking allocates nothing, so it is
 * safe on every failure path, those of failed allocations included.
 *
 * The library marks hundreds of times per record, nearly always from the
 * file of the mark before, so a mark first asks whether the buffer already
 * holds its path and copies only when it does not. What the buffer holds
 * is the same either way; a mark never leaves it half-written for longer
 * than a copy it must do anyway. */
#include "util/progress.h"

#include <string.h>

#include <atomic>

#include "util/heap.h"

int32_t progress_line;
char progress_path[PROGRESS_PATH_MAX];

namespace {

/* The unchanging text that progress_path was last copied from, when a call
 * site gave it; null after a mark from text that may change. */
const char *stored_site;

/* Stores path unless progress_path already holds exactly what the copy
 * would leave there. The buffer's tail past its terminator is all NULs
 * (every copy pads it), so equal text up to the terminator is enough. */
void store_path(const char *path)
{
    size_t n = strnlen(path, PROGRESS_PATH_MAX - 1);
    if (progress_path[n] == '\0' && memcmp(progress_path, path, n) == 0) return;
    /* strncpy pads the rest with NULs, so no tail of a longer path stays. */
    strncpy(progress_path, path, PROGRESS_PATH_MAX - 1);
    progress_path[PROGRESS_PATH_MAX - 1] = '\0';
}

/* The marker is read from outside the program's flow, by a debugger or in
 * a dump, never by the code that follows a mark. A compiler that sees
 * through the call (link-time optimisation) could otherwise drop a mark
 * that a later one overwrites; the fence keeps every mark in memory
 * before the marked step begins. It emits no instruction. */
inline void publish() { std::atomic_signal_fence(std::memory_order_seq_cst); }

} // namespace

extern "C" void progress_mark(int32_t line, const char *path)
{
    progress_line = line;
    stored_site = nullptr;
    store_path(path);
    publish();
}

extern "C" void progress_mark_site(int32_t line, const char *site_path)
{
    progress_line = line;
    if (site_path != stored_site) {
        store_path(site_path);
        stored_site = site_path;
    }
    publish();
}

extern "C" char *progress_get(int32_t *line_out, char **copy_out)
{
    if (line_out) *line_out = progress_line;
    char *copy = heap_strdup(progress_path);
    if (copy_out) *copy_out = copy;
    return copy;
}
