/* cmemory.h - the heap's free memory given back to the system once the
 * collector goes quiet.
 *
 * The allocator keeps what a busy moment freed: a large page or export,
 * or a burst of reports through the writer's queue, leaves free pages in
 * the arena of every thread that took part, trapped between blocks still
 * in use (a read handle's page cache grows on the same threads). The
 * collector then idles at the size of its busiest moment. Each piece of
 * work that may leave such pages behind says so with cmemory_worked(); a
 * Trimmer waits for work, then for a quiet spell (CMEMORY_QUIET_MS with no
 * work at all), and hands the arenas' free pages back once per spell. While
 * work goes on, nothing is trimmed: a busy collector keeps its arenas at
 * their working size and pays nothing but one atomic add a piece of work.
 * Before each trim it may also run a shed of the caller's (the web side's
 * read handles and their page caches).
 *
 * cmemory_tune() also fixes the size above which a block gets pages of its
 * own (the allocator otherwise raises that bound to the largest block ever
 * freed, so that after one large export every later one lands in an arena)
 * and keeps free() from giving the top of an arena back on its own while
 * work goes on (a brk call and the pages' faults again at each batch); the
 * Trimmer gives it back at the next quiet spell.
 *
 * Errors: none. A Trimmer whose thread cannot start leaves memory as it is
 * (started() says so); the functions have no failure to report. */
#ifndef COLLECTOR_CMEMORY_H
#define COLLECTOR_CMEMORY_H

#include <stdint.h>

#include <functional>
#include <memory>

#define CMEMORY_QUIET_MS     250          /* no work for this long: the collector is quiet */
#define CMEMORY_OWN_PAGES_AT (256u << 10) /* blocks from this size get pages of their own */
#define CMEMORY_TRIM_AT      (256u << 20) /* free memory an arena keeps until the quiet-time trim */

/* Sets the allocator's fixed bounds (above). Call once, before threads
 * start; harmless under an allocator that does not know them. */
void cmemory_tune();

/* A piece of work ended that may have left free memory behind (a request
 * answered, a batch committed). Any thread, any time; wait-free unless a
 * Trimmer sleeps, which it then wakes. */
void cmemory_worked();

/* Trims after each quiet spell that followed work. At most one at a time
 * in a process (a second one created while one runs does nothing). */
class Trimmer {
public:
    explicit Trimmer(int quiet_ms = CMEMORY_QUIET_MS);
    ~Trimmer(); /* stops and joins its thread */
    Trimmer(const Trimmer &) = delete;
    Trimmer &operator=(const Trimmer &) = delete;

    /* Whether its thread runs (false when it could not start, or another
     * Trimmer was running). */
    bool started() const;
    /* Trims done so far. */
    uint64_t trims() const;
    /* Runs shed on the trimmer's thread at each quiet spell, just before
     * the trim: the place to drop what is kept only for speed and taken
     * again when needed. Set before the work starts; shed must stay
     * callable until the Trimmer is gone. */
    void on_quiet(std::function<void()> shed);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

#endif
