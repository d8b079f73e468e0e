// benchcapture.cpp - the capture install figure's configuration and its
// baseline.
#include "bench/benchcapture.h"

#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/mman.h>
#endif

void bench_capture_config(crashcatch_config *cfg, const char *product)
{
    crashcatch_defaults(cfg);
    cfg->host = "127.0.0.1";
    cfg->port = 4711;
    cfg->product = product;
    cfg->sender = "/nonexistent/crashsend";
    cfg->log_path = "/nonexistent/crash.log";
}

#ifdef _WIN32
namespace {
DWORD WINAPI bench_idle(LPVOID event)
{
    WaitForSingleObject((HANDLE)event, INFINITE);
    return 0;
}
} // namespace

void bench_capture_baseline(void)
{
    LPTOP_LEVEL_EXCEPTION_FILTER old = SetUnhandledExceptionFilter(nullptr);
    HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE t = CreateThread(nullptr, 256 * 1024, bench_idle, ev, STACK_SIZE_PARAM_IS_A_RESERVATION,
                            nullptr);
    SetEvent(ev);
    if (t) {
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
    }
    CloseHandle(ev);
    SetUnhandledExceptionFilter(old);
}
#else
void bench_capture_baseline(void)
{
    const int sigs[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
    struct sigaction old[6], sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    void *m = mmap(nullptr, 128 * 1024, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    stack_t ss{m, 0, 128 * 1024}, prev;
    sigaltstack(&ss, &prev);
    for (int i = 0; i < 6; i++) sigaction(sigs[i], &sa, &old[i]);
    for (int i = 0; i < 6; i++) sigaction(sigs[i], &old[i], nullptr);
    sigaltstack(&prev, nullptr);
    munmap(m, 128 * 1024);
}
#endif
