// symdebug_tests.cpp - symbol files from real debug information (DWARF in
// ELF and PE, a PDB) named like llvm-symbolizer names the same addresses,
// through the text and through the on-disk index; the text written by
// another tool read as its public format says; the index's refusals.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "symbols/symfile.h"
#include "symbols/symindex.h"
#include "symbols/tests/symtest.h"

namespace {

void write_text(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
}

std::string tmp_path(const std::string &leaf) { return testing::TempDir() + "/symdebug-" + leaf; }

// The image base of a PE file (llvm-symbolizer takes addresses, we offsets).
uint64_t pe_image_base(const char *path)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<unsigned char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (b.size() < 0x40) return 0;
    uint32_t pe = b[0x3C] | (b[0x3D] << 8) | (b[0x3E] << 16) | ((uint32_t)b[0x3F] << 24);
    if (pe + 24 + 32 > b.size()) return 0;
    uint16_t magic = b[pe + 24] | (b[pe + 25] << 8);
    uint64_t v = 0;
    if (magic == 0x10B) {
        for (int i = 3; i >= 0; i--) v = (v << 8) | b[pe + 24 + 28 + i];
    } else {
        for (int i = 7; i >= 0; i--) v = (v << 8) | b[pe + 24 + 24 + i];
    }
    return v;
}

// llvm-symbolizer's frames for each address: (function, file, line),
// innermost first.
std::vector<std::vector<symfile_frame>> symbolizer(const char *obj, uint64_t base, const std::vector<uint32_t> &offs)
{
    std::string cmd = std::string(SYM_SYMBOLIZER) + " --inlines --obj=" + obj;
    for (uint32_t o : offs) {
        char a[24];
        snprintf(a, sizeof a, " 0x%llx", (unsigned long long)(base + o));
        cmd += a;
    }
    std::istringstream in(run(cmd));
    std::vector<std::vector<symfile_frame>> out(1);
    std::string fn, where;
    while (std::getline(in, fn)) {
        if (fn.empty()) {
            if (!out.back().empty()) out.emplace_back();
            continue;
        }
        if (!std::getline(in, where)) break;
        // file:line:column; the file may hold colons of its own.
        size_t c2 = where.rfind(':'), c1 = c2 == std::string::npos ? c2 : where.rfind(':', c2 - 1);
        symfile_frame f;
        f.function = fn;
        if (c1 != std::string::npos && where != "??:0:0") {
            f.file = where.substr(0, c1);
            f.line = (uint32_t)strtoul(where.c_str() + c1 + 1, nullptr, 10);
        }
        out.back().push_back(f);
    }
    if (out.back().empty()) out.pop_back();
    return out;
}

std::string show(const std::vector<symfile_frame> &fs)
{
    std::string s;
    for (const symfile_frame &f : fs) s += f.function + " @ " + f.file + ":" + std::to_string(f.line) + "; ";
    return s;
}

struct DebugCase {
    const char *what;
    const char *path;
    bool pe;
    bool inlined; // the fixture was built to inline: chains must appear
};

// Every address the fixture's own line records start at, and one inside
// each, named by the symbol file (in memory and through its index) as
// llvm-symbolizer names it, inlined calls included.
TEST(SymbolsFromDebugInfo, EveryFixtureAddressNamedAsTheSymbolizerNamesIt)
{
    if (!*SYM_SYMBOLIZER) GTEST_SKIP() << "no llvm-symbolizer";
    const DebugCase cases[] = {
        {"ELF with DWARF, -O2", SYM_DEBUG_ELF, false, true},
        {"PE with DWARF (MinGW), -O2", SYM_DEBUG_EXE, true, true},
        {"PE with a PDB (clang, lld-link)", SYM_DEBUG_DLL, true, false},
    };
    int tried = 0;
    for (const DebugCase &c : cases) {
        if (!*c.path) continue;
        SCOPED_TRACE(c.what);
        tried++;
        symfile *raw = nullptr;
        char err[SYMFILE_ERR_MAX] = "";
        ASSERT_EQ(symfile_from_binary(c.path, nullptr, &raw, err, sizeof err), SYMFILE_OK) << err;
        SymPtr sf(raw);
        size_t len = 0;
        std::unique_ptr<char, decltype(&free)> text(symfile_format(sf.get(), &len), &free);
        ASSERT_TRUE(text);
        const std::string sym = tmp_path(std::string(strrchr(c.path, '/') + 1) + ".sym");
        write_text(sym, std::string(text.get(), len));
        symindex_info info;
        ASSERT_EQ(symindex_build(sym.c_str(), (sym + ".idx").c_str(), &info, err, sizeof err), SYMFILE_OK) << err;
        EXPECT_EQ(info.module, symfile_module(sf.get()));
        EXPECT_EQ(info.stamp, symfile_stamp(sf.get()));
        std::unique_ptr<symindex> ix;
        ASSERT_EQ(symindex::open((sym + ".idx").c_str(), sym.c_str(), &ix, err, sizeof err), SYMFILE_OK) << err;

        // The addresses: from the text's line records of the fixture's file.
        std::vector<uint32_t> offs;
        std::istringstream lines(text.get());
        std::string l, file_no;
        bool in_fixture = false;
        while (std::getline(lines, l)) {
            if (l.rfind("FILE ", 0) == 0 && l.find("syminline.c") != std::string::npos)
                file_no = l.substr(5, l.find(' ', 5) - 5);
            if (l.rfind("FUNC ", 0) == 0)
                in_fixture = l.find(" fixture_") != std::string::npos ||
                             (l.size() >= 5 && l.compare(l.size() - 5, 5, " main") == 0);
            unsigned start, size, line, file;
            if (in_fixture && sscanf(l.c_str(), "%x %x %u %u", &start, &size, &line, &file) == 4 && isxdigit(l[0]) &&
                std::to_string(file) == file_no) {
                offs.push_back(start);
                if (size > 2) offs.push_back(start + size / 2);
            }
        }
        ASSERT_GE(offs.size(), 6u) << "the control: the fixture's functions have line records";
        const auto want = symbolizer(c.path, c.pe ? pe_image_base(c.path) : 0, offs);
        ASSERT_EQ(want.size(), offs.size());
        size_t chains = 0;
        for (size_t i = 0; i < offs.size(); i++) {
            SCOPED_TRACE(offs[i]);
            symfile_hit mem, disk;
            ASSERT_EQ(symfile_lookup_hit(sf.get(), offs[i], &mem), 1);
            ASSERT_EQ(ix->lookup(offs[i], &disk), 1);
            EXPECT_EQ(show(mem.frames), show(want[i]));
            EXPECT_EQ(show(disk.frames), show(want[i]));
            EXPECT_EQ(mem.function_offset, disk.function_offset);
            if (want[i].size() >= 3) chains++;
        }
        if (c.inlined) {
            EXPECT_GT(chains, 0u) << "the control: the fixture's two-deep inlining is seen";
        }
    }
    EXPECT_GT(tried, 0);
}

// A PDB given by path serves an image moved away from it; a PDB that is
// not where it is said to be is refused with the reason, not taken for an
// image without debug information.
TEST(SymbolsFromDebugInfo, PdbGivenOrMissing)
{
    if (!*SYM_DEBUG_DLL) GTEST_SKIP() << "no clang and lld-link";
    std::string pdb = SYM_DEBUG_DLL;
    pdb.replace(pdb.size() - 3, 3, "pdb");
    const std::string moved = tmp_path("moved.pdb");
    ASSERT_EQ(system(("cp " + pdb + " " + moved).c_str()), 0);
    symfile *sf = nullptr;
    char err[SYMFILE_ERR_MAX] = "";
    ASSERT_EQ(symfile_from_binary_pdb(SYM_DEBUG_DLL, "game.dll", moved.c_str(), &sf, err, sizeof err), SYMFILE_OK)
        << err;
    SymPtr got(sf);
    EXPECT_STREQ(symfile_module(got.get()), "game.dll");
    bool found = false;
    const char *name = nullptr;
    for (uint32_t off = 0x1000; off < 0x2000 && !found; off++)
        found = symfile_lookup(got.get(), off, &name, nullptr) && strcmp(name, "fixture_outer") == 0;
    EXPECT_TRUE(found);

    sf = nullptr;
    EXPECT_EQ(symfile_from_binary_pdb(SYM_DEBUG_DLL, nullptr, tmp_path("absent.pdb").c_str(), &sf, err, sizeof err),
              SYMFILE_IO);
    EXPECT_EQ(sf, nullptr);
    EXPECT_NE(strstr(err, "PDB"), nullptr) << err;
}

// A file as another tool writes the format: records in any order, STACK
// and INFO records to pass over, "m" marks, public symbols, an inlined
// chain, CRLF line ends.
TEST(SymbolText, AnotherToolsFileNamesFrames)
{
    const std::string text =
        "MODULE windows x86 5A9832E5287241C1838ED98914E9B7FF1 game.pdb\r\n"
        "INFO CODE_ID 5F3A1B2C1a000 game.exe\r\n"
        "INFO GENERATOR some-tool 1.0\r\n"
        "FILE 7 c:\\src\\enemy.cpp\r\n"
        "FILE 3 c:\\src\\math.h\r\n"
        "INLINE_ORIGIN 1 clamp(int)\r\n"
        "INLINE_ORIGIN 0 Vec::length() const\r\n"
        "FUNC m 1000 40 8 Enemy::think(float)\r\n"
        "INLINE 0 12 7 0 1010 10\r\n"
        "INLINE 1 40 3 1 1014 4 1030 4\r\n"
        "1000 10 10 7\r\n"
        "1010 4 30 3\r\n"
        "1014 4 41 3\r\n"
        "1018 28 13 7\r\n"
        "STACK WIN 4 1000 40 0 0 8 0 0 0 1 $T0 .raSearch =\r\n"
        "STACK CFI INIT 1000 40 .cfa: $esp 4 + .ra: .cfa -4 + ^\r\n"
        "PUBLIC 2000 0 _start_thunk\r\n"
        "PUBLIC m 1020 4 hidden_by_func\r\n"
        "FUNC 3000 10 0 tail\r\n";
    symfile *raw = nullptr;
    char err[SYMFILE_ERR_MAX] = "";
    ASSERT_EQ(symfile_parse(text.data(), text.size(), &raw, err, sizeof err), SYMFILE_OK) << err;
    SymPtr sf(raw);
    // Matched by the image's name and time stamp, not the PDB's.
    EXPECT_STREQ(symfile_module(sf.get()), "game.exe");
    EXPECT_EQ(symfile_stamp(sf.get()), 0x5F3A1B2Cu);

    const std::string path = tmp_path("other-tool.sym");
    write_text(path, text);
    std::unique_ptr<symindex> ix;
    ASSERT_EQ(symindex_build(path.c_str(), (path + ".idx").c_str(), nullptr, err, sizeof err), SYMFILE_OK) << err;
    ASSERT_EQ(symindex::open((path + ".idx").c_str(), path.c_str(), &ix, err, sizeof err), SYMFILE_OK) << err;
    EXPECT_EQ(ix->info().module, "game.exe");

    struct Case {
        uint32_t offset;
        const char *frames; // innermost first; "" for no hit
        uint32_t function_offset;
    } cases[] = {
        {0x0FFF, "", 0},
        {0x1004, "Enemy::think(float) @ c:\\src\\enemy.cpp:10; ", 4},
        {0x1011, "Vec::length() const @ c:\\src\\math.h:30; Enemy::think(float) @ c:\\src\\enemy.cpp:12; ", 0x11},
        {0x1015,
         "clamp(int) @ c:\\src\\math.h:41; Vec::length() const @ c:\\src\\math.h:40; "
         "Enemy::think(float) @ c:\\src\\enemy.cpp:12; ",
         0x15},
        // The depth-1 call's second range lies outside its depth-0 call:
        // no chain with a hole in it.
        {0x1031, "Enemy::think(float) @ c:\\src\\enemy.cpp:13; ", 0x31},
        {0x1040, "", 0}, // past the function, before the next symbol: nothing holds it
        {0x2004, "_start_thunk @ :0; ", 4},
        {0x3005, "tail @ :0; ", 5},
        {0x3010, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        symfile_hit mem, disk;
        int hm = symfile_lookup_hit(sf.get(), c.offset, &mem), hd = ix->lookup(c.offset, &disk);
        EXPECT_EQ(hm, *c.frames ? 1 : 0);
        EXPECT_EQ(hd, hm);
        if (!hm) continue;
        EXPECT_EQ(show(mem.frames), c.frames);
        EXPECT_EQ(show(disk.frames), c.frames);
        EXPECT_EQ(mem.function_offset, c.function_offset);
        EXPECT_EQ(disk.function_offset, c.function_offset);
    }

    // Written again and read back: the same names.
    size_t len = 0;
    std::unique_ptr<char, decltype(&free)> again(symfile_format(sf.get(), &len), &free);
    symfile *back = nullptr;
    ASSERT_EQ(symfile_parse(again.get(), len, &back, err, sizeof err), SYMFILE_OK) << err;
    SymPtr b(back);
    EXPECT_STREQ(symfile_module(b.get()), "game.exe");
    symfile_hit hit;
    ASSERT_EQ(symfile_lookup_hit(b.get(), 0x1015, &hit), 1);
    EXPECT_EQ(show(hit.frames), cases[3].frames);
}

TEST(SymbolText, MalformedModuleTextIsRefused)
{
    const std::string m = "MODULE Linux x86_64 0123456789ABCDEF0123456789ABCDEF0 game\n";
    const std::string cases[] = {
        "MODULE Linux x86_64 0123 game\n",                       // an id shorter than a stamp
        "MODULE Linux x86_64 0123456789ABCDEFXYZ game\n",        // not hexadecimal
        "MODULE Linux x86_64 0123456789ABCDEF0123456789ABCDEF0\n", // no name
        "MODULE windows x86 0123456789ABCDEF0123456789ABCDEF0 game.pdb\nFUNC 10 10 0 f\n", // no CODE_ID
        m + m,
        m + "1000 10 5 1\n",                                    // a line before any FUNC
        m + "FUNC 1000 10 f\n",                                 // no parameter size
        m + "FUNC 1000 10 0 \n",                                // no name
        m + "FUNC 1000 10 0 f\x01g\n",
        m + "FUNC 1000 10 0 f\n1000 10 five 1\n",
        m + "FUNC 1000 10 0 f\nINLINE 0 1 1 1\n",               // an inlined call without a range
        m + "FUNC 1000 10 0 f\nINLINE 0 1 1 1 1000\n",
        m + "FUNC 1000 10 0 f\nINLINE 99 1 1 1 1000 4\n",       // deeper than anything real
        m + "FILE x a.c\n",
        m + "WHATEVER 1 2\n",
        m + "FUNC 1000 10 0 " + std::string(SYMFILE_NAME_MAX + 1, 'a') + "\n",
        m + std::string(SYMFILE_NAME_MAX + 300, '1') + "\n",
    };
    for (const std::string &c : cases) {
        symfile *sf = nullptr;
        char err[SYMFILE_ERR_MAX] = "";
        EXPECT_EQ(symfile_parse(c.data(), c.size(), &sf, err, sizeof err), SYMFILE_BADFILE) << c.substr(0, 200);
        EXPECT_EQ(sf, nullptr);
        EXPECT_NE(err[0], '\0');
        // The index refuses what the parser refuses, and leaves nothing.
        const std::string path = tmp_path("bad.sym");
        write_text(path, c);
        unlink((path + ".idx").c_str());
        EXPECT_EQ(symindex_build(path.c_str(), (path + ".idx").c_str(), nullptr, err, sizeof err), SYMFILE_BADFILE)
            << c.substr(0, 200);
        EXPECT_NE(access((path + ".idx").c_str(), F_OK), 0);
    }
    // Records past 2^32 are passed over, not refused: a 64-bit module's
    // code may lie there, and frames never do.
    const std::string high = m + "FUNC 100000000 10 0 far\n100000000 10 1 1\nFUNC 1000 10 0 near\n";
    symfile *sf = nullptr;
    ASSERT_EQ(symfile_parse(high.data(), high.size(), &sf, nullptr, 0), SYMFILE_OK);
    SymPtr p(sf);
    EXPECT_EQ(symfile_count(p.get()), 1u);
}

// The index refuses a file that is not one, a cut one, and one whose
// symbol file changed after it was built.
TEST(SymbolIndex, DamagedAndStaleIndexesAreRefused)
{
    const std::string path = tmp_path("stale.sym");
    write_text(path, "CRASHSYM 1\nMODULE 0000ABCD game\nFUNC 1000 10 main\n");
    const std::string idx = path + ".idx";
    char err[SYMFILE_ERR_MAX] = "";
    symindex_info info;
    ASSERT_EQ(symindex_build(path.c_str(), idx.c_str(), &info, err, sizeof err), SYMFILE_OK) << err;
    EXPECT_EQ(info.module, "game");
    EXPECT_EQ(info.stamp, 0xABCDu);
    std::unique_ptr<symindex> ix;
    ASSERT_EQ(symindex::open(idx.c_str(), path.c_str(), &ix, err, sizeof err), SYMFILE_OK) << "the control";

    struct stat st;
    ASSERT_EQ(stat(idx.c_str(), &st), 0);
    ASSERT_EQ(truncate(idx.c_str(), st.st_size - 1), 0);
    EXPECT_EQ(symindex::open(idx.c_str(), path.c_str(), &ix, err, sizeof err), SYMFILE_BADFILE);
    write_text(idx, "not an index at all, but long enough to hold a header's worth of bytes......................"
                    "......................................................................................");
    EXPECT_EQ(symindex::open(idx.c_str(), path.c_str(), &ix, err, sizeof err), SYMFILE_BADFILE);

    ASSERT_EQ(symindex_build(path.c_str(), idx.c_str(), nullptr, err, sizeof err), SYMFILE_OK);
    write_text(path, "CRASHSYM 1\nMODULE 0000ABCD game\nFUNC 1000 20 main\n");
    EXPECT_EQ(symindex::open(idx.c_str(), path.c_str(), &ix, err, sizeof err), SYMFILE_BADFILE);
    EXPECT_NE(strstr(err, "older"), nullptr) << err;

    symindex_info peeked;
    ASSERT_EQ(symindex_peek(path.c_str(), &peeked, err, sizeof err), SYMFILE_OK) << err;
    EXPECT_EQ(peeked.module, "game");
    EXPECT_EQ(peeked.stamp, 0xABCDu);
}

TEST(SymbolIndex, RecordsInTheirOrderOrShuffledSettleAsInMemory)
{
    // A function and a public symbol at one address, two functions at one
    // address, a public symbol inside a function and one past it, a
    // function without a size: the index settles them as the parser does,
    // whether they come in address order (read back as they are) or not
    // (sorted first); at one address the first in the text is kept.
    const std::string head = "MODULE Linux x86_64 0000ABCD0000000000000000000000000 game\nFILE 0 a.c\n";
    const std::vector<std::string> records = {
        "FUNC 1000 20 0 first\n1000 20 5 0\n", "PUBLIC 1000 0 first_public\n",
        "FUNC 1040 10 0 short_one\n1040 10 6 0\n", "FUNC 1040 30 0 long_one\n1040 30 7 0\n",
        "PUBLIC 1048 0 inside_long\n", "PUBLIC 1080 0 after_all\n",
        "FUNC 10a0 0 0 no_size\n", "FUNC 10c0 8 0 last\n10c0 8 9 0\n",
    };
    std::vector<std::string> orders[2] = {records, records};
    std::reverse(orders[1].begin(), orders[1].end());
    std::string texts[2];
    for (int k = 0; k < 2; k++)
        for (const std::string &r : orders[k]) texts[k] += r;

    char err[SYMFILE_ERR_MAX] = "";
    for (int k = 0; k < 2; k++) {
        SCOPED_TRACE(k == 0 ? "in address order" : "reversed");
        const std::string text = head + texts[k], path = tmp_path(k == 0 ? "ordered.sym" : "reversed.sym");
        symfile *raw = nullptr;
        ASSERT_EQ(symfile_parse(text.data(), text.size(), &raw, err, sizeof err), SYMFILE_OK) << err;
        SymPtr mem(raw);
        write_text(path, text);
        symindex_info info;
        ASSERT_EQ(symindex_build(path.c_str(), (path + ".idx").c_str(), &info, err, sizeof err), SYMFILE_OK) << err;
        EXPECT_EQ(info.functions, symfile_count(mem.get()));
        std::unique_ptr<symindex> ix;
        ASSERT_EQ(symindex::open((path + ".idx").c_str(), path.c_str(), &ix, err, sizeof err), SYMFILE_OK) << err;
        int named = 0;
        for (uint32_t off = 0xff8; off < 0x10d0; off += 4) {
            SCOPED_TRACE(off);
            symfile_hit m, d;
            const int hm = symfile_lookup_hit(mem.get(), off, &m);
            ASSERT_EQ(ix->lookup(off, &d), hm);
            if (!hm) continue;
            named++;
            EXPECT_EQ(show(d.frames), show(m.frames));
            EXPECT_EQ(d.function_offset, m.function_offset);
        }
        EXPECT_GT(named, 30); // the control: the addresses are named at all
    }
}

} // namespace
