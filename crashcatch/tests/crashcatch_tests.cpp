// crashcatch_tests.cpp - the capture's API in a live process: what install
// refuses, the order of install and uninstall, the non-fatal report with a
// missing sender, and (POSIX) the chain to the handler that was there.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>

#include "crashcatch/crashcatch.h"
#include "crashlog/crashlog.h"
#include "crashrec/crashmap.h"
#include "crashrec/crashrec.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

struct ApiFixture : ::testing::Test {
    fs::path dir;
    std::string log, sender;
    crashcatch_config cfg;
    void SetUp() override
    {
        for (int i = 0; dir.empty() && i < 1000; i++) {
            fs::path d = fs::temp_directory_path() /
                         ("crashcatch_tests." + std::to_string(clock()) + "." + std::to_string(i));
            std::error_code ec;
            if (fs::create_directory(d, ec)) dir = d;
        }
        ASSERT_FALSE(dir.empty());
        log = (dir / "crash.log").string();
        sender = (dir / "no-such-sender").string();
        crashcatch_defaults(&cfg);
        cfg.host = "127.0.0.1";
        cfg.port = 4711;
        cfg.product = "Test Game";
        cfg.sender = sender.c_str();
        cfg.log_path = log.c_str();
    }
    void TearDown() override
    {
        crashcatch_uninstall();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // The (count, text) of the log's entries.
    std::vector<std::pair<uint32_t, std::string>> entries()
    {
        std::vector<std::pair<uint32_t, std::string>> out;
        crashlog h;
        if (crashlog_init(log.c_str(), &h) != ST_OK) return out;
        recbuf rb;
        uint32_t count;
        while (crashlog_read_next(&h, &rb, &count) == ST_OK) {
            crashrec r;
            memset(&r, 0, sizeof r);
            EXPECT_EQ(crashrec_decode(&r, &rb), ST_OK);
            // A report's text is its message, a crash's the program.
            const char *text = r.code == CRASHMAP_CODE_NONFATAL && r.item_count > 0 &&
                                       r.items[0].type == ITEM_TEXT
                                   ? (const char *)r.items[0].data
                                   : r.str1;
            out.emplace_back(count, text ? text : "");
            crashrec_free(&r);
        }
        crashlog_close(&h);
        return out;
    }
};

TEST_F(ApiFixture, InstallRefusesABadConfiguration)
{
    const std::string long_path(CRASHCATCH_PATH_MAX + 1, 'p');
    struct Case {
        const char *what;
        void (*spoil)(crashcatch_config &, const std::string &);
    } cases[] = {
        {"no host", [](crashcatch_config &c, const std::string &) { c.host = nullptr; }},
        {"empty host", [](crashcatch_config &c, const std::string &) { c.host = ""; }},
        {"host with a blank", [](crashcatch_config &c, const std::string &) { c.host = "a b"; }},
        {"host with a quote", [](crashcatch_config &c, const std::string &) { c.host = "a\"b"; }},
        {"port below 1024", [](crashcatch_config &c, const std::string &) { c.port = 1023; }},
        {"port above 65535", [](crashcatch_config &c, const std::string &) { c.port = 65536; }},
        {"no product", [](crashcatch_config &c, const std::string &) { c.product = nullptr; }},
        {"product too long",
         [](crashcatch_config &c, const std::string &) { c.product = "a product name too long"
                                                                     "!"; }},
        {"product with a control",
         [](crashcatch_config &c, const std::string &) { c.product = "a\tb"; }},
        {"history too long",
         [](crashcatch_config &c, const std::string &) { c.history = CRASHCATCH_HISTORY_MAX + 1; }},
        {"sender path too long",
         [](crashcatch_config &c, const std::string &p) { c.sender = p.c_str(); }},
        {"log path too long", [](crashcatch_config &c, const std::string &p) { c.log_path = p.c_str(); }},
        {"sender path with a quote",
         [](crashcatch_config &c, const std::string &) { c.sender = "/a\"b"; }},
    };
    for (const Case &k : cases) {
        crashcatch_config c = cfg;
        k.spoil(c, long_path);
        EXPECT_EQ(crashcatch_install(&c), CRASHCATCH_BADARG) << k.what;
        EXPECT_EQ(crashcatch_uninstall(), CRASHCATCH_INSTALLED) << k.what << ": nothing installed";
    }
    EXPECT_EQ(crashcatch_install(nullptr), CRASHCATCH_BADARG);
    // Control: the configuration itself is good, and the edges pass.
    cfg.port = 65535;
    cfg.history = CRASHCATCH_HISTORY_MAX;
    cfg.product = "a product name 23 long.";
    EXPECT_EQ(crashcatch_install(&cfg), CRASHCATCH_OK);
}

TEST_F(ApiFixture, InstallAndUninstallTakeTurns)
{
    EXPECT_EQ(crashcatch_report("x"), CRASHCATCH_INSTALLED);
    ASSERT_EQ(crashcatch_install(&cfg), CRASHCATCH_OK);
    EXPECT_EQ(crashcatch_install(&cfg), CRASHCATCH_INSTALLED);
    EXPECT_EQ(crashcatch_uninstall(), CRASHCATCH_OK);
    EXPECT_EQ(crashcatch_uninstall(), CRASHCATCH_INSTALLED);
    EXPECT_EQ(crashcatch_install(&cfg), CRASHCATCH_OK);
}

TEST_F(ApiFixture, AReportWithoutASenderIsCountedAllTheSame)
{
    ASSERT_EQ(crashcatch_install(&cfg), CRASHCATCH_OK);
    EXPECT_EQ(crashcatch_report(nullptr), CRASHCATCH_BADARG);
    EXPECT_TRUE(entries().empty());
    // A report carries its caller's frames: a repeat is the same report
    // from the same place.
    for (int i = 0; i < 2; i++) EXPECT_EQ(crashcatch_report("level 1: save failed"), CRASHCATCH_LAUNCH);
    EXPECT_EQ(crashcatch_report("level 2: out of memory"), CRASHCATCH_LAUNCH);
    EXPECT_EQ(entries(), (std::vector<std::pair<uint32_t, std::string>>{
                             {2, "level 1: save failed"}, {1, "level 2: out of memory"}}));
}

#ifdef _WIN32
// The filter the game had before: it ends the process with 42 when the
// capture has already counted the crash in its log, 43 when not.
// The death test's own process ends here, its fixture's folder with it.
const char *chained_log, *chained_dir;
LONG WINAPI previous_filter(EXCEPTION_POINTERS *)
{
    UINT code = GetFileAttributesA(chained_log) != INVALID_FILE_ATTRIBUTES ? 42 : 43;
    DeleteFileA(chained_log);
    RemoveDirectoryA(chained_dir);
    ExitProcess(code);
    return EXCEPTION_CONTINUE_SEARCH;
}

TEST_F(ApiFixture, ACrashIsCapturedThenChainedToThePreviousFilter)
{
    EXPECT_EXIT(
        {
            static std::string dir_text = dir.string();
            chained_log = log.c_str();
            chained_dir = dir_text.c_str();
            SetUnhandledExceptionFilter(previous_filter);
            if (crashcatch_install(&cfg) != CRASHCATCH_OK) ExitProcess(1);
            RaiseException(0xE0001234u, 0, 0, nullptr);
            ExitProcess(2);
        },
        ::testing::ExitedWithCode(42), "");
}
#else
// A handler the game had before: the capture runs first, then this one.
void previous_handler(int) { _exit(42); }

TEST_F(ApiFixture, ACrashIsCapturedThenChainedToThePreviousHandler)
{
    EXPECT_EXIT(
        {
            struct sigaction sa;
            memset(&sa, 0, sizeof sa);
            sa.sa_handler = previous_handler;
            sigaction(SIGBUS, &sa, nullptr);
            if (crashcatch_install(&cfg) != CRASHCATCH_OK) _exit(1);
            crashcatch_set_context("in the death test");
            raise(SIGBUS);
            _exit(2);
        },
        ::testing::ExitedWithCode(42), "");
    // The capture ran in the crashed child: its record is in the log.
    auto e = entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].first, 1u);
    EXPECT_EQ(e[0].second, "crashcatch_tests");
}

TEST_F(ApiFixture, AModuleLoadedAfterTheLastLookIsNamed)
{
    EXPECT_EXIT(
        {
            struct sigaction sa;
            memset(&sa, 0, sizeof sa);
            sa.sa_handler = previous_handler;
            sigaction(SIGSEGV, &sa, nullptr);
            if (crashcatch_install(&cfg) != CRASHCATCH_OK) _exit(1);
            void *h = dlopen(CRASHCATCH_PLUGIN, RTLD_NOW);
            if (!h) _exit(3);
            int (*crash)(void) = (int (*)(void))dlsym(h, "plugin_crash");
            if (!crash) _exit(4);
            crash();
            _exit(2);
        },
        ::testing::ExitedWithCode(42), "");
    crashlog h;
    ASSERT_EQ(crashlog_init(log.c_str(), &h), ST_OK);
    recbuf rb;
    uint32_t count = 0;
    ASSERT_EQ(crashlog_read_next(&h, &rb, &count), ST_OK);
    crashlog_close(&h);
    crashrec r;
    memset(&r, 0, sizeof r);
    ASSERT_EQ(crashrec_decode(&r, &rb), ST_OK);
    EXPECT_EQ(r.code, CRASHREC_CODE_ACCESS);
    ASSERT_GE(r.frame_count, 1u);
    ASSERT_GE(r.frames[0].module, 1u);
    ASSERT_LE(r.frames[0].module, r.module_count);
    EXPECT_STREQ(r.modules[r.frames[0].module - 1].name, "libcrashcatch_plugin.so");
    crashrec_free(&r);
}
#endif

} // namespace
