// cgroup_tests.cpp - crash groups: the rules file, the built-in rules on
// frames of both targets, the key builder, group ids and version order.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "collector/cdecode.h"
#include "collector/cgroup.h"
#include "collector/csyms.h"
#include "collector/cversion.h"
#include "collector/tests/collect_fixture.h"
#include "symbols/symfile.h"

using nlohmann::json;

namespace {

cgroup_frame fn(const char *function, const char *module = "game", uint32_t offset = 0x1000)
{
    return cgroup_frame{module, offset, function};
}

cgroup_frame raw(const char *module, uint32_t offset) { return cgroup_frame{module, offset, ""}; }

std::unique_ptr<cgroup_rules> rules_of(const std::string &text)
{
    std::string why;
    auto r = cgroup_rules::parse(text, &why);
    EXPECT_TRUE(r) << why;
    return r;
}

} // namespace

TEST(CgroupRulesTest, RefusesBadFilesNamingTheLine)
{
    struct Case {
        std::string text;
        const char *why; // start of the reason
    } cases[] = {
        {"skip ^a\nskp ^b\n", "line 2: unknown rule \"skp\""},
        {"# fine\n\nskip\n", "line 3: skip needs a pattern"},
        {"prefix   \t\n", "line 1: prefix needs a pattern"},
        {"skip ^a\nprefix (unclosed\n", "line 2: bad pattern: "},
        {"skip (a)\\1\n", "line 1: bad pattern: "},
        {"frames 0\n", "line 1: frames must be a number from 1 to 32"},
        {"frames 33\n", "line 1: frames must be a number from 1 to 32"},
        {"frames -1\n", "line 1: frames must be"},
        {"frames\n", "line 1: frames must be"},
        {"frames 3\nframes 4\n", "line 2: frames is given twice"},
        {"skip a\nskip b" + std::string(1, '\0') + "\n", "line 2: holds a NUL byte"},
        {"skip " + std::string(CGROUP_PATTERN_MAX + 1, 'x') + "\n", "line 1: the pattern is longer than 1024 bytes"},
        {std::string(CGROUP_RULES_BYTES_MAX + 1, '#'), "the rules are larger than 65536 bytes"},
    };
    std::string many;
    for (unsigned i = 0; i <= CGROUP_RULES_MAX; i++) many += "skip ^f" + std::to_string(i) + "$\n";
    for (const Case &c : cases) {
        std::string why;
        EXPECT_FALSE(cgroup_rules::parse(c.text, &why)) << c.text.substr(0, 40);
        EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
    }
    std::string why;
    EXPECT_FALSE(cgroup_rules::parse(many, &why));
    EXPECT_EQ(why, "line " + std::to_string(CGROUP_RULES_MAX + 1) + ": more than 512 rules");

    // What the format allows: comments, blank lines, CRLF, indentation,
    // a '#' inside a pattern, no rules at all.
    auto r = rules_of("  # c\r\n\r\n\tframes 2\r\nskip ^a#b$  \r\nprefix ^p\r\n");
    EXPECT_EQ(r->frames(), 2u);
    EXPECT_EQ(r->key({fn("a#b"), fn("p"), fn("q"), fn("r")}, "S"), "p | q");
    EXPECT_EQ(rules_of("")->frames(), CGROUP_FRAMES_DEFAULT);
}

TEST(CgroupRulesTest, VersionFollowsTheText)
{
    auto a = rules_of("skip ^x\n"), b = rules_of("skip ^x\n"), c = rules_of("skip ^y\n");
    EXPECT_EQ(a->version(), b->version());
    EXPECT_NE(a->version(), c->version());
    EXPECT_EQ(a->version().size(), CGROUP_ID_DIGITS);
    EXPECT_EQ(cgroup_rules::defaults()->version(), rules_of(cgroup_rules::default_text())->version());
}

TEST(CgroupKeyTest, WalksSkipsPrefixesAndCaps)
{
    auto r = rules_of("frames 3\nskip ^skipme\nskip ^sys\\.dll\\+\nprefix ^generic\n");
    struct Case {
        const char *what;
        std::vector<cgroup_frame> frames;
        const char *key;
    } cases[] = {
        {"the top frame names it", {fn("Game::Crash(int)"), fn("main")}, "Game::Crash(int)"},
        {"skipped frames dropped", {fn("skipme_a"), fn("skipme_b"), fn("Game::Crash(int)")}, "Game::Crash(int)"},
        {"a prefix takes the next", {fn("generic_copy"), fn("Game::Load")}, "generic_copy | Game::Load"},
        {"skips inside a chain", {fn("generic_copy"), fn("skipme"), fn("Game::Load")}, "generic_copy | Game::Load"},
        {"chains stop at the cap", {fn("generic1"), fn("generic2"), fn("generic3"), fn("generic4")},
         "generic1 | generic2 | generic3"},
        {"a prefix at the bottom", {fn("generic1")}, "generic1"},
        {"unsymbolised frames by module and offset",
         {raw("render.dll", 0x1F2E8), fn("Game::Draw")}, "render.dll+0x0001F2E8"},
        {"a frame without a module", {cgroup_frame{"", 0x10, ""}, fn("Game::Draw")}, "?+0x00000010"},
        {"unsymbolised skipped by module", {raw("sys.dll", 0x40), fn("Game::Draw")}, "Game::Draw"},
        {"nothing symbolised: the signature", {raw("game.exe", 0x10), raw("game.exe", 0x20)}, "1A2B-3C4D"},
        {"everything skipped: the signature", {fn("skipme"), raw("sys.dll", 1)}, "1A2B-3C4D"},
        {"no frames: the signature", {}, "1A2B-3C4D"},
    };
    for (const Case &c : cases) EXPECT_EQ(r->key(c.frames, "1A2B-3C4D"), c.key) << c.what;

    // Long names stop the chain before the key passes its bound, but the
    // first frame is always kept.
    const std::string big(SYMFILE_NAME_MAX, 'g');
    auto p = rules_of("frames 32\nprefix ^g\n");
    std::vector<cgroup_frame> longs(10, cgroup_frame{"m", 0, big});
    const std::string k = p->key(longs, "S");
    EXPECT_LE(k.size(), CGROUP_KEY_MAX);
    EXPECT_EQ(k.rfind(big + " | " + big + " | ", 0), 0u);
}

TEST(CgroupKeyTest, BuiltInRulesOnBothTargets)
{
    auto r = cgroup_rules::defaults();
    struct Case {
        const char *what;
        std::vector<cgroup_frame> frames;
        const char *key;
    } cases[] = {
        {"glibc abort path",
         {fn("__pthread_kill_implementation", "libc.so.6"), fn("raise", "libc.so.6"), fn("abort", "libc.so.6"),
          fn("Inventory::AddItem(int)")},
         "Inventory::AddItem(int)"},
        {"a C++ throw to terminate",
         {fn("__cxa_throw"), fn("std::__throw_out_of_range_fmt(char const*, ...)"), fn("Inventory::Slot(int)")},
         "std::__throw_out_of_range_fmt(char const*, ...) | Inventory::Slot(int)"},
        {"the capture library's frames",
         {fn("ccplat_soft_crash"), fn("crashcatch_report"), fn("Game::Quit()")}, "Game::Quit()"},
        {"Windows exception dispatch",
         {fn("KiUserExceptionDispatcher@8", "ntdll.dll"), fn("RtlRaiseException", "ntdll.dll"),
          fn("R_DrawMeshInstanced", "render.dll")},
         "R_DrawMeshInstanced"},
        {"allocator and memory functions",
         {fn("__memmove_avx_unaligned_erms", "libc.so.6"), fn("_int_free", "libc.so.6"), fn("operator delete(void*)"),
          fn("Inventory::Clear()")},
         "Inventory::Clear()"},
        {"system libraries without symbols",
         {raw("KERNELBASE.dll", 0x1234), raw("ntdll.dll", 0x5678), fn("Net::Poll()", "game.exe")}, "Net::Poll()"},
        {"a container accessor takes its caller",
         {fn("std::vector<int, std::allocator<int> >::operator[](unsigned long)"), fn("Map::Tile(int)")},
         "std::vector<int, std::allocator<int> >::operator[](unsigned long) | Map::Tile(int)"},
        {"only start-up frames left: the signature",
         {raw("libc.so.6", 0x29D90), fn("__libc_start_call_main", "libc.so.6"), fn("_start", "game")},
         "1A2B-3C4D"},
        {"a game function that only looks like one",
         {fn("freeze_frame"), fn("abortive_retry"), fn("main")}, "freeze_frame"},
    };
    for (const Case &c : cases) EXPECT_EQ(r->key(c.frames, "1A2B-3C4D"), c.key) << c.what;
}

TEST(CgroupKeyTest, RebuildsAndCallersShareAGroup)
{
    auto r = cgroup_rules::defaults();
    // Two builds: the module's stamp and every offset moved.
    const std::string a = r->key({fn("R_DrawMesh", "render.dll", 0x1180), fn("Scene::Draw", "game.exe", 0x400)}, "AAAA-0001");
    const std::string b = r->key({fn("R_DrawMesh", "render.dll", 0x1990), fn("Scene::Draw", "game.exe", 0x520)}, "BBBB-0002");
    // Another caller of the same crashing function.
    const std::string c = r->key({fn("R_DrawMesh", "render.dll", 0x1180), fn("Ui::Draw", "game.exe", 0x900)}, "CCCC-0003");
    const std::string other = r->key({fn("R_DrawText", "render.dll", 0x1180), fn("Ui::Draw", "game.exe", 0x900)}, "DDDD-0004");
    EXPECT_EQ(cgroup_id(a), cgroup_id(b));
    EXPECT_EQ(cgroup_id(a), cgroup_id(c));
    EXPECT_NE(cgroup_id(a), cgroup_id(other));
    // Ids are fixed: a group keeps its address across collector releases.
    EXPECT_EQ(cgroup_id("R_DrawMesh"), cgroup_id(std::string("R_Draw") + "Mesh"));
    EXPECT_EQ(cgroup_id("abc"), "ba7816bf8f01cfea");
}

TEST(CgroupKeyTest, SettledOnlyWhenEveryFrameReadWasNamed)
{
    auto r = rules_of("skip ^skipme\nprefix ^generic\n");
    struct Case {
        const char *what;
        std::vector<cgroup_frame> frames;
        bool settled;
    } cases[] = {
        {"named top frame", {fn("Game::Crash"), raw("game", 0x20)}, true},
        {"named after named skips", {fn("skipme"), fn("Game::Crash"), raw("game", 0x20)}, true},
        {"an unnamed frame above", {raw("lib", 0x10), fn("Game::Crash")}, false},
        {"an unnamed frame in a chain", {fn("generic"), raw("lib", 0x10)}, false},
        {"nothing named: the signature for now", {raw("lib", 0x10)}, false},
        {"all named, all skipped", {fn("skipme")}, true},
        {"no frames at all", {}, true},
    };
    for (const Case &c : cases) {
        bool settled = !c.settled;
        r->key(c.frames, "S", &settled);
        EXPECT_EQ(settled, c.settled) << c.what;
    }
}

TEST(CgroupKeyTest, FramesOfAStoredReportNamedBySymbols)
{
    SampleRecord rec;
    rec.modules = {{0x11111111u, "game.exe"}, {0x22222222u, "render.dll"}};
    rec.frames = {{2, 0x1180}, {1, 0x400}, {7, 0x99}};
    const Bytes data = sample_report(rec);
    cdecode_report d;
    ASSERT_EQ(cdecode_parse(data.data(), (uint32_t)data.size(), &d), CDECODE_OK);
    std::unique_ptr<csyms> syms = csyms::create("");
    // Symbols of render.dll only, and of another build of game.exe.
    const std::string render = "CRASHSYM 1\nMODULE 22222222 render.dll\nFUNC 1100 100 R_DrawMesh\n";
    const std::string other = "CRASHSYM 1\nMODULE 99999999 game.exe\nFUNC 400 10 Scene::Draw\n";
    for (const std::string *t : {&render, &other})
        ASSERT_EQ(syms->add(t->data(), t->size(), nullptr, nullptr, 0), CSYMS_OK);
    const std::vector<cgroup_frame> f = cgroup_frames_of(d, syms.get());
    const std::vector<cgroup_frame> bare = cgroup_frames_of(d, nullptr);
    cdecode_free(&d);
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(cgroup_rules::frame_text(f[0]), "R_DrawMesh");
    EXPECT_EQ(cgroup_rules::frame_text(f[1]), "game.exe+0x00000400");
    EXPECT_EQ(cgroup_rules::frame_text(f[2]), "?+0x00000099");
    ASSERT_EQ(bare.size(), 3u);
    EXPECT_EQ(cgroup_rules::frame_text(bare[0]), "render.dll+0x00001180");
}

TEST(CgroupKeyTest, FramesFromTheReportJson)
{
    const json record = json::parse(R"({"frames": [
        {"module_index": 1, "offset": "0x00001180", "module": "render.dll", "stamp": "0x5F00AA11",
         "function": "R_DrawMesh", "function_offset": "0x80"},
        {"module_index": 9, "offset": "0x00000400", "module": null, "stamp": null},
        {"offset": "junk", "module": 7},
        "not an object"]})");
    const std::vector<cgroup_frame> f = cgroup_frames_of(record);
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0].module, "render.dll");
    EXPECT_EQ(f[0].offset, 0x1180u);
    EXPECT_EQ(f[0].function, "R_DrawMesh");
    EXPECT_EQ(cgroup_rules::frame_text(f[1]), "?+0x00000400");
    EXPECT_EQ(cgroup_rules::frame_text(f[2]), "?+0x00000000");
    EXPECT_TRUE(cgroup_frames_of(json::array()).empty());
    EXPECT_TRUE(cgroup_frames_of(json{{"frames", 3}}).empty());
}

TEST(CversionTest, OrdersAndFiltersByFourNumericParts)
{
    const char *ordered[] = {"0.0.0.0", "0.0.0.1", "1.2.0.9", "1.2.0.10", "1.9.0.0", "1.10.0.0", "32767.0.0.0",
                             "32768.0.0.0", "65535.65535.65535.65535"};
    int64_t prev = 0;
    for (size_t i = 0; i < sizeof ordered / sizeof *ordered; i++) {
        int64_t k = 0;
        ASSERT_TRUE(cversion_key(ordered[i], &k)) << ordered[i];
        EXPECT_EQ(cversion_text(k), ordered[i]);
        if (i > 0) {
            EXPECT_GT(k, prev) << ordered[i];
            EXPECT_LT(cversion_compare(ordered[i - 1], ordered[i]), 0) << ordered[i];
        }
        prev = k;
    }
    EXPECT_EQ(cversion_compare("1.2.3.4", "1.2.3.4"), 0);
    EXPECT_LT(cversion_compare("", "0.0.0.0"), 0);
    EXPECT_LT(cversion_compare("beta", "0.0.0.0"), 0);

    struct Case {
        const char *filter;
        bool ok;
        const char *in;  // a version it matches
        const char *out; // one it does not
    } cases[] = {
        {"1.2", true, "1.2.65535.65535", "1.20.0.0"},
        {"1", true, "1.0.0.0", "2.0.0.0"},
        {"1.2.3", true, "1.2.3.7", "1.2.4.0"},
        {"1.2.3.4", true, "1.2.3.4", "1.2.3.5"},
        {"65535", true, "65535.65535.65535.65535", "65534.0.0.0"},
        {"0", true, "0.0.0.0", "1.0.0.0"},
        {"", false, "", ""},
        {"1.", false, "", ""},
        {".1", false, "", ""},
        {"1.2.3.4.5", false, "", ""},
        {"65536", false, "", ""},
        {"123456", false, "", ""},
        {"1.x", false, "", ""},
        {"1..2", false, "", ""},
    };
    for (const Case &c : cases) {
        int64_t lo = 7, hi = 7;
        ASSERT_EQ(cversion_range(c.filter, &lo, &hi), c.ok) << c.filter;
        if (!c.ok) {
            EXPECT_TRUE(lo == 7 && hi == 7) << c.filter;
            continue;
        }
        int64_t in = 0, out = 0;
        ASSERT_TRUE(cversion_key(c.in, &in) && cversion_key(c.out, &out));
        EXPECT_TRUE(lo <= in && in <= hi) << c.filter;
        EXPECT_FALSE(lo <= out && out <= hi) << c.filter;
    }
}
