/* ccrec.h - the portable heart of the crash capture: from the facts that a
 * platform handler gathered (code, registers, stack, modules) to the
 * encoded crash record in the product's mapping (crashrec/crashmap.h), the
 * stack walk that finds the return addresses, and the report data with
 * the crash log's count and history.
 *
 * Building and walking allocate nothing, take no lock and call nothing
 * that is unsafe in a crashed process; nor does ccrec_log_collect_raw,
 * the crash log's counted write through the platform's own file calls on
 * memory the caller has ready. ccrec_log_collect does the same through
 * the crash log's library (stdio, the heap): outside a crash only.
 *
 * Errors: functions return a status from crashrec/status.h (ST_OK,
 * ST_BADARG, ST_TRUNC), except those returning a count, which say so. */
#ifndef CRASHCATCH_CCREC_H
#define CRASHCATCH_CCREC_H

#include <stdint.h>

#include "crashrec/crashmap.h"
#include "crashrec/crashrec.h"
#include "crashrec/recbuf.h"
#include "crashcatch/crashcatch.h"

#define CCREC_MODULES_MAX 128 /* modules a process may have that we know of */
#define CCREC_FRAMES_MAX  48  /* deepest walk */
#define CCREC_DWARF_REGS  17  /* registers an unwind table may name: x86-64's 0..16 */
#define CCREC_SCAN_MAX    16384 /* stack words a walk may look at, in all */
#define CCREC_NAME_MAX    32  /* module and program base names, terminator included */
#define CCREC_VERSION_MAX 72  /* the version text, terminator included */
#define CCREC_OS_MAX      40  /* the operating system text, terminator included */
#define CCREC_CONTEXT_MAX 48  /* the context text, terminator included */
#define CCREC_MESSAGE_MAX 201 /* a report's message, terminator included */
/* What the sender adds for the longest comment. */
#define CCREC_COMMENT_ROOM LAUNCH_COMMENT_ROOM
#define CCREC_RECORD_LIMIT (RECBUF_MAX - CCREC_COMMENT_ROOM)
/* Frames whose address lies this close to the stack pointer of a
 * segmentation fault are a stack overflow, not a stray access. */
#define CCREC_STACK_NEAR 65536u
/* The crash log is emptied before a counted write once it has grown past
 * this many bytes (about a hundred entries). */
#define CCREC_LOG_LIMIT 65536u
/* The memory ccrec_log_collect_raw works in: a log at the limit, one byte
 * more (which tells a log over it) and a new entry's frame. */
#define CCREC_LOG_IMAGE (CCREC_LOG_LIMIT + 1 + 12 + RECBUF_MAX)
/* Between two tries for the crash log's lock. */
#define CCREC_LOG_RETRY_MS 5u

#ifdef __cplusplus
extern "C" {
#endif

/* One loaded module: where it lies and what the record says of it. */
typedef struct ccrec_module {
    uint64_t base;    /* offsets of frames are taken from here */
    uint64_t lo, hi;  /* the image's extent [lo, hi): frames inside belong to it */
    uint64_t code_lo, code_hi; /* its executable part: return addresses must lie here */
    uint32_t stamp;   /* link time stamp (PE) or the build id's first four bytes */
    char name[CCREC_NAME_MAX]; /* base file name, never a path */
    /* The unwind tables: .eh_frame_hdr with its search table (ELF), or an
     * index of .eh_frame made outside a crash (PE): fde_count entries of
     * (function start - base) << 32 | (FDE address - base), sorted. 0 and
     * null where the module has none. */
    uint64_t eh_hdr;
    const uint64_t *fde_index;
    uint32_t fde_count;
} ccrec_module;

typedef struct ccrec_modules {
    uint32_t count;
    ccrec_module mod[CCREC_MODULES_MAX];
} ccrec_modules;

/* What the platform handler gathered at the fault. */
typedef struct ccrec_crash {
    uint32_t code;     /* CRASHMAP_CODE_* */
    uint64_t pc;       /* the faulting instruction */
    uint64_t addr;     /* the address the access touched, access violations */
    uint32_t access;   /* CRASHMAP_ACCESS_*, access violations */
    uint32_t regs[CRASHMAP_REG_COUNT]; /* CRASHMAP_REG_* order; [16] filled by the build */
    uint8_t code_bytes[16]; /* at pc, zeros where unreadable */
    uint32_t frame_count;
    uint64_t frames[CCREC_FRAMES_MAX]; /* pc first, then return addresses */
    /* CRASHMAP_CODE_NONFATAL: the report's message (the first item);
     * CRASHMAP_CODE_RERAISED: addr holds the signal's number. */
    const char *message;
} ccrec_crash;

/* What the game and the system say of themselves, fixed at install
 * except the context. */
typedef struct ccrec_product {
    char program[CCREC_NAME_MAX];    /* the executable's base file name */
    char version[CCREC_VERSION_MAX]; /* "MyGame 1.4.2.0 build 2231" */
    char os[CCREC_OS_MAX];           /* "Linux 6.1.0", "Windows 5.1 build 2600" */
    uint16_t quad[4];
    char context[CCREC_CONTEXT_MAX]; /* may be empty */
} ccrec_product;

/* The module of mods that holds addr (lo <= addr < hi), or null. */
const ccrec_module *ccrec_module_at(const ccrec_modules *mods, uint64_t addr);

/* Builds the full crash record of c into out, in the product's mapping:
 * frames as (module, offset), only the modules they name in the order
 * first named, the items context (when set), access kind (access
 * violations), registers and code bytes. A stack overflow's frames begin
 * with the first return address: where in the recursion the stack ended
 * differs from run to run. Frames are dropped from the
 * bottom until the encoding leaves CCREC_COMMENT_ROOM bytes of the 512 for
 * the player's comment; *frames_kept (when given) tells how many stayed.
 * Returns ST_OK; ST_BADARG for a missing argument or a frame count above
 * CCREC_FRAMES_MAX; ST_TRUNC when even no frame at all fits (out then
 * holds nothing usable). */
int ccrec_build(const ccrec_crash *c, const ccrec_product *p, const ccrec_modules *mods,
                recbuf *out, uint32_t *frames_kept);

/* The crash's log form, the record the crash log counts: the full record
 * of c with its first frames frames (what ccrec_build kept) but without
 * what changes from run to run of the same crash (the addresses in word1
 * and word2, the registers, a stack overflow's code bytes) and without
 * the context, so that a repeat of
 * the same crash in the same build finds its entry and raises its count.
 * ST_OK; ST_BADARG for a missing argument or frames above the crash's;
 * ST_TRUNC when it does not fit. */
int ccrec_build_log_form(const ccrec_crash *c, const ccrec_product *p, const ccrec_modules *mods,
                         uint32_t frames, recbuf *out);

/* Builds the short record of a non-fatal report: code CRASHMAP_CODE_REPORT
 * and the message as its text (cut to fit). ST_OK or ST_BADARG. */
int ccrec_build_report(const char *message, recbuf *out);

/* Copies text into dst (size bytes, at least 1) cut at a UTF-8 character
 * boundary, always terminated; null copies the empty text. Returns the
 * bytes copied. */
uint32_t ccrec_copy_text(char *dst, uint32_t size, const char *text);

/* The stack walk's view of memory: reads n bytes at addr into dst and
 * returns 0, or returns -1 without faulting when they are not readable. */
typedef int (*ccrec_read_fn)(void *ctx, uint64_t addr, void *dst, uint32_t n);

typedef struct ccrec_walk_in {
    uint64_t pc, sp, fp;  /* at the fault */
    /* Every register at the fault by its DWARF number (see cccfi.h), a
     * bit of regs_known for each one given; pc, sp and fp count whatever
     * the bits say. */
    uint64_t regs[CCREC_DWARF_REGS];
    uint32_t regs_known;
    /* 1: the first frame's pc is a return address (a walk started in a
     * function's own body), 0: the faulting instruction. */
    int pc_is_return;
    uint64_t stack_hi;    /* one past the stack's top, 0 when unknown */
    uint32_t word;        /* 4 or 8: the size of a stack slot and a pointer */
    ccrec_read_fn read;
    void *ctx;
    const ccrec_modules *mods;
} ccrec_walk_in;

/* Walks the stack: frames[0] is pc, then return addresses. Each step
 * first follows the unwind table of the module holding the frame's pc.
 * Where no table covers it (code without tables), a return address is
 * taken from the frame pointer chain, else from a scan of the stack
 * upwards from the frame, and only when it lies in a module's code, the
 * bytes before it are a call, and that call's target (where it can be
 * told) is the start of the function the frame below is in. At most max
 * frames and CCREC_SCAN_MAX stack words. Returns the number of frames
 * stored (0 when in or frames is missing or max is 0). */
uint32_t ccrec_walk(const ccrec_walk_in *in, uint64_t *frames, uint32_t max);

/* 1 when the return address ra lies in a module's code and is preceded
 * by a call instruction (E8 rel32, or FF /2 in its forms), else 0. */
int ccrec_is_return(const ccrec_walk_in *in, uint64_t ra);

/* The product's code for a segmentation fault at addr with the stack
 * pointer sp: a stack overflow when addr lies within CCREC_STACK_NEAR of
 * sp, else an access violation. */
uint32_t ccrec_segv_code(uint64_t addr, uint64_t sp);

/* Counts log_rec (rec itself when null) in the crash log at log_path with
 * the counted write (size limit limit), then writes the report data to out
 * (cap bytes): up to history earlier entries of the log (the latest ones,
 * log_rec's own left out), then rec with the count the log now holds for
 * log_rec.
 * Earlier entries are left out, oldest first, until the data fit cap and
 * REPORT_DATA_MAX. When the log cannot be written or read, the data are
 * rec alone with count 1: a crash is never lost to its log.
 * Returns the data length, or -1 when an argument is missing or rec alone
 * does not fit cap. *logged_out (when given) is 1 when the counted write
 * succeeded. */
int32_t ccrec_log_collect(const char *log_path, const recbuf *rec, const recbuf *log_rec,
                          uint32_t history, uint32_t limit, uint8_t *out, uint32_t cap,
                          int *logged_out);

/* A file as the crash path reaches it: the platform's own calls, no C
 * runtime, no heap. f is what open gave. */
typedef struct ccrec_file_ops {
    /* Opens path for reading and writing, creating it when missing; null
     * when it cannot. */
    void *(*open)(const char *path);
    /* The crash log's lock (the byte at KERN_LOCK_OFFSET, as its library
     * takes it), without waiting: 1 held, 0 another holds it, -1 the file
     * cannot be locked at all. */
    int (*lock)(void *f);
    void (*unlock)(void *f);
    /* Reads up to n bytes at off: the bytes read (fewer at the end, 0
     * there), -1 on error. */
    int32_t (*read_at)(void *f, uint32_t off, uint8_t *dst, uint32_t n);
    /* Writes the n bytes at off: 0, or -1 when it fell short. */
    int (*write_at)(void *f, uint32_t off, const uint8_t *src, uint32_t n);
    /* The file ends after size bytes: 0, or -1. */
    int (*set_size)(void *f, uint32_t size);
    void (*close)(void *f);
    void (*sleep_ms)(uint32_t ms);
} ccrec_file_ops;

/* What the counted write changes in a log file: length bytes at offset
 * from (one entry's frame), and its size. */
typedef struct ccrec_log_edit {
    uint32_t from;
    uint32_t length;
    uint32_t size;
} ccrec_log_edit;

/* The counted write on the first n bytes of a log file held in image
 * (cap bytes, at least n + a frame): log_rec's entry counted up in place,
 * or added after the last whole entry (a torn tail cut off), the log
 * emptied first when n is past limit or an entry before its end cannot
 * be read; the same file as the crash log library's counted write makes.
 * image then holds the new file up to edit->size, changed in the
 * edit->length bytes at edit->from. 0, or -1 for a missing argument, n above cap or an
 * entry that does not fit. */
int ccrec_log_count(uint8_t *image, uint32_t n, uint32_t cap, uint32_t limit,
                    const recbuf *log_rec, ccrec_log_edit *edit);

/* ccrec_log_collect for a crashed process: the same counted write (the
 * lock waited for as long as the library waits, CRASHLOG_LOCK_WAIT_MS)
 * and the same report data, through ops on the file at log_path (a full
 * path), working in image (CCREC_LOG_IMAGE bytes); limit at most
 * CCREC_LOG_LIMIT. Allocates nothing, takes no lock of the process.
 * Returns and fails as ccrec_log_collect does, and -1 also for a missing
 * ops or image or a limit above CCREC_LOG_LIMIT. */
int32_t ccrec_log_collect_raw(const ccrec_file_ops *ops, const char *log_path, uint8_t *image,
                              const recbuf *rec, const recbuf *log_rec, uint32_t history,
                              uint32_t limit, uint8_t *out, uint32_t cap, int *logged_out);

#ifdef __cplusplus
}
#endif

#endif
