/* crashcatch_win32.cpp - the capture on Windows. The unhandled-exception
 * filter and the runtime's other ways to die (abort, invalid parameter,
 * pure call, std::terminate) do as little as possible on the crashed
 * thread: they hand the exception's context to a thread created at
 * install, with a stack of its own, and wait for it. That thread reads
 * the crashed thread's stack through ReadProcessMemory (which fails
 * instead of faulting), builds the record, counts it in the crash log
 * with the Win32 file calls on memory that was there before the crash
 * (never the C runtime's stdio or heap, whose lock the crashed thread may
 * hold), and starts the sender with CreateProcessA, from a command line
 * and an environment prepared at install. The game then ends with the
 * exception's code.
 *
 * Only the first crashing thread is handled; others wait for the end. A
 * crash on the handler thread, or a second one on the crashed thread,
 * ends the process at once. The wait for the handler is bounded. The
 * system's file and process calls may take the process heap's lock
 * inside the system: when the crash left it held (a crash inside the
 * allocator, where the C runtime's heap is the process heap), the handler
 * stops in them. The crashed thread, which holds that lock and may take
 * it again, then starts the sender itself with the record alone. */
#include "crashcatch/cc_internal.h"

#include <windows.h>
#include <tlhelp32.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "crashcatch/cccfi.h"
#include "crashlog/logentry.h"
#include "util/kern.h"

const char *const ccplat_sender_name = "crashsend.exe";

namespace {

/* The handler's stack: the walk, the record and the report data. */
constexpr SIZE_T handler_stack = 256 * 1024;
/* How long the crashed thread waits for the handler: the crash log (its
 * lock waited for CRASHLOG_LOCK_WAIT_MS at most) and the sender's start,
 * with a wide margin for a slow disk. */
constexpr DWORD handler_wait_ms = 15000;
/* How long the handler may stay in one step before the crashed thread
 * takes over: past the crash log's lock wait and its reads and writes. */
constexpr DWORD stall_ms = CRASHLOG_LOCK_WAIT_MS + 1000;
constexpr DWORD refresh_interval_ms = 1000;

LPTOP_LEVEL_EXCEPTION_FILTER old_filter;
void(__cdecl *old_abort)(int);
HANDLE handler_thread, crash_event, done_event;
DWORD handler_tid;
volatile LONG crashing; /* the id of the thread being reported */
volatile LONG stopping;

/* What the crashed thread hands over. */
EXCEPTION_POINTERS *crash_ep;
uint32_t crash_code;
uint64_t crash_stack_hi;

ccrec_modules module_tables[2];
volatile LONG module_index;
DWORD module_refreshed_at;
CRITICAL_SECTION module_writer;
bool module_writer_ready;

/* "SENDER" HOST PORT and room for the token; the environment block. */
char *command_line;
char *alone_line; /* the same, for the record alone */
size_t command_fixed; /* where the token goes */

/* The handler's progress, so that the crashed thread can tell a step
 * that does not end; a step is claimed before it is done, and a step the
 * crashed thread took over is never finished by the handler. */
enum : LONG { STEP_WAIT, STEP_BUILT, STEP_LOG, STEP_LOGGED, STEP_LAUNCH, STEP_DONE, STEP_TAKEN };
volatile LONG step;
uint8_t data_alone[LOGENTRY_HEADER + RECBUF_MAX];
char *env_block;

ccrec_crash crash;
ccrec_product product;
ccrec_modules crash_modules;
recbuf record, log_record;
uint8_t report_data[REPORT_DATA_MAX];
uint8_t log_image[CCREC_LOG_IMAGE];

typedef void(__cdecl *invalid_param_fn)(const wchar_t *, const wchar_t *, const wchar_t *,
                                        unsigned int, uintptr_t);
typedef invalid_param_fn(__cdecl *set_invalid_param_fn)(invalid_param_fn);
typedef void(__cdecl *purecall_fn)(void);
typedef purecall_fn(__cdecl *set_purecall_fn)(purecall_fn);
set_invalid_param_fn set_invalid_param;
invalid_param_fn old_invalid_param;
set_purecall_fn set_purecall;
purecall_fn old_purecall;

int safe_read(void *, uint64_t addr, void *dst, uint32_t n)
{
    SIZE_T got = 0;
    if (addr > 0xFFFFFFFFull || addr + n > 0x100000000ull) return -1;
    return ReadProcessMemory(GetCurrentProcess(), (LPCVOID)(uintptr_t)addr, dst, n, &got) &&
                   got == n
               ? 0
               : -1;
}

/* Indexes of the modules' unwind tables, made outside a crash the first
 * time a module is seen and kept until uninstall: a crash reads them
 * through the module table, never frees them. */
struct unwind_index {
    uint64_t base;
    uint32_t stamp, size;
    uint64_t *entries;
    uint32_t count;
    SIZE_T bytes;
};
unwind_index unwind_indexes[CCREC_MODULES_MAX];
uint32_t unwind_index_count;

/* MinGW images keep .eh_frame under a long name that only the file's
 * string table spells out: the section is found by what it holds, a
 * read-only data section that starts with a CIE. */
bool looks_like_eh_frame(const IMAGE_SECTION_HEADER &sh, uint64_t base)
{
    const DWORD want = IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ;
    const DWORD refuse = IMAGE_SCN_MEM_WRITE | IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_DISCARDABLE;
    if ((sh.Characteristics & want) != want || (sh.Characteristics & refuse)) return false;
    if (memcmp(sh.Name, ".eh_fram", 8) != 0 && sh.Name[0] != '/') return false;
    uint8_t head[9];
    if (sh.Misc.VirtualSize < 16 || safe_read(nullptr, base + sh.VirtualAddress, head, 9) != 0)
        return false;
    uint32_t len, id;
    memcpy(&len, head, 4);
    memcpy(&id, head + 4, 4);
    return len >= 8 && len < sh.Misc.VirtualSize && id == 0 && (head[8] == 1 || head[8] == 3);
}

/* Whether the size bytes at p are committed and readable, page run by
 * page run. */
bool readable(const uint8_t *p, uint32_t size)
{
    const DWORD ok = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                     PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    const uintptr_t end = (uintptr_t)p + size;
    for (uintptr_t at = (uintptr_t)p; at < end;) {
        MEMORY_BASIC_INFORMATION mbi;
        if (VirtualQuery((LPCVOID)at, &mbi, sizeof mbi) == 0 || mbi.State != MEM_COMMIT ||
            !(mbi.Protect & ok) || (mbi.Protect & PAGE_GUARD))
            return false;
        at = (uintptr_t)mbi.BaseAddress + mbi.RegionSize;
    }
    return true;
}

/* The index of the module at base (its section sh), made now if new. */
const unwind_index *index_for(uint64_t base, uint32_t stamp, const IMAGE_SECTION_HEADER &sh)
{
    for (uint32_t i = 0; i < unwind_index_count; i++)
        if (unwind_indexes[i].base == base && unwind_indexes[i].stamp == stamp &&
            unwind_indexes[i].size == sh.Misc.VirtualSize)
            return unwind_indexes[i].entries ? &unwind_indexes[i] : nullptr;
    if (unwind_index_count == CCREC_MODULES_MAX) return nullptr;
    unwind_index &x = unwind_indexes[unwind_index_count++];
    memset(&x, 0, sizeof x);
    x.base = base, x.stamp = stamp, x.size = sh.Misc.VirtualSize;
    const uint32_t size = sh.Misc.VirtualSize;
    if (size > (64u << 20)) return nullptr;
    /* Outside a crash the section is read where the image maps it, once
     * its pages are known to be there. */
    const uint64_t at = base + sh.VirtualAddress;
    const uint8_t *sec = (const uint8_t *)(uintptr_t)at;
    if (!readable(sec, size)) return nullptr;
    {
        uint32_t n = cccfi_index(sec, size, at, base, 4, nullptr, 0);
        SIZE_T bytes = (SIZE_T)n * sizeof(uint64_t);
        uint64_t *e = n ? (uint64_t *)VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE,
                                                   PAGE_READWRITE)
                        : nullptr;
        if (e && cccfi_index(sec, size, at, base, 4, e, n) == n) {
            x.entries = e, x.count = n, x.bytes = bytes;
        } else if (e) {
            VirtualFree(e, 0, MEM_RELEASE);
        }
    }
    return x.entries ? &x : nullptr;
}

void release_indexes()
{
    for (uint32_t i = 0; i < unwind_index_count; i++)
        if (unwind_indexes[i].entries) VirtualFree(unwind_indexes[i].entries, 0, MEM_RELEASE);
    unwind_index_count = 0;
}

/* The extent, code and link time stamp of the image at base, read from
 * its headers in memory; with its unwind table's index when with_tables
 * (outside a crash only). */
bool pe_module(uint64_t base, ccrec_module *m, bool with_tables)
{
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS32 nt;
    if (safe_read(nullptr, base, &dos, sizeof dos) != 0 || dos.e_magic != IMAGE_DOS_SIGNATURE ||
        dos.e_lfanew <= 0 || dos.e_lfanew > 0x10000 ||
        safe_read(nullptr, base + (uint32_t)dos.e_lfanew, &nt, sizeof nt) != 0 ||
        nt.Signature != IMAGE_NT_SIGNATURE)
        return false;
    m->base = m->lo = base;
    m->hi = base + nt.OptionalHeader.SizeOfImage;
    m->stamp = nt.FileHeader.TimeDateStamp;
    m->code_lo = m->code_hi = 0;
    uint64_t sect = base + (uint32_t)dos.e_lfanew + 4 + sizeof(IMAGE_FILE_HEADER) +
                    nt.FileHeader.SizeOfOptionalHeader;
    for (uint32_t i = 0; i < nt.FileHeader.NumberOfSections && i < 96; i++) {
        IMAGE_SECTION_HEADER sh;
        if (safe_read(nullptr, sect + i * sizeof sh, &sh, sizeof sh) != 0) break;
        if (with_tables && !m->fde_index && looks_like_eh_frame(sh, base)) {
            if (const unwind_index *x = index_for(base, m->stamp, sh)) {
                m->fde_index = x->entries;
                m->fde_count = x->count;
            }
        }
        if (!(sh.Characteristics & IMAGE_SCN_MEM_EXECUTE)) continue;
        uint64_t lo = base + sh.VirtualAddress, hi = lo + sh.Misc.VirtualSize;
        if (m->code_hi == 0 || lo < m->code_lo) m->code_lo = lo;
        if (hi > m->code_hi) m->code_hi = hi;
    }
    return true;
}

void refresh_modules(bool force)
{
    if (!module_writer_ready) return;
    EnterCriticalSection(&module_writer);
    DWORD now = GetTickCount();
    if (force || now - module_refreshed_at >= refresh_interval_ms) {
        LONG next = 1 - module_index;
        ccrec_modules *t = &module_tables[next];
        t->count = 0;
        HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, GetCurrentProcessId());
        if (snap != INVALID_HANDLE_VALUE) {
            MODULEENTRY32 me;
            me.dwSize = sizeof me;
            for (BOOL ok = Module32First(snap, &me); ok && t->count < CCREC_MODULES_MAX;
                 ok = Module32Next(snap, &me)) {
                ccrec_module &m = t->mod[t->count];
                memset(&m, 0, sizeof m);
                if (!pe_module((uintptr_t)me.modBaseAddr, &m, true)) continue;
                ccrec_copy_text(m.name, sizeof m.name, me.szModule);
                t->count++;
            }
            CloseHandle(snap);
            InterlockedExchange(&module_index, next);
        }
        module_refreshed_at = now;
    }
    LeaveCriticalSection(&module_writer);
}

/* The crash's modules: those known, and the image that holds the
 * faulting instruction when it came after the last look. */
void crash_module_table(uint64_t pc)
{
    crash_modules = module_tables[module_index];
    if (ccrec_module_at(&crash_modules, pc) || crash_modules.count >= CCREC_MODULES_MAX) return;
    MEMORY_BASIC_INFORMATION mbi;
    if (VirtualQuery((LPCVOID)(uintptr_t)pc, &mbi, sizeof mbi) == 0 || mbi.Type != MEM_IMAGE)
        return;
    ccrec_module &m = crash_modules.mod[crash_modules.count];
    memset(&m, 0, sizeof m);
    if (pe_module((uintptr_t)mbi.AllocationBase, &m, false)) crash_modules.count++;
}

void gather()
{
    const CONTEXT *c = crash_ep->ContextRecord;
    const EXCEPTION_RECORD *er = crash_ep->ExceptionRecord;
    memset(&crash, 0, sizeof crash);
    crash.code = crash_code;
    crash.pc = c->Eip;
    const DWORD regs[16] = {c->Eax, c->Ebx, c->Ecx, c->Edx, c->Esi, c->Edi, c->Ebp, c->Esp,
                            c->Eip, c->EFlags, c->SegCs, c->SegDs, c->SegEs, c->SegFs, c->SegGs,
                            c->SegSs};
    for (int i = 0; i < 16; i++) crash.regs[i] = regs[i];
    if (crash.code == CRASHMAP_CODE_ACCESS && er->NumberParameters >= 2) {
        crash.access = (uint32_t)er->ExceptionInformation[0];
        crash.addr = (uint32_t)er->ExceptionInformation[1];
    }
    if (safe_read(nullptr, crash.pc, crash.code_bytes, 16) != 0)
        for (uint32_t i = 0; i < 16; i++)
            if (safe_read(nullptr, crash.pc + i, crash.code_bytes + i, 1) != 0)
                crash.code_bytes[i] = 0;
    crash_module_table(crash.pc);
    ccrec_walk_in w;
    memset(&w, 0, sizeof w);
    /* By their DWARF numbers: eax ecx edx ebx esp ebp esi edi eip. */
    const DWORD dwarf[9] = {c->Eax, c->Ecx, c->Edx, c->Ebx, c->Esp, c->Ebp, c->Esi, c->Edi, c->Eip};
    for (int i = 0; i < 9; i++) w.regs[i] = dwarf[i];
    w.regs_known = (1u << 9) - 1;
    w.pc = c->Eip, w.sp = c->Esp, w.fp = c->Ebp, w.word = 4;
    w.stack_hi = crash_stack_hi;
    w.read = safe_read, w.ctx = nullptr, w.mods = &crash_modules;
    crash.frame_count = ccrec_walk(&w, crash.frames, CCREC_FRAMES_MAX);
    product = cc_active.product;
    cc_context_copy(product.context);
}

bool start_sender(char *line)
{
    STARTUPINFOA si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    if (!CreateProcessA(nullptr, line, nullptr, nullptr, FALSE, 0, env_block, nullptr, &si, &pi))
        return false;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}

/* The facts gathered and the record built, in both forms. */
bool build_record()
{
    gather();
    uint32_t kept = 0;
    return ccrec_build(&crash, &product, &crash_modules, &record, &kept) == ST_OK &&
           ccrec_build_log_form(&crash, &product, &crash_modules, kept, &log_record) == ST_OK;
}

DWORD WINAPI handler_main(LPVOID)
{
    WaitForSingleObject(crash_event, INFINITE);
    if (stopping) return 0;
    if (build_record() &&
        InterlockedCompareExchange(&step, STEP_BUILT, STEP_WAIT) == STEP_WAIT) {
        /* Counted in the log or not, the record goes: the data are the
         * record alone when the log cannot be written in time. */
        if (InterlockedCompareExchange(&step, STEP_LOG, STEP_BUILT) == STEP_BUILT) {
            int32_t n = ccrec_log_collect_raw(&ccplat_log_file, cc_active.log_path, log_image,
                                              &record, &log_record, cc_active.history,
                                              CCREC_LOG_LIMIT, report_data, sizeof report_data,
                                              nullptr);
            if (n > 0 && reporthex_encode(report_data, (uint32_t)n, command_line + command_fixed) > 0 &&
                InterlockedCompareExchange(&step, STEP_LOGGED, STEP_LOG) == STEP_LOG &&
                InterlockedCompareExchange(&step, STEP_LAUNCH, STEP_LOGGED) == STEP_LOGGED)
                start_sender(command_line);
        }
    }
    InterlockedCompareExchange(&step, STEP_DONE, STEP_LAUNCH);
    SetEvent(done_event);
    return 0;
}

/* On the crashed thread, when the handler stopped in a step: the sender
 * started with the record alone (the log is what may be stuck; the record
 * built here when the handler had not built it), or with the data the
 * handler made when it stopped in the sender's start. */
void take_over(LONG at)
{
    if (InterlockedCompareExchange(&step, STEP_TAKEN, at) != at) return;
    if (at == STEP_LAUNCH) {
        start_sender(command_line);
        return;
    }
    /* Stopped before the record was built (the system's memory calls can
     * need the lock too): built here, where that lock is held already. */
    if (at == STEP_WAIT && !build_record()) return;
    int32_t n = logentry_encode(&record, 1, data_alone, sizeof data_alone);
    memcpy(alone_line, command_line, command_fixed);
    if (n > 0 && reporthex_encode(data_alone, (uint32_t)n, alone_line + command_fixed) > 0)
        start_sender(alone_line);
}

/* The top of the calling thread's stack, from its thread information
 * block (FS:[4] on 32-bit x86). */
uint64_t stack_base()
{
#if defined(__i386__)
    uint32_t base;
    __asm__ volatile("movl %%fs:0x04, %0" : "=r"(base));
    return base;
#else
    return (uintptr_t)((NT_TIB *)NtCurrentTeb())->StackBase;
#endif
}

/* Hands the crash to the handler thread and waits for it. */
void hand_over(EXCEPTION_POINTERS *ep, uint32_t code)
{
    DWORD self = GetCurrentThreadId();
    if (self == handler_tid) TerminateProcess(GetCurrentProcess(), code);
    LONG before = InterlockedCompareExchange(&crashing, (LONG)self, 0);
    if (before == (LONG)self) TerminateProcess(GetCurrentProcess(), code);
    if (before != 0) {
        for (;;) Sleep(INFINITE);
    }
    crash_ep = ep;
    crash_code = code;
    crash_stack_hi = stack_base();
    SetEvent(crash_event);
    /* Bounded, in slices: a step that does not end is taken over. */
    LONG seen = step;
    DWORD since = GetTickCount(), start = since;
    while (WaitForSingleObject(done_event, 50) == WAIT_TIMEOUT) {
        DWORD now = GetTickCount();
        if (now - start >= handler_wait_ms) return;
        LONG at = step;
        if (at != seen) {
            seen = at, since = now;
        } else if (now - since >= stall_ms &&
                   (at == STEP_WAIT || at == STEP_LOG || at == STEP_LAUNCH)) {
            take_over(at);
            return;
        }
    }
}

LONG WINAPI on_exception(EXCEPTION_POINTERS *ep)
{
    uint32_t code = ep->ExceptionRecord->ExceptionCode;
    hand_over(ep, code);
    if (old_filter && old_filter(ep) == EXCEPTION_CONTINUE_EXECUTION)
        return EXCEPTION_CONTINUE_EXECUTION;
    TerminateProcess(GetCurrentProcess(), code);
    return EXCEPTION_EXECUTE_HANDLER;
}

void __cdecl on_abort(int) { ccplat_soft_crash(CRASHMAP_CODE_ABORT); }

void __cdecl on_invalid_param(const wchar_t *, const wchar_t *, const wchar_t *, unsigned int,
                              uintptr_t)
{
    ccplat_soft_crash(CRASHMAP_CODE_INVALID_PARAM);
}

void __cdecl on_purecall(void) { ccplat_soft_crash(CRASHMAP_CODE_PURECALL); }

bool prepare_launch(const cc_settings *s)
{
    size_t fixed = strlen(s->sender) + strlen(s->host) + strlen(s->port) + 8;
    command_line = (char *)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY,
                                     fixed + REPORTHEX_TOKEN_MAX);
    alone_line = (char *)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY,
                                   fixed + REPORTHEX_TOKEN_MAX);
    if (!command_line || !alone_line) return false;
    int n = snprintf(command_line, fixed, "\"%s\" %s %s ", s->sender, s->host, s->port);
    if (n < 0 || (size_t)n >= fixed) return false;
    command_fixed = (size_t)n;

    /* The game's environment with the sender's flag in place of any other value. */
    char *env = GetEnvironmentStringsA();
    size_t total = 0;
    for (const char *e = env; e && *e; e += strlen(e) + 1) total += strlen(e) + 1;
    static const char flag[] = LAUNCH_ENV_ENTRY;
    env_block = (char *)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, total + sizeof flag + 1);
    if (!env_block) {
        if (env) FreeEnvironmentStringsA(env);
        return false;
    }
    char *out = env_block;
    for (const char *e = env; e && *e; e += strlen(e) + 1) {
        if (_strnicmp(e, LAUNCH_ENV_PREFIX, LAUNCH_ENV_PREFIX_LEN) == 0) continue;
        size_t len = strlen(e) + 1;
        memcpy(out, e, len);
        out += len;
    }
    memcpy(out, flag, sizeof flag);
    out[sizeof flag] = '\0';
    if (env) FreeEnvironmentStringsA(env);
    return true;
}

void release_launch()
{
    if (command_line) HeapFree(GetProcessHeap(), 0, command_line);
    if (alone_line) HeapFree(GetProcessHeap(), 0, alone_line);
    alone_line = nullptr;
    if (env_block) HeapFree(GetProcessHeap(), 0, env_block);
    command_line = env_block = nullptr;
}

template <typename F> F runtime_entry(const char *name)
{
    const char *crts[] = {"msvcrt.dll", "ucrtbase.dll"};
    for (const char *crt : crts) {
        HMODULE h = GetModuleHandleA(crt);
        FARPROC f = h ? GetProcAddress(h, name) : nullptr;
        if (f) return (F)(void *)f;
    }
    return nullptr;
}

/* --- the crash log through the Win32 file calls ------------------------------ */

void *lf_open(const char *path)
{
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : (void *)h;
}

void lock_range(OVERLAPPED *ov)
{
    memset(ov, 0, sizeof *ov);
    ov->Offset = (DWORD)(KERN_LOCK_OFFSET & 0xFFFFFFFFu);
    ov->OffsetHigh = (DWORD)(KERN_LOCK_OFFSET >> 32);
}

int lf_lock(void *f)
{
    OVERLAPPED ov;
    lock_range(&ov);
    if (LockFileEx((HANDLE)f, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov))
        return 1;
    return GetLastError() == ERROR_LOCK_VIOLATION ? 0 : -1;
}

void lf_unlock(void *f)
{
    OVERLAPPED ov;
    lock_range(&ov);
    UnlockFileEx((HANDLE)f, 0, 1, 0, &ov);
}

bool lf_seek(void *f, uint32_t off)
{
    return SetFilePointer((HANDLE)f, (LONG)off, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER;
}

int32_t lf_read_at(void *f, uint32_t off, uint8_t *dst, uint32_t n)
{
    DWORD got = 0;
    if (!lf_seek(f, off) || !ReadFile((HANDLE)f, dst, n, &got, nullptr)) return -1;
    return (int32_t)got;
}

int lf_write_at(void *f, uint32_t off, const uint8_t *src, uint32_t n)
{
    DWORD put = 0;
    if (!lf_seek(f, off) || !WriteFile((HANDLE)f, src, n, &put, nullptr) || put != n) return -1;
    return 0;
}

int lf_set_size(void *f, uint32_t size)
{
    return lf_seek(f, size) && SetEndOfFile((HANDLE)f) ? 0 : -1;
}

void lf_close(void *f) { CloseHandle((HANDLE)f); }
void lf_sleep(uint32_t ms) { Sleep(ms); }

} // namespace

const ccrec_file_ops ccplat_log_file = {lf_open,     lf_lock,     lf_unlock, lf_read_at,
                                        lf_write_at, lf_set_size, lf_close,  lf_sleep};

int ccplat_exe_path(char *buf, uint32_t size)
{
    DWORD n = GetModuleFileNameA(nullptr, buf, size);
    if (n == 0 || n >= size) return -1;
    buf[n] = '\0';
    return 0;
}

void ccplat_os_text(char *out, uint32_t size)
{
    OSVERSIONINFOA v;
    memset(&v, 0, sizeof v);
    v.dwOSVersionInfoSize = sizeof v;
    char text[160];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (GetVersionExA(&v))
#pragma GCC diagnostic pop
        snprintf(text, sizeof text, "Windows %lu.%lu build %lu%s%.100s", v.dwMajorVersion,
                 v.dwMinorVersion, v.dwBuildNumber, v.szCSDVersion[0] ? " " : "", v.szCSDVersion);
    else
        snprintf(text, sizeof text, "Windows");
    ccrec_copy_text(out, size, text);
}

int ccplat_install(const cc_settings *s)
{
    if (!prepare_launch(s)) {
        release_launch();
        return CRASHCATCH_SYSTEM;
    }
    if (!module_writer_ready) {
        InitializeCriticalSection(&module_writer);
        module_writer_ready = true;
    }
    refresh_modules(true);
    crash_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    done_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    stopping = 0;
    crashing = 0;
    step = STEP_WAIT;
    if (crash_event && done_event)
        handler_thread = CreateThread(nullptr, handler_stack, handler_main, nullptr,
                                      STACK_SIZE_PARAM_IS_A_RESERVATION, &handler_tid);
    if (!handler_thread) {
        if (crash_event) CloseHandle(crash_event);
        if (done_event) CloseHandle(done_event);
        crash_event = done_event = nullptr;
        release_launch();
        return CRASHCATCH_SYSTEM;
    }
    old_filter = SetUnhandledExceptionFilter(on_exception);
    old_abort = signal(SIGABRT, on_abort);
    if ((set_invalid_param = runtime_entry<set_invalid_param_fn>("_set_invalid_parameter_handler")))
        old_invalid_param = set_invalid_param(on_invalid_param);
    if ((set_purecall = runtime_entry<set_purecall_fn>("_set_purecall_handler")))
        old_purecall = set_purecall(on_purecall);
    return CRASHCATCH_OK;
}

int ccplat_uninstall(void)
{
    SetUnhandledExceptionFilter(old_filter);
    signal(SIGABRT, old_abort == SIG_ERR ? SIG_DFL : old_abort);
    if (set_invalid_param) set_invalid_param(old_invalid_param);
    if (set_purecall) set_purecall(old_purecall);
    if (handler_thread) {
        stopping = 1;
        SetEvent(crash_event);
        WaitForSingleObject(handler_thread, 5000);
        CloseHandle(handler_thread);
        handler_thread = nullptr;
    }
    if (crash_event) CloseHandle(crash_event);
    if (done_event) CloseHandle(done_event);
    crash_event = done_event = nullptr;
    release_launch();
    if (module_writer_ready) {
        EnterCriticalSection(&module_writer);
        module_tables[0].count = module_tables[1].count = 0;
        release_indexes();
        LeaveCriticalSection(&module_writer);
    }
    return CRASHCATCH_OK;
}

void ccplat_refresh_modules(void) { refresh_modules(false); }

void ccplat_walk_setup(ccrec_walk_in *w, ccrec_modules *mods)
{
    *mods = module_tables[module_index];
    w->word = 4;
    w->stack_hi = stack_base();
    w->read = safe_read, w->ctx = nullptr, w->mods = mods;
}

/* The handler runs on a thread of its own: a thread needs nothing. */
int ccplat_thread_init(void) { return CRASHCATCH_OK; }
int ccplat_thread_fini(void) { return CRASHCATCH_OK; }

int ccplat_launch_report(const uint8_t *data, uint32_t n)
{
    size_t size = command_fixed + REPORTHEX_TOKEN_MAX;
    char *line = (char *)HeapAlloc(GetProcessHeap(), 0, size);
    if (!line) return -1;
    memcpy(line, command_line, command_fixed);
    bool ok = reporthex_encode(data, n, line + command_fixed) > 0 && start_sender(line);
    HeapFree(GetProcessHeap(), 0, line);
    return ok ? 0 : -1;
}

void ccplat_soft_crash(uint32_t code)
{
    /* The context of this very call: the walk starts in the runtime
     * function that called here. */
    CONTEXT ctx;
    memset(&ctx, 0, sizeof ctx);
    RtlCaptureContext(&ctx);
    EXCEPTION_RECORD er;
    memset(&er, 0, sizeof er);
    er.ExceptionCode = code;
    er.ExceptionAddress = (PVOID)(uintptr_t)ctx.Eip;
    EXCEPTION_POINTERS ep = {&er, &ctx};
    hand_over(&ep, code);
    TerminateProcess(GetCurrentProcess(), code);
    for (;;) Sleep(INFINITE);
}
