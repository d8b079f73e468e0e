/* kern_win32.cpp - the kernel layer on Windows: the real calls. */
#include "util/kern.h"

#include <io.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

static const char *kw_command_line(void) { return GetCommandLineA(); }

static uint32_t kw_get_env(const char *name, char *buf, uint32_t size)
{
    return GetEnvironmentVariableA(name, buf, size);
}

static void *kw_create_mutex(const char *name) { return CreateMutexA(NULL, FALSE, name); }
static uint32_t kw_last_error(void) { return GetLastError(); }
static void kw_close_handle(void *h) { CloseHandle((HANDLE)h); }
static void *kw_module_handle(void) { return (void *)GetModuleHandleA(NULL); }
static void kw_sleep(uint32_t ms) { Sleep(ms); }

static void kw_system_time(kern_systime *out)
{
    SYSTEMTIME st;
    GetSystemTime(&st);
    out->hour = st.wHour;
    out->minute = st.wMinute;
    out->second = st.wSecond;
    out->millisecond = st.wMilliseconds;
}

static uint32_t kw_tick_count(void) { return GetTickCount(); }
static uint32_t kw_temp_path(uint32_t size, char *buf) { return GetTempPathA(size, buf); }

static HANDLE kw_file_of(FILE *stream) { return (HANDLE)_get_osfhandle(_fileno(stream)); }

static void kw_lock_range(OVERLAPPED *ov)
{
    memset(ov, 0, sizeof *ov);
    ov->Offset = (DWORD)(KERN_LOCK_OFFSET & 0xFFFFFFFFu);
    ov->OffsetHigh = (DWORD)(KERN_LOCK_OFFSET >> 32);
}

static int kw_lock_file(FILE *stream)
{
    HANDLE h = kw_file_of(stream);
    if (h == INVALID_HANDLE_VALUE) return -1;
    OVERLAPPED ov;
    kw_lock_range(&ov);
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) return 1;
    return GetLastError() == ERROR_LOCK_VIOLATION ? 0 : -1;
}

static void kw_unlock_file(FILE *stream)
{
    HANDLE h = kw_file_of(stream);
    if (h == INVALID_HANDLE_VALUE) return;
    OVERLAPPED ov;
    kw_lock_range(&ov);
    UnlockFileEx(h, 0, 1, 0, &ov);
}

static int kw_set_end_of_file(FILE *stream, uint32_t size)
{
    HANDLE h = kw_file_of(stream);
    if (h == INVALID_HANDLE_VALUE) return 0;
    LARGE_INTEGER at;
    at.QuadPart = size;
    return SetFilePointerEx(h, at, NULL, FILE_BEGIN) && SetEndOfFile(h);
}

extern "C" const kern_ops kern_platform = {
    kw_command_line, kw_get_env, kw_create_mutex, kw_last_error, kw_close_handle,
    kw_module_handle, kw_sleep, kw_system_time, kw_tick_count, kw_temp_path,
    kw_lock_file, kw_unlock_file, kw_set_end_of_file,
};

extern "C" void kern_set_args(int, char **) {}
