/* ccrec.cpp - from gathered crash facts to the encoded record, the stack
 * walk, and the report data with the crash log's count and history. The
 * record is assembled in a crashrec whose pointers lead into the caller's
 * and this function's own storage: the encoder only reads them, and
 * nothing here touches the heap. */
#include "crashcatch/ccrec.h"

#include "crashcatch/cccfi.h"

#include <string.h>

#include "crashlog/crashlog.h"
#include "crashlog/logentry.h"

extern "C" const ccrec_module *ccrec_module_at(const ccrec_modules *mods, uint64_t addr)
{
    if (!mods) return nullptr;
    for (uint32_t i = 0; i < mods->count && i < CCREC_MODULES_MAX; i++) {
        const ccrec_module &m = mods->mod[i];
        if (addr >= m.lo && addr < m.hi) return &m;
    }
    return nullptr;
}

extern "C" uint32_t ccrec_copy_text(char *dst, uint32_t size, const char *text)
{
    if (!dst || size == 0) return 0;
    uint32_t n = 0;
    if (text) {
        while (n + 1 < size && text[n]) n++;
        /* A cut inside a character would leave half of it: step back over
         * continuation bytes to the start of the cut character. */
        if (text[n] && n > 0) {
            uint32_t k = n;
            while (k > 0 && ((unsigned char)text[k] & 0xC0u) == 0x80u) k--;
            n = k;
        }
        memcpy(dst, text, n);
    }
    dst[n] = '\0';
    return n;
}

namespace {

/* The pieces of one record attempt, all in fixed storage. */
struct record_parts {
    crashrec rec;
    crashrec_frame frames[CCREC_FRAMES_MAX];
    crashrec_module modules[CCREC_FRAMES_MAX];
    crashrec_item items[5];
    char message[CCREC_MESSAGE_MAX];
    uint32_t regs[CRASHMAP_REG_COUNT];
    uint8_t access;
    uint8_t code_bytes[16];
};

/* Fills parts with the record of c and p holding the first keep frames. */
void assemble(record_parts &rp, const ccrec_crash *c, const ccrec_product *p,
              const ccrec_modules *mods, uint32_t keep, bool log_form)
{
    memset(&rp, 0, sizeof rp);
    crashrec &r = rp.rec;
    const bool access = c->code == CRASHMAP_CODE_ACCESS;
    r.code = c->code;
    r.word1 = log_form ? 0 : (uint32_t)c->pc;
    r.word2 = access && !log_form ? (uint32_t)c->addr : 0;
    if (c->code == CRASHMAP_CODE_RERAISED) r.word2 = (uint32_t)c->addr; /* the signal */
    r.str_flag = 1;
    r.str1 = const_cast<char *>(p->program);
    r.str2 = const_cast<char *>(p->version);
    r.str3 = const_cast<char *>(p->os);
    r.quad_present = 1;
    memcpy(r.quad, p->quad, sizeof r.quad);

    /* Module positions in the order the frames first name them. */
    const ccrec_module *named[CCREC_FRAMES_MAX];
    uint32_t nnamed = 0;
    for (uint32_t i = 0; i < keep; i++) {
        const ccrec_module *m = ccrec_module_at(mods, c->frames[i]);
        if (!m) {
            rp.frames[i].module = 0;
            rp.frames[i].offset = (uint32_t)c->frames[i];
            continue;
        }
        uint32_t pos = 0;
        while (pos < nnamed && named[pos] != m) pos++;
        if (pos == nnamed) {
            named[nnamed] = m;
            rp.modules[nnamed].stamp = m->stamp;
            rp.modules[nnamed].name = const_cast<char *>(m->name);
            nnamed++;
        }
        rp.frames[i].module = pos + 1;
        rp.frames[i].offset = (uint32_t)(c->frames[i] - m->base);
    }
    r.frame_count = keep;
    r.frames = keep ? rp.frames : nullptr;
    r.module_count = nnamed;
    r.modules = nnamed ? rp.modules : nullptr;

    uint32_t n = 0;
    if (c->code == CRASHMAP_CODE_NONFATAL) {
        ccrec_copy_text(rp.message, sizeof rp.message, c->message);
        rp.items[n].type = ITEM_TEXT;
        rp.items[n++].data = rp.message;
    }
    if (p->context[0] && !log_form) {
        rp.items[n].type = ITEM_TEXT;
        rp.items[n++].data = const_cast<char *>(p->context);
    }
    if (access) {
        rp.access = (uint8_t)c->access;
        rp.items[n].type = ITEM_BYTE;
        rp.items[n++].data = &rp.access;
    }
    if (!log_form) {
        memcpy(rp.regs, c->regs, sizeof rp.regs);
        rp.regs[CRASHMAP_REG_ACCESSED] = access ? (uint32_t)c->addr : 0;
    }
    rp.items[n].type = ITEM_WORDS;
    rp.items[n++].data = rp.regs;
    /* A stack overflow's instruction is wherever the recursion met the end
     * of the stack: a repeat of it counts as the same crash. */
    if (!(log_form && c->code == CRASHMAP_CODE_STACK)) memcpy(rp.code_bytes, c->code_bytes, sizeof rp.code_bytes);
    rp.items[n].type = ITEM_RAW16;
    rp.items[n++].data = rp.code_bytes;
    r.item_count = n;
    r.items = rp.items;
}

} // namespace

/* The frames the record keeps of c: a stack overflow's faulting
 * instruction is wherever the recursion happened to meet the end of the
 * stack, different from run to run; its frames begin with the return
 * addresses, so that the same overflow has the same signature (word1 and
 * the code bytes still tell the instruction). */
static const ccrec_crash *record_frames(const ccrec_crash *c, ccrec_crash *copy)
{
    if (c->code != CRASHMAP_CODE_STACK || c->frame_count < 2) return c;
    *copy = *c;
    memmove(copy->frames, copy->frames + 1, (copy->frame_count - 1) * sizeof copy->frames[0]);
    copy->frame_count--;
    return copy;
}

extern "C" int ccrec_build(const ccrec_crash *c, const ccrec_product *p, const ccrec_modules *mods,
                           recbuf *out, uint32_t *frames_kept)
{
    if (!c || !p || !mods || !out || c->frame_count > CCREC_FRAMES_MAX) return ST_BADARG;
    ccrec_crash copy;
    c = record_frames(c, &copy);
    record_parts rp;
    for (uint32_t keep = c->frame_count;; keep--) {
        assemble(rp, c, p, mods, keep, false);
        memset(out, 0, sizeof *out);
        if (crashrec_encode(&rp.rec, out) == ST_OK && out->length <= CCREC_RECORD_LIMIT) {
            if (frames_kept) *frames_kept = keep;
            return ST_OK;
        }
        if (keep == 0) break;
    }
    out->length = 0;
    if (frames_kept) *frames_kept = 0;
    return ST_TRUNC;
}

extern "C" int ccrec_build_log_form(const ccrec_crash *c, const ccrec_product *p,
                                    const ccrec_modules *mods, uint32_t frames, recbuf *out)
{
    if (!c || !p || !mods || !out || frames > c->frame_count || frames > CCREC_FRAMES_MAX)
        return ST_BADARG;
    ccrec_crash copy;
    c = record_frames(c, &copy);
    if (frames > c->frame_count) frames = c->frame_count;
    record_parts rp;
    assemble(rp, c, p, mods, frames, true);
    memset(out, 0, sizeof *out);
    /* Never longer than the full record of as many frames. */
    return crashrec_encode(&rp.rec, out) == ST_OK ? ST_OK : ST_TRUNC;
}

extern "C" int ccrec_build_report(const char *message, recbuf *out)
{
    if (!message || !out) return ST_BADARG;
    char text[CCREC_MESSAGE_MAX];
    ccrec_copy_text(text, sizeof text, message);
    crashrec r;
    memset(&r, 0, sizeof r);
    r.code = CRASHMAP_CODE_REPORT;
    r.str_flag = 1;
    r.str1 = text;
    memset(out, 0, sizeof *out);
    return crashrec_encode(&r, out) == ST_OK ? ST_OK : ST_BADARG;
}

extern "C" uint32_t ccrec_segv_code(uint64_t addr, uint64_t sp)
{
    uint64_t d = addr > sp ? addr - sp : sp - addr;
    return d < CCREC_STACK_NEAR ? CRASHMAP_CODE_STACK : CRASHMAP_CODE_ACCESS;
}

/* --- the stack walk ------------------------------------------------------ */

namespace {

int read_word(const ccrec_walk_in *in, uint64_t addr, uint64_t *v)
{
    uint8_t b[8] = {0};
    if (in->read(in->ctx, addr, b, in->word) != 0) return -1;
    uint64_t x = 0;
    for (uint32_t i = in->word; i-- > 0;) x = x << 8 | b[i];
    *v = x;
    return 0;
}

/* The length of an FF /2 call whose ModRM byte is modrm, from the opcode
 * on (no prefixes); 0 when the byte is no call. */
uint32_t ff_call_length(uint8_t modrm, uint8_t sib)
{
    if (((modrm >> 3) & 7u) != 2u) return 0;
    uint32_t mod = modrm >> 6, rm = modrm & 7u;
    if (mod == 3) return 2;
    uint32_t len = 2;
    if (rm == 4) {
        len++; /* SIB */
        if (mod == 0 && (sib & 7u) == 5u) len += 4;
    } else if (mod == 0 && rm == 5) {
        len += 4; /* disp32, or RIP-relative */
    }
    if (mod == 1) len += 1;
    if (mod == 2) len += 4;
    return len;
}

} // namespace

extern "C" int ccrec_is_return(const ccrec_walk_in *in, uint64_t ra)
{
    if (!in || !in->mods || !in->read) return 0;
    const ccrec_module *m = nullptr;
    for (uint32_t i = 0; i < in->mods->count && i < CCREC_MODULES_MAX; i++) {
        const ccrec_module &x = in->mods->mod[i];
        if (ra >= x.code_lo && ra < x.code_hi) {
            m = &x;
            break;
        }
    }
    if (!m || ra - m->code_lo < 2) return 0;
    const uint32_t back = ra - m->code_lo < 7 ? (uint32_t)(ra - m->code_lo) : 7;
    uint8_t b[7] = {0};
    /* b[7 - k] is the byte k before ra. */
    if (in->read(in->ctx, ra - back, b + (7 - back), back) != 0) return 0;
    if (back >= 5 && b[2] == 0xE8) return 1;
    for (uint32_t k = 2; k <= back; k++) {
        if (b[7 - k] != 0xFF) continue;
        uint8_t sib = k >= 3 ? b[7 - k + 2] : 0;
        if (ff_call_length(b[7 - k + 1], sib) == k) return 1;
    }
    return 0;
}

namespace {

/* Where a jump stub at t leads (a PLT entry, an import thunk): up to two
 * jumps followed. *known is 0 when the stub jumps through a register. */
uint64_t through_stubs(const ccrec_walk_in *in, uint64_t t, int *known)
{
    const uint64_t mask = in->word == 4 ? 0xFFFFFFFFull : ~0ull;
    *known = 1;
    for (int hops = 0; hops < 2; hops++) {
        uint8_t b[10];
        if (in->read(in->ctx, t, b, sizeof b) != 0) return t;
        uint32_t i = 0;
        if (b[0] == 0xF3 && b[1] == 0x0F && b[2] == 0x1E && (b[3] == 0xFA || b[3] == 0xFB)) i = 4;
        if (b[i] == 0xF2) i++; /* bnd */
        int32_t rel;
        if (b[i] == 0xE9) {
            memcpy(&rel, b + i + 1, 4);
            t = (t + i + 5 + (uint64_t)(int64_t)rel) & mask;
        } else if (b[i] == 0xFF && b[i + 1] == 0x25) {
            memcpy(&rel, b + i + 2, 4);
            uint64_t slot = in->word == 8 ? t + i + 6 + (uint64_t)(int64_t)rel : (uint32_t)rel;
            uint64_t v = 0;
            if (read_word(in, slot, &v) != 0) return t;
            t = v;
        } else if (b[i] == 0xFF && (b[i + 1] & 0x38) == 0x20) {
            *known = 0; /* through a register: jmp *disp(%ebx) of a 32-bit PLT */
            return t;
        } else {
            return t;
        }
    }
    return t;
}

/* 1 when ra is a return address (ccrec_is_return) whose call may have led
 * into the function holding callee_pc: a direct call's target, or an
 * indirect call through a fixed slot, followed through jump stubs, is
 * that function's start when it is known (start_known) or else lies
 * below callee_pc within a function's reach; a call through a register
 * cannot be told and counts. */
int return_consistent(const ccrec_walk_in *in, uint64_t ra, uint64_t callee_pc, int start_known,
                      uint64_t start)
{
    if (!ccrec_is_return(in, ra)) return 0;
    const uint64_t mask = in->word == 4 ? 0xFFFFFFFFull : ~0ull;
    uint8_t b[6];
    if (in->read(in->ctx, ra - 6, b, 6) != 0) return 1; /* the call is readable; its start not */
    uint64_t target = 0;
    int32_t rel;
    if (b[1] == 0xE8) {
        memcpy(&rel, b + 2, 4);
        target = (ra + (uint64_t)(int64_t)rel) & mask;
    } else if (b[0] == 0xFF && b[1] == 0x15) {
        memcpy(&rel, b + 2, 4);
        uint64_t slot = in->word == 8 ? ra + (uint64_t)(int64_t)rel : (uint32_t)rel;
        if (read_word(in, slot, &target) != 0) return 1;
    } else {
        return 1;
    }
    int known = 1;
    target = through_stubs(in, target, &known);
    if (!known) return 1;
    if (start_known) return target == start;
    const uint64_t reach = 1u << 18;
    return target <= callee_pc && callee_pc - target < reach;
}

} // namespace

extern "C" uint32_t ccrec_walk(const ccrec_walk_in *in, uint64_t *frames, uint32_t max)
{
    if (!in || !frames || max == 0 || !in->read || (in->word != 4 && in->word != 8)) return 0;
    if (max > CCREC_FRAMES_MAX) max = CCREC_FRAMES_MAX;
    const uint64_t w = in->word;
    const uint32_t pc_reg = cccfi_pc_reg(in->word), sp_reg = cccfi_sp_reg(in->word),
                   fp_reg = cccfi_fp_reg(in->word);
    /* A chain link further than this from the frame is no link. */
    const uint64_t link_span = 1u << 20;
    const uint64_t page = 4096;
    auto on_stack = [&](uint64_t a) { return in->stack_hi == 0 || a + w <= in->stack_hi; };

    cccfi_regs regs;
    memcpy(regs.r, in->regs, sizeof regs.r);
    regs.known = in->regs_known & ((1u << CCREC_DWARF_REGS) - 1);
    regs.r[pc_reg] = in->pc, regs.r[sp_reg] = in->sp, regs.r[fp_reg] = in->fp;
    regs.known |= 1u << pc_reg | 1u << sp_reg | 1u << fp_reg;
    int exact = in->pc_is_return ? 0 : 1;
    uint32_t n = 0;
    frames[n++] = in->pc;
    uint32_t budget = CCREC_SCAN_MAX;

    while (n < max) {
        const uint64_t pc = regs.r[pc_reg], sp = regs.r[sp_reg];
        const ccrec_module *m = ccrec_module_at(in->mods, exact ? pc : pc - 1);
        int start_known = 0;
        uint64_t start = 0;
        if (m && (m->eh_hdr || m->fde_index)) {
            cccfi_regs next = regs;
            int signal_frame = 0;
            int st = cccfi_step(in, m, &next, exact, &signal_frame);
            if (st == CCCFI_END) break;
            if (st == CCCFI_OK) {
                /* A table step always climbs the stack, except out of a
                 * signal handler, whose caller may be on another stack. */
                const uint64_t nsp = next.r[sp_reg];
                if ((signal_frame || nsp > sp) && on_stack(nsp)) {
                    frames[n++] = next.r[pc_reg];
                    regs = next;
                    exact = signal_frame;
                    continue;
                }
                break;
            }
            start_known = cccfi_function_start(in, m, exact ? pc : pc - 1, &start) == 0;
        }

        /* No table for this frame: its caller by the frame pointer chain,
         * else by the first fitting return address up the stack. */
        const uint64_t fp = regs.r[fp_reg];
        const bool fp_known = (regs.known >> fp_reg) & 1u;
        if (fp_known && fp >= sp && fp - sp < link_span && fp % w == 0 && on_stack(fp + w)) {
            uint64_t next_fp = 0, ra = 0;
            if (read_word(in, fp, &next_fp) == 0 && read_word(in, fp + w, &ra) == 0 &&
                return_consistent(in, ra, pc, start_known, start)) {
                frames[n++] = ra;
                regs.known = 1u << pc_reg | 1u << sp_reg | 1u << fp_reg;
                regs.r[pc_reg] = ra, regs.r[sp_reg] = fp + 2 * w, regs.r[fp_reg] = next_fp;
                exact = 0;
                continue;
            }
        }
        bool found = false;
        for (uint64_t a = sp; budget > 0 && on_stack(a) && !found; a += w, budget--) {
            uint64_t v = 0;
            if (read_word(in, a, &v) != 0) {
                /* The guard page of an overflowed stack: go on above it. */
                if (in->stack_hi == 0) break;
                a = (a | (page - 1)) + 1 - w;
                continue;
            }
            if (return_consistent(in, v, pc, start_known, start)) {
                frames[n++] = v;
                regs.known &= 1u << fp_reg;
                regs.known |= 1u << pc_reg | 1u << sp_reg;
                regs.r[pc_reg] = v, regs.r[sp_reg] = a + w;
                exact = 0;
                found = true;
            }
        }
        if (!found) break;
    }
    return n;
}

/* --- the crash log and the report data ---------------------------------- */

namespace {

struct log_entry {
    recbuf rec;
    uint32_t count;
};

/* An entry as the report data take it: its payload where it lies. */
struct entry_view {
    const uint8_t *data;
    uint32_t length, count;
};

bool same_payload(const uint8_t *data, uint32_t length, const recbuf &b)
{
    return length == b.length && memcmp(data, b.data, length) == 0;
}

/* Closes the handle on every way out. */
struct log_holder {
    crashlog log;
    ~log_holder() { crashlog_close(&log); }
};

/* The report data: the earlier entries (oldest first), leaving out the
 * oldest until the rest and rec fit, then rec with own_count. */
int32_t assemble(const entry_view *earlier, uint32_t kept, const recbuf *rec, uint32_t own_count,
                 uint8_t *out, uint32_t cap)
{
    if (cap > REPORT_DATA_MAX) cap = REPORT_DATA_MAX;
    const uint32_t own_size = LOGENTRY_HEADER + rec->length;
    if (own_size > cap) return -1;
    uint32_t first = 0, room = cap - own_size, need = 0;
    for (uint32_t i = 0; i < kept; i++) need += LOGENTRY_HEADER + earlier[i].length;
    while (first < kept && need > room) need -= LOGENTRY_HEADER + earlier[first++].length;
    uint32_t off = 0;
    for (uint32_t i = first; i < kept; i++) {
        recbuf e;
        e.length = earlier[i].length;
        memcpy(e.data, earlier[i].data, e.length);
        off += (uint32_t)logentry_encode(&e, earlier[i].count, out + off, cap - off);
    }
    int32_t used = logentry_encode(rec, own_count, out + off, cap - off);
    if (used < 0) return -1;
    return (int32_t)(off + (uint32_t)used);
}

/* found + 1 as a signed 32-bit count, held at the largest. */
uint32_t count_up(uint32_t found)
{
    int32_t c = (int32_t)found;
    return (uint32_t)(c == INT32_MAX ? c : c + 1);
}

} // namespace

static_assert(CCREC_LOG_IMAGE == CCREC_LOG_LIMIT + 1 + LOGENTRY_FRAME_MAX,
              "the image holds a log at the limit, one byte more and a frame");

extern "C" int32_t ccrec_log_collect(const char *log_path, const recbuf *rec,
                                     const recbuf *log_rec, uint32_t history, uint32_t limit,
                                     uint8_t *out, uint32_t cap, int *logged_out)
{
    if (logged_out) *logged_out = 0;
    if (!log_rec) log_rec = rec;
    if (!log_path || !rec || !out || rec->length > RECBUF_MAX || log_rec->length > RECBUF_MAX)
        return -1;
    if (history > CRASHCATCH_HISTORY_MAX) history = CRASHCATCH_HISTORY_MAX;

    log_entry earlier[CRASHCATCH_HISTORY_MAX];
    uint32_t kept = 0, next = 0; /* a ring of the latest entries */
    uint32_t own_count = 1;
    bool logged = false;
    {
        log_holder h;
        if (crashlog_init(log_path, &h.log) == ST_OK &&
            crashlog_add(&h.log, log_rec, 1, limit) == ST_OK)
            logged = true;
    }
    if (logged) {
        log_holder h;
        if (crashlog_init(log_path, &h.log) == ST_OK) {
            log_entry e;
            while (crashlog_read_next(&h.log, &e.rec, &e.count) == ST_OK) {
                if (same_payload(e.rec.data, e.rec.length, *log_rec)) {
                    own_count = e.count;
                    continue;
                }
                if (history == 0) continue;
                earlier[next] = e;
                next = (next + 1) % history;
                if (kept < history) kept++;
            }
        }
    }
    if (logged_out) *logged_out = logged ? 1 : 0;
    entry_view views[CRASHCATCH_HISTORY_MAX];
    for (uint32_t i = 0; i < kept; i++) {
        const log_entry &e = earlier[(next + history - kept + i) % history];
        views[i] = {e.rec.data, e.rec.length, e.count};
    }
    return assemble(views, kept, rec, own_count, out, cap);
}

extern "C" int ccrec_log_count(uint8_t *image, uint32_t n, uint32_t cap, uint32_t limit,
                               const recbuf *log_rec, ccrec_log_edit *edit)
{
    if (!image || !log_rec || !edit || log_rec->length > RECBUF_MAX || n > cap) return -1;
    /* The counted write's scan: an identical entry is counted in place;
     * else the new entry goes after the last whole one (a torn tail cut
     * off); a log past the limit, or with an entry that cannot be read
     * before its end, is emptied first. */
    bool empty = n > limit, found = false;
    uint32_t pos = 0, found_count = 0;
    while (!empty && pos < n && n - pos >= LOGENTRY_HEADER) {
        uint32_t count = 0, length = 0;
        int32_t size = logentry_decode_header(image + pos, n - pos, &count, &length);
        if (size < 0) {
            empty = true;
            break;
        }
        if ((uint32_t)size > n - pos) break; /* cut short by the end: a torn tail */
        if (same_payload(image + pos + LOGENTRY_HEADER, length, *log_rec)) {
            found = true;
            found_count = count;
            break;
        }
        pos += (uint32_t)size;
    }
    if (empty) pos = 0;
    int32_t w = logentry_encode(log_rec, found ? count_up(found_count) : 1u, image + pos, cap - pos);
    if (w < 0) return -1;
    edit->from = pos;
    edit->length = (uint32_t)w;
    edit->size = found ? n : pos + (uint32_t)w;
    return 0;
}

extern "C" int32_t ccrec_log_collect_raw(const ccrec_file_ops *ops, const char *log_path,
                                         uint8_t *image, const recbuf *rec,
                                         const recbuf *log_rec, uint32_t history, uint32_t limit,
                                         uint8_t *out, uint32_t cap, int *logged_out)
{
    if (logged_out) *logged_out = 0;
    if (!log_rec) log_rec = rec;
    if (!ops || !log_path || !image || !rec || !out || rec->length > RECBUF_MAX ||
        log_rec->length > RECBUF_MAX || limit > CCREC_LOG_LIMIT)
        return -1;
    if (history > CRASHCATCH_HISTORY_MAX) history = CRASHCATCH_HISTORY_MAX;

    uint32_t size = 0;
    bool logged = false;
    if (void *f = ops->open(log_path)) {
        /* The crash log's lock, waited for as long as its other writers
         * wait; a file system without locks is written unlocked. */
        int held = 0;
        for (uint32_t waited = 0;; waited += CCREC_LOG_RETRY_MS) {
            held = ops->lock(f);
            if (held != 0 || waited >= CRASHLOG_LOCK_WAIT_MS) break;
            ops->sleep_ms(CCREC_LOG_RETRY_MS);
        }
        if (held != 0) {
            /* One byte past the limit tells a log that is over it. */
            uint32_t n = 0;
            bool read_ok = true;
            while (n < limit + 1) {
                int32_t got = ops->read_at(f, n, image + n, limit + 1 - n);
                if (got < 0) read_ok = false;
                if (got <= 0) break;
                n += (uint32_t)got;
            }
            ccrec_log_edit e;
            if (read_ok && ccrec_log_count(image, n, CCREC_LOG_IMAGE, limit, log_rec, &e) == 0 &&
                ops->write_at(f, e.from, image + e.from, e.length) == 0 &&
                ops->set_size(f, e.size) == 0) {
                logged = true;
                size = e.size;
            }
            if (held > 0) ops->unlock(f);
        }
        ops->close(f);
    }
    if (logged_out) *logged_out = logged ? 1 : 0;

    /* The log as it now stands: the latest entries but log_rec's own. */
    entry_view ring[CRASHCATCH_HISTORY_MAX];
    uint32_t kept = 0, next = 0, own_count = 1;
    for (uint32_t pos = 0; logged && size - pos >= LOGENTRY_HEADER;) {
        uint32_t count = 0, length = 0;
        int32_t fs = logentry_decode_header(image + pos, size - pos, &count, &length);
        if (fs < 0 || (uint32_t)fs > size - pos) break;
        const uint8_t *payload = image + pos + LOGENTRY_HEADER;
        pos += (uint32_t)fs;
        if (same_payload(payload, length, *log_rec)) {
            own_count = count;
            continue;
        }
        if (history == 0) continue;
        ring[next] = {payload, length, count};
        next = (next + 1) % history;
        if (kept < history) kept++;
    }
    entry_view views[CRASHCATCH_HISTORY_MAX];
    for (uint32_t i = 0; i < kept; i++) views[i] = ring[(next + history - kept + i) % history];
    return assemble(views, kept, rec, own_count, out, cap);
}
