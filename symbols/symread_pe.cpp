/* symread_pe.cpp - function symbols of a PE image from its COFF symbol
 * table, as MinGW's linker leaves it in an unstripped executable or DLL.
 * The image's bytes come from a file the studio picked, but it is still
 * read with a bound check before every field. Offsets are relative virtual
 * addresses: the section's address plus the symbol's value. */
#include <stdio.h>
#include <string.h>

#include "symbols/symfile_impl.h"

namespace {

const uint32_t PE_COFF_HEADER = 20;
const uint32_t PE_SECTION_HEADER = 40;
const uint32_t PE_SYMBOL = 18;
const uint16_t PE_MACHINE_I386 = 0x14C;
const uint16_t PE_MACHINE_AMD64 = 0x8664;
const uint32_t PE_OPT_SIZE_OF_IMAGE = 56; /* in the optional header, PE32 and PE32+ alike */
const uint16_t PE_DTYPE_FUNCTION = 0x20;
const uint8_t PE_CLASS_EXTERNAL = 2;
const uint8_t PE_CLASS_STATIC = 3;
const uint32_t PE_SCN_CODE = 0x20;

struct reader {
    const std::vector<uint8_t> &b;
    bool has(uint64_t off, uint64_t n) const { return off + n <= b.size(); }
    uint16_t u16(uint64_t off) const { return (uint16_t)(b[off] | (b[off + 1] << 8)); }
    uint32_t u32(uint64_t off) const
    {
        return (uint32_t)b[off] | ((uint32_t)b[off + 1] << 8) | ((uint32_t)b[off + 2] << 16) |
               ((uint32_t)b[off + 3] << 24);
    }
};

struct section {
    uint32_t vaddr, vsize, flags;
};

} // namespace

int symfile_read_pe(const std::vector<uint8_t> &bytes, symfile *sf, char *err, size_t errlen)
{
    reader r{bytes};
    if (!r.has(0, 0x40) || bytes[0] != 'M' || bytes[1] != 'Z') return SYMFILE_NOTBIN;
    uint32_t pe = r.u32(0x3C);
    if (!r.has(pe, 4 + PE_COFF_HEADER) || memcmp(&bytes[pe], "PE\0\0", 4) != 0) return SYMFILE_NOTBIN;
    uint64_t coff = pe + 4ull;
    uint16_t machine = r.u16(coff);
    uint16_t nsections = r.u16(coff + 2);
    sf->stamp = r.u32(coff + 4);
    uint32_t symtab = r.u32(coff + 8);
    uint32_t nsyms = r.u32(coff + 12);
    uint16_t opt_size = r.u16(coff + 16);

    /* The image's identity as the symbol-file format keeps it: the time
     * stamp and the image size, in INFO CODE_ID. */
    sf->os = "windows";
    sf->arch = machine == PE_MACHINE_I386 ? "x86" : machine == PE_MACHINE_AMD64 ? "x86_64" : "unknown";
    if (opt_size >= PE_OPT_SIZE_OF_IMAGE + 4 && r.has(coff + PE_COFF_HEADER, PE_OPT_SIZE_OF_IMAGE + 4)) {
        char id[32];
        snprintf(id, sizeof id, "%08X%x", (unsigned)sf->stamp, (unsigned)r.u32(coff + PE_COFF_HEADER + PE_OPT_SIZE_OF_IMAGE));
        sf->code_id = id;
    }
    uint64_t sec_at = coff + PE_COFF_HEADER + opt_size;
    if (!r.has(sec_at, (uint64_t)nsections * PE_SECTION_HEADER))
        return symfile_fail(SYMFILE_BADFILE, err, errlen, "section table past the end of the file");
    std::vector<section> secs;
    uint64_t image_end = 0;
    for (uint16_t i = 0; i < nsections; i++) {
        uint64_t h = sec_at + (uint64_t)i * PE_SECTION_HEADER;
        section s{r.u32(h + 12), r.u32(h + 8), r.u32(h + 36)};
        secs.push_back(s);
        if ((uint64_t)s.vaddr + s.vsize > image_end) image_end = (uint64_t)s.vaddr + s.vsize;
    }
    if (symtab == 0 || nsyms == 0) return SYMFILE_OK; /* stripped: no functions */
    uint64_t strtab = symtab + (uint64_t)nsyms * PE_SYMBOL;
    if (!r.has(symtab, (uint64_t)nsyms * PE_SYMBOL) || !r.has(strtab, 4))
        return symfile_fail(SYMFILE_BADFILE, err, errlen, "symbol table past the end of the file");
    uint32_t strsize = r.u32(strtab);
    if (strsize < 4 || !r.has(strtab, strsize))
        return symfile_fail(SYMFILE_BADFILE, err, errlen, "string table past the end of the file");

    for (uint32_t i = 0; i < nsyms; i++) {
        uint64_t s = symtab + (uint64_t)i * PE_SYMBOL;
        uint32_t value = r.u32(s + 8);
        int16_t secno = (int16_t)r.u16(s + 12);
        uint16_t type = r.u16(s + 14);
        uint8_t cls = bytes[s + 16];
        uint8_t aux = bytes[s + 17];
        uint32_t skip = aux;
        bool func = (type & 0xF0) == PE_DTYPE_FUNCTION &&
                    (cls == PE_CLASS_EXTERNAL || cls == PE_CLASS_STATIC) && secno > 0 &&
                    (uint32_t)secno <= secs.size() && (secs[secno - 1].flags & PE_SCN_CODE);
        if (func) {
            std::string name;
            if (r.u32(s) == 0) {
                uint32_t off = r.u32(s + 4);
                if (off >= 4 && off < strsize) {
                    const char *p = (const char *)&bytes[strtab + off];
                    name.assign(p, strnlen(p, strsize - off));
                }
            } else {
                name.assign((const char *)&bytes[s], strnlen((const char *)&bytes[s], 8));
            }
            /* 32-bit x86 C names carry a leading underscore. */
            if (machine == PE_MACHINE_I386 && !name.empty() && name[0] == '_') name.erase(0, 1);
            const section &sec = secs[secno - 1];
            uint64_t rva = (uint64_t)sec.vaddr + value;
            if (!name.empty() && rva <= UINT32_MAX)
                sf->funcs.push_back({(uint32_t)rva, 0, symfile_demangle(name), {}, {}, false});
        }
        i += skip;
    }
    /* COFF symbols carry no sizes: each function reaches to the next one,
     * the last to the end of its section. */
    symfile_settle(sf, image_end);
    for (symfile_func &f : sf->funcs) {
        for (const section &sec : secs) {
            if (f.start >= sec.vaddr && f.start < (uint64_t)sec.vaddr + sec.vsize) {
                uint64_t end = (uint64_t)sec.vaddr + sec.vsize;
                if ((uint64_t)f.start + f.size > end) f.size = (uint32_t)(end - f.start);
            }
        }
    }
    return SYMFILE_OK;
}
