// symfile_tests.cpp - symbol files: read from a real ELF executable and a
// real PE image (checked against the binary tools' own view of them), the
// text written and read back, and every malformed text refused.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>

#include "symbols/symfile.h"
#include "symbols/tests/symtest.h"

namespace {

// Addresses of the fixture's functions as nm prints them.
std::map<std::string, uint64_t> nm_funcs(const std::string &nm, const std::string &path)
{
    std::map<std::string, uint64_t> out;
    std::string text = run(nm + " " + path);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        char name[256];
        unsigned long long addr;
        char kind;
        if (sscanf(line.c_str(), "%llx %c %255s", &addr, &kind, name) == 3) {
            std::string s = name;
            if (s[0] == '_' && nm.find("mingw") != std::string::npos) s.erase(0, 1);
            if (s.rfind("fixture_", 0) == 0) out[s] = addr;
        }
    }
    return out;
}

SymPtr from_binary(const char *path, int *st)
{
    symfile *sf = nullptr;
    char err[SYMFILE_ERR_MAX] = "";
    *st = symfile_from_binary(path, nullptr, &sf, err, sizeof err);
    EXPECT_EQ(*st, SYMFILE_OK) << err;
    return SymPtr(sf);
}

void expect_functions_found(const symfile *sf, const std::map<std::string, uint64_t> &funcs, uint64_t base)
{
    ASSERT_EQ(funcs.size(), 3u) << "the control: nm sees the three fixture functions";
    for (const auto &[name, addr] : funcs) {
        const char *got = nullptr;
        uint32_t disp = 99;
        ASSERT_EQ(symfile_lookup(sf, (uint32_t)(addr - base + 2), &got, &disp), 1) << name;
        EXPECT_EQ(std::string(got), name);
        EXPECT_EQ(disp, 2u);
    }
}

TEST(SymbolsFromBinary, ElfFunctionsAndBuildIdStamp)
{
    int st;
    SymPtr sf = from_binary(SYM_FIXTURE_ELF, &st);
    ASSERT_TRUE(sf);
    EXPECT_STREQ(symfile_module(sf.get()), "symfixture");
    expect_functions_found(sf.get(), nm_funcs("nm", SYM_FIXTURE_ELF), 0);

    // The stamp is the build id's first four bytes, read little endian.
    std::string notes = run(std::string("readelf -n ") + SYM_FIXTURE_ELF);
    size_t at = notes.find("Build ID: ");
    ASSERT_NE(at, std::string::npos);
    std::string id = notes.substr(at + 10, 8);
    uint32_t want = 0;
    for (int i = 3; i >= 0; i--) want = (want << 8) | (uint32_t)strtoul(id.substr(2 * i, 2).c_str(), nullptr, 16);
    EXPECT_EQ(symfile_stamp(sf.get()), want);
    EXPECT_NE(want, 0u);
}

TEST(SymbolsFromBinary, PeFunctionsAndHeaderStamp)
{
    if (!*SYM_FIXTURE_EXE) GTEST_SKIP() << "no MinGW compiler: no PE fixture";
    int st;
    SymPtr sf = from_binary(SYM_FIXTURE_EXE, &st);
    ASSERT_TRUE(sf);
    EXPECT_STREQ(symfile_module(sf.get()), "symfixture.exe");
    std::string hdr = run(std::string("i686-w64-mingw32-objdump -p ") + SYM_FIXTURE_EXE);
    size_t at = hdr.find("ImageBase");
    ASSERT_NE(at, std::string::npos);
    uint64_t base = strtoull(hdr.c_str() + at + 9, nullptr, 16);
    expect_functions_found(sf.get(), nm_funcs("i686-w64-mingw32-nm", SYM_FIXTURE_EXE), base);

    at = hdr.find("Time/Date");
    ASSERT_NE(at, std::string::npos);
    // objdump prints the date; the raw stamp is in the file header.
    FILE *f = fopen(SYM_FIXTURE_EXE, "rb");
    ASSERT_TRUE(f);
    uint8_t head[512];
    size_t n = fread(head, 1, sizeof head, f);
    fclose(f);
    ASSERT_GT(n, 0x40u);
    uint32_t pe = head[0x3C] | (head[0x3D] << 8);
    ASSERT_LT(pe + 12, n);
    uint32_t stamp = head[pe + 8] | (head[pe + 9] << 8) | (head[pe + 10] << 16) | ((uint32_t)head[pe + 11] << 24);
    EXPECT_EQ(symfile_stamp(sf.get()), stamp);
}

TEST(SymbolsFromBinary, StrippedAndForeignFilesAreRefusedClearly)
{
    std::string dir = testing::TempDir();
    std::string stripped = dir + "/symfixture.stripped";
    ASSERT_EQ(system(("strip -o " + stripped + " " + SYM_FIXTURE_ELF).c_str()), 0);
    std::string text = dir + "/not-a-binary.txt";
    FILE *f = fopen(text.c_str(), "w");
    ASSERT_TRUE(f);
    fputs("hello\n", f);
    fclose(f);
    struct Case {
        std::string path;
        int status;
    } cases[] = {{stripped, SYMFILE_NOSYMS}, {text, SYMFILE_NOTBIN}, {dir + "/missing", SYMFILE_IO}};
    for (const Case &c : cases) {
        symfile *sf = nullptr;
        char err[SYMFILE_ERR_MAX] = "";
        EXPECT_EQ(symfile_from_binary(c.path.c_str(), nullptr, &sf, err, sizeof err), c.status) << c.path;
        EXPECT_EQ(sf, nullptr);
        EXPECT_NE(err[0], '\0') << "a clear message for " << c.path;
    }
}

TEST(SymbolText, WrittenThenParsedGivesTheSameLookups)
{
    const char text[] = "CRASHSYM 1\nMODULE 4F2A9C11 my game.exe\n"
                        "FUNC 2000 10 Level::spawn_enemy(int)\nFUNC 1000 20 main\n";
    symfile *raw = nullptr;
    ASSERT_EQ(symfile_parse(text, sizeof text - 1, &raw, nullptr, 0), SYMFILE_OK);
    SymPtr sf(raw);
    EXPECT_STREQ(symfile_module(sf.get()), "my game.exe");
    EXPECT_EQ(symfile_stamp(sf.get()), 0x4F2A9C11u);
    size_t len = 0;
    std::unique_ptr<char, decltype(&free)> out(symfile_format(sf.get(), &len), &free);
    ASSERT_TRUE(out);
    symfile *again = nullptr;
    ASSERT_EQ(symfile_parse(out.get(), len, &again, nullptr, 0), SYMFILE_OK);
    SymPtr back(again);
    struct Case {
        uint32_t offset;
        const char *name;
        uint32_t disp;
    } cases[] = {{0x0FFF, nullptr, 0}, {0x1000, "main", 0}, {0x101F, "main", 0x1F},
                 {0x1020, nullptr, 0}, {0x2005, "Level::spawn_enemy(int)", 5}, {0x2010, nullptr, 0}};
    for (const symfile *s : {sf.get(), back.get()}) {
        for (const Case &c : cases) {
            const char *name = nullptr;
            uint32_t disp = 0;
            int hit = symfile_lookup(s, c.offset, &name, &disp);
            EXPECT_EQ(hit, c.name ? 1 : 0) << std::hex << c.offset;
            if (hit && c.name) {
                EXPECT_STREQ(name, c.name);
                EXPECT_EQ(disp, c.disp);
            }
        }
    }
}

TEST(SymbolText, MalformedTextIsRefused)
{
    std::string long_name(SYMFILE_NAME_MAX + 1, 'a');
    const std::string cases[] = {
        "",
        "CRASHSYM 2\nMODULE 1 a\n",
        "CRASHSYM 1\n",
        "CRASHSYM 1\nFUNC 10 10 f\n",
        "CRASHSYM 1\nMODULE 1 a\nMODULE 2 b\n",
        "CRASHSYM 1\nMODULE xyz a\n",
        "CRASHSYM 1\nMODULE 123456789 a\n",
        "CRASHSYM 1\nMODULE 1 \n",
        "CRASHSYM 1\nMODULE 1 a\nFUNC 10 0 f\n",
        "CRASHSYM 1\nMODULE 1 a\nFUNC 10 10\n",
        "CRASHSYM 1\nMODULE 1 a\nFUNC FFFFFFF0 20 f\n",
        "CRASHSYM 1\nMODULE 1 a\nFUNC 10 10 f\nFUNC 18 10 g\n",
        "CRASHSYM 1\nMODULE 1 a\nFUNC 10 10 f\x01g\n",
        "CRASHSYM 1\nMODULE 1 a\nFUNC 10 10 " + long_name + "\n",
        "CRASHSYM 1\nMODULE 1 a\nSTACK 10\n",
    };
    for (const std::string &c : cases) {
        symfile *sf = nullptr;
        char err[SYMFILE_ERR_MAX] = "";
        EXPECT_EQ(symfile_parse(c.data(), c.size(), &sf, err, sizeof err), SYMFILE_BADFILE) << c;
        EXPECT_EQ(sf, nullptr);
        EXPECT_NE(err[0], '\0');
    }
    symfile *sf = nullptr;
    EXPECT_EQ(symfile_parse(nullptr, 0, &sf, nullptr, 0), SYMFILE_BADARG);
}

} // namespace
