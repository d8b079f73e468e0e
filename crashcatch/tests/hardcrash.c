/* hardcrash.c - crashes that are hard on a capture, built optimised and
 * without frame pointers as a shipped game is:
 *
 *   hardcrash MODE HOST PORT SENDER LOG [warm]
 *
 * MODE: local (a fault under a large local buffer never written), heap
 * (the heap corrupted, then a fault elsewhere), alloc (a fault inside the
 * allocator while another thread lives, so its lock is held), overflow
 * (the main thread's stack), worker-overflow and worker-low (a thread
 * that called crashcatch_thread_init overflows its stack, or faults with
 * little of it left), reraise (a handler installed after the capture
 * catches the fault and raises it again), report (a non-fatal report,
 * then the game ends at once), busy (the main thread prints "tick" every
 * 20 ms while a thread that never called crashcatch_thread_init faults),
 * nofork (local, when no copy of the process can be made any more). "warm" first does other work that leaves
 * return addresses all over the stack. On Windows: local, overflow,
 * worker-overflow and report. Exit 2 for bad usage. */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "crashcatch/crashcatch.h"

#define NOINLINE __attribute__((noinline, noclone))

static volatile int sink;
static int *volatile null_ptr;

/* Opaque to the optimiser: keeps a buffer alive without writing it. */
NOINLINE void hc_consume(volatile char *p) { sink += p[0]; }

NOINLINE int hc_fault(void) { return *null_ptr + 1; }

NOINLINE int hc_under_local(int k)
{
    char buf[512]; /* never written before the fault */
    int r = hc_fault() + k;
    hc_consume(buf);
    return r;
}

NOINLINE int hc_local(int k) { return hc_under_local(k + 1) * 3; }

/* Other work first: deep calls whose return addresses stay behind. */
NOINLINE int hc_warm(int depth)
{
    volatile char pad[64];
    pad[0] = (char)depth;
    if (depth == 0) return pad[0];
    return hc_warm(depth - 1) + pad[0];
}

static volatile int no_limit = -1;

NOINLINE int hc_recurse(int depth)
{
    volatile char frame[256];
    frame[0] = (char)depth;
    if (depth == no_limit) return 0;
    return hc_recurse(depth + 1) + frame[0];
}

#ifdef _WIN32
static DWORD WINAPI win_worker(LPVOID arg)
{
    (void)arg;
    if (crashcatch_thread_init() != CRASHCATCH_OK) ExitProcess(5);
    sink = hc_recurse(0);
    crashcatch_thread_fini();
    return 0;
}
#else
/* Faults with about bytes_left of the stack left. */
NOINLINE int hc_low(char *lo, int depth)
{
    volatile char frame[1024];
    frame[0] = (char)depth;
    if ((char *)frame - lo < 12 * 1024) return hc_fault();
    return hc_low(lo, depth + 1) + frame[0];
}

static void *worker(void *arg)
{
    const char *mode = (const char *)arg;
    if (crashcatch_thread_init() != CRASHCATCH_OK) _exit(5);
    if (strcmp(mode, "worker-overflow") == 0) {
        sink = hc_recurse(0);
    } else {
        pthread_attr_t a;
        void *lo = NULL;
        size_t size = 0;
        pthread_getattr_np(pthread_self(), &a);
        pthread_attr_getstack(&a, &lo, &size);
        sink = hc_low((char *)lo, 0);
    }
    crashcatch_thread_fini();
    return NULL;
}

/* From here on no copy of the process can be made (fork, vfork and a
 * clone without shared memory fail as when memory is short); a clone that
 * shares the memory still works. */
static int forbid_copies(void)
{
    struct sock_filter f[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fork, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_vfork, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_VM, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 12 /* ENOMEM */),
    };
    struct sock_fprog prog = {(unsigned short)(sizeof f / sizeof f[0]), f};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog);
}

/* A thread that never called crashcatch_thread_init faults after a while
 * of the main loop's work. */
static void *late_fault(void *arg)
{
    (void)arg;
    usleep(300 * 1000);
    sink = hc_local(0);
    return NULL;
}

static void *idle(void *arg)
{
    (void)arg;
    for (;;) pause();
    return NULL;
}

/* The size of a stream's block: what opening a file allocates. */
#define STREAM_BLOCK 472

NOINLINE void hc_heap(void)
{
    /* A freed block of a stream's size, then its size field overwritten:
     * the next stream opened gets it, and closing that stream stops the
     * allocator. */
    size_t *volatile x = malloc(STREAM_BLOCK);
    free(x);
    x[-1] = 0xdead0;
    /* And the size of the block after a fresh one (the heap's top, where
     * the next large block comes from) made larger than the heap: the
     * next allocation from there stops the allocator. */
    size_t *volatile fresh = malloc(64 * 1024);
    volatile size_t *y = fresh;
    y[(y[-1] & ~(size_t)7) / sizeof(size_t) - 1] = ~(size_t)0xF;
    sink = hc_local(0);
}

NOINLINE void hc_alloc(void)
{
    /* With a second thread the allocator takes its lock. A block's size
     * is made smaller, so that the block after it lies inside it: one that
     * says it is free, with links that point nowhere. free merges the two
     * and follows the links: the fault comes inside free with the lock
     * held. The per-thread cache of a stream's size is emptied first, so
     * anything that opened a stream after the crash would need that lock. */
    pthread_t t;
    pthread_create(&t, NULL, idle, NULL);
    for (int i = 0; i < 16; i++) sink += (int)(uintptr_t)malloc(STREAM_BLOCK);
    size_t *volatile a = malloc(4000);
    volatile size_t *w = (size_t *)a - 2; /* the block's words: size at 1 */
    const size_t cut = 0x600 / sizeof(size_t), next = 0x100 / sizeof(size_t);
    w[1] = 0x600 | 1;              /* in use after an in-use block */
    w[cut + 1] = 0x100 | 1;        /* the block after: 0x100 bytes ... */
    w[cut + 2] = 0x10;             /* ... with links to nowhere ... */
    w[cut + 3] = 0x20;
    w[cut + next] = 0x100;         /* ... and free, as the one after it says */
    w[cut + next + 1] = 0x20;
    free(a);
}

static struct sigaction capture_action;

/* A handler of the kind runtimes install after the game's: it notes the
 * fault, puts the handler it found back and raises the signal again. */
static void rethrower(int sig)
{
    static const char note[] = "hardcrash: fault noted, raising it again\n";
    if (write(2, note, sizeof note - 1) < 0) {
    }
    sigaction(sig, &capture_action, NULL);
    raise(sig);
}

#endif

NOINLINE void hc_report(void)
{
    int st = crashcatch_report("hardcrash: a problem found, the game goes on");
    printf("hardcrash: report %d\n", st);
    fflush(stdout);
}

int main(int argc, char **argv)
{
    if (argc < 6) {
        fprintf(stderr, "usage: hardcrash MODE HOST PORT SENDER LOG [warm]\n");
        return 2;
    }
    const char *mode = argv[1];
    crashcatch_config cfg;
    crashcatch_defaults(&cfg);
    cfg.host = argv[2];
    cfg.port = (uint32_t)strtoul(argv[3], NULL, 10);
    cfg.sender = argv[4];
    cfg.log_path = argv[5];
    cfg.product = "Hard Crash";
    cfg.version[0] = 2;
    if (crashcatch_install(&cfg) != CRASHCATCH_OK) return 2;
    if (argc > 6 && strcmp(argv[6], "warm") == 0) sink = hc_warm(200);

    if (strcmp(mode, "local") == 0) sink = hc_local(0);
    else if (strcmp(mode, "overflow") == 0) sink = hc_recurse(0);
    else if (strcmp(mode, "report") == 0) {
        hc_report();
        return 0;
    }
#ifdef _WIN32
    else if (strcmp(mode, "worker-overflow") == 0) {
        HANDLE t = CreateThread(NULL, 0, win_worker, NULL, 0, NULL);
        if (t) WaitForSingleObject(t, INFINITE);
    }
#else
    else if (strcmp(mode, "heap") == 0) hc_heap();
    else if (strcmp(mode, "alloc") == 0) hc_alloc();
    else if (strcmp(mode, "worker-overflow") == 0 || strcmp(mode, "worker-low") == 0) {
        pthread_t t;
        pthread_create(&t, NULL, worker, (void *)mode);
        pthread_join(t, NULL);
    } else if (strcmp(mode, "nofork") == 0) {
        if (forbid_copies() != 0) return 4;
        sink = hc_local(0);
    } else if (strcmp(mode, "busy") == 0) {
        pthread_t t;
        pthread_create(&t, NULL, late_fault, NULL);
        for (;;) {
            static const char tick[] = "tick\n";
            if (write(1, tick, sizeof tick - 1) < 0) {
            }
            usleep(20 * 1000);
        }
    } else if (strcmp(mode, "reraise") == 0) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = rethrower;
        sigaction(SIGSEGV, &sa, &capture_action);
        sink = hc_local(0);
    }
#endif
    else {
        return 2;
    }
    return 3;
}
