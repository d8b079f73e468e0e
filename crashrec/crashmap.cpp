/* crashmap.cpp - the names of the product's codes, registers and access
 * kinds, for every reader that labels a record. */
#include "crashrec/crashmap.h"

extern "C" const char *crashmap_code_name(uint32_t code)
{
    switch (code) {
    case CRASHMAP_CODE_ACCESS: return "access violation";
    case CRASHMAP_CODE_IN_PAGE: return "in-page error";
    case CRASHMAP_CODE_INVALID_PARAM: return "invalid parameter";
    case CRASHMAP_CODE_ILLEGAL: return "illegal instruction";
    case CRASHMAP_CODE_DIV_ZERO: return "integer divide by zero";
    case CRASHMAP_CODE_INT_OVERFLOW: return "integer overflow";
    case CRASHMAP_CODE_FLT: return "floating-point error";
    case CRASHMAP_CODE_PRIV: return "privileged instruction";
    case CRASHMAP_CODE_STACK: return "stack overflow";
    case CRASHMAP_CODE_BREAKPOINT: return "breakpoint";
    case CRASHMAP_CODE_ABORT: return "abort";
    case CRASHMAP_CODE_REPORT: return "report";
    case CRASHMAP_CODE_PURECALL: return "pure virtual call";
    case CRASHMAP_CODE_TERMINATE: return "terminate";
    case CRASHMAP_CODE_NONFATAL: return "non-fatal report";
    case CRASHMAP_CODE_RERAISED: return "re-raised signal";
    default: return 0;
    }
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
