/* crashmap.cpp - the names of the product's codes, registers and access
 * kinds, for every reader that labels a record. */
#include "crashrec/crashmap.h"

#include <ctype.h>
#include <string.h>

namespace {

/* Every code this product names: the name Windows gives it, and the signal
 * a native capture caught for it (null: the same name on every system). */
struct code_names {
    uint32_t code;
    const char *name;
    const char *native;
};

const code_names known_codes[] = {
    {CRASHMAP_CODE_ACCESS, "access violation", "SIGSEGV"},
    {CRASHMAP_CODE_IN_PAGE, "in-page error", "SIGBUS"},
    {CRASHMAP_CODE_INVALID_PARAM, "invalid parameter", 0},
    {CRASHMAP_CODE_ILLEGAL, "illegal instruction", "SIGILL"},
    {CRASHMAP_CODE_DIV_ZERO, "integer divide by zero", "SIGFPE (integer divide by zero)"},
    {CRASHMAP_CODE_INT_OVERFLOW, "integer overflow", "SIGFPE (integer overflow)"},
    {CRASHMAP_CODE_FLT, "floating-point error", "SIGFPE (floating-point error)"},
    {CRASHMAP_CODE_PRIV, "privileged instruction", 0},
    {CRASHMAP_CODE_STACK, "stack overflow", "SIGSEGV (stack overflow)"},
    {CRASHMAP_CODE_BREAKPOINT, "breakpoint", "SIGTRAP"},
    {CRASHMAP_CODE_ABORT, "abort", "SIGABRT"},
    {CRASHMAP_CODE_REPORT, "report", 0},
    {CRASHMAP_CODE_PURECALL, "pure virtual call", "SIGABRT (pure virtual call)"},
    {CRASHMAP_CODE_TERMINATE, "terminate", "SIGABRT (terminate)"},
    {CRASHMAP_CODE_NONFATAL, "non-fatal report", 0},
    {CRASHMAP_CODE_RERAISED, "re-raised signal", 0},
    /* Windows only: what a game meets from its runtime and the system. */
    {CRASHMAP_CODE_STACK_BUFFER_OVERRUN, "stack buffer overrun", 0},
    {CRASHMAP_CODE_HEAP_CORRUPTION, "heap corruption", 0},
    {CRASHMAP_CODE_CXX_EXCEPTION, "C++ exception", 0},
    {CRASHMAP_CODE_INVALID_CRT_PARAM, "invalid C runtime parameter", 0},
    {CRASHMAP_CODE_ASSERTION, "assertion failure", 0},
    {CRASHMAP_CODE_INVALID_HANDLE, "invalid handle", 0},
    {CRASHMAP_CODE_NO_MEMORY, "out of memory", 0},
    {CRASHMAP_CODE_NONCONTINUABLE, "noncontinuable exception", 0},
    {CRASHMAP_CODE_ARRAY_BOUNDS, "array bounds exceeded", 0},
    {CRASHMAP_CODE_FLT_DIV_ZERO, "floating-point divide by zero", 0},
    {CRASHMAP_CODE_FLT_OVERFLOW, "floating-point overflow", 0},
    {CRASHMAP_CODE_FLT_UNDERFLOW, "floating-point underflow", 0},
    {CRASHMAP_CODE_FLT_STACK, "floating-point stack check", 0},
    {CRASHMAP_CODE_MISALIGNMENT, "datatype misalignment", 0},
    {CRASHMAP_CODE_SINGLE_STEP, "single step", 0},
    {CRASHMAP_CODE_DLL_NOT_FOUND, "DLL not found", 0},
    {CRASHMAP_CODE_ENTRY_NOT_FOUND, "entry point not found", 0},
    {CRASHMAP_CODE_DLL_INIT_FAILED, "DLL initialization failed", 0},
};

const code_names *find_code(uint32_t code)
{
    for (const code_names &c : known_codes)
        if (c.code == code) return &c;
    return 0;
}

/* Whether text ends with suffix, letters compared without case. */
bool ends_with_nocase(const char *text, const char *suffix)
{
    size_t n = strlen(text), k = strlen(suffix);
    if (n < k) return false;
    for (size_t i = 0; i < k; i++)
        if (tolower((unsigned char)text[n - k + i]) != suffix[i]) return false;
    return true;
}

} // namespace

extern "C" const char *crashmap_code_name(uint32_t code)
{
    const code_names *c = find_code(code);
    return c ? c->name : 0;
}

extern "C" const char *crashmap_code_label(uint32_t code, int native)
{
    const code_names *c = find_code(code);
    if (!c) return 0;
    return native && c->native ? c->native : c->name;
}

extern "C" int crashmap_os_native(const char *os)
{
    return os && *os && strncmp(os, CRASHMAP_OS_WINDOWS, strlen(CRASHMAP_OS_WINDOWS)) != 0;
}

extern "C" int crashmap_module_native(const char *name)
{
    return name && *name && !ends_with_nocase(name, ".exe") && !ends_with_nocase(name, ".dll");
}

extern "C" const char *crashmap_reg_name(uint32_t index)
{
    static const char *const names[CRASHMAP_REG_COUNT] = {
        "EAX", "EBX", "ECX", "EDX", "ESI", "EDI", "EBP", "ESP", "EIP",
        "EFLAGS", "CS", "DS", "ES", "FS", "GS", "SS", "accessed"};
    return index < CRASHMAP_REG_COUNT ? names[index] : 0;
}

extern "C" const char *crashmap_access_name(uint32_t kind)
{
    switch (kind) {
    case CRASHMAP_ACCESS_READ: return "read";
    case CRASHMAP_ACCESS_WRITE: return "write";
    case CRASHMAP_ACCESS_EXECUTE: return "execute";
    default: return 0;
    }
}
