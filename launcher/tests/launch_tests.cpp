// Tests of the launch checks: the command-line split, hex decoding, the
// port reading, the environment gate and the single-instance gate (through
// a scripted kernel layer), and the real single-instance lock.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "launcher/launch.h"
#include "launcher/tests/fake_kern.h"
#include "util/heap.h"
#include "util/kern.h"

#ifdef _WIN32
#include <process.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

// --- split_args ---

struct SplitCase {
    const char *name;
    std::string line;
    int32_t max;
    std::vector<std::string> tokens;
};

static const SplitCase split_cases[] = {
    {"plain", "prog host 1024 ABCD", 4, {"prog", "host", "1024", "ABCD"}},
    {"tabs belong to the token", "prog\thost\t1024\tAB", 4, {"prog\thost\t1024\tAB"}},
    {"tab inside a token", "prog host \t1024 AB", 4, {"prog", "host", "\t1024", "AB"}},
    {"backspace separates", "prog\bhost\b\b1024 \bAB", 4, {"prog", "host", "1024", "AB"}},
    {"leading separators", "  \bprog x", 4, {"prog", "x"}},
    {"quoted path with blanks", "\"C:\\Program Files\\Game\\crashsend.exe\" h 1 2", 4,
     {"C:\\Program Files\\Game\\crashsend.exe", "h", "1", "2"}},
    {"empty quotes", "\"\" a", 4, {"", "a"}},
    {"empty quotes at the end", "a \"\"", 4, {"a", ""}},
    {"lone quote at the end", "a \"", 4, {"a", ""}},
    {"closing quote followed by text", "\"ab\"cd ef", 4, {"ab", "cd", "ef"}},
    {"closing quote followed by a quote", "\"ab\"\"cd\" e", 4, {"ab", "cd", "e"}},
    {"unclosed quote runs to the end", "a \"b c  d", 4, {"a", "b c  d"}},
    {"quote inside a token is ordinary", "a b\"c d\" e", 4, {"a", "b\"c", "d\"", "e"}},
    {"separators at the end", "a b c  \b ", 4, {"a", "b", "c"}},
    {"fifth argument ignored", "a b c d e f", 4, {"a", "b", "c", "d"}},
    {"quoted fourth token then text", "a b c \"d\"e f", 4, {"a", "b", "c", "d"}},
    {"max 2", "a b c", 2, {"a", "b"}},
    {"max 0", "a b", 0, {}},
    {"empty line", "", 4, {}},
    {"only separators", " \b \b", 4, {}},
    {"high bytes are ordinary", "\xa0x \xff", 4, {"\xa0x", "\xff"}},
};

TEST(SplitArgs, TableOfCases)
{
    for (const SplitCase &c : split_cases) {
        SCOPED_TRACE(c.name);
        std::string before = c.line;
        char *tokens[8];
        for (char *&t : tokens) t = nullptr;
        int32_t count = split_args(c.line.c_str(), tokens, c.max);
        ASSERT_EQ(count, (int32_t)c.tokens.size());
        for (int32_t i = 0; i < count; i++) {
            EXPECT_EQ(std::string(tokens[i]), c.tokens[(size_t)i]) << "token " << i;
            // The tokens live in the copy, never in the caller's line.
            EXPECT_GE(tokens[i], launch_cmdline);
            EXPECT_LE(tokens[i], launch_cmdline + c.line.size());
        }
        for (int32_t i = count; i < 8; i++) EXPECT_EQ(tokens[i], nullptr);
        EXPECT_EQ(c.line, before);
        heap_free(launch_cmdline);
        launch_cmdline = nullptr;
    }
}

TEST(SplitArgs, CopyFailureGivesMinusOne)
{
    char *tokens[4] = {};
    heap_fail_at(1);
    EXPECT_EQ(split_args("a b c d", tokens, 4), -1);
    EXPECT_TRUE(heap_injected());
    heap_fail_at(0);
    EXPECT_EQ(tokens[0], nullptr);
}

TEST(SplitArgs, MissingArgumentsGiveMinusOne)
{
    char *tokens[4] = {};
    EXPECT_EQ(split_args(nullptr, tokens, 4), -1);
    EXPECT_EQ(split_args("a", nullptr, 4), -1);
}

// --- hex_decode ---

TEST(HexDecode, TableOfCases)
{
    struct Case {
        const char *text;
        uint32_t count;
        bool ok;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"00ff7F", 3, true, {0x00, 0xFF, 0x7F}},
        {"aBcDeF", 3, true, {0xAB, 0xCD, 0xEF}},
        {"ABCDEF", 3, true, {0xAB, 0xCD, 0xEF}},
        {"abcdef", 3, true, {0xAB, 0xCD, 0xEF}},
        {"0123456789", 5, true, {0x01, 0x23, 0x45, 0x67, 0x89}},
        {"1234zz", 2, true, {0x12, 0x34}},  // characters after 2 * count are not read
        {"0g", 1, false, {}},
        {"g0", 1, false, {}},
        {"G0", 1, false, {}},
        {"0", 1, false, {}},               // the terminator is no digit
        {"", 1, false, {}},
        {"12 4", 2, false, {}},
        {"12\t4", 2, false, {}},
        {"+1", 1, false, {}},
        {"\xb2\xb3", 1, false, {}},        // no byte of 0x80 or above is a digit
        {"1\xff", 1, false, {}},
        {"0x12", 2, false, {}},
        {"12", 0, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t out[8] = {};
        uint8_t *r = hex_decode(c.text, out, c.count);
        if (!c.ok) {
            EXPECT_EQ(r, nullptr);
            continue;
        }
        ASSERT_EQ(r, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + c.count), c.bytes);
    }
}

TEST(HexDecode, MissingArguments)
{
    uint8_t out[2];
    EXPECT_EQ(hex_decode(nullptr, out, 1), nullptr);
    EXPECT_EQ(hex_decode("12", nullptr, 1), nullptr);
}

TEST(HexDecode, ReadsNothingBeyondItsDigitsOrTheTerminator)
{
    // Heap blocks of exactly the text's size: the sanitizers catch any
    // read past them.
    char *exact = (char *)heap_malloc(4);
    memcpy(exact, "1a2B", 4); // no terminator at all
    uint8_t out[2];
    EXPECT_EQ(hex_decode(exact, out, 2), out);
    EXPECT_EQ(out[0], 0x1A);
    EXPECT_EQ(out[1], 0x2B);
    heap_free(exact);

    char *shortt = (char *)heap_malloc(2);
    memcpy(shortt, "1", 2); // one digit and the terminator
    EXPECT_EQ(hex_decode(shortt, out, 4), nullptr);
    heap_free(shortt);
}

// --- port ---

TEST(LaunchPort, ReadLikeAtoiAndRangeChecked)
{
    struct Case {
        const char *text;
        int32_t port;
    } cases[] = {
        {"1023", -1},
        {"1024", 1024},
        {"65535", 65535},
        {"65536", -1},
        {"8080abc", 8080},
        {"8080 1", 8080},
        {"2000.5", 2000},
        {"  8080", 8080},
        {"\t\n\v\f\r 8080", 8080},
        {"+8080", 8080},
        {"-8080", -1},
        {"--8080", -1},
        {"+-8080", -1},
        {"+ 8080", -1},
        {"000001024", 1024},
        {"0x400", -1},
        {"", -1},
        {"abc", -1},
        {"\xa0" "8080", -1},                 // no-break space is no white space
        {"99999999999999999999999999999", -1},
        {"4294968320", -1},                  // 2^32 + 1024: no wrap into range
        {"-4294966272", -1},                 // -(2^32) + 1024
        {"655350000000000000000001024", -1},
        {"0", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(launch_port(c.text), c.port);
    }
    EXPECT_EQ(launch_port(nullptr), -1);
}

// --- environment gate ---

class LaunchGates : public ::testing::Test {
  protected:
    void SetUp() override { fake_kern_install(); }
    void TearDown() override { fake_kern_remove(); }
};

TEST_F(LaunchGates, EnvironmentFlagMustBeExactlyY)
{
    struct Case {
        const char *name;
        bool set;
        std::string value;
        bool scribble;
        int ok;
    } cases[] = {
        {"unset", false, "", false, 0},
        {"empty", true, "", false, 0},
        {"lower-case y", true, "y", false, 0},
        {"Y", true, "Y", false, 1},
        {"YY", true, "YY", false, 0},
        {"Y with a blank", true, "Y ", false, 0},
        {"blank then Y", true, " Y", false, 0},
        {"255 characters", true, std::string(255, 'Y'), false, 0},
        {"Y and 254 more", true, "Y" + std::string(254, '\0'), false, 0},
        {"256 characters", true, std::string(256, 'Y'), true, 0},
        {"300 characters", true, std::string(300, 'Y'), true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_kern_install();
        fake_kern.env_set = c.set;
        fake_kern.env_value = c.value;
        fake_kern.env_scribble = c.scribble;
        EXPECT_EQ(launch_env_ok(), c.ok);
        EXPECT_EQ(fake_kern.env_calls, 1);
        EXPECT_EQ(fake_kern.env_name, "KESTRIDE");
        EXPECT_EQ(fake_kern.env_size, 256u);
    }
}

// --- single-instance gate ---

TEST_F(LaunchGates, NoHandleAtAllPasses)
{
    fake_kern.mutex_handle = nullptr;
    fake_kern.mutex_error = KERN_ERROR_ALREADY_EXISTS; // not even looked at
    EXPECT_EQ(launch_single_instance(), 1);
    EXPECT_EQ(fake_kern.mutex_name, "MyKestrideMutex9283");
    EXPECT_EQ(fake_kern.close_calls, 0);
}

TEST_F(LaunchGates, AlreadyExistsClosesTheNewHandleAndFails)
{
    launch_mutex = nullptr;
    void *h = (void *)(intptr_t)0x7777;
    fake_kern.mutex_handle = h;
    fake_kern.mutex_error = KERN_ERROR_ALREADY_EXISTS;
    EXPECT_EQ(launch_single_instance(), 0);
    EXPECT_EQ(fake_kern.mutex_calls, 1);
    EXPECT_EQ(fake_kern.mutex_name, "MyKestrideMutex9283");
    EXPECT_EQ(fake_kern.close_calls, 1);
    EXPECT_EQ(fake_kern.closed_handle, h);
    EXPECT_EQ(launch_mutex, nullptr);
}

TEST_F(LaunchGates, FirstInstanceKeepsItsHandle)
{
    struct Case {
        uint32_t error;
    } cases[] = {{0}, {5}, {182}, {184}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        fake_kern_install();
        void *h = (void *)(intptr_t)0x4242;
        fake_kern.mutex_handle = h;
        fake_kern.mutex_error = c.error;
        EXPECT_EQ(launch_single_instance(), 1);
        EXPECT_EQ(fake_kern.close_calls, 0);
        EXPECT_EQ(launch_mutex, h);
    }
}

// --- the real lock of the kernel layer (a name of the test's own, so a
// running sender is never disturbed) ---

static std::string test_lock_name(const char *what)
{
    char name[96];
#ifdef _WIN32
    long pid = (long)_getpid();
#else
    long pid = (long)getpid();
#endif
    snprintf(name, sizeof name, "CrsLaunchTest-%s-%ld", what, pid);
    return name;
}

TEST(RealLock, SecondCreateSeesItAndItReturnsAfterClose)
{
    std::string name = test_lock_name("second");
    const kern_ops &k = kern_platform;
    void *first = k.create_mutex(name.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_NE(k.get_last_error(), KERN_ERROR_ALREADY_EXISTS);

    void *second = k.create_mutex(name.c_str());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(k.get_last_error(), KERN_ERROR_ALREADY_EXISTS);
    k.close_handle(second);

    // Closing the second handle leaves the first one's lock in place.
    void *third = k.create_mutex(name.c_str());
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(k.get_last_error(), KERN_ERROR_ALREADY_EXISTS);
    k.close_handle(third);

    k.close_handle(first);
    void *again = k.create_mutex(name.c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_NE(k.get_last_error(), KERN_ERROR_ALREADY_EXISTS);
    k.close_handle(again);
}

#ifndef _WIN32
TEST(RealLock, KilledHolderReleasesIt)
{
    std::string name = test_lock_name("killed");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        void *h = kern_platform.create_mutex(name.c_str());
        char c = (h && kern_platform.get_last_error() != KERN_ERROR_ALREADY_EXISTS) ? 'L' : 'F';
        if (write(ready[1], &c, 1) != 1) _exit(3);
        for (int i = 0; i < 600; i++) sleep(1); // bounded: killed long before
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    ASSERT_EQ(c, 'L');

    void *h = kern_platform.create_mutex(name.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(kern_platform.get_last_error(), KERN_ERROR_ALREADY_EXISTS);
    kern_platform.close_handle(h);

    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));

    h = kern_platform.create_mutex(name.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_NE(kern_platform.get_last_error(), KERN_ERROR_ALREADY_EXISTS);
    kern_platform.close_handle(h);
}
#endif

TEST(LaunchArgs, AnArgumentHoldingADoubleQuoteCannotBeRebuilt)
{
    struct Case {
        const char *name;
        std::vector<const char *> args;
        int faithful;
    } cases[] = {
        {"plain", {"crashsend", "127.0.0.1", "1024", "0C00"}, 1},
        {"blanks and tabs", {"/opt/my game/crashsend", "a\tb", "1024", "0C00"}, 1},
        {"none at all", {}, 1},
        {"quote in the host", {"crashsend", "x\" 127.0.0.1 2000 0C00", "1024", "0C00"}, 0},
        {"quote opening the data", {"crashsend", "127.0.0.1", "1024", "\"0C00"}, 0},
        {"quote in the program path", {"/tmp/a\"b/crashsend", "127.0.0.1", "1024", "0C00"}, 0},
        {"quote after the fourth", {"crashsend", "127.0.0.1", "1024", "0C00", "\""}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char *> argv;
        for (const char *a : c.args) argv.push_back(const_cast<char *>(a));
        EXPECT_EQ(launch_args_faithful((int)argv.size(), argv.data()), c.faithful);
    }
}

#ifndef _WIN32
// The POSIX entry takes its arguments as the tokens. They must be the very
// tokens that the command line they stand for (rebuilt as a Windows
// launcher would write it) splits into, so that both systems run their
// checks on the same tokens.
TEST(LaunchArgs, TheArgumentsAreTheTokensTheirCommandLineSplitsInto)
{
    struct Case {
        const char *name;
        std::vector<const char *> args;
        int32_t max;
    } cases[] = {
        {"plain", {"crashsend", "127.0.0.1", "1024", "0C00"}, 4},
        {"blanks in the path", {"/opt/my game/crashsend", "127.0.0.1", "1024", "0C00"}, 4},
        {"an empty argument", {"crashsend", "", "1024", "0C00"}, 4},
        {"a backspace and a tab", {"crashsend", "a\bb", "c\td", "0C00"}, 4},
        {"blank at both ends", {" crashsend ", " h", "1024 ", "0C00"}, 4},
        {"more than four", {"crashsend", "h", "1024", "0C00", "extra", "more"}, 4},
        {"fewer than four", {"crashsend", "h"}, 4},
        {"the path alone", {"crashsend"}, 4},
        {"a smaller maximum", {"a", "b", "c"}, 2},
        {"high bytes", {"crashsend", "\xa0h\xff", "1024", "0C00"}, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char *> argv;
        for (const char *a : c.args) argv.push_back(const_cast<char *>(a));

        char *direct[8] = {};
        int32_t n = launch_args_tokens((int)argv.size(), argv.data(), direct, c.max);

        kern_set_args((int)argv.size(), argv.data());
        char *split[8] = {};
        int32_t m = split_args(kern_platform.get_command_line(), split, c.max);
        ASSERT_GE(m, 0);
        ASSERT_EQ(n, m);
        for (int32_t i = 0; i < n; i++) {
            EXPECT_STREQ(direct[i], split[i]) << "token " << i;
            EXPECT_EQ(direct[i], argv[(size_t)i]); // the argument itself, not a copy
        }
        for (int32_t i = n; i < 8; i++) EXPECT_EQ(direct[i], nullptr);
        heap_free(launch_cmdline);
        launch_cmdline = nullptr;
    }
    char *none[4] = {};
    EXPECT_EQ(launch_args_tokens(0, nullptr, none, 4), 0);
    EXPECT_EQ(launch_args_tokens(-1, nullptr, none, 4), 0);
    EXPECT_EQ(none[0], nullptr);
}
#endif
