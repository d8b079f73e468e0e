/* symread_elf.cpp - function symbols and build id of an ELF object, read
 * with libelf. The offsets are the symbols' virtual addresses: a frame's
 * offset is its address minus the load bias, which is the same number. */
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <string.h>
#include <unistd.h>

#include <stdio.h>

#include <algorithm>
#include <memory>

#include "symbols/symfile_impl.h"

#define SF_NT_GNU_BUILD_ID 3u

namespace {

struct fd_closer {
    void operator()(int *fd) const
    {
        if (*fd >= 0) close(*fd);
        delete fd;
    }
};
struct elf_closer {
    void operator()(Elf *e) const { elf_end(e); }
};

/* The build id's bytes; empty without one. */
std::vector<uint8_t> elf_build_id(Elf *e)
{
    Elf_Scn *scn = nullptr;
    while ((scn = elf_nextscn(e, scn)) != nullptr) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_NOTE) continue;
        Elf_Data *data = elf_getdata(scn, nullptr);
        if (!data) continue;
        size_t off = 0, name_off, desc_off;
        GElf_Nhdr nh;
        while ((off = gelf_getnote(data, off, &nh, &name_off, &desc_off)) > 0) {
            if (nh.n_type == SF_NT_GNU_BUILD_ID && nh.n_namesz == 4 &&
                memcmp((const char *)data->d_buf + name_off, "GNU", 4) == 0 && nh.n_descsz >= 4) {
                const uint8_t *d = (const uint8_t *)data->d_buf + desc_off;
                return std::vector<uint8_t>(d, d + nh.n_descsz);
            }
        }
    }
    return {};
}

/* The module's identity in the symbol file: the stamp is the build id's
 * first four bytes read little endian (as the capture reads them), the
 * MODULE id its first 16 bytes as a GUID (first three fields little
 * endian) with age 0, INFO CODE_ID the whole build id. */
void elf_identity(Elf *e, symfile *sf)
{
    std::vector<uint8_t> id = elf_build_id(e);
    sf->stamp = id.size() >= 4 ? (uint32_t)id[0] | ((uint32_t)id[1] << 8) | ((uint32_t)id[2] << 16) |
                                     ((uint32_t)id[3] << 24)
                               : 0;
    uint8_t g[16] = {0};
    memcpy(g, id.data(), std::min<size_t>(id.size(), 16));
    char buf[48];
    snprintf(buf, sizeof buf, "%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X0", g[3], g[2], g[1],
             g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    sf->debug_id = buf;
    sf->code_id.clear();
    for (uint8_t b : id) {
        snprintf(buf, sizeof buf, "%02x", b);
        sf->code_id += buf;
    }
    sf->os = "Linux";
    GElf_Ehdr eh;
    sf->arch = "unknown";
    if (gelf_getehdr(e, &eh)) {
        switch (eh.e_machine) {
        case EM_X86_64: sf->arch = "x86_64"; break;
        case EM_386: sf->arch = "x86"; break;
        case EM_AARCH64: sf->arch = "arm64"; break;
        case EM_ARM: sf->arch = "arm"; break;
        default: break;
        }
    }
}

/* Function symbols of one symbol table section. */
void elf_read_symtab(Elf *e, Elf_Scn *scn, const GElf_Shdr &sh, symfile *sf)
{
    Elf_Data *data = elf_getdata(scn, nullptr);
    if (!data || sh.sh_entsize == 0) return;
    size_t n = sh.sh_size / sh.sh_entsize;
    for (size_t i = 0; i < n; i++) {
        GElf_Sym sym;
        if (!gelf_getsym(data, (int)i, &sym)) break;
        if (GELF_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_shndx == SHN_UNDEF) continue;
        if (sym.st_value == 0 || sym.st_value > UINT32_MAX) continue;
        const char *name = elf_strptr(e, sh.sh_link, sym.st_name);
        if (!name || !*name) continue;
        uint64_t size = sym.st_size > UINT32_MAX ? UINT32_MAX : sym.st_size;
        sf->funcs.push_back({(uint32_t)sym.st_value, (uint32_t)size, symfile_demangle(name), {}, {}, false});
    }
}

} // namespace

int symfile_read_elf(const char *path, symfile *sf, char *err, size_t errlen)
{
    if (elf_version(EV_CURRENT) == EV_NONE)
        return symfile_fail(SYMFILE_IO, err, errlen, "libelf cannot start");
    std::unique_ptr<int, fd_closer> fd(new int(open(path, O_RDONLY | O_CLOEXEC)));
    if (*fd < 0) return symfile_fail(SYMFILE_IO, err, errlen, "cannot open %s", path);
    std::unique_ptr<Elf, elf_closer> e(elf_begin(*fd, ELF_C_READ, nullptr));
    if (!e || elf_kind(e.get()) != ELF_K_ELF) return SYMFILE_NOTBIN;

    elf_identity(e.get(), sf);
    /* The full symbol table when there is one, else the dynamic one. */
    Elf_Scn *scn = nullptr, *dyn = nullptr;
    GElf_Shdr dyn_sh;
    bool found = false;
    while ((scn = elf_nextscn(e.get(), scn)) != nullptr) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh)) continue;
        if (sh.sh_type == SHT_SYMTAB) {
            elf_read_symtab(e.get(), scn, sh, sf);
            found = true;
        } else if (sh.sh_type == SHT_DYNSYM) {
            dyn = scn;
            dyn_sh = sh;
        }
    }
    if (!found && dyn) elf_read_symtab(e.get(), dyn, dyn_sh, sf);
    symfile_settle(sf, UINT32_MAX + 1ull);
    return SYMFILE_OK;
}
