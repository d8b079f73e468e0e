/* symread_debug.cpp - functions, source lines and inlined calls from debug
 * information, read with LLVM's object, DWARF and PDB libraries: DWARF in
 * an ELF object or a PE image (MinGW's -g), or the PDB that a PE image
 * names (MSVC-style builds). Offsets are taken from the image base, as the
 * capture takes frames. */
#include <string.h>

#include <map>
#include <memory>
#include <unordered_map>

#include <llvm/BinaryFormat/Dwarf.h>
#include <llvm/DebugInfo/CodeView/DebugChecksumsSubsection.h>
#include <llvm/DebugInfo/CodeView/DebugLinesSubsection.h>
#include <llvm/DebugInfo/CodeView/DebugSubsectionRecord.h>
#include <llvm/DebugInfo/CodeView/Line.h>
#include <llvm/DebugInfo/CodeView/SymbolDeserializer.h>
#include <llvm/DebugInfo/CodeView/SymbolRecord.h>
#include <llvm/DebugInfo/DWARF/DWARFCompileUnit.h>
#include <llvm/DebugInfo/DWARF/DWARFContext.h>
#include <llvm/DebugInfo/DWARF/DWARFDebugLine.h>
#include <llvm/DebugInfo/DWARF/DWARFDie.h>
#include <llvm/DebugInfo/MSF/MappedBlockStream.h>
#include <llvm/DebugInfo/PDB/IPDBSession.h>
#include <llvm/DebugInfo/PDB/Native/DbiModuleDescriptor.h>
#include <llvm/DebugInfo/PDB/Native/DbiModuleList.h>
#include <llvm/DebugInfo/PDB/Native/DbiStream.h>
#include <llvm/DebugInfo/PDB/Native/InfoStream.h>
#include <llvm/DebugInfo/PDB/Native/ModuleDebugStream.h>
#include <llvm/DebugInfo/PDB/Native/NativeSession.h>
#include <llvm/DebugInfo/PDB/Native/PDBFile.h>
#include <llvm/DebugInfo/PDB/Native/PDBStringTable.h>
#include <llvm/DebugInfo/PDB/Native/RawConstants.h>
#include <llvm/DebugInfo/PDB/PDB.h>
#include <llvm/Object/COFF.h>
#include <llvm/Object/ObjectFile.h>
#include <llvm/Support/Path.h>

#include "symbols/symfile_impl.h"

namespace {

/* Gives every distinct text (a source path, an inlined function) one number. */
struct numbering {
    std::unordered_map<std::string, uint32_t> ids;
    std::vector<std::pair<uint32_t, std::string>> *out;
    uint32_t of(const std::string &s)
    {
        auto it = ids.find(s);
        if (it != ids.end()) return it->second;
        uint32_t n = (uint32_t)ids.size();
        ids.emplace(s, n);
        out->emplace_back(n, s);
        return n;
    }
};

/* What a reader gathers before the lines are shared out to functions. */
struct gathered {
    std::vector<symfile_func> funcs;
    std::vector<symfile_line> lines;
    /* Inlined calls, each with the start of the code it belongs to. */
    std::vector<symfile_inline> inlines;
};

bool fits32(uint64_t lo, uint64_t hi) { return hi > lo && hi <= UINT32_MAX + 1ull; }

/* Gives each function the line records and inlined calls inside it. */
void share_out(gathered &g, symfile *sf)
{
    auto by_start = [](const auto &a, const auto &b) { return a.start < b.start; };
    std::sort(g.funcs.begin(), g.funcs.end(), by_start);
    std::sort(g.lines.begin(), g.lines.end(), by_start);
    auto owner = [&](uint32_t at) -> symfile_func * {
        auto it = std::upper_bound(g.funcs.begin(), g.funcs.end(), at,
                                   [](uint32_t a, const symfile_func &f) { return a < f.start; });
        if (it == g.funcs.begin()) return nullptr;
        --it;
        return (uint64_t)at < (uint64_t)it->start + it->size ? &*it : nullptr;
    };
    for (const symfile_line &l : g.lines) {
        /* A line record may run past its function's end (padding); cut it. */
        symfile_func *f = owner(l.start);
        if (!f) continue;
        uint64_t end = std::min<uint64_t>((uint64_t)l.start + l.size, (uint64_t)f->start + f->size);
        if (!f->lines.empty() && f->lines.back().start + (uint64_t)f->lines.back().size > l.start) continue;
        f->lines.push_back({l.start, (uint32_t)(end - l.start), l.line, l.file});
    }
    for (symfile_inline &in : g.inlines) {
        symfile_func *f = owner(in.ranges.front().first);
        if (f) f->inlines.push_back(std::move(in));
    }
    for (symfile_func &f : g.funcs) sf->funcs.push_back(std::move(f));
}

/* ---- DWARF ----------------------------------------------------------- */

struct dwarf_reader {
    llvm::DWARFContext &ctx;
    uint64_t base;
    symfile *sf;
    gathered g;
    numbering files{{}, nullptr};
    numbering origins{{}, nullptr};

    std::string name_of(const llvm::DWARFDie &die)
    {
        const char *n = die.getSubroutineName(llvm::DINameKind::LinkageName);
        return n ? symfile_demangle(n) : std::string();
    }

    bool ranges_of(const llvm::DWARFDie &die, std::vector<std::pair<uint32_t, uint32_t>> &out)
    {
        auto r = die.getAddressRanges();
        if (!r) {
            llvm::consumeError(r.takeError());
            return false;
        }
        for (const llvm::DWARFAddressRange &a : *r) {
            /* Code the linker dropped keeps an address of 0 (or a tombstone). */
            if (a.LowPC == 0 || a.LowPC < base) continue;
            uint64_t lo = a.LowPC - base, hi = a.HighPC - base;
            if (fits32(lo, hi)) out.push_back({(uint32_t)lo, (uint32_t)(hi - lo)});
        }
        return !out.empty();
    }

    void inlined(const llvm::DWARFDie &die, uint32_t depth, const llvm::DWARFDebugLine::LineTable *lt,
                 llvm::DWARFUnit *u)
    {
        for (llvm::DWARFDie c = die.getFirstChild(); c && !c.isNULL(); c = c.getSibling()) {
            uint32_t next = depth;
            if (c.getTag() == llvm::dwarf::DW_TAG_inlined_subroutine && depth < SYMFILE_MAX_DEPTH) {
                symfile_inline in{depth, 0, 0, 0, {}};
                if (ranges_of(c, in.ranges)) {
                    uint32_t call_file = 0, call_line = 0, call_col = 0, disc = 0;
                    c.getCallerFrame(call_file, call_line, call_col, disc);
                    std::string path;
                    if (lt)
                        lt->getFileNameByIndex(call_file, u->getCompilationDir(),
                                               llvm::DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath, path);
                    in.call_file = files.of(path);
                    in.call_line = call_line;
                    std::string name = name_of(c);
                    in.origin = origins.of(name.empty() ? "?" : name);
                    if (in.ranges.size() > SYMFILE_MAX_RANGES) in.ranges.resize(SYMFILE_MAX_RANGES);
                    g.inlines.push_back(std::move(in));
                    next = depth + 1;
                }
            } else if (c.getTag() == llvm::dwarf::DW_TAG_subprogram) {
                continue; /* a nested function is a function of its own, met by the outer walk */
            }
            inlined(c, next, lt, u);
        }
    }

    void walk(const llvm::DWARFDie &die, const llvm::DWARFDebugLine::LineTable *lt, llvm::DWARFUnit *u)
    {
        for (llvm::DWARFDie c = die.getFirstChild(); c && !c.isNULL(); c = c.getSibling()) {
            if (c.getTag() == llvm::dwarf::DW_TAG_subprogram) {
                std::vector<std::pair<uint32_t, uint32_t>> r;
                std::string name = name_of(c);
                if (!name.empty() && ranges_of(c, r)) {
                    /* A function split in hot and cold parts gives one
                     * record a part, each with the function's name. */
                    for (const auto &[start, size] : r) g.funcs.push_back({start, size, name, {}, {}, false});
                    inlined(c, 0, lt, u);
                }
            }
            walk(c, lt, u);
        }
    }

    void lines_of(const llvm::DWARFDebugLine::LineTable *lt, llvm::DWARFUnit *u)
    {
        if (!lt) return;
        std::vector<uint32_t> file_ids(lt->Prologue.FileNames.size() + 2, UINT32_MAX);
        const auto &rows = lt->Rows;
        for (size_t i = 0; i + 1 < rows.size(); i++) {
            const auto &r = rows[i];
            if (r.EndSequence) continue;
            uint64_t lo = r.Address.Address, hi = rows[i + 1].Address.Address;
            if (lo < base || lo == 0) continue;
            lo -= base;
            hi -= base;
            if (!fits32(lo, hi)) continue;
            uint32_t fid;
            if (r.File < file_ids.size() && file_ids[r.File] != UINT32_MAX) {
                fid = file_ids[r.File];
            } else {
                std::string path;
                lt->getFileNameByIndex(r.File, u->getCompilationDir(),
                                       llvm::DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath, path);
                fid = files.of(path);
                if (r.File < file_ids.size()) file_ids[r.File] = fid;
            }
            g.lines.push_back({(uint32_t)lo, (uint32_t)(hi - lo), r.Line, fid});
        }
    }

    bool run()
    {
        files.out = &sf->files;
        origins.out = &sf->origins;
        bool any = false;
        for (const auto &cu : ctx.compile_units()) {
            llvm::DWARFUnit *u = cu.get();
            const llvm::DWARFDebugLine::LineTable *lt = ctx.getLineTableForUnit(u);
            llvm::DWARFDie top = u->getUnitDIE(false);
            if (!top) continue;
            any = true;
            walk(top, lt, u);
            lines_of(lt, u);
        }
        share_out(g, sf);
        return any;
    }
};

/* ---- PDB ------------------------------------------------------------- */

std::string guid_text(const uint8_t b[16], uint32_t age)
{
    /* The first three fields of a GUID are little endian. */
    char s[48];
    snprintf(s, sizeof s, "%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%x", b[3], b[2], b[1],
             b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15], (unsigned)age);
    return s;
}

int read_pdb(const std::string &path, const uint8_t *want_guid, symfile *sf, char *err, size_t errlen)
{
    std::unique_ptr<llvm::pdb::IPDBSession> session;
    if (llvm::Error e = llvm::pdb::loadDataForPDB(llvm::pdb::PDB_ReaderType::Native, path, session)) {
        llvm::consumeError(std::move(e));
        return symfile_fail(SYMFILE_BADFILE, err, errlen, "%s is no readable PDB", path.c_str());
    }
    llvm::pdb::PDBFile &pdb = static_cast<llvm::pdb::NativeSession &>(*session).getPDBFile();
    auto info = pdb.getPDBInfoStream();
    auto dbi = pdb.getPDBDbiStream();
    auto strings = pdb.getStringTable();
    if (!info || !dbi || !strings) {
        if (!info) llvm::consumeError(info.takeError());
        if (!dbi) llvm::consumeError(dbi.takeError());
        if (!strings) llvm::consumeError(strings.takeError());
        return symfile_fail(SYMFILE_BADFILE, err, errlen, "%s lacks the streams of a PDB", path.c_str());
    }
    llvm::codeview::GUID guid = info->getGuid();
    if (want_guid && memcmp(guid.Guid, want_guid, 16) != 0)
        return symfile_fail(SYMFILE_BADFILE, err, errlen, "%s belongs to another build of the image", path.c_str());
    sf->debug_id = guid_text(guid.Guid, dbi->getAge());
    sf->debug_file = llvm::sys::path::filename(path, llvm::sys::path::Style::windows).str();

    auto sections = dbi->getSectionHeaders();
    auto rva_of = [&](uint16_t seg, uint32_t off, uint64_t *rva) {
        if (seg == 0 || seg > sections.size()) return false;
        *rva = (uint64_t)sections[seg - 1].VirtualAddress + off;
        return *rva <= UINT32_MAX;
    };
    gathered g;
    numbering files{{}, &sf->files};
    const llvm::pdb::DbiModuleList &mods = dbi->modules();
    for (uint32_t m = 0; m < mods.getModuleCount(); m++) {
        llvm::pdb::DbiModuleDescriptor md = mods.getModuleDescriptor(m);
        uint16_t sn = md.getModuleStreamIndex();
        if (sn == llvm::pdb::kInvalidStreamIndex) continue;
        auto stream = pdb.safelyCreateIndexedStream(sn);
        if (!stream) {
            llvm::consumeError(stream.takeError());
            continue;
        }
        llvm::pdb::ModuleDebugStreamRef mds(md, std::move(*stream));
        if (llvm::Error e = mds.reload()) {
            llvm::consumeError(std::move(e));
            continue;
        }
        for (const llvm::codeview::CVSymbol &sym : mds.symbols(nullptr)) {
            switch (sym.kind()) {
            case llvm::codeview::S_GPROC32:
            case llvm::codeview::S_LPROC32:
            case llvm::codeview::S_GPROC32_ID:
            case llvm::codeview::S_LPROC32_ID: {
                auto proc = llvm::codeview::SymbolDeserializer::deserializeAs<llvm::codeview::ProcSym>(sym);
                if (!proc) {
                    llvm::consumeError(proc.takeError());
                    break;
                }
                uint64_t rva;
                if (proc->CodeSize && rva_of(proc->Segment, proc->CodeOffset, &rva) &&
                    fits32(rva, rva + proc->CodeSize))
                    g.funcs.push_back({(uint32_t)rva, proc->CodeSize, proc->Name.str(), {}, {}, false});
                break;
            }
            default:
                break;
            }
        }
        auto checksums = mds.findChecksumsSubsection();
        if (!checksums) {
            llvm::consumeError(checksums.takeError());
            continue;
        }
        for (const llvm::codeview::DebugSubsectionRecord &ss : mds.subsections()) {
            if (ss.kind() != llvm::codeview::DebugSubsectionKind::Lines) continue;
            llvm::codeview::DebugLinesSubsectionRef lines;
            llvm::BinaryStreamReader rd(ss.getRecordData());
            if (llvm::Error e = lines.initialize(rd)) {
                llvm::consumeError(std::move(e));
                continue;
            }
            const auto *h = lines.header();
            uint64_t base;
            if (!rva_of(h->RelocSegment, h->RelocOffset, &base)) continue;
            struct entry {
                uint32_t off, line, file;
            };
            std::vector<entry> es;
            for (const llvm::codeview::LineColumnEntry &block : lines) {
                auto cs = checksums->getArray().at(block.NameIndex);
                uint32_t fid = UINT32_MAX;
                if (cs != checksums->getArray().end()) {
                    auto name = strings->getStringForID(cs->FileNameOffset);
                    if (name) fid = files.of(name->str());
                    else llvm::consumeError(name.takeError());
                }
                if (fid == UINT32_MAX) fid = files.of("");
                for (const llvm::codeview::LineNumberEntry &ln : block.LineNumbers) {
                    llvm::codeview::LineInfo li(ln.Flags);
                    es.push_back({ln.Offset, li.getStartLine(), fid});
                }
            }
            std::stable_sort(es.begin(), es.end(), [](const entry &a, const entry &b) { return a.off < b.off; });
            /* Entries at one offset (a function's opening line and its
             * first statement, say): the toolchain's own PDB readers name
             * that very address by the first and what follows it by the
             * last, so the range is split the same way. */
            for (size_t i = 0; i < es.size();) {
                size_t j = i;
                while (j + 1 < es.size() && es[j + 1].off == es[i].off) j++;
                uint64_t lo = base + es[i].off;
                uint64_t hi = base + (j + 1 < es.size() ? es[j + 1].off : (uint64_t)h->CodeSize);
                if (j > i && hi > lo + 1) {
                    if (fits32(lo, lo + 1)) g.lines.push_back({(uint32_t)lo, 1, es[i].line, es[i].file});
                    lo++;
                }
                if (fits32(lo, hi)) g.lines.push_back({(uint32_t)lo, (uint32_t)(hi - lo), es[j].line, es[j].file});
                i = j + 1;
            }
        }
    }
    share_out(g, sf);
    return SYMFILE_OK;
}

bool exists(const std::string &p)
{
    FILE *f = fopen(p.c_str(), "rb");
    if (f) fclose(f);
    return f != nullptr;
}

} // namespace

int symfile_read_debug(const char *path, const char *pdb_path, symfile *sf, char *err, size_t errlen)
{
    auto bin = llvm::object::ObjectFile::createObjectFile(path);
    if (!bin) {
        llvm::consumeError(bin.takeError());
        return SYMFILE_NOTBIN;
    }
    llvm::object::ObjectFile *obj = bin->getBinary();
    uint64_t base = 0;
    auto *coff = llvm::dyn_cast<llvm::object::COFFObjectFile>(obj);
    if (coff) base = coff->getImageBase();

    std::unique_ptr<llvm::DWARFContext> ctx = llvm::DWARFContext::create(*obj);
    if (ctx && ctx->getNumCompileUnits() > 0) {
        dwarf_reader r{*ctx, base, sf, {}};
        if (r.run() && !sf->funcs.empty()) return SYMFILE_OK;
    }
    if (!coff) return SYMFILE_NOSYMS;

    /* No DWARF: the PDB the image names, beside the image unless told. */
    const llvm::codeview::DebugInfo *cv = nullptr;
    llvm::StringRef named;
    if (llvm::Error e = coff->getDebugPDBInfo(cv, named)) llvm::consumeError(std::move(e));
    std::string pdb;
    if (pdb_path && *pdb_path) {
        pdb = pdb_path;
    } else if (cv && !named.empty()) {
        std::string dir = llvm::sys::path::parent_path(path).str();
        std::string leaf = llvm::sys::path::filename(named, llvm::sys::path::Style::windows).str();
        pdb = dir.empty() ? leaf : dir + "/" + leaf;
        if (!exists(pdb) && exists(named.str())) pdb = named.str();
    }
    if (pdb.empty()) return SYMFILE_NOSYMS;
    if (!exists(pdb)) return symfile_fail(SYMFILE_IO, err, errlen, "the image's PDB %s is not there", pdb.c_str());
    const uint8_t *want = cv && cv->Signature.CVSignature == llvm::OMF::Signature::PDB70 ? cv->PDB70.Signature : nullptr;
    int st = read_pdb(pdb, want, sf, err, errlen);
    if (st != SYMFILE_OK) return st;
    if (cv && cv->Signature.CVSignature == llvm::OMF::Signature::PDB70)
        sf->debug_id = guid_text(cv->PDB70.Signature, cv->PDB70.Age);
    return sf->funcs.empty() ? SYMFILE_NOSYMS : SYMFILE_OK;
}
