/* crashmap.h - what the fields of a crash record mean in this product: the
 * one mapping that the capture library writes and that the sample tool,
 * the receivers, the collector and the tools read and label. The record's
 * encoding knows nothing of it; this header only gives the fields names.
 *
 *   code      the exception code: the Windows code of the crash, or the
 *             Windows code that matches the POSIX signal (CRASHMAP_CODE_*);
 *             CRASHMAP_CODE_NONFATAL for a report the game makes itself
 *             and goes on (older captures sent CRASHREC_CODE_SHORT);
 *             CRASHMAP_CODE_RERAISED for a fatal signal the process sent
 *             itself (another handler ran first and raised it again)
 *   word1     address of the faulting instruction (low 32 bits natively)
 *   word2     address the failed access touched (access violations); the
 *             signal's number (CRASHMAP_CODE_RERAISED); else 0
 *   str_flag  1: str1 is given
 *   str1      the program's base file name; in a short record the message
 *             (CRASHREC_CODE_SHORT, sent by older captures for a report)
 *   str2      the version as text, as the game gives it ("1.4.2 build 2231")
 *   frames    the faulting instruction first, then the return addresses of
 *             the stack, each a module position and the offset within it;
 *             a non-fatal report's first frame is the return address into
 *             the function that called crashcatch_report; a re-raised
 *             signal's are those of the thread that raised it;
 *             a stack overflow begins with the return addresses (where
 *             the recursion met the end of the stack varies by run)
 *   modules   only the modules the frames name, in the order first named:
 *             the link time stamp (the PE header's time stamp; natively the
 *             first four bytes of the ELF build id, 0 without one) and the
 *             module's base file name, never a path
 *   str3      the operating system's name and version
 *   quad      the game's version as four 16-bit numbers
 *   items     in this order, each only when there is something to put:
 *             ITEM_TEXT   the report's message, CRASHMAP_CODE_NONFATAL
 *                         only and always (first, before the context)
 *             ITEM_TEXT   the context text the game set (the level, ...)
 *             ITEM_BYTE   the access kind (CRASHMAP_ACCESS_*), access
 *                         violations only
 *             ITEM_WORDS  the registers at the fault (CRASHMAP_REG_*), the
 *                         accessed address as the 17th word for an access
 *                         violation; a non-fatal report's hold the
 *                         caller's EIP, ESP and EBP, the rest 0
 *             ITEM_RAW16  the 16 code bytes at the instruction pointer,
 *                         zeros where unreadable (always there: the
 *                         items of a record without a comment never end
 *                         with a text)
 *             The sender appends the player's comment as one more
 *             ITEM_TEXT; the context comes first so that a record's items
 *             end with a text exactly when a comment was merged.
 *
 * The crash log keeps each crash in its log form: the same record without
 * what changes from run to run of the same crash (word1, word2 and the
 * registers cleared to 0) and without the context item, so that a repeat
 * in the same build raises the count of its entry. The report carries the
 * full record with that count; earlier entries sent along are log forms.
 * A record always leaves room in its 512 bytes for a comment of 69 bytes:
 * frames are dropped from the bottom until it does.
 *
 * POSIX signals: SIGSEGV is CRASHMAP_CODE_STACK when the address lies
 * within 64 KiB of the stack pointer, else CRASHMAP_CODE_ACCESS; SIGBUS
 * IN_PAGE; SIGILL ILLEGAL; SIGFPE DIV_ZERO, INT_OVERFLOW or FLT by its
 * si_code; SIGTRAP BREAKPOINT; SIGABRT ABORT (or PURECALL, TERMINATE when
 * the runtime's own path raised it). SIGSEGV, SIGBUS, SIGILL, SIGFPE or
 * SIGTRAP that the process sent itself (kill, raise, tgkill: no fault of
 * the processor) is CRASHMAP_CODE_RERAISED, its number in word2.
 *
 * Nothing that identifies the player (user name, home directory, machine
 * name) goes into a record.
 *
 * Errors: no function here fails; an unknown code or index gives null. */
#ifndef CRASHREC_CRASHMAP_H
#define CRASHREC_CRASHMAP_H

#include <stdint.h>

#include "crashrec/crashrec.h"

/* Exception codes. */
#define CRASHMAP_CODE_ACCESS      CRASHREC_CODE_ACCESS /* 0xC0000005, SIGSEGV */
#define CRASHMAP_CODE_IN_PAGE     0xC0000006u /* SIGBUS */
#define CRASHMAP_CODE_INVALID_PARAM 0xC000000Du /* the runtime's invalid parameter */
#define CRASHMAP_CODE_ILLEGAL     0xC000001Du /* SIGILL */
#define CRASHMAP_CODE_DIV_ZERO    0xC0000094u /* SIGFPE, integer division by zero */
#define CRASHMAP_CODE_INT_OVERFLOW 0xC0000095u /* SIGFPE, integer overflow */
#define CRASHMAP_CODE_FLT         0xC0000090u /* SIGFPE, floating point */
#define CRASHMAP_CODE_PRIV        0xC0000096u /* privileged instruction */
#define CRASHMAP_CODE_STACK       0xC00000FDu /* stack overflow */
#define CRASHMAP_CODE_BREAKPOINT  0x80000003u /* SIGTRAP */
#define CRASHMAP_CODE_ABORT       0x40000015u /* abort(), SIGABRT */
#define CRASHMAP_CODE_REPORT      CRASHREC_CODE_SHORT /* 0xE0000001, short report of older captures */
#define CRASHMAP_CODE_PURECALL    0xE0000002u /* a pure virtual function was called */
#define CRASHMAP_CODE_TERMINATE   0xE0000003u /* std::terminate, an uncaught C++ exception */
#define CRASHMAP_CODE_NONFATAL    0xE0000004u /* crashcatch_report: the game goes on */
#define CRASHMAP_CODE_RERAISED    0xE0000005u /* a fatal signal the process sent itself */

/* Codes only Windows raises, named for the pages. */
#define CRASHMAP_CODE_STACK_BUFFER_OVERRUN 0xC0000409u /* fast fail, /GS check */
#define CRASHMAP_CODE_HEAP_CORRUPTION 0xC0000374u
#define CRASHMAP_CODE_CXX_EXCEPTION   0xE06D7363u /* a C++ throw nobody caught */
#define CRASHMAP_CODE_INVALID_CRT_PARAM 0xC0000417u
#define CRASHMAP_CODE_ASSERTION       0xC0000420u
#define CRASHMAP_CODE_INVALID_HANDLE  0xC0000008u
#define CRASHMAP_CODE_NO_MEMORY       0xC0000017u
#define CRASHMAP_CODE_NONCONTINUABLE  0xC0000025u
#define CRASHMAP_CODE_ARRAY_BOUNDS    0xC000008Cu
#define CRASHMAP_CODE_FLT_DIV_ZERO    0xC000008Eu
#define CRASHMAP_CODE_FLT_OVERFLOW    0xC0000091u
#define CRASHMAP_CODE_FLT_STACK       0xC0000092u
#define CRASHMAP_CODE_FLT_UNDERFLOW   0xC0000093u
#define CRASHMAP_CODE_MISALIGNMENT    0x80000002u
#define CRASHMAP_CODE_SINGLE_STEP     0x80000004u
#define CRASHMAP_CODE_DLL_NOT_FOUND   0xC0000135u
#define CRASHMAP_CODE_ENTRY_NOT_FOUND 0xC0000139u
#define CRASHMAP_CODE_DLL_INIT_FAILED 0xC0000142u

/* How the Windows capture's system text (str3) begins; a native one
 * begins with the system's own name ("Linux 6.1.0"). */
#define CRASHMAP_OS_WINDOWS "Windows"

/* The access kind byte. */
#define CRASHMAP_ACCESS_READ    0u
#define CRASHMAP_ACCESS_WRITE   1u
#define CRASHMAP_ACCESS_EXECUTE 8u

/* Positions of the registers in the 17-word item. Natively on a 64-bit
 * processor the low 32 bits of the matching register. */
#define CRASHMAP_REG_EAX    0
#define CRASHMAP_REG_EBX    1
#define CRASHMAP_REG_ECX    2
#define CRASHMAP_REG_EDX    3
#define CRASHMAP_REG_ESI    4
#define CRASHMAP_REG_EDI    5
#define CRASHMAP_REG_EBP    6
#define CRASHMAP_REG_ESP    7
#define CRASHMAP_REG_EIP    8
#define CRASHMAP_REG_EFLAGS 9
#define CRASHMAP_REG_CS     10
#define CRASHMAP_REG_DS     11
#define CRASHMAP_REG_ES     12
#define CRASHMAP_REG_FS     13
#define CRASHMAP_REG_GS     14
#define CRASHMAP_REG_SS     15
#define CRASHMAP_REG_ACCESSED 16 /* access violations only */
#define CRASHMAP_REG_COUNT  17

#ifdef __cplusplus
extern "C" {
#endif

/* A short lower-case name of an exception code ("access violation"), or
 * null for a code this product does not name. */
const char *crashmap_code_name(uint32_t code);

/* The name of a code as the system the record came from knows it: with
 * native non-zero the signal a POSIX capture caught ("SIGSEGV", "SIGFPE
 * (integer divide by zero)") where the code stands for one, otherwise
 * crashmap_code_name's; null for a code this product does not name. */
const char *crashmap_code_label(uint32_t code, int native);

/* Whether a record's system text (str3) is a native capture's: given and
 * not a Windows one. 0 for null or empty. */
int crashmap_os_native(const char *os);

/* Whether a module's base file name is a native one, as a record without
 * its system text (a signature's frames) shows it: anything but a Windows
 * image name (".exe", ".dll", any case). 0 for null or empty. */
int crashmap_module_native(const char *name);

/* The name of a register position ("EAX"), or null outside 0..16. */
const char *crashmap_reg_name(uint32_t index);

/* The name of an access kind ("read", "write", "execute"), or null. */
const char *crashmap_access_name(uint32_t kind);

#ifdef __cplusplus
}
#endif

#endif
