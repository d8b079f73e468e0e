/* cccfi.h - the call frame information of the modules' unwind tables
 * (.eh_frame, found through .eh_frame_hdr's search table or an index made
 * outside a crash) and one step of the unwind by them: from a frame's
 * registers to its caller's. x86 and x86-64 only.
 *
 * Every byte of a table is read through the caller's reader, so a table
 * or stack that is not there fails the step instead of faulting; nothing
 * allocates, nothing locks. cccfi_index runs outside a crash over a copy
 * of a section.
 *
 * Errors: cccfi_step returns a CCCFI_* result; cccfi_index a count. */
#ifndef CRASHCATCH_CCCFI_H
#define CRASHCATCH_CCCFI_H

#include <stdint.h>

#include "crashcatch/ccrec.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CCCFI_OK      0 /* the caller's frame is in regs */
#define CCCFI_NOTABLE 1 /* no table covers the pc: another way must be tried */
#define CCCFI_END     2 /* the table says this is the outermost frame */
#define CCCFI_BAD     3 /* a table covers the pc but it could not be followed */

/* Longest CIE or FDE followed; longer ones count as no table. */
#define CCCFI_ENTRY_MAX 2048u

/* A frame's registers by their DWARF numbers (x86-64: 7 rsp, 6 rbp, 16
 * the return address column / rip; x86: 4 esp, 5 ebp, 8 eip), a bit of
 * known set for each one that holds a value. */
typedef struct cccfi_regs {
    uint64_t r[CCREC_DWARF_REGS];
    uint32_t known;
} cccfi_regs;

/* The DWARF numbers of the stack pointer, frame pointer and instruction
 * pointer for a word of 4 or 8 bytes. */
uint32_t cccfi_sp_reg(uint32_t word);
uint32_t cccfi_fp_reg(uint32_t word);
uint32_t cccfi_pc_reg(uint32_t word);

/* One step by the tables of m: regs hold the frame whose pc is
 * regs->r[pc_reg]; exact is 1 when that pc is the instruction itself (the
 * fault, or a frame a signal interrupted), 0 when it is a return address
 * (the call is looked up, one byte before). On CCCFI_OK regs hold the
 * caller's frame (its pc is the return address) and *signal_frame is 1
 * when the step left a signal handler's trampoline, so that the caller's
 * pc is exact. Any other result leaves regs as they were. */
int cccfi_step(const ccrec_walk_in *in, const ccrec_module *m, cccfi_regs *regs, int exact,
               int *signal_frame);

/* The start of the function whose table entry covers pc in m, through
 * *start; 0, or -1 when no entry covers it. */
int cccfi_function_start(const ccrec_walk_in *in, const ccrec_module *m, uint64_t pc,
                         uint64_t *start);

/* Indexes an .eh_frame section: sec holds its size bytes, loaded at
 * sec_addr in a module based at base (the module within 4 GiB of it).
 * Writes the entries of ccrec_module's fde_index, sorted, into index (cap
 * words) and returns how many function entries the section has, which
 * may be more than cap (then only the first cap, unsorted, were written:
 * call again with room). index may be null to count. An entry that
 * cannot be read ends the walk. */
uint32_t cccfi_index(const uint8_t *sec, uint32_t size, uint64_t sec_addr, uint64_t base,
                     uint32_t word, uint64_t *index, uint32_t cap);

#ifdef __cplusplus
}
#endif

#endif
