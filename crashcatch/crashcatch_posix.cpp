/* crashcatch_posix.cpp - the capture on POSIX systems. The fatal signals
 * run a handler on an alternate stack; it gathers the facts from the
 * signal's context, walks the stack through a reader that cannot fault,
 * builds the record, counts it in the crash log with system calls on
 * memory that was there before the crash, and starts the sender from a
 * fresh child process that does nothing but execve, with argument and
 * environment arrays prepared at install. The game waits for the sender
 * (its terminal dialog needs the terminal that a shell would take back
 * the moment the game is gone), then dies of its signal.
 *
 * After the crash only async-signal-safe calls are made: nothing takes
 * the heap or stdio, whose locks the crash may hold and whose memory it
 * may have broken. When no copy of the game can be made, the sender is
 * started from a child that shares the game's memory; when the crash log
 * cannot be written, with the record alone. */
#include "crashcatch/cc_internal.h"

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "crashlog/logentry.h"
#include "util/kern.h"

extern char **environ;

const char *const ccplat_sender_name = "crashsend";

namespace {

constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr int nfatal = sizeof fatal_signals / sizeof fatal_signals[0];
constexpr size_t altstack_size = 128 * 1024;
/* How long the game waits for the sender: the dialog's 120 seconds, the
 * delivery's 30 and a margin for the start and the lookup; and for its
 * child to reach execve, which it does at once. */
constexpr int sender_wait_ms = 170000;
constexpr int exec_wait_ms = 5000;
/* The stack of a child that shares the game's memory until its execve. */
constexpr size_t exec_stack_size = 16 * 1024;

struct sigaction old_actions[nfatal];
stack_t old_altstack;
void *altstack;
int safe_pipe[2] = {-1, -1};

/* Module tables: a refresh fills the one not in use, then publishes it. */
ccrec_modules module_tables[2];
std::atomic<int> module_index{0};
unsigned long long module_adds, module_subs;
std::mutex module_writer;

uint64_t main_stack_hi;
pid_t main_tid;

/* The sender's command line and environment, ready for execve. */
std::vector<std::string> env_storage;
std::vector<char *> env_array;
char *argv_full[LAUNCH_MAX_TOKENS + 1];
char *argv_alone[LAUNCH_MAX_TOKENS + 1];
char token_full[REPORTHEX_TOKEN_MAX];
char token_alone[REPORTHEX_TOKEN_MAX];

std::atomic<pid_t> crashing{0};
std::atomic<uint32_t> pending_code{0};

/* The other threads are held in this signal's handler while the sender
 * asks; released when a previous handler is given the crash. */
int stop_signal;
struct sigaction old_stop_action;
std::atomic<int> stop_released{0};

/* A thread's own crash stack (crashcatch_thread_init) and the top of its
 * stack for the walk; initial-exec, so a handler reads them without the
 * dynamic loader. */
__attribute__((tls_model("initial-exec"))) thread_local void *thread_altstack;
__attribute__((tls_model("initial-exec"))) thread_local uint64_t thread_stack_hi;

/* CRASHSEND_DEBUG set at install: the crash path says on standard error
 * how the sender was started. */
bool debug_on;

/* Storage of the crash path: no stack of its own is large enough to be
 * trusted with them, and only one crash is ever handled. */
ccrec_crash crash;
ccrec_product product;
recbuf record, log_record;
ccrec_modules crash_modules;
uint8_t data_alone[LOGENTRY_HEADER + RECBUF_MAX];
uint8_t data_full[REPORT_DATA_MAX];
uint8_t log_image[CCREC_LOG_IMAGE];
alignas(16) uint8_t exec_stack[exec_stack_size];

/* --- modules -------------------------------------------------------------- */

void base_name(char *dst, uint32_t size, const char *path)
{
    const char *slash = strrchr(path, '/');
    ccrec_copy_text(dst, size, slash ? slash + 1 : path);
}

uint32_t build_id_stamp(const dl_phdr_info *info)
{
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE) continue;
        const uint8_t *p = (const uint8_t *)(info->dlpi_addr + ph.p_vaddr);
        const uint8_t *end = p + ph.p_memsz;
        while ((size_t)(end - p) >= sizeof(ElfW(Nhdr))) {
            ElfW(Nhdr) nh;
            memcpy(&nh, p, sizeof nh);
            size_t name_len = (nh.n_namesz + 3u) & ~3u, desc_len = (nh.n_descsz + 3u) & ~3u;
            const uint8_t *name = p + sizeof nh, *desc = name + name_len;
            if ((size_t)(end - name) < name_len || (size_t)(end - desc) < desc_len) break;
            if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && memcmp(name, "GNU", 4) == 0 &&
                nh.n_descsz >= 4)
                return (uint32_t)desc[0] | (uint32_t)desc[1] << 8 | (uint32_t)desc[2] << 16 |
                       (uint32_t)desc[3] << 24;
            p = desc + desc_len;
        }
    }
    return 0;
}

struct scan_ctx {
    ccrec_modules *t;
    const char *program;
};

int add_module(dl_phdr_info *info, size_t, void *arg)
{
    scan_ctx *sc = (scan_ctx *)arg;
    ccrec_modules *t = sc->t;
    if (t->count >= CCREC_MODULES_MAX) return 1;
    ccrec_module m;
    memset(&m, 0, sizeof m);
    m.lo = m.code_lo = UINT64_MAX;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_GNU_EH_FRAME) m.eh_hdr = info->dlpi_addr + ph.p_vaddr;
        if (ph.p_type != PT_LOAD) continue;
        uint64_t lo = info->dlpi_addr + ph.p_vaddr, hi = lo + ph.p_memsz;
        if (lo < m.lo) m.lo = lo;
        if (hi > m.hi) m.hi = hi;
        if (ph.p_flags & PF_X) {
            if (lo < m.code_lo) m.code_lo = lo;
            if (hi > m.code_hi) m.code_hi = hi;
        }
    }
    if (m.hi == 0) return 0;
    if (m.code_lo == UINT64_MAX) m.code_lo = m.code_hi = 0;
    m.base = info->dlpi_addr;
    m.stamp = build_id_stamp(info);
    const char *name = info->dlpi_name && info->dlpi_name[0] ? info->dlpi_name
                                                             : (t->count == 0 ? sc->program : "");
    base_name(m.name, sizeof m.name, name);
    t->mod[t->count++] = m;
    return 0;
}

int count_changes(dl_phdr_info *info, size_t size, void *arg)
{
    unsigned long long *v = (unsigned long long *)arg;
    if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
        v[0] = info->dlpi_adds;
        v[1] = info->dlpi_subs;
    }
    return 1;
}

void refresh_modules(bool force)
{
    std::lock_guard<std::mutex> hold(module_writer);
    unsigned long long v[2] = {0, 0};
    dl_iterate_phdr(count_changes, v);
    if (!force && v[0] == module_adds && v[1] == module_subs) return;
    int next = 1 - module_index.load(std::memory_order_relaxed);
    ccrec_modules *t = &module_tables[next];
    t->count = 0;
    scan_ctx sc{t, cc_active.product.program};
    dl_iterate_phdr(add_module, &sc);
    module_adds = v[0];
    module_subs = v[1];
    module_index.store(next, std::memory_order_release);
}

/* --- the crash path: async-signal-safe only ------------------------------- */

/* Reads memory that may not be there: the kernel copies it or says it
 * cannot, the process never faults. */
int safe_read(void *, uint64_t addr, void *dst, uint32_t n)
{
    static int use_pipe; /* process_vm_readv refused by the system */
    if (!use_pipe) {
        iovec local{dst, n}, remote{(void *)(uintptr_t)addr, n};
        long r = syscall(SYS_process_vm_readv, (long)getpid(), &local, 1L, &remote, 1L, 0L);
        if (r == (long)n) return 0;
        if (r >= 0 || errno == EFAULT || errno == ESRCH) return -1;
        use_pipe = 1;
    }
    if (safe_pipe[0] < 0 || n > 64) return -1;
    if (write(safe_pipe[1], (const void *)(uintptr_t)addr, n) != (ssize_t)n) return -1;
    return read(safe_pipe[0], dst, n) == (ssize_t)n ? 0 : -1;
}

void sleep_ms(long ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

/* What the crash path says under CRASHSEND_DEBUG: how the crash log
 * went, then how the sender started, one line each. */
enum debug_text { DBG_LOGGED, DBG_NOT_LOGGED, DBG_FORK, DBG_SHARED, DBG_NO_SENDER };
const char *const debug_texts[] = {
    "crashcatch: the crash was counted in the crash log\n",
    "crashcatch: the crash log could not be written; the record goes alone\n",
    "crashcatch: the sender was started\n",
    ("crashcatch: no copy of the game could be made; the sender was started from a child "
     "sharing its memory\n"),
    "crashcatch: the sender could not be started\n",
};
static_assert(sizeof debug_texts / sizeof *debug_texts == DBG_NO_SENDER + 1, "one text per debug_text");

void debug_line(debug_text t)
{
    if (!debug_on) return;
    const char *s = debug_texts[t];
    if (write(2, s, strlen(s)) < 0) {
    }
}

/* A child that is a copy of the game without the fork handlers of the
 * runtime (they take the heap's locks, which the crash may hold). */
pid_t raw_fork()
{
#if defined(SYS_fork)
    return (pid_t)syscall(SYS_fork);
#else
    return (pid_t)syscall(SYS_clone, (long)SIGCHLD, 0L, 0L, 0L, 0L);
#endif
}

/* Closes every descriptor from lo up but keep (-1: none): the sender
 * inherits the terminal, not the game's files and sockets. */
void close_from(int lo, int keep)
{
#if defined(SYS_close_range)
    if (keep >= lo) {
        if (keep > lo) syscall(SYS_close_range, (unsigned)lo, (unsigned)keep - 1, 0u);
        syscall(SYS_close_range, (unsigned)keep + 1, ~0u, 0u);
    } else {
        syscall(SYS_close_range, (unsigned)lo, ~0u, 0u);
    }
#else
    (void)lo, (void)keep;
#endif
}

void child_prepare()
{
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int s : fatal_signals) sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

/* Waits for pid to end, at most ms; 1 when it ended. */
int wait_child(pid_t pid, long ms)
{
    for (long waited = 0;; waited += 50) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return 1;
        /* SIGCHLD ignored by the game: no status to collect. */
        if (r < 0 && errno == ECHILD) {
            if (kill(pid, 0) != 0) return 1;
        } else if (r < 0 && errno != EINTR) {
            return 1;
        }
        if (waited >= ms) return 0;
        sleep_ms(50);
    }
}

/* --- the crash log through system calls ------------------------------------ */

int lf_fd(void *f) { return (int)(intptr_t)f - 1; }

void *lf_open(const char *path)
{
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    return fd < 0 ? nullptr : (void *)(intptr_t)(fd + 1);
}

int lf_lock_op(void *f, short type)
{
    struct flock fl;
    memset(&fl, 0, sizeof fl); /* l_pid 0, as an open file description's lock wants */
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = (off_t)KERN_LOCK_OFFSET;
    fl.l_len = 1;
#if defined(F_OFD_SETLK)
    return fcntl(lf_fd(f), F_OFD_SETLK, &fl);
#else
    return fcntl(lf_fd(f), F_SETLK, &fl);
#endif
}

int lf_lock(void *f)
{
    if (lf_lock_op(f, F_WRLCK) == 0) return 1;
    return (errno == EACCES || errno == EAGAIN) ? 0 : -1;
}

void lf_unlock(void *f) { lf_lock_op(f, F_UNLCK); }

int32_t lf_read_at(void *f, uint32_t off, uint8_t *dst, uint32_t n)
{
    for (;;) {
        ssize_t r = pread(lf_fd(f), dst, n, (off_t)off);
        if (r >= 0) return (int32_t)r;
        if (errno != EINTR) return -1;
    }
}

int lf_write_at(void *f, uint32_t off, const uint8_t *src, uint32_t n)
{
    while (n > 0) {
        ssize_t r = pwrite(lf_fd(f), src, n, (off_t)off);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        src += r, off += (uint32_t)r, n -= (uint32_t)r;
    }
    return 0;
}

int lf_set_size(void *f, uint32_t size) { return ftruncate(lf_fd(f), (off_t)size) == 0 ? 0 : -1; }
void lf_close(void *f) { close(lf_fd(f)); }
void lf_sleep(uint32_t ms) { sleep_ms((long)ms); }

/* --- starting the sender ----------------------------------------------------- */

/* What a child does: execve, nothing else (no heap, no stdio); a byte on
 * the gate when that failed. */
struct exec_args {
    char **argv;
    int gate;
};
exec_args exec_job;

int exec_child(void *arg)
{
    const exec_args *a = (const exec_args *)arg;
    child_prepare();
    close_from(3, a->gate);
    execve(a->argv[0], a->argv, env_array.data());
    char failed = 'F';
    if (write(a->gate, &failed, 1) < 0) {
    }
    _exit(127);
}

/* Starts argv[0] from a fresh child, a copy of the game, or when none can
 * be made (no memory for the copy), from one that shares its memory until
 * its execve; the child's pid or -1, *shared telling which. Returns once
 * the child's execve is done or failed (-1 then), waiting a bounded time. */
pid_t launch(char **argv, bool *shared)
{
    *shared = false;
    int gate[2];
    if (pipe2(gate, O_CLOEXEC) != 0) return -1;
    exec_job.argv = argv;
    exec_job.gate = gate[1];
    pid_t pid = raw_fork();
    if (pid == 0) exec_child(&exec_job);
    if (pid < 0) {
        *shared = true;
        pid = clone(exec_child, exec_stack + sizeof exec_stack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                    &exec_job);
    }
    close(gate[1]);
    if (pid < 0) {
        close(gate[0]);
        return -1;
    }
    /* The gate closes at the execve; a byte on it says it failed. */
    bool failed = true;
    for (int waited = 0; waited < exec_wait_ms; waited += 100) {
        pollfd p{gate[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c;
        ssize_t r = read(gate[0], &c, 1);
        if (r < 0 && errno == EINTR) continue;
        failed = r != 0;
        break;
    }
    close(gate[0]);
    if (failed) {
        kill(pid, SIGKILL);
        wait_child(pid, 1000);
        return -1;
    }
    return pid;
}

void launch_and_wait()
{
    /* The crash counted in the log, in this process: system calls on
     * memory that was there before the crash. */
    int logged = 0;
    int32_t n = ccrec_log_collect_raw(&ccplat_log_file, cc_active.log_path, log_image, &record,
                                      &log_record, cc_active.history, CCREC_LOG_LIMIT, data_full,
                                      sizeof data_full, &logged);
    debug_line(logged ? DBG_LOGGED : DBG_NOT_LOGGED);
    char **argv = argv_full;
    if (n <= 0 || reporthex_encode(data_full, (uint32_t)n, token_full) <= 0) {
        int32_t alone = logentry_encode(&record, 1, data_alone, sizeof data_alone);
        if (alone <= 0 || reporthex_encode(data_alone, (uint32_t)alone, token_alone) < 0) return;
        argv = argv_alone;
    }
    bool shared = false;
    pid_t pid = launch(argv, &shared);
    debug_line(pid < 0 ? DBG_NO_SENDER : shared ? DBG_SHARED : DBG_FORK);
    if (pid > 0) wait_child(pid, sender_wait_ms);
}

} // namespace

const ccrec_file_ops ccplat_log_file = {lf_open,     lf_lock,  lf_unlock, lf_read_at,
                                        lf_write_at, lf_set_size, lf_close, lf_sleep};

namespace {

/* A module from its image in memory, every byte through safe_read: the
 * ELF header at the load bias (where shared objects have it), the
 * program headers, the build id note. False when it is not there. */
bool elf_module_at(uint64_t bias, ccrec_module *m)
{
    ElfW(Ehdr) eh;
    if (safe_read(nullptr, bias, &eh, sizeof eh) != 0 || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_phentsize != sizeof(ElfW(Phdr)) || eh.e_phnum == 0 || eh.e_phnum > 64)
        return false;
    memset(m, 0, sizeof *m);
    m->lo = m->code_lo = UINT64_MAX;
    m->base = bias;
    for (uint32_t i = 0; i < eh.e_phnum; i++) {
        ElfW(Phdr) ph;
        if (safe_read(nullptr, bias + eh.e_phoff + i * sizeof ph, &ph, sizeof ph) != 0) return false;
        if (ph.p_type == PT_GNU_EH_FRAME) m->eh_hdr = bias + ph.p_vaddr;
        if (ph.p_type == PT_LOAD) {
            uint64_t lo = bias + ph.p_vaddr, hi = lo + ph.p_memsz;
            if (lo < m->lo) m->lo = lo;
            if (hi > m->hi) m->hi = hi;
            if (ph.p_flags & PF_X) {
                if (lo < m->code_lo) m->code_lo = lo;
                if (hi > m->code_hi) m->code_hi = hi;
            }
        } else if (ph.p_type == PT_NOTE && m->stamp == 0) {
            /* Notes are small: look at the first 256 bytes. */
            uint8_t note[256];
            uint32_t n = ph.p_memsz < sizeof note ? (uint32_t)ph.p_memsz : (uint32_t)sizeof note;
            uint32_t got = 0;
            while (got < n) {
                uint32_t chunk = n - got < 64 ? n - got : 64;
                if (safe_read(nullptr, bias + ph.p_vaddr + got, note + got, chunk) != 0) break;
                got += chunk;
            }
            for (uint32_t at = 0; at + sizeof(ElfW(Nhdr)) <= got;) {
                ElfW(Nhdr) nh;
                memcpy(&nh, note + at, sizeof nh);
                uint32_t name = at + sizeof nh, desc = name + ((nh.n_namesz + 3u) & ~3u);
                if (desc + 4 > got || nh.n_namesz > 256 || nh.n_descsz > 256) break;
                if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 &&
                    memcmp(note + name, "GNU", 4) == 0 && nh.n_descsz >= 4) {
                    m->stamp = (uint32_t)note[desc] | (uint32_t)note[desc + 1] << 8 |
                               (uint32_t)note[desc + 2] << 16 | (uint32_t)note[desc + 3] << 24;
                    break;
                }
                at = desc + ((nh.n_descsz + 3u) & ~3u);
            }
        }
    }
    if (m->hi == 0) return false;
    if (m->code_lo == UINT64_MAX) m->code_lo = m->code_hi = 0;
    return true;
}

/* Adds the objects of the dynamic linker's list that came after the last
 * look (a dlopen without a set_context or report since): the list is
 * read, not locked, and every read goes through safe_read. */
void add_loaded_since(ccrec_modules *t)
{
    link_map *lm = _r_debug.r_map;
    for (int guard = 0; lm && guard < 4 * CCREC_MODULES_MAX && t->count < CCREC_MODULES_MAX;
         guard++) {
        link_map entry;
        if (safe_read(nullptr, (uintptr_t)lm, &entry, sizeof entry) != 0) break;
        lm = entry.l_next;
        bool known = false;
        for (uint32_t i = 0; i < t->count && !known; i++) known = t->mod[i].base == entry.l_addr;
        if (known || entry.l_addr == 0) continue;
        ccrec_module m;
        if (!elf_module_at(entry.l_addr, &m)) continue;
        char path[256];
        uint32_t n = 0;
        for (; n + 1 < sizeof path && entry.l_name; n++) {
            if (safe_read(nullptr, (uintptr_t)entry.l_name + n, path + n, 1) != 0) break;
            if (!path[n]) break;
        }
        path[n] = '\0';
        base_name(m.name, sizeof m.name, path);
        t->mod[t->count++] = m;
    }
}

/* The registers of the signal's context by their DWARF numbers, for the
 * walk by the unwind tables. */
void context_regs(const ucontext_t *uc, ccrec_walk_in *w)
{
#if defined(__x86_64__)
    const greg_t *g = uc->uc_mcontext.gregs;
    const int order[CCREC_DWARF_REGS] = {REG_RAX, REG_RDX, REG_RCX, REG_RBX, REG_RSI, REG_RDI,
                                         REG_RBP, REG_RSP, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                         REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
    for (int i = 0; i < CCREC_DWARF_REGS; i++) w->regs[i] = (uint64_t)g[order[i]];
    w->regs_known = (1u << CCREC_DWARF_REGS) - 1;
#elif defined(__i386__)
    const greg_t *g = uc->uc_mcontext.gregs;
    const int order[9] = {REG_EAX, REG_ECX, REG_EDX, REG_EBX, REG_ESP,
                          REG_EBP, REG_ESI, REG_EDI, REG_EIP};
    for (int i = 0; i < 9; i++) w->regs[i] = (uint32_t)g[order[i]];
    w->regs_known = (1u << 9) - 1;
#else
    (void)uc, (void)w;
#endif
}

void gather(int sig, siginfo_t *si, ucontext_t *uc)
{
    memset(&crash, 0, sizeof crash);
    uint64_t pc = 0, sp = 0, fp = 0;
    uint32_t word = sizeof(void *);
#if defined(__x86_64__)
    const greg_t *g = uc->uc_mcontext.gregs;
    pc = (uint64_t)g[REG_RIP], sp = (uint64_t)g[REG_RSP], fp = (uint64_t)g[REG_RBP];
    const int order[] = {REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RSI, REG_RDI, REG_RBP, REG_RSP,
                         REG_RIP, REG_EFL};
    for (int i = 0; i < 10; i++) crash.regs[i] = (uint32_t)g[order[i]];
    uint64_t csgsfs = (uint64_t)g[REG_CSGSFS];
    crash.regs[CRASHMAP_REG_CS] = (uint32_t)(csgsfs & 0xFFFF);
    crash.regs[CRASHMAP_REG_GS] = (uint32_t)((csgsfs >> 16) & 0xFFFF);
    crash.regs[CRASHMAP_REG_FS] = (uint32_t)((csgsfs >> 32) & 0xFFFF);
    uint64_t err = (uint64_t)g[REG_ERR];
#elif defined(__i386__)
    const greg_t *g = uc->uc_mcontext.gregs;
    pc = (uint32_t)g[REG_EIP], sp = (uint32_t)g[REG_ESP], fp = (uint32_t)g[REG_EBP];
    const int order[] = {REG_EAX, REG_EBX, REG_ECX, REG_EDX, REG_ESI, REG_EDI, REG_EBP, REG_ESP,
                         REG_EIP, REG_EFL, REG_CS, REG_DS, REG_ES, REG_FS, REG_GS, REG_SS};
    for (int i = 0; i < 16; i++) crash.regs[i] = (uint32_t)g[order[i]];
    uint64_t err = (uint64_t)g[REG_ERR];
#else
    (void)uc;
    pc = (uint64_t)(uintptr_t)si->si_addr;
    uint64_t err = 0;
#endif
    uint64_t addr = (uint64_t)(uintptr_t)si->si_addr;
    crash.pc = pc;
    /* Sent by the process itself (kill, raise, tgkill): another handler
     * caught the fault first and raised it again, or the game did. There
     * is no fault address (the field holds the sender's pid), and the
     * frames are those of the raising thread, through the other
     * handler's signal frame into the fault's own. */
    const bool self_sent = (si->si_code == SI_USER || si->si_code == SI_TKILL) &&
                           si->si_pid == getpid();
    if (self_sent && sig != SIGABRT) {
        crash.code = CRASHMAP_CODE_RERAISED;
        crash.addr = (uint64_t)sig;
    } else switch (sig) {
    case SIGSEGV:
        crash.code = ccrec_segv_code(addr, sp);
        crash.addr = addr;
        /* The page fault's error code: bit 1 a write, bit 4 a fetch. */
        crash.access = (err & 16u) ? CRASHMAP_ACCESS_EXECUTE
                       : (err & 2u) ? CRASHMAP_ACCESS_WRITE
                                    : CRASHMAP_ACCESS_READ;
        break;
    case SIGBUS: crash.code = CRASHMAP_CODE_IN_PAGE; break;
    case SIGILL: crash.code = CRASHMAP_CODE_ILLEGAL; break;
    case SIGFPE:
        crash.code = si->si_code == FPE_INTDIV   ? CRASHMAP_CODE_DIV_ZERO
                     : si->si_code == FPE_INTOVF ? CRASHMAP_CODE_INT_OVERFLOW
                                                 : CRASHMAP_CODE_FLT;
        break;
    case SIGTRAP: crash.code = CRASHMAP_CODE_BREAKPOINT; break;
    default: {
        uint32_t soft = pending_code.load();
        crash.code = soft ? soft : CRASHMAP_CODE_ABORT;
    }
    }
    if (safe_read(nullptr, pc, crash.code_bytes, 16) != 0)
        for (uint32_t i = 0; i < 16; i++)
            if (safe_read(nullptr, pc + i, crash.code_bytes + i, 1) != 0) crash.code_bytes[i] = 0;

    crash_modules = module_tables[module_index.load(std::memory_order_acquire)];
    add_loaded_since(&crash_modules);
    const ccrec_modules *mods = &crash_modules;
    ccrec_walk_in w;
    memset(&w, 0, sizeof w);
    context_regs(uc, &w);
    w.pc = pc, w.sp = sp, w.fp = fp, w.word = word;
    w.stack_hi = (pid_t)syscall(SYS_gettid) == main_tid ? main_stack_hi : thread_stack_hi;
    w.read = safe_read, w.ctx = nullptr, w.mods = mods;
    crash.frame_count = ccrec_walk(&w, crash.frames, CCREC_FRAMES_MAX);

    product = cc_active.product;
    cc_context_copy(product.context);
    uint32_t kept = 0;
    if (ccrec_build(&crash, &product, mods, &record, &kept) != ST_OK ||
        ccrec_build_log_form(&crash, &product, mods, kept, &log_record) != ST_OK)
        record.length = 0;
}

void on_stop(int)
{
    int e = errno;
    while (!stop_released.load()) sleep_ms(20);
    errno = e;
}

/* Holds every other thread of the process in on_stop: their ids from
 * /proc/self/task, read with system calls only. */
void stop_others(pid_t self)
{
    if (stop_signal <= 0) return;
    int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    alignas(8) char buf[2048];
    const pid_t pid = getpid();
    for (int rounds = 0; rounds < 64; rounds++) {
        long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n <= 0) break;
        for (long off = 0; off + 19 < n;) {
            /* linux_dirent64: ino 8, off 8, reclen 2, type 1, name */
            uint16_t reclen;
            memcpy(&reclen, buf + off + 16, 2);
            if (reclen == 0 || off + reclen > n) break;
            const char *name = buf + off + 19;
            long tid = 0;
            for (const char *c = name; *c >= '0' && *c <= '9' && c < buf + off + reclen; c++)
                tid = tid * 10 + (*c - '0');
            if (tid > 0 && tid != self) syscall(SYS_tgkill, (long)pid, tid, (long)stop_signal);
            off += reclen;
        }
    }
    close(fd);
}

int index_of(int sig)
{
    for (int i = 0; i < nfatal; i++)
        if (fatal_signals[i] == sig) return i;
    return -1;
}

void on_signal(int sig, siginfo_t *si, void *ucv)
{
    pid_t self = (pid_t)syscall(SYS_gettid);
    pid_t expected = 0;
    if (!crashing.compare_exchange_strong(expected, self)) {
        /* Another thread is reporting: this one waits for the end. The
         * handler's own thread cannot get here, its fatal signals are
         * blocked, and a fault with them blocked ends the process. */
        for (;;) sleep_ms(1000);
    }
    int errno_saved = errno;
    stop_others(self);
    gather(sig, si, (ucontext_t *)ucv);
    if (record.length > 0) launch_and_wait();
    stop_released.store(1);

    /* Chain: the handler that was there before, then the default action. */
    int k = index_of(sig);
    struct sigaction prev = k >= 0 ? old_actions[k] : (struct sigaction){};
    if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
        prev.sa_sigaction(sig, si, ucv);
    } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler) {
        prev.sa_handler(sig);
    }
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    errno = errno_saved;
    /* Pending until the handler returns; a fault would recur anyway. */
    syscall(SYS_tgkill, (long)getpid(), (long)self, (long)sig);
}

void prepare_launch(const cc_settings *s)
{
    env_storage.clear();
    for (char **e = environ; e && *e; e++)
        if (strncmp(*e, LAUNCH_ENV_PREFIX, LAUNCH_ENV_PREFIX_LEN) != 0) env_storage.emplace_back(*e);
    env_storage.emplace_back(LAUNCH_ENV_ENTRY);
    env_array.clear();
    for (std::string &e : env_storage) env_array.push_back(e.data());
    env_array.push_back(nullptr);
    static char sender[CRASHCATCH_PATH_MAX + 1], host[CRASHCATCH_HOST_MAX + 1], port[CC_PORT_TEXT_MAX];
    memcpy(sender, s->sender, sizeof sender);
    memcpy(host, s->host, sizeof host);
    memcpy(port, s->port, sizeof port);
    char **v[2] = {argv_full, argv_alone};
    char *tokens[2] = {token_full, token_alone};
    for (int i = 0; i < 2; i++) {
        v[i][LAUNCH_ARG_PATH] = sender, v[i][LAUNCH_ARG_HOST] = host, v[i][LAUNCH_ARG_PORT] = port;
        v[i][LAUNCH_ARG_DATA] = tokens[i], v[i][LAUNCH_MAX_TOKENS] = nullptr;
    }
}

} // namespace

int ccplat_exe_path(char *buf, uint32_t size)
{
    ssize_t n = readlink("/proc/self/exe", buf, size - 1);
    if (n <= 0 || (size_t)n >= size - 1) return -1;
    buf[n] = '\0';
    return 0;
}

void ccplat_os_text(char *out, uint32_t size)
{
    utsname u;
    char text[2 * sizeof u.release];
    /* The system's name and release; never the node name, which names
     * the player's machine. */
    if (uname(&u) == 0)
        snprintf(text, sizeof text, "%.40s %.40s", u.sysname, u.release);
    else
        snprintf(text, sizeof text, "POSIX");
    ccrec_copy_text(out, size, text);
}

int ccplat_install(const cc_settings *s)
{
    prepare_launch(s);
    const char *dbg = getenv("CRASHSEND_DEBUG");
    debug_on = dbg && dbg[0];
    main_tid = (pid_t)syscall(SYS_gettid);
    pthread_attr_t attr;
    main_stack_hi = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void *lo = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &lo, &size) == 0) main_stack_hi = (uintptr_t)lo + size;
        pthread_attr_destroy(&attr);
    }
    module_adds = module_subs = ~0ull;
    refresh_modules(true);

    if (pipe2(safe_pipe, O_CLOEXEC | O_NONBLOCK) != 0) safe_pipe[0] = safe_pipe[1] = -1;
    altstack = mmap(nullptr, altstack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                    -1, 0);
    if (altstack == MAP_FAILED) {
        altstack = nullptr;
        ccplat_uninstall();
        return CRASHCATCH_SYSTEM;
    }
    stack_t ss;
    ss.ss_sp = altstack, ss.ss_size = altstack_size, ss.ss_flags = 0;
    if (sigaltstack(&ss, &old_altstack) != 0) {
        munmap(altstack, altstack_size);
        altstack = nullptr;
        ccplat_uninstall();
        return CRASHCATCH_SYSTEM;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : fatal_signals) sigaddset(&sa.sa_mask, sig);
    for (int i = 0; i < nfatal; i++) {
        if (sigaction(fatal_signals[i], &sa, &old_actions[i]) != 0) {
            for (int j = 0; j < i; j++) sigaction(fatal_signals[j], &old_actions[j], nullptr);
            sigaltstack(&old_altstack, nullptr);
            munmap(altstack, altstack_size);
            altstack = nullptr;
            ccplat_uninstall(); /* the pipe and the prepared environment */
            return CRASHCATCH_SYSTEM;
        }
    }
    /* A real-time signal no one is likely to use: its handler holds a
     * thread while a crash is reported. Not having it only means the
     * other threads run on. */
    stop_released.store(0);
    stop_signal = SIGRTMAX - 3;
    struct sigaction st;
    memset(&st, 0, sizeof st);
    st.sa_handler = on_stop;
    st.sa_flags = SA_ONSTACK | SA_RESTART;
    sigfillset(&st.sa_mask);
    if (stop_signal <= SIGRTMIN || sigaction(stop_signal, &st, &old_stop_action) != 0)
        stop_signal = 0;
    crashing.store(0);
    pending_code.store(0);
    return CRASHCATCH_OK;
}

int ccplat_uninstall(void)
{
    if (stop_signal > 0) sigaction(stop_signal, &old_stop_action, nullptr);
    stop_signal = 0;
    if (altstack) {
        for (int i = 0; i < nfatal; i++) sigaction(fatal_signals[i], &old_actions[i], nullptr);
        sigaltstack(&old_altstack, nullptr);
        munmap(altstack, altstack_size);
        altstack = nullptr;
    }
    for (int &fd : safe_pipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    env_array.clear();
    env_storage.clear();
    return CRASHCATCH_OK;
}

void ccplat_refresh_modules(void) { refresh_modules(false); }

void ccplat_walk_setup(ccrec_walk_in *w, ccrec_modules *mods)
{
    *mods = module_tables[module_index.load(std::memory_order_acquire)];
    w->word = sizeof(void *);
    w->stack_hi = (pid_t)syscall(SYS_gettid) == main_tid ? main_stack_hi : thread_stack_hi;
    w->read = safe_read, w->ctx = nullptr, w->mods = mods;
}

int ccplat_thread_init(void)
{
    stack_t cur;
    if (thread_altstack || (sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE) &&
                            cur.ss_sp == altstack && altstack))
        return CRASHCATCH_OK;
    void *mem = mmap(nullptr, altstack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
    if (mem == MAP_FAILED) return CRASHCATCH_SYSTEM;
    stack_t ss;
    ss.ss_sp = mem, ss.ss_size = altstack_size, ss.ss_flags = 0;
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(mem, altstack_size);
        return CRASHCATCH_SYSTEM;
    }
    thread_altstack = mem;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void *lo = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &lo, &size) == 0) thread_stack_hi = (uintptr_t)lo + size;
        pthread_attr_destroy(&attr);
    }
    return CRASHCATCH_OK;
}

int ccplat_thread_fini(void)
{
    if (!thread_altstack) return CRASHCATCH_OK;
    stack_t off;
    memset(&off, 0, sizeof off);
    off.ss_flags = SS_DISABLE;
    if (sigaltstack(&off, nullptr) == 0) munmap(thread_altstack, altstack_size);
    thread_altstack = nullptr;
    thread_stack_hi = 0;
    return CRASHCATCH_OK;
}

int ccplat_launch_report(const uint8_t *data, uint32_t n)
{
    static char token[REPORTHEX_TOKEN_MAX];
    if (reporthex_encode(data, n, token) < 0) return -1;
    char *argv[LAUNCH_MAX_TOKENS + 1];
    memcpy(argv, argv_full, sizeof argv);
    argv[LAUNCH_ARG_DATA] = token;
    /* The sender is the grandchild: the middle child ends at once, so the
     * game has no child to collect and the sender outlives nothing. */
    int gate[2];
    if (pipe2(gate, O_CLOEXEC) != 0) return -1;
    pid_t mid = fork();
    if (mid < 0) {
        close(gate[0]);
        close(gate[1]);
        return -1;
    }
    if (mid == 0) {
        close(gate[0]);
        pid_t pid = fork();
        if (pid == 0) {
            /* A session of its own: the sender lives on when the game's
             * terminal session or process group ends or is signalled. It
             * keeps the terminal as its standard input and output. */
            setsid();
            close_from(3, gate[1]);
            execve(argv[0], argv, env_array.data());
            char failed = 1;
            if (write(gate[1], &failed, 1) < 0) {
            }
            _exit(127);
        }
        _exit(pid < 0 ? 1 : 0);
    }
    close(gate[1]);
    int status = 0;
    while (waitpid(mid, &status, 0) < 0 && errno == EINTR) {
    }
    /* Nothing to read: the sender's execve closed the gate. */
    char failed = 0;
    ssize_t r;
    while ((r = read(gate[0], &failed, 1)) < 0 && errno == EINTR) {
    }
    close(gate[0]);
    bool started = WIFEXITED(status) && WEXITSTATUS(status) == 0 && r == 0;
    return started ? 0 : -1;
}

void ccplat_soft_crash(uint32_t code)
{
    /* Into the signal handler, whose context is taken right here. */
    pending_code.store(code);
    sigset_t abrt;
    sigemptyset(&abrt);
    sigaddset(&abrt, SIGABRT);
    sigprocmask(SIG_UNBLOCK, &abrt, nullptr);
    raise(SIGABRT);
    _exit(128 + SIGABRT);
}
