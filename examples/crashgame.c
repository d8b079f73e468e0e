/* crashgame.c - the example game: how a game integrates the crash capture,
 * and a way to crash it on purpose.
 *
 *   crashgame --crash KIND --host HOST --port PORT [--sender PATH] [--log PATH]
 *
 * KIND: null (read through a null pointer), write (write to a read-only
 * page), stack (unbounded recursion), ill (an illegal instruction), div0
 * (integer division by zero), abort, purecall (a pure virtual call),
 * throw (an uncaught C++ exception), report (a non-fatal report; the game
 * goes on and ends with 0), worker (unbounded recursion on a thread of the
 * game's, which gives itself the crash handler's stack as every thread a
 * game starts should); on Windows also heap (the heap broken, then a null
 * read elsewhere), alloc (a null read with the C runtime's heap locked,
 * as a crash inside malloc leaves it) and sysheap (the same with the
 * process heap locked, as where the C runtime allocates from it).
 *
 * Exit codes: what the crash makes of the process; 0 after report; 2 for
 * bad usage or a refused install; 3 when the crash did not happen (a
 * processor that does not fault on integer division by zero). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "crashcatch/crashcatch.h"

#ifdef _WIN32
#include <malloc.h>
#include <windows.h>
#else
#include <pthread.h>
#endif

/* From crashgame_cxx.cpp. */
void crashgame_purecall(void);
void crashgame_throw(void);

/* Each crash lives in a function of its own, so that a report's first
 * frame can be told apart; none of them may be inlined or folded away. */
#if defined(__GNUC__)
#define CRASHGAME_NOINLINE __attribute__((noinline))
#else
#define CRASHGAME_NOINLINE
#endif

static volatile int sink;

CRASHGAME_NOINLINE int crash_null(void)
{
    /* The pointer is read from volatile storage: the compiler cannot know
     * it is null, so the load stays a load (a null access it could see
     * might become a trap or nothing at all). */
    int *volatile p = NULL;
    return *p;
}

static const int read_only_value = 42;

CRASHGAME_NOINLINE void crash_write(void)
{
    int *volatile p = (int *)&read_only_value; /* lives in a read-only section */
    *p = 7;
}

static volatile int no_limit = -1;

CRASHGAME_NOINLINE int crash_stack(int depth)
{
    volatile char frame[512];
    frame[0] = (char)depth;
    if (depth == no_limit) return 0; /* never: depth only grows */
    /* The addition after the call keeps it from becoming a loop. */
    return crash_stack(depth + 1) + frame[0];
}

CRASHGAME_NOINLINE void crash_ill(void)
{
#if defined(__GNUC__)
    __builtin_trap(); /* ud2 on x86 */
#else
    abort();
#endif
}

CRASHGAME_NOINLINE int crash_div0(void)
{
    volatile int zero = 0, ten = 10;
    return ten / zero;
}

CRASHGAME_NOINLINE void crash_abort(void) { abort(); }

CRASHGAME_NOINLINE int worker_recurse(int depth)
{
    volatile char frame[512];
    frame[0] = (char)depth;
    if (depth == no_limit) return 0;
    return worker_recurse(depth + 1) + frame[0];
}

/* A thread of the game: crashcatch_thread_init first, fini at its end. */
#ifdef _WIN32
static DWORD WINAPI worker_main(LPVOID arg)
#else
static void *worker_main(void *arg)
#endif
{
    (void)arg;
    if (crashcatch_thread_init() == CRASHCATCH_OK) sink = worker_recurse(0);
    crashcatch_thread_fini();
    return 0;
}

static void crash_worker(void)
{
#ifdef _WIN32
    HANDLE t = CreateThread(NULL, 0, worker_main, NULL, 0, NULL);
    if (t) WaitForSingleObject(t, INFINITE);
#else
    pthread_t t;
    if (pthread_create(&t, NULL, worker_main, NULL) == 0) pthread_join(t, NULL);
#endif
}

#ifdef _WIN32
CRASHGAME_NOINLINE int crash_heap(void)
{
    /* A freed block's header and links overwritten: the next allocation
     * from its list would follow them. */
    char *volatile p = (char *)malloc(64);
    free(p);
    memset(p - 8, 0xA5, 24);
    return crash_null();
}

CRASHGAME_NOINLINE int crash_alloc(void)
{
    /* The allocator's heap locked, as a fault inside malloc leaves it. */
    HeapLock((HANDLE)_get_heap_handle());
    return crash_null();
}

CRASHGAME_NOINLINE int crash_sysheap(void)
{
    HeapLock((HANDLE)_get_heap_handle());
    HeapLock(GetProcessHeap());
    return crash_null();
}
#endif

static void usage(void)
{
    fprintf(stderr, "usage: crashgame --crash KIND --host HOST --port PORT [--sender PATH] "
                    "[--log PATH]\n"
                    "  KIND: null write stack ill div0 abort purecall throw report worker"
#ifdef _WIN32
                    " heap alloc sysheap"
#endif
                    "\n");
}

int main(int argc, char **argv)
{
    const char *kind = NULL, *host = NULL, *port = NULL, *sender = NULL, *log = NULL;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--crash") == 0) kind = argv[i + 1];
        else if (strcmp(argv[i], "--host") == 0) host = argv[i + 1];
        else if (strcmp(argv[i], "--port") == 0) port = argv[i + 1];
        else if (strcmp(argv[i], "--sender") == 0) sender = argv[i + 1];
        else if (strcmp(argv[i], "--log") == 0) log = argv[i + 1];
        else {
            usage();
            return 2;
        }
    }
    if (!kind || !host || !port || argc % 2 == 0) {
        usage();
        return 2;
    }

    /* The integration: once, at start-up. */
    crashcatch_config cfg;
    crashcatch_defaults(&cfg);
    cfg.host = host;
    cfg.port = (uint32_t)strtoul(port, NULL, 10);
    cfg.sender = sender; /* null: crashsend beside the game */
    cfg.log_path = log;  /* null: the default crash log */
    cfg.product = "Crash Game";
    cfg.version[0] = 1, cfg.version[1] = 0, cfg.version[2] = 2, cfg.version[3] = 0;
    cfg.build = 77;
    int st = crashcatch_install(&cfg);
    if (st != CRASHCATCH_OK) {
        fprintf(stderr, "crashgame: crash capture not installed (status %d)\n", st);
        return 2;
    }
    crashcatch_set_context(kind); /* what the game is doing: here, the kind */

    if (strcmp(kind, "null") == 0) sink = crash_null();
    else if (strcmp(kind, "write") == 0) crash_write();
    else if (strcmp(kind, "stack") == 0) sink = crash_stack(0);
    else if (strcmp(kind, "ill") == 0) crash_ill();
    else if (strcmp(kind, "div0") == 0) {
        sink = crash_div0();
        printf("crashgame: div0: no fault, the processor gave %d for 10 / 0\n", sink);
        fflush(stdout);
        return 3;
    } else if (strcmp(kind, "abort") == 0) crash_abort();
    else if (strcmp(kind, "purecall") == 0) crashgame_purecall();
    else if (strcmp(kind, "throw") == 0) crashgame_throw();
    else if (strcmp(kind, "worker") == 0) crash_worker();
#ifdef _WIN32
    else if (strcmp(kind, "heap") == 0) sink = crash_heap();
    else if (strcmp(kind, "alloc") == 0) sink = crash_alloc();
    else if (strcmp(kind, "sysheap") == 0) sink = crash_sysheap();
#endif
    else if (strcmp(kind, "report") == 0) {
        st = crashcatch_report("crashgame: a report on purpose");
        printf("crashgame: report %s, the game goes on\n", st == CRASHCATCH_OK ? "sent" : "failed");
        fflush(stdout);
        crashcatch_uninstall();
        return st == CRASHCATCH_OK ? 0 : 1;
    } else {
        usage();
        return 2;
    }
    fprintf(stderr, "crashgame: %s did not crash\n", kind);
    return 3;
}
