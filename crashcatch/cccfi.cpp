/* cccfi.cpp - one unwind step by the call frame information of .eh_frame:
 * find the entry (FDE) covering the pc, run its CIE's and its own
 * instructions up to the pc, and apply the row's rules. The entries are
 * copied into fixed buffers through the reader; the few DWARF expressions
 * that x86 tables hold (signal trampolines, PLT entries, realigned
 * stacks) are evaluated on a small fixed stack. */
#include "crashcatch/cccfi.h"

#include <algorithm>
#include <string.h>

namespace {

/* Pointer encodings (DW_EH_PE_*). */
constexpr uint8_t PE_OMIT = 0xFF, PE_ABSPTR = 0x00, PE_ULEB = 0x01, PE_UDATA2 = 0x02,
                  PE_UDATA4 = 0x03, PE_UDATA8 = 0x04, PE_SLEB = 0x09, PE_SDATA2 = 0x0A,
                  PE_SDATA4 = 0x0B, PE_SDATA8 = 0x0C, PE_PCREL = 0x10, PE_DATAREL = 0x30;

/* Reads through the walk's reader in pieces its pipe fallback takes. */
int read_mem(const ccrec_walk_in *in, uint64_t addr, void *dst, uint32_t n)
{
    uint8_t *d = (uint8_t *)dst;
    while (n > 0) {
        uint32_t k = n < 64 ? n : 64;
        if (in->read(in->ctx, addr, d, k) != 0) return -1;
        addr += k, d += k, n -= k;
    }
    return 0;
}

int read_word(const ccrec_walk_in *in, uint64_t addr, uint64_t *v)
{
    uint8_t b[8] = {0};
    if (read_mem(in, addr, b, in->word) != 0) return -1;
    uint64_t x = 0;
    for (uint32_t i = in->word; i-- > 0;) x = x << 8 | b[i];
    *v = x;
    return 0;
}

/* A cursor over a copied entry; addr is where its first byte lives. */
struct cursor {
    const uint8_t *p, *end;
    uint64_t addr; /* of p */
    bool bad;
    bool need(uint32_t n)
    {
        if (bad || (uint64_t)(end - p) < n) {
            bad = true;
            return false;
        }
        return true;
    }
    uint64_t fixed(uint32_t n)
    {
        if (!need(n)) return 0;
        uint64_t v = 0;
        for (uint32_t i = n; i-- > 0;) v = v << 8 | p[i];
        p += n, addr += n;
        return v;
    }
    uint64_t uleb()
    {
        uint64_t v = 0;
        for (uint32_t shift = 0;; shift += 7) {
            if (!need(1) || shift > 63) {
                bad = true;
                return 0;
            }
            uint8_t b = *p++;
            addr++;
            v |= (uint64_t)(b & 0x7F) << shift;
            if (!(b & 0x80)) return v;
        }
    }
    int64_t sleb()
    {
        uint64_t v = 0;
        uint32_t shift = 0;
        uint8_t b = 0;
        do {
            if (!need(1) || shift > 63) {
                bad = true;
                return 0;
            }
            b = *p++;
            addr++;
            v |= (uint64_t)(b & 0x7F) << shift;
            shift += 7;
        } while (b & 0x80);
        if (shift < 64 && (b & 0x40)) v |= ~0ull << shift;
        return (int64_t)v;
    }
    /* An encoded pointer; indirect ones are not followed (x86 tables
     * use them for personalities only, which are skipped). */
    uint64_t encoded(uint8_t enc, uint32_t word, uint64_t datarel)
    {
        if (enc == PE_OMIT) return 0;
        const uint64_t field = addr;
        uint64_t v = 0;
        switch (enc & 0x0F) {
        case PE_ABSPTR: v = fixed(word); break;
        case PE_ULEB: v = uleb(); break;
        case PE_UDATA2: v = fixed(2); break;
        case PE_UDATA4: v = fixed(4); break;
        case PE_UDATA8: v = fixed(8); break;
        case PE_SLEB: v = (uint64_t)sleb(); break;
        case PE_SDATA2: v = (uint64_t)(int64_t)(int16_t)fixed(2); break;
        case PE_SDATA4: v = (uint64_t)(int64_t)(int32_t)fixed(4); break;
        case PE_SDATA8: v = fixed(8); break;
        default: bad = true; return 0;
        }
        switch (enc & 0x70) {
        case 0: break;
        case PE_PCREL: v += field; break;
        case PE_DATAREL: v += datarel; break;
        default: bad = true; return 0;
        }
        return word == 4 ? (uint32_t)v : v;
    }
};

struct cie_info {
    uint64_t code_align;
    int64_t data_align;
    uint32_t ra_reg;
    uint8_t fde_enc;
    bool augmented; /* 'z': FDEs carry an augmentation length */
    bool signal;    /* 'S': a signal handler's trampoline */
    const uint8_t *insns, *insns_end;
    uint64_t insns_addr;
};

/* Parses the CIE copied in buf (its length word excluded) at addr. */
bool parse_cie(const uint8_t *buf, uint32_t n, uint64_t addr, uint32_t word, cie_info *ci)
{
    cursor c{buf, buf + n, addr, false};
    if (c.fixed(4) != 0) return false; /* a CIE's id in .eh_frame */
    uint32_t version = (uint32_t)c.fixed(1);
    if (version != 1 && version != 3) return false;
    const char *aug = (const char *)c.p;
    while (c.need(1) && *c.p) c.p++, c.addr++;
    if (c.bad) return false;
    c.p++, c.addr++;
    memset(ci, 0, sizeof *ci);
    ci->fde_enc = PE_ABSPTR;
    if (aug[0] && aug[0] != 'z') return false; /* "eh" and other old forms */
    ci->code_align = c.uleb();
    ci->data_align = c.sleb();
    ci->ra_reg = version == 1 ? (uint32_t)c.fixed(1) : (uint32_t)c.uleb();
    if (aug[0] == 'z') {
        ci->augmented = true;
        uint64_t len = c.uleb();
        if (c.bad || len > (uint64_t)(c.end - c.p)) return false;
        const uint8_t *aug_end = c.p + len;
        for (const char *a = aug + 1; *a && !c.bad; a++) {
            if (*a == 'R') ci->fde_enc = (uint8_t)c.fixed(1);
            else if (*a == 'L') c.fixed(1);
            else if (*a == 'P') {
                uint8_t enc = (uint8_t)c.fixed(1);
                c.encoded(enc & 0x7F, word, 0);
            } else if (*a == 'S') ci->signal = true;
            else break; /* the length says where the rest ends */
        }
        if (c.bad) return false;
        c.addr += (uint64_t)(aug_end - c.p);
        c.p = aug_end;
    }
    if (c.bad || ci->ra_reg >= CCREC_DWARF_REGS) return false;
    ci->insns = c.p, ci->insns_end = c.end, ci->insns_addr = c.addr;
    return true;
}

/* An entry copied from memory: length word, then up to CCCFI_ENTRY_MAX. */
struct entry {
    uint8_t buf[CCCFI_ENTRY_MAX];
    uint32_t n;
    uint64_t addr; /* of buf[0], just after the length word */
};

bool read_entry(const ccrec_walk_in *in, uint64_t at, entry *e)
{
    uint64_t len = 0;
    uint8_t b[4];
    if (read_mem(in, at, b, 4) != 0) return false;
    len = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    if (len < 8 || len > CCCFI_ENTRY_MAX) return false; /* 0xFFFFFFFF: 64-bit form, not made here */
    e->n = (uint32_t)len;
    e->addr = at + 4;
    return read_mem(in, e->addr, e->buf, e->n) == 0;
}

/* The FDE covering target in m: its address, from the module's index or
 * its .eh_frame_hdr search table. 0 when there is none. */
uint64_t find_fde(const ccrec_walk_in *in, const ccrec_module *m, uint64_t target)
{
    if (m->fde_index && m->fde_count > 0) {
        if (target < m->base || target - m->base > 0xFFFFFFFFu) return 0;
        const uint64_t key = (target - m->base) << 32 | 0xFFFFFFFFu;
        const uint64_t *e = std::upper_bound(m->fde_index, m->fde_index + m->fde_count, key);
        if (e == m->fde_index) return 0;
        return m->base + (uint32_t)e[-1];
    }
    if (!m->eh_hdr) return 0;
    uint8_t h[4 + 16];
    if (read_mem(in, m->eh_hdr, h, sizeof h) != 0 || h[0] != 1) return 0;
    /* Only the binary search table of signed 4-byte offsets from the
     * header is searched; it is what linkers write. */
    if (h[3] != (PE_DATAREL | PE_SDATA4)) return 0;
    cursor c{h + 4, h + sizeof h, m->eh_hdr + 4, false};
    c.encoded(h[1], in->word, m->eh_hdr);
    uint64_t count = c.encoded(h[2], in->word, m->eh_hdr);
    if (c.bad || count == 0 || count > (1u << 24)) return 0;
    const uint64_t table = c.addr;
    uint64_t lo = 0, hi = count; /* the answer is the last entry with start <= target */
    int32_t start_fde[2] = {0, 0};
    bool found = false;
    for (int guard = 0; lo < hi && guard < 40; guard++) {
        uint64_t mid = lo + (hi - lo) / 2;
        int32_t e[2];
        if (read_mem(in, table + mid * 8, e, 8) != 0) return 0;
        uint64_t start = m->eh_hdr + (uint64_t)(int64_t)e[0];
        if (in->word == 4) start = (uint32_t)start;
        if (start <= target) {
            start_fde[0] = e[0], start_fde[1] = e[1];
            found = true;
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (!found) return 0;
    uint64_t fde = m->eh_hdr + (uint64_t)(int64_t)start_fde[1];
    return in->word == 4 ? (uint32_t)fde : fde;
}

/* The FDE and CIE of target, parsed; its function's extent. */
struct fde_info {
    entry fde, cie;
    cie_info ci;
    uint64_t start, end;
    const uint8_t *insns, *insns_end;
    uint64_t insns_addr;
};

/* 0 found, CCCFI_NOTABLE when nothing covers target, CCCFI_BAD when an
 * entry covers it but does not parse. */
int load_fde(const ccrec_walk_in *in, const ccrec_module *m, uint64_t target, fde_info *fi)
{
    uint64_t at = find_fde(in, m, target);
    if (!at || !read_entry(in, at, &fi->fde)) return CCCFI_NOTABLE;
    cursor c{fi->fde.buf, fi->fde.buf + fi->fde.n, fi->fde.addr, false};
    uint64_t cie_ptr = c.fixed(4);
    if (cie_ptr == 0 || cie_ptr > fi->fde.addr) return CCCFI_NOTABLE;
    if (!read_entry(in, fi->fde.addr - cie_ptr, &fi->cie) ||
        !parse_cie(fi->cie.buf, fi->cie.n, fi->cie.addr, in->word, &fi->ci))
        return CCCFI_BAD;
    fi->start = c.encoded(fi->ci.fde_enc, in->word, 0);
    uint64_t range = c.encoded(fi->ci.fde_enc & 0x0F, in->word, 0);
    if (c.bad) return CCCFI_BAD;
    fi->end = fi->start + range;
    if (target < fi->start || target >= fi->end) return CCCFI_NOTABLE;
    if (fi->ci.augmented) {
        uint64_t len = c.uleb();
        if (c.bad || len > (uint64_t)(c.end - c.p)) return CCCFI_BAD;
        c.p += len, c.addr += len;
    }
    fi->insns = c.p, fi->insns_end = c.end, fi->insns_addr = c.addr;
    return 0;
}

/* --- the rows ---------------------------------------------------------------- */

enum rule_kind : uint8_t { R_SAME, R_UNDEF, R_OFFSET, R_VAL_OFFSET, R_REG, R_EXPR, R_VAL_EXPR };

struct rule {
    rule_kind kind;
    int64_t off;    /* offset, or the register of R_REG */
    const uint8_t *expr;
    uint32_t len;
};

struct row {
    uint32_t cfa_reg;
    int64_t cfa_off;
    const uint8_t *cfa_expr;
    uint32_t cfa_len;
    rule r[CCREC_DWARF_REGS];
};

constexpr int STATE_DEPTH = 8;

/* Runs the instructions in [c.p, c.end) into rw while the location stays
 * at or below target; initial is the CIE's row for DW_CFA_restore. False
 * when they cannot be followed. */
bool run(cursor c, const cie_info &ci, uint64_t loc, uint64_t target, row *rw,
         const row *initial, uint32_t word)
{
    row saved[STATE_DEPTH];
    int depth = 0;
    auto set = [&](uint64_t reg, rule_kind k, int64_t off) {
        if (reg < CCREC_DWARF_REGS) rw->r[reg] = rule{k, off, nullptr, 0};
    };
    auto restore = [&](uint64_t reg) {
        if (reg < CCREC_DWARF_REGS) rw->r[reg] = initial ? initial->r[reg] : rule{R_SAME, 0, nullptr, 0};
    };
    auto block = [&](const uint8_t **p, uint32_t *n) {
        uint64_t len = c.uleb();
        if (c.bad || len > (uint64_t)(c.end - c.p)) return false;
        *p = c.p, *n = (uint32_t)len;
        c.p += len, c.addr += len;
        return true;
    };
    while (c.p < c.end && !c.bad) {
        uint8_t op = (uint8_t)c.fixed(1);
        uint64_t delta = 0;
        bool advance = false;
        switch (op & 0xC0) {
        case 0x40: delta = (op & 0x3F) * ci.code_align, advance = true; break;
        case 0x80: set(op & 0x3F, R_OFFSET, (int64_t)c.uleb() * ci.data_align); continue;
        case 0xC0: restore(op & 0x3F); continue;
        default: break;
        }
        if (!advance) {
            switch (op) {
            case 0x00: break; /* nop */
            case 0x01: { /* set_loc */
                uint64_t to = c.encoded(ci.fde_enc, word, 0);
                if (to > target) return !c.bad;
                loc = to;
                break;
            }
            case 0x02: delta = c.fixed(1) * ci.code_align, advance = true; break;
            case 0x03: delta = c.fixed(2) * ci.code_align, advance = true; break;
            case 0x04: delta = c.fixed(4) * ci.code_align, advance = true; break;
            case 0x05: {
                uint64_t reg = c.uleb();
                set(reg, R_OFFSET, (int64_t)c.uleb() * ci.data_align);
                break;
            }
            case 0x06: restore(c.uleb()); break;
            case 0x07: set(c.uleb(), R_UNDEF, 0); break;
            case 0x08: set(c.uleb(), R_SAME, 0); break;
            case 0x09: {
                uint64_t reg = c.uleb();
                set(reg, R_REG, (int64_t)c.uleb());
                break;
            }
            case 0x0A:
                if (depth == STATE_DEPTH) return false;
                saved[depth++] = *rw;
                break;
            case 0x0B:
                /* The whole row comes back, the CFA's rule with it: the
                 * compilers' epilogues rely on that. */
                if (depth == 0) return false;
                *rw = saved[--depth];
                break;
            case 0x0C:
                rw->cfa_reg = (uint32_t)c.uleb();
                rw->cfa_off = (int64_t)c.uleb();
                rw->cfa_expr = nullptr;
                break;
            case 0x0D: rw->cfa_reg = (uint32_t)c.uleb(), rw->cfa_expr = nullptr; break;
            case 0x0E: rw->cfa_off = (int64_t)c.uleb(); break;
            case 0x0F:
                if (!block(&rw->cfa_expr, &rw->cfa_len)) return false;
                break;
            case 0x10:
            case 0x16: {
                uint64_t reg = c.uleb();
                rule x{op == 0x10 ? R_EXPR : R_VAL_EXPR, 0, nullptr, 0};
                if (!block(&x.expr, &x.len)) return false;
                if (reg < CCREC_DWARF_REGS) rw->r[reg] = x;
                break;
            }
            case 0x11: {
                uint64_t reg = c.uleb();
                set(reg, R_OFFSET, c.sleb() * ci.data_align);
                break;
            }
            case 0x12:
                rw->cfa_reg = (uint32_t)c.uleb();
                rw->cfa_off = c.sleb() * ci.data_align;
                rw->cfa_expr = nullptr;
                break;
            case 0x13: rw->cfa_off = c.sleb() * ci.data_align; break;
            case 0x14: {
                uint64_t reg = c.uleb();
                set(reg, R_VAL_OFFSET, (int64_t)c.uleb() * ci.data_align);
                break;
            }
            case 0x15: {
                uint64_t reg = c.uleb();
                set(reg, R_VAL_OFFSET, c.sleb() * ci.data_align);
                break;
            }
            case 0x2E: c.uleb(); break; /* GNU_args_size */
            case 0x2F: {                /* GNU_negative_offset_extended */
                uint64_t reg = c.uleb();
                set(reg, R_OFFSET, -(int64_t)c.uleb() * ci.data_align);
                break;
            }
            default: return false;
            }
        }
        if (advance) {
            if (loc + delta > target) return !c.bad;
            loc += delta;
        }
    }
    return !c.bad;
}

/* A DWARF expression of the tables' kind over regs; push is pushed first
 * when given. */
bool eval(const ccrec_walk_in *in, const uint8_t *expr, uint32_t len, const cccfi_regs *regs,
          const uint64_t *push, uint64_t *out)
{
    uint64_t st[16];
    int sp = 0;
    const uint64_t mask = in->word == 4 ? 0xFFFFFFFFull : ~0ull;
    if (push) st[sp++] = *push;
    cursor c{expr, expr + len, 0, false};
    for (int steps = 0; c.p < c.end && !c.bad; steps++) {
        if (steps > 256) return false;
        uint8_t op = (uint8_t)c.fixed(1);
        auto need = [&](int n) { return sp >= n; };
        if (op >= 0x30 && op <= 0x4F) { /* lit */
            if (sp == 16) return false;
            st[sp++] = op - 0x30;
            continue;
        }
        if ((op >= 0x70 && op <= 0x8F) || op == 0x92) { /* breg, bregx */
            uint64_t reg = op == 0x92 ? c.uleb() : (uint64_t)(op - 0x70);
            int64_t off = c.sleb();
            if (reg >= CCREC_DWARF_REGS || !(regs->known & (1u << reg)) || sp == 16) return false;
            st[sp++] = (regs->r[reg] + (uint64_t)off) & mask;
            continue;
        }
        uint64_t a, b;
        switch (op) {
        case 0x03: /* addr */
        case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x0E:
        case 0x0F: case 0x10: case 0x11: {
            uint64_t v = 0;
            switch (op) {
            case 0x03: v = c.fixed(in->word); break;
            case 0x08: v = c.fixed(1); break;
            case 0x09: v = (uint64_t)(int64_t)(int8_t)c.fixed(1); break;
            case 0x0A: v = c.fixed(2); break;
            case 0x0B: v = (uint64_t)(int64_t)(int16_t)c.fixed(2); break;
            case 0x0C: v = c.fixed(4); break;
            case 0x0D: v = (uint64_t)(int64_t)(int32_t)c.fixed(4); break;
            case 0x0E: case 0x0F: v = c.fixed(8); break;
            case 0x10: v = c.uleb(); break;
            default: v = (uint64_t)c.sleb(); break;
            }
            if (sp == 16) return false;
            st[sp++] = v & mask;
            break;
        }
        case 0x06: /* deref */
            if (!need(1) || read_word(in, st[sp - 1], &st[sp - 1]) != 0) return false;
            break;
        case 0x94: { /* deref_size */
            uint32_t n = (uint32_t)c.fixed(1);
            uint8_t bytes[8] = {0};
            if (!need(1) || n == 0 || n > 8 || read_mem(in, st[sp - 1], bytes, n) != 0) return false;
            uint64_t v = 0;
            for (uint32_t i = n; i-- > 0;) v = v << 8 | bytes[i];
            st[sp - 1] = v;
            break;
        }
        case 0x12: if (!need(1) || sp == 16) return false; st[sp] = st[sp - 1]; sp++; break;
        case 0x13: if (!need(1)) return false; sp--; break;
        case 0x14: if (!need(2) || sp == 16) return false; st[sp] = st[sp - 2]; sp++; break;
        case 0x16: if (!need(2)) return false; std::swap(st[sp - 1], st[sp - 2]); break;
        case 0x23: if (!need(1)) return false; st[sp - 1] = (st[sp - 1] + c.uleb()) & mask; break;
        case 0x96: break; /* nop */
        case 0x1A: case 0x1C: case 0x1E: case 0x21: case 0x22: case 0x24: case 0x25:
        case 0x27: case 0x29: case 0x2A: case 0x2B: case 0x2C: case 0x2D: case 0x2E: {
            if (!need(2)) return false;
            b = st[--sp], a = st[sp - 1];
            uint64_t r = 0;
            switch (op) {
            case 0x1A: r = a & b; break;
            case 0x1C: r = a - b; break;
            case 0x1E: r = a * b; break;
            case 0x21: r = a | b; break;
            case 0x22: r = a + b; break;
            case 0x24: r = b < 64 ? a << b : 0; break;
            case 0x25: r = b < 64 ? a >> b : 0; break;
            case 0x27: r = a ^ b; break;
            case 0x29: r = a == b; break;
            case 0x2A: r = (int64_t)a >= (int64_t)b; break;
            case 0x2B: r = (int64_t)a > (int64_t)b; break;
            case 0x2C: r = (int64_t)a <= (int64_t)b; break;
            case 0x2D: r = (int64_t)a < (int64_t)b; break;
            default: r = a != b; break;
            }
            st[sp - 1] = r & mask;
            break;
        }
        case 0x2F: case 0x28: { /* skip, bra */
            int16_t off = (int16_t)c.fixed(2);
            bool jump = true;
            if (op == 0x28) {
                if (!need(1)) return false;
                jump = st[--sp] != 0;
            }
            if (jump) {
                int64_t at = (c.p - expr) + off;
                if (at < 0 || at > (int64_t)len) return false;
                c.p = expr + at;
            }
            break;
        }
        default: return false;
        }
    }
    if (c.bad || sp == 0) return false;
    *out = st[sp - 1] & mask;
    return true;
}

} // namespace

extern "C" uint32_t cccfi_sp_reg(uint32_t word) { return word == 8 ? 7 : 4; }
extern "C" uint32_t cccfi_fp_reg(uint32_t word) { return word == 8 ? 6 : 5; }
extern "C" uint32_t cccfi_pc_reg(uint32_t word) { return word == 8 ? 16 : 8; }

extern "C" int cccfi_function_start(const ccrec_walk_in *in, const ccrec_module *m, uint64_t pc,
                                    uint64_t *start)
{
    if (!in || !m || !start) return -1;
    static_assert(sizeof(fde_info) < 8192, "the walk's stack");
    fde_info fi;
    if (load_fde(in, m, pc, &fi) != 0) return -1;
    *start = fi.start;
    return 0;
}

extern "C" int cccfi_step(const ccrec_walk_in *in, const ccrec_module *m, cccfi_regs *regs,
                          int exact, int *signal_frame)
{
    if (!in || !m || !regs || !in->read || (in->word != 4 && in->word != 8)) return CCCFI_BAD;
    const uint32_t w = in->word, pc_reg = cccfi_pc_reg(w), sp_reg = cccfi_sp_reg(w);
    const uint64_t mask = w == 4 ? 0xFFFFFFFFull : ~0ull;
    const uint64_t pc = regs->r[pc_reg];
    const uint64_t target = exact ? pc : pc - 1;
    fde_info fi;
    int st = load_fde(in, m, target, &fi);
    if (st != 0) return st;

    row initial;
    memset(&initial, 0, sizeof initial);
    cursor ci{fi.ci.insns, fi.ci.insns_end, fi.ci.insns_addr, false};
    if (!run(ci, fi.ci, fi.start, ~0ull, &initial, nullptr, w)) return CCCFI_BAD;
    row rw = initial;
    cursor cf{fi.insns, fi.insns_end, fi.insns_addr, false};
    if (!run(cf, fi.ci, fi.start, target, &rw, &initial, w)) return CCCFI_BAD;

    uint64_t cfa = 0;
    if (rw.cfa_expr) {
        if (!eval(in, rw.cfa_expr, rw.cfa_len, regs, nullptr, &cfa)) return CCCFI_BAD;
    } else {
        if (rw.cfa_reg >= CCREC_DWARF_REGS || !(regs->known & (1u << rw.cfa_reg)))
            return CCCFI_BAD;
        cfa = (regs->r[rw.cfa_reg] + (uint64_t)rw.cfa_off) & mask;
    }
    if (rw.r[fi.ci.ra_reg].kind == R_UNDEF) return CCCFI_END;

    cccfi_regs next = *regs;
    for (uint32_t i = 0; i < CCREC_DWARF_REGS; i++) {
        const rule &x = rw.r[i];
        uint64_t v = 0;
        bool ok = true;
        switch (x.kind) {
        case R_SAME: continue;
        case R_UNDEF: ok = false; break;
        case R_OFFSET: ok = read_word(in, (cfa + (uint64_t)x.off) & mask, &v) == 0; break;
        case R_VAL_OFFSET: v = (cfa + (uint64_t)x.off) & mask; break;
        case R_REG:
            ok = x.off >= 0 && x.off < CCREC_DWARF_REGS && (regs->known & (1u << x.off));
            if (ok) v = regs->r[x.off];
            break;
        case R_EXPR: {
            uint64_t at = 0;
            ok = eval(in, x.expr, x.len, regs, &cfa, &at) && read_word(in, at, &v) == 0;
            break;
        }
        case R_VAL_EXPR: ok = eval(in, x.expr, x.len, regs, &cfa, &v); break;
        }
        if (ok) {
            next.r[i] = v & mask;
            next.known |= 1u << i;
        } else {
            next.known &= ~(1u << i);
        }
    }
    if (!(next.known & (1u << fi.ci.ra_reg))) return CCCFI_BAD;
    const uint64_t ra = next.r[fi.ci.ra_reg];
    if (ra == 0) return CCCFI_END;
    /* The caller's stack pointer is the CFA unless a rule (a signal
     * frame's) says otherwise. */
    if (rw.r[sp_reg].kind == R_SAME) {
        next.r[sp_reg] = cfa;
        next.known |= 1u << sp_reg;
    }
    next.r[pc_reg] = ra;
    next.known |= 1u << pc_reg;
    *regs = next;
    if (signal_frame) *signal_frame = fi.ci.signal ? 1 : 0;
    return CCCFI_OK;
}

extern "C" uint32_t cccfi_index(const uint8_t *sec, uint32_t size, uint64_t sec_addr,
                                uint64_t base, uint32_t word, uint64_t *index, uint32_t cap)
{
    if (!sec || (word != 4 && word != 8) || sec_addr < base) return 0;
    uint32_t count = 0;
    uint64_t cie_at = ~0ull;
    cie_info ci;
    memset(&ci, 0, sizeof ci);
    for (uint64_t off = 0; off + 8 <= size;) {
        cursor c{sec + off, sec + size, sec_addr + off, false};
        uint64_t len = c.fixed(4);
        if (len == 0 || len == 0xFFFFFFFFu || len > size - off - 4) break;
        const uint64_t body = off + 4;
        c.end = sec + body + len;
        uint64_t id = c.fixed(4);
        if (id != 0) {
            uint64_t cie = body - id;
            if (id > body) break;
            if (cie != cie_at) {
                cursor h{sec + cie, sec + size, 0, false};
                uint64_t clen = h.fixed(4);
                if (h.bad || clen < 8 || clen > size - cie - 4 ||
                    !parse_cie(sec + cie + 4, (uint32_t)clen, sec_addr + cie + 4, word, &ci))
                    break;
                cie_at = cie;
            }
            uint64_t start = c.encoded(ci.fde_enc, word, 0);
            if (c.bad) break;
            /* A function the linker dropped keeps an entry that starts at 0. */
            if (start >= base && start - base <= 0xFFFFFFFFu && sec_addr + off - base <= 0xFFFFFFFFu) {
                if (index && count < cap)
                    index[count] = (start - base) << 32 | (sec_addr + off - base);
                count++;
            }
        }
        off = body + len;
    }
    if (index && count <= cap) std::sort(index, index + count);
    return count;
}
