/* kern_win32.cpp - the kernel layer on Windows: the real calls. */
#include "util/kern.h"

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

extern "C" const kern_ops kern_platform = {
    kw_command_line, kw_get_env, kw_create_mutex, kw_last_error, kw_close_handle,
    kw_module_handle, kw_sleep, kw_system_time, kw_tick_count, kw_temp_path,
};

extern "C" void kern_set_args(int, char **) {}
