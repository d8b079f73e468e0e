// Tests of the crash log file: the default path, the entry frame on a
// stream, the counted write with its scan, size limit and counts, the
// appends, reading and re-reading, and the handle's state machine. Each
// test works in a private temporary directory; file fixtures are built
// byte by byte, independently of the code under test.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "crashlog/crashlog.h"
#include "util/bytes.h"
#include "util/kern.h"
#include "util/progress.h"

#ifdef _WIN32
#include <direct.h>
#include <process.h>
#include <windows.h>
#define TEST_SEP '\\'
#else
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#define TEST_SEP '/'
extern char **environ;
#endif

namespace {

typedef std::vector<uint8_t> bytes_t;

const uint32_t MAGIC = 8982u;

void put32(bytes_t &out, uint32_t v)
{
    uint8_t w[4];
    bytes_put_le32(w, v);
    out.insert(out.end(), w, w + 4);
}

// A frame: magic, count, length and the payload. length_word replaces the
// length that is stored when it is not ~0.
bytes_t frame(uint32_t count, const std::string &payload, uint32_t magic = MAGIC,
              uint32_t length_word = ~0u)
{
    bytes_t out;
    put32(out, magic);
    put32(out, count);
    put32(out, length_word != ~0u ? length_word : (uint32_t)payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

bytes_t cat(std::initializer_list<bytes_t> parts)
{
    bytes_t out;
    for (const bytes_t &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

bytes_t raw(const std::string &s) { return bytes_t(s.begin(), s.end()); }

bytes_t head(const bytes_t &b, size_t n) { return bytes_t(b.begin(), b.begin() + (long)n); }

recbuf rec_of(const std::string &payload)
{
    recbuf r;
    memset(&r, 0, sizeof r);
    r.length = (uint32_t)payload.size();
    memcpy(r.data, payload.data(), payload.size());
    return r;
}

std::string payload_of(const recbuf &r) { return std::string((const char *)r.data, r.length); }

void write_file(const std::string &path, const bytes_t &content)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    if (!content.empty()) {
        ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
    }
    ASSERT_EQ(fclose(f), 0);
}

bool file_exists(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f) fclose(f);
    return f != nullptr;
}

bytes_t read_file(const std::string &path)
{
    bytes_t out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

// The system's own temporary directory, with a separator at its end.
std::string system_temp_dir()
{
    char buf[1024];
    uint32_t n = kern_platform.get_temp_path(sizeof buf, buf);
    if (n == 0 || n >= sizeof buf) return std::string(".") + TEST_SEP;
    std::string dir(buf, n);
    if (dir.back() != TEST_SEP) dir += TEST_SEP;
    return dir;
}

// A private directory for one test; the files named through path() are
// removed with it.
class LogDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        static unsigned serial;
        std::string base = system_temp_dir();
#ifdef _WIN32
        for (int attempt = 0; attempt < 100 && dir_.empty(); attempt++) {
            std::string d = base + "crashlog_t" + std::to_string(_getpid()) + "_" +
                            std::to_string(serial++);
            if (_mkdir(d.c_str()) == 0) dir_ = d;
        }
#else
        std::string tmpl = base + "crashlog_tXXXXXX";
        std::vector<char> t(tmpl.begin(), tmpl.end());
        t.push_back('\0');
        if (mkdtemp(t.data())) dir_ = t.data();
        (void)serial;
#endif
        ASSERT_FALSE(dir_.empty()) << "no private directory under " << base;
        memset(&log, 0, sizeof log);
    }

    void TearDown() override
    {
        crashlog_close(&log);
        for (const std::string &name : names_) remove((dir_ + TEST_SEP + name).c_str());
#ifdef _WIN32
        _rmdir(dir_.c_str());
#else
        rmdir(dir_.c_str());
#endif
    }

    std::string path(const std::string &name)
    {
        names_.push_back(name);
        return dir_ + TEST_SEP + name;
    }

    // Initialises the handle on a file of the private directory, with the
    // given content when one is given.
    std::string open_log(const bytes_t *content = nullptr)
    {
        std::string p = path("log.bin");
        if (content) write_file(p, *content);
        EXPECT_EQ(crashlog_init(p.c_str(), &log), ST_OK);
        return p;
    }

    bytes_t log_bytes() { return read_file(log.pathname); }

    crashlog log;
    std::string dir_;
    std::vector<std::string> names_;
};

// ---------------------------------------------------------------------------
// The temporary directory and the default path, through a replaceable
// kernel layer that answers as GetTempPathA does.

struct FakeTemp {
    const char *dir; // null: the system fails
};
FakeTemp fake_temp;

uint32_t fake_get_temp_path(uint32_t size, char *buf)
{
    if (!fake_temp.dir) return 0;
    uint32_t n = (uint32_t)strlen(fake_temp.dir);
    if (n + 1 > size) {
        // Too small: the size needed, and the buffer left unspecified.
        memset(buf, 'G', size);
        return n + 1;
    }
    memcpy(buf, fake_temp.dir, n + 1);
    return n;
}

class FakeKern : public ::testing::Test {
protected:
    void SetUp() override
    {
        ops_ = kern_platform;
        ops_.get_temp_path = fake_get_temp_path;
        kern_install(&ops_);
    }
    void TearDown() override { kern_install(nullptr); }
    kern_ops ops_;
};

struct TempPathCase {
    const char *name;
    const char *dir;      // what the system reports; null: it fails
    uint32_t size;
    uint32_t result;
    const char *text;
};
void PrintTo(const TempPathCase &c, std::ostream *os) { *os << c.name; }

const char SEP_S[2] = {TEST_SEP, 0};

class TempPath : public FakeKern, public ::testing::WithParamInterface<TempPathCase> {};

TEST_P(TempPath, PlacesTheDirectoryWithOneSeparatorOrNothing)
{
    const TempPathCase &c = GetParam();
    std::string dir = c.dir ? std::string(c.dir) : std::string();
    for (char &ch : dir)
        if (ch == '|') ch = TEST_SEP; // '|' stands for the platform's separator
    fake_temp.dir = c.dir ? dir.c_str() : nullptr;
    std::string want = c.text;
    for (char &ch : want)
        if (ch == '|') ch = TEST_SEP;

    char buf[64];
    memset(buf, 'X', sizeof buf);
    EXPECT_EQ(temp_path(buf, c.size), c.result);
    if (c.size > 0) {
        EXPECT_STREQ(buf, want.c_str());
    }
    for (uint32_t i = c.size; i < sizeof buf; i++) {
        ASSERT_EQ(buf[i], 'X') << "written past the buffer at " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TempPath,
    ::testing::Values(
        TempPathCase{"no_separator_gets_one", "tmp", 16, 4, "tmp|"},
        TempPathCase{"separator_kept", "tmp|", 16, 4, "tmp|"},
        TempPathCase{"separator_fits_exactly", "tmp", 5, 4, "tmp|"},
        TempPathCase{"separator_does_not_fit", "tmp", 4, 0, ""},
        TempPathCase{"with_separator_fits_exactly", "tmp|", 5, 4, "tmp|"},
        TempPathCase{"does_not_fit_size_needed", "tmpdir", 4, 0, ""},
        TempPathCase{"system_fails", nullptr, 16, 0, ""},
        TempPathCase{"size_one", "t", 1, 0, ""},
        TempPathCase{"size_zero_writes_nothing", "tmp", 0, 0, ""}),
    [](const ::testing::TestParamInfo<TempPathCase> &i) { return std::string(i.param.name); });

TEST_F(FakeKern, TempPathRefusesAMissingBuffer)
{
    fake_temp.dir = "tmp";
    EXPECT_EQ(temp_path(nullptr, 16), 0u);
}

struct DefaultPathCase {
    const char *name;
    size_t dir_len;  // a directory of this many characters ...
    bool ends_sep;   // ... whose last one is the separator
    bool fails;      // the system reports no directory
    int status;
};
void PrintTo(const DefaultPathCase &c, std::ostream *os) { *os << c.name; }

class DefaultPath : public FakeKern, public ::testing::WithParamInterface<DefaultPathCase> {};

TEST_P(DefaultPath, IsTheTemporaryDirectoryAndTheNameOrRefused)
{
    const DefaultPathCase &c = GetParam();
    std::string dir(c.dir_len, 'd');
    if (c.ends_sep) dir.back() = TEST_SEP;
    fake_temp.dir = c.fails ? nullptr : dir.c_str();

    crashlog log;
    memset(&log, 0, sizeof log);
    ASSERT_EQ(crashlog_init("", &log), c.status);
    if (c.status != ST_OK) return;
    std::string want = dir;
    if (!c.ends_sep) want += TEST_SEP;
    want += "morvlog.bin";
    EXPECT_EQ(std::string(log.pathname), want);
    EXPECT_LT(want.size(), (size_t)CRASHLOG_PATH_MAX);
    EXPECT_EQ(log.stream, nullptr);
    EXPECT_EQ(log.mode, CRASHLOG_CLOSED);
}

// The longest directory that leaves room for the separator, the name and
// the terminator fills the 260 characters exactly; one more is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultPath,
    ::testing::Values(DefaultPathCase{"short", 4, false, false, ST_OK},
                      DefaultPathCase{"short_with_separator", 5, true, false, ST_OK},
                      DefaultPathCase{"longest_without_separator", 247, false, false, ST_OK},
                      DefaultPathCase{"longest_with_separator", 248, true, false, ST_OK},
                      DefaultPathCase{"separator_would_not_fit", 248, false, false, ST_BADARG},
                      DefaultPathCase{"directory_too_long", 249, true, false, ST_BADARG},
                      DefaultPathCase{"far_too_long", 600, false, false, ST_BADARG},
                      DefaultPathCase{"no_directory", 0, false, true, ST_BADARG}),
    [](const ::testing::TestParamInfo<DefaultPathCase> &i) { return std::string(i.param.name); });

TEST(DefaultPathPlatform, IsTheSystemTemporaryDirectory)
{
    crashlog log;
    memset(&log, 0, sizeof log);
    ASSERT_EQ(crashlog_init("", &log), ST_OK);
    EXPECT_EQ(std::string(log.pathname), system_temp_dir() + "morvlog.bin");
}

class DefaultFile : public LogDir {
protected:
    void SetUp() override
    {
        LogDir::SetUp();
        ops_ = kern_platform;
        ops_.get_temp_path = fake_get_temp_path;
        kern_install(&ops_);
    }
    void TearDown() override
    {
        kern_install(nullptr);
        LogDir::TearDown();
    }
    kern_ops ops_;
};

TEST_F(DefaultFile, CountedWritesGoToTheDefaultFile)
{
    fake_temp.dir = dir_.c_str(); // no separator at its end
    std::string want = path("morvlog.bin");
    ASSERT_EQ(crashlog_init("", &log), ST_OK);
    ASSERT_EQ(std::string(log.pathname), want);
    recbuf r = rec_of("crash");
    ASSERT_EQ(crashlog_add(&log, &r, 1, 65536), ST_OK);
    ASSERT_EQ(crashlog_add(&log, &r, 1, 65536), ST_OK);
    crashlog_close(&log);
    EXPECT_EQ(read_file(want), frame(2, "crash"));
}

// ---------------------------------------------------------------------------
// crashlog_init with a given path.

TEST(Init, GivenPathIsUsedUnchangedUpToTheLimit)
{
    const std::string paths[] = {"relative.bin", "sub/dir/../log", std::string(259, 'p')};
    for (const std::string &p : paths) {
        crashlog log;
        memset(&log, 0, sizeof log);
        log.mode = CRASHLOG_WRITING;
        ASSERT_EQ(crashlog_init(p.c_str(), &log), ST_OK) << p;
        EXPECT_EQ(std::string(log.pathname), p);
        EXPECT_EQ(log.mode, CRASHLOG_CLOSED);
    }
}

TEST(Init, RefusesWhatItCannotHoldWithoutTouchingTheHandle)
{
    const std::string too_long[] = {std::string(260, 'p'), std::string(1000, 'q')};
    for (const std::string &p : too_long) {
        crashlog log;
        memset(&log, 0, sizeof log);
        strcpy(log.pathname, "kept");
        log.mode = CRASHLOG_READING;
        EXPECT_EQ(crashlog_init(p.c_str(), &log), ST_BADARG) << p.size();
        EXPECT_STREQ(log.pathname, "kept");
        EXPECT_EQ(log.mode, CRASHLOG_READING);
    }
    crashlog log;
    EXPECT_EQ(crashlog_init(nullptr, &log), ST_BADARG);
    EXPECT_EQ(crashlog_init("x", nullptr), ST_BADARG);
}

TEST_F(LogDir, InitForgetsTheStreamWithoutClosingIt)
{
    bytes_t content = frame(1, "a");
    std::string p = open_log(&content);
    recbuf r;
    uint32_t count;
    ASSERT_EQ(crashlog_read_next(&log, &r, &count), ST_OK);
    FILE *held = log.stream;
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(crashlog_init(p.c_str(), &log), ST_OK);
    EXPECT_EQ(log.stream, nullptr);
    EXPECT_EQ(log.mode, CRASHLOG_CLOSED);
    // Still open: it can be read and closed here.
    EXPECT_EQ(fseek(held, 0, SEEK_SET), 0);
    EXPECT_EQ(fgetc(held), 0x16);
    EXPECT_EQ(fclose(held), 0);
}

// ---------------------------------------------------------------------------
// The entry frame on a stream.

struct ReadCase {
    const char *name;
    bytes_t content;
    int status;
    bool header_taken;    // count and length come from the header
    uint32_t count;
    uint32_t length;
    long position;        // where the stream stands afterwards; -1: not checked
};
void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

class EntryRead : public LogDir, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(EntryRead, ReadsOneFrameOrTellsWhy)
{
    const ReadCase &c = GetParam();
    std::string p = path("entry.bin");
    write_file(p, c.content);
    crashlog h;
    memset(&h, 0, sizeof h);
    h.stream = fopen(p.c_str(), "rb");
    ASSERT_NE(h.stream, nullptr);
    recbuf r;
    memset(&r, 0, sizeof r);
    r.length = 777;
    uint32_t count = 4242;
    EXPECT_EQ(logentry_read(&h, &r, &count), c.status);
    if (c.header_taken) {
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(r.length, c.length);
    } else {
        EXPECT_EQ(count, 4242u);
        EXPECT_EQ(r.length, 777u);
    }
    if (c.status == ST_OK) {
        EXPECT_EQ(payload_of(r), std::string(c.length, 'z'));
    }
    if (c.position >= 0) {
        EXPECT_EQ(ftell(h.stream), c.position);
    }
    fclose(h.stream);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EntryRead,
    ::testing::Values(
        ReadCase{"exact_end", {}, ST_NOFILE, false, 0, 0, 0},
        ReadCase{"short_header", head(frame(1, ""), 5), ST_NOFILE,
                 false, 0, 0, -1},
        ReadCase{"eleven_bytes", head(frame(1, ""), 11), ST_NOFILE,
                 false, 0, 0, -1},
        ReadCase{"payload_cut", frame(9, std::string(4, 'z'), MAGIC, 10), ST_NOFILE, true, 9, 10, -1},
        ReadCase{"wrong_magic", cat({frame(3, "zzzz", 8983), frame(1, "more")}), ST_BADDATA, true, 3, 4,
                 -1},
        ReadCase{"length_513", cat({frame(5, "", MAGIC, 513), raw(std::string(600, 'z'))}), ST_BADDATA,
                 true, 5, 513, -1},
        ReadCase{"empty_payload", cat({frame(7, ""), frame(1, "next")}), ST_OK, true, 7, 0, 12},
        ReadCase{"followed_by_more", cat({frame(0xFFFFFFFFu, "zzz"), frame(1, "next")}), ST_OK, true,
                 0xFFFFFFFFu, 3, 15},
        ReadCase{"length_512", frame(2, std::string(512, 'z')), ST_OK, true, 2, 512, 524}),
    [](const ::testing::TestParamInfo<ReadCase> &i) { return std::string(i.param.name); });

TEST_F(LogDir, EntryWriteProducesTheFrame)
{
    std::string p = path("entry.bin");
    crashlog h;
    memset(&h, 0, sizeof h);
    h.stream = fopen(p.c_str(), "wb");
    ASSERT_NE(h.stream, nullptr);
    recbuf r = rec_of("abc");
    EXPECT_EQ(logentry_write(&h, &r, 1), ST_OK);
    EXPECT_EQ(logentry_write(&h, &r, 0xFFFFFFFFu), ST_OK);
    r.length = 513;
    EXPECT_EQ(logentry_write(&h, &r, 1), ST_BADARG);
    fclose(h.stream);
    const uint8_t want[] = {0x16, 0x23, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c',
                            0x16, 0x23, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0, 'a', 'b', 'c'};
    EXPECT_EQ(read_file(p), bytes_t(want, want + sizeof want));
}

TEST_F(LogDir, EntryWriteToAStreamThatRefusesWritesIsBadData)
{
    std::string p = path("entry.bin");
    write_file(p, raw("x"));
    crashlog h;
    memset(&h, 0, sizeof h);
    h.stream = fopen(p.c_str(), "rb");
    ASSERT_NE(h.stream, nullptr);
    recbuf r = rec_of("abc");
    EXPECT_EQ(logentry_write(&h, &r, 1), ST_BADDATA);
    fclose(h.stream);
}

TEST(Entry, MissingArgumentsAreRefused)
{
    crashlog h;
    memset(&h, 0, sizeof h);
    recbuf r = rec_of("a");
    uint32_t count;
    EXPECT_EQ(logentry_write(&h, &r, 1), ST_BADARG);
    EXPECT_EQ(logentry_write(nullptr, &r, 1), ST_BADARG);
    EXPECT_EQ(logentry_read(&h, &r, &count), ST_BADARG);
    EXPECT_EQ(logentry_read(nullptr, &r, &count), ST_BADARG);
}

// ---------------------------------------------------------------------------
// The counted write.

TEST_F(LogDir, CountedWriteCreatesAMissingFile)
{
    open_log();
    ASSERT_FALSE(file_exists(log.pathname));
    recbuf r = rec_of("first");
    ASSERT_EQ(crashlog_add(&log, &r, 3, 65536), ST_OK);
    EXPECT_EQ(log.mode, CRASHLOG_WRITING);
    crashlog_close(&log);
    EXPECT_EQ(log_bytes(), frame(3, "first"));
}

TEST_F(LogDir, CountedWriteRaisesTheIdenticalEntryInPlace)
{
    bytes_t content = cat({frame(1, "alpha"), frame(4, "beta"), frame(1, "gamma")});
    open_log(&content);
    recbuf r = rec_of("beta");
    ASSERT_EQ(crashlog_add(&log, &r, 2, 65536), ST_OK);
    EXPECT_EQ(crashlog_tell(&log), (int32_t)(frame(1, "alpha").size() + frame(6, "beta").size()));
    crashlog_close(&log);
    EXPECT_EQ(log_bytes(), cat({frame(1, "alpha"), frame(6, "beta"), frame(1, "gamma")}));
    EXPECT_EQ(crashlog_file_size(log.pathname), (int32_t)content.size());
}

struct NearMissCase {
    const char *name;
    const char *stored;
    const char *written;
};
void PrintTo(const NearMissCase &c, std::ostream *os) { *os << c.name; }

class NearMiss : public LogDir, public ::testing::WithParamInterface<NearMissCase> {};

TEST_P(NearMiss, IsAnotherEntryAndIsAppended)
{
    const NearMissCase &c = GetParam();
    bytes_t content = frame(5, c.stored);
    open_log(&content);
    recbuf r = rec_of(c.written);
    ASSERT_EQ(crashlog_add(&log, &r, 1, 65536), ST_OK);
    crashlog_close(&log);
    EXPECT_EQ(log_bytes(), cat({frame(5, c.stored), frame(1, c.written)}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NearMiss,
    ::testing::Values(NearMissCase{"same_length_last_byte_differs", "abcdef", "abcdeg"},
                      NearMissCase{"same_length_first_byte_differs", "abcdef", "Abcdef"},
                      NearMissCase{"same_prefix_shorter", "abcdef", "abc"},
                      NearMissCase{"same_prefix_longer", "abc", "abcdef"},
                      NearMissCase{"empty_against_some", "abc", ""}),
    [](const ::testing::TestParamInfo<NearMissCase> &i) { return std::string(i.param.name); });

TEST_F(LogDir, CountedWriteUpdatesOnlyTheFirstOfTwoIdenticalEntries)
{
    open_log();
    recbuf r = rec_of("twin");
    recbuf o = rec_of("other");
    ASSERT_EQ(crashlog_append(&log, &r, 1), ST_OK);
    ASSERT_EQ(crashlog_append(&log, &o, 1), ST_OK);
    ASSERT_EQ(crashlog_append(&log, &r, 1), ST_OK);
    ASSERT_EQ(crashlog_add(&log, &r, 1, 65536), ST_OK);
    crashlog_close(&log);
    EXPECT_EQ(log_bytes(), cat({frame(2, "twin"), frame(1, "other"), frame(1, "twin")}));
}

struct LimitCase {
    const char *name;
    int64_t limit_delta; // the limit is the file size plus this; INT64_MIN: 0
    bool emptied;
};
void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.name; }

class SizeLimit : public LogDir, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(SizeLimit, EmptiesOnlyAFileLargerThanTheLimit)
{
    const LimitCase &c = GetParam();
    bytes_t content = cat({frame(1, "alpha"), frame(2, "beta")});
    open_log(&content);
    uint32_t limit = c.limit_delta == INT64_MIN ? 0u : (uint32_t)((int64_t)content.size() + c.limit_delta);
    recbuf r = rec_of("beta");
    ASSERT_EQ(crashlog_add(&log, &r, 5, limit), ST_OK);
    crashlog_close(&log);
    if (c.emptied)
        EXPECT_EQ(log_bytes(), frame(5, "beta"));
    else
        EXPECT_EQ(log_bytes(), cat({frame(1, "alpha"), frame(7, "beta")}));
}

INSTANTIATE_TEST_SUITE_P(Cases, SizeLimit,
                         ::testing::Values(LimitCase{"below_size", -1, true},
                                           LimitCase{"at_size", 0, false},
                                           LimitCase{"above_size", 1, false},
                                           LimitCase{"zero", INT64_MIN, true}),
                         [](const ::testing::TestParamInfo<LimitCase> &i) {
                             return std::string(i.param.name);
                         });

TEST_F(LogDir, ZeroLimitOnAMissingFileWritesOneEntry)
{
    open_log();
    recbuf r = rec_of("x");
    ASSERT_EQ(crashlog_add(&log, &r, 1, 0), ST_OK);
    ASSERT_EQ(crashlog_add(&log, &r, 1, 0), ST_OK);
    crashlog_close(&log);
    EXPECT_EQ(log_bytes(), frame(1, "x"));
}

struct ScanCase {
    const char *name;
    bytes_t content;   // the file before a counted write of "target", count 1
    bytes_t expected;  // the file after it
};
void PrintTo(const ScanCase &c, std::ostream *os) { *os << c.name; }

class Scan : public LogDir, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(Scan, HandlesWhatItMeetsBeforeTheIdenticalEntry)
{
    const ScanCase &c = GetParam();
    open_log(&c.content);
    recbuf r = rec_of("target");
    ASSERT_EQ(crashlog_add(&log, &r, 1, 65536), ST_OK);
    crashlog_close(&log);
    EXPECT_EQ(log_bytes(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Scan,
    ::testing::Values(
        // An unreadable entry before the identical one empties the log.
        ScanCase{"wrong_magic_first",
                 cat({frame(1, "junk", 0x2317), frame(4, "target")}), frame(1, "target")},
        ScanCase{"wrong_magic_between",
                 cat({frame(1, "a"), frame(1, "junk", 0), frame(4, "target")}), frame(1, "target")},
        ScanCase{"length_513_before",
                 cat({frame(1, "a"), frame(1, "", MAGIC, 513), raw(std::string(520, 'j')),
                      frame(4, "target")}),
                 frame(1, "target")},
        // What stands after the identical entry is not looked at.
        ScanCase{"wrong_magic_after",
                 cat({frame(4, "target"), frame(1, "junk", 0)}),
                 cat({frame(5, "target"), frame(1, "junk", 0)})},
        // A partial entry at the end is a write cut short: it ends the scan
        // like the end of the file, and the new entry takes its place, where
        // it can be read back.
        ScanCase{"partial_header_at_end",
                 cat({frame(1, "a"), bytes_t(5, 0x16)}),
                 cat({frame(1, "a"), frame(1, "target")})},
        ScanCase{"payload_cut_at_end",
                 cat({frame(1, "a"), frame(1, "tar", MAGIC, 6)}),
                 cat({frame(1, "a"), frame(1, "target")})},
        ScanCase{"only_a_cut_entry",
                 head(frame(1, "target"), 13),
                 frame(1, "target")},
        ScanCase{"identical_before_partial_end",
                 cat({frame(2, "target"), bytes_t(7, 0x23)}),
                 cat({frame(3, "target"), bytes_t(7, 0x23)})}),
    [](const ::testing::TestParamInfo<ScanCase> &i) { return std::string(i.param.name); });

// Counts are added as signed 32-bit values and held at the ends of that
// range; no count, however large or negative, empties the log.
struct CountCase {
    const char *name;
    uint32_t stored;
    int32_t add;
    uint32_t result;
};
void PrintTo(const CountCase &c, std::ostream *os) { *os << c.name; }

class Counts : public LogDir, public ::testing::WithParamInterface<CountCase> {};

TEST_P(Counts, AddWithoutOverflowOrEmptying)
{
    const CountCase &c = GetParam();
    bytes_t content = cat({frame(9, "before"), frame(c.stored, "target"), frame(8, "after")});
    open_log(&content);
    recbuf r = rec_of("target");
    ASSERT_EQ(crashlog_add(&log, &r, c.add, 65536), ST_OK);
    crashlog_close(&log);
    EXPECT_EQ(log_bytes(), cat({frame(9, "before"), frame(c.result, "target"), frame(8, "after")}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Counts,
    ::testing::Values(
        CountCase{"plain", 5, 3, 8},
        CountCase{"zero_add", 5, 0, 5},
        CountCase{"reaches_max", 0x7FFFFFFEu, 1, 0x7FFFFFFFu},
        CountCase{"passes_max_saturates", 0x7FFFFFF0u, 0x100, 0x7FFFFFFFu},
        CountCase{"at_max_stays", 0x7FFFFFFFu, 1, 0x7FFFFFFFu},
        CountCase{"largest_add_to_max", 0x7FFFFFFFu, INT32_MAX, 0x7FFFFFFFu},
        CountCase{"all_bits_set_is_minus_one", 0xFFFFFFFFu, 1, 0},
        CountCase{"all_bits_set_zero_add", 0xFFFFFFFFu, 0, 0xFFFFFFFFu},
        CountCase{"negative_plus_add", 0x80000000u, 5, 0x80000005u},
        CountCase{"negative_add", 10, -3, 7},
        CountCase{"below_min_saturates", 0x80000000u, -1, 0x80000000u},
        CountCase{"min_plus_min", 0x80000000u, INT32_MIN, 0x80000000u}),
    [](const ::testing::TestParamInfo<CountCase> &i) { return std::string(i.param.name); });

TEST_F(LogDir, CountedWriteRefusesBadArguments)
{
    open_log();
    recbuf r = rec_of("x");
    r.length = 513;
    EXPECT_EQ(crashlog_add(&log, &r, 1, 65536), ST_BADARG);
    EXPECT_EQ(crashlog_add(&log, nullptr, 1, 65536), ST_BADARG);
    EXPECT_EQ(crashlog_add(nullptr, &r, 1, 65536), ST_BADARG);
    EXPECT_FALSE(file_exists(log.pathname));
}

TEST_F(LogDir, OpenFailuresLeaveTheHandleClosed)
{
    std::string p = dir_ + TEST_SEP + "missing" + TEST_SEP + "log.bin";
    ASSERT_EQ(crashlog_init(p.c_str(), &log), ST_OK);
    recbuf r = rec_of("x");
    uint32_t count;
    EXPECT_EQ(crashlog_add(&log, &r, 1, 65536), ST_NOFILE);
    EXPECT_EQ(log.stream, nullptr);
    EXPECT_EQ(log.mode, CRASHLOG_CLOSED);
    EXPECT_EQ(crashlog_append(&log, &r, 1), ST_NOFILE);
    EXPECT_EQ(log.mode, CRASHLOG_CLOSED);
    EXPECT_EQ(crashlog_append_raw(&log, r.data, 1, 1), ST_NOFILE);
    EXPECT_EQ(log.mode, CRASHLOG_CLOSED);
    EXPECT_EQ(crashlog_read_next(&log, &r, &count), ST_NOFILE);
    EXPECT_EQ(log.mode, CRASHLOG_CLOSED);
    EXPECT_EQ(crashlog_seek_entry(&log, 0), ST_NOFILE);
    EXPECT_EQ(log.stream, nullptr);
}

TEST_F(LogDir, FindTellsAFoundEntryFromNone)
{
    bytes_t content = cat({frame(0, "zero"), frame(0xFFFFFFFFu, "neg")});
    open_log(&content);
    log.stream = fopen(log.pathname, "r+b");
    ASSERT_NE(log.stream, nullptr);
    log.mode = CRASHLOG_WRITING;
    const uint32_t end = (uint32_t)content.size();
    uint32_t count = 99;
    EXPECT_EQ(crashlog_find((const uint8_t *)"zero", 4, end, &log, &count), 1);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ftell(log.stream), 0);
    EXPECT_EQ(crashlog_find((const uint8_t *)"neg", 3, end, &log, &count), 1);
    EXPECT_EQ(count, 0xFFFFFFFFu);
    EXPECT_EQ(ftell(log.stream), (long)frame(0, "zero").size());
    count = 99;
    EXPECT_EQ(crashlog_find((const uint8_t *)"none", 4, end, &log, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ftell(log.stream), (long)end);
    // The region ends before the second entry.
    EXPECT_EQ(crashlog_find((const uint8_t *)"neg", 3, 16, &log, &count), 0);
    EXPECT_EQ(crashlog_find((const uint8_t *)"neg", 3, end, nullptr, &count), -1);
    EXPECT_EQ(crashlog_find((const uint8_t *)"neg", 3, end, &log, nullptr), -1);
}

TEST_F(LogDir, PrepareOnAnAppendStreamFindsTheEntry)
{
    open_log();
    recbuf a = rec_of("alpha");
    recbuf b = rec_of("beta");
    ASSERT_EQ(crashlog_append(&log, &a, 1), ST_OK);
    ASSERT_EQ(crashlog_append(&log, &b, 0xFFFFFFFFu), ST_OK); // the handle holds an "ab" stream
    int32_t found = 99;
    ASSERT_EQ(crashlog_prepare_add(&log, &b, &found, 65536), ST_OK);
    EXPECT_EQ(found, -1);
    EXPECT_EQ(log.mode, CRASHLOG_WRITING);
    EXPECT_EQ(crashlog_tell(&log), (int32_t)frame(1, "alpha").size());
    crashlog_close(&log);
    EXPECT_EQ(log_bytes(), cat({frame(1, "alpha"), frame(0xFFFFFFFFu, "beta")}));
    EXPECT_EQ(crashlog_prepare_add(&log, nullptr, &found, 0), ST_BADARG);
    EXPECT_EQ(crashlog_prepare_add(&log, &b, nullptr, 0), ST_BADARG);
    EXPECT_EQ(crashlog_prepare_add(nullptr, &b, &found, 0), ST_BADARG);
}

// ---------------------------------------------------------------------------
// Appends.

TEST_F(LogDir, AppendsWriteAtTheEnd)
{
    bytes_t content = frame(1, "old");
    open_log(&content);
    recbuf r = rec_of("new");
    ASSERT_EQ(crashlog_append(&log, &r, 0xFFFFFFFFu), ST_OK);
    const bytes_t raw_entry = frame(4, "raw");
    ASSERT_EQ(crashlog_append_raw(&log, raw_entry.data(), (uint32_t)raw_entry.size(), 100), ST_OK);
    ASSERT_EQ(crashlog_append_raw(&log, raw_entry.data(), 0, 0), ST_OK);
    ASSERT_EQ(crashlog_append(&log, &r, 2), ST_OK);
    crashlog_close(&log);
    EXPECT_EQ(log_bytes(), cat({frame(1, "old"), frame(0xFFFFFFFFu, "new"), raw_entry, frame(2, "new")}));
}

// Raw bytes are written as they are, a frame in pieces too; an entry
// written after bytes that make no whole entry takes their place.
TEST_F(LogDir, RawPiecesStayUntilAnEntryIsWrittenAfterThem)
{
    open_log();
    const bytes_t f = frame(3, "pieces");
    ASSERT_EQ(crashlog_append_raw(&log, f.data(), 5, 600), ST_OK);
    ASSERT_EQ(crashlog_append_raw(&log, f.data() + 5, 9, 600), ST_OK);
    EXPECT_EQ(log_bytes(), head(f, 14));
    ASSERT_EQ(crashlog_append_raw(&log, f.data() + 14, (uint32_t)f.size() - 14, 600), ST_OK);
    EXPECT_EQ(log_bytes(), f);
    const uint8_t stray[] = {1, 2, 3};
    ASSERT_EQ(crashlog_append_raw(&log, stray, 3, 3), ST_OK);
    recbuf r = rec_of("new");
    ASSERT_EQ(crashlog_append(&log, &r, 2), ST_OK);
    crashlog_close(&log);
    EXPECT_EQ(log_bytes(), cat({f, frame(2, "new")}));
}

TEST_F(LogDir, AppendsRefuseBadArguments)
{
    open_log();
    recbuf r = rec_of("x");
    r.length = 513;
    EXPECT_EQ(crashlog_append(&log, &r, 1), ST_BADARG);
    EXPECT_EQ(crashlog_append(&log, nullptr, 1), ST_BADARG);
    EXPECT_EQ(crashlog_append_raw(&log, r.data, 5, 4), ST_BADARG);
    EXPECT_EQ(crashlog_append_raw(&log, nullptr, 0, 0), ST_BADARG);
    EXPECT_EQ(crashlog_append_raw(nullptr, r.data, 1, 1), ST_BADARG);
    EXPECT_FALSE(file_exists(log.pathname));
}

// ---------------------------------------------------------------------------
// Mixing kinds of write on one handle.

TEST_F(LogDir, RawAppendAfterAnInPlaceUpdateGoesToTheEnd)
{
    open_log();
    recbuf a = rec_of("alpha");
    recbuf b = rec_of("beta");
    ASSERT_EQ(crashlog_add(&log, &a, 1, 65536), ST_OK);
    ASSERT_EQ(crashlog_add(&log, &b, 1, 65536), ST_OK);
    ASSERT_EQ(crashlog_add(&log, &a, 1, 65536), ST_OK); // in place: the stream stands inside
    const bytes_t tail = frame(5, "tail");
    ASSERT_EQ(crashlog_append_raw(&log, tail.data(), (uint32_t)tail.size(), 100), ST_OK);
    ASSERT_EQ(crashlog_add(&log, &a, 1, 65536), ST_OK);
    ASSERT_EQ(crashlog_append(&log, &b, 7), ST_OK);
    crashlog_close(&log);
    EXPECT_EQ(log_bytes(), cat({frame(3, "alpha"), frame(1, "beta"), tail, frame(7, "beta")}));
}

TEST_F(LogDir, CountedWriteAfterAppendsKeepsTheLog)
{
    open_log();
    recbuf a = rec_of("alpha");
    recbuf b = rec_of("beta");
    ASSERT_EQ(crashlog_append(&log, &a, 1), ST_OK);
    ASSERT_EQ(crashlog_append(&log, &b, 1), ST_OK);
    ASSERT_EQ(crashlog_add(&log, &a, 1, 65536), ST_OK);   // after an "ab" stream
    bytes_t c = frame(4, "gamma");
    ASSERT_EQ(crashlog_append_raw(&log, c.data(), (uint32_t)c.size(), 600), ST_OK);
    ASSERT_EQ(crashlog_add(&log, &b, 1, 65536), ST_OK);   // after a raw append on the same stream
    recbuf g = rec_of("gamma");
    ASSERT_EQ(crashlog_add(&log, &g, 1, 65536), ST_OK);
    crashlog_close(&log);
    EXPECT_EQ(log_bytes(), cat({frame(2, "alpha"), frame(2, "beta"), frame(5, "gamma")}));
}

TEST_F(LogDir, RawAppendStartsAFileOfItsOwn)
{
    open_log();
    recbuf a = rec_of("alpha");
    bytes_t f = frame(1, "alpha");
    ASSERT_EQ(crashlog_append_raw(&log, f.data(), (uint32_t)f.size(), (uint32_t)f.size()), ST_OK);
    ASSERT_EQ(crashlog_append_raw(&log, f.data(), 12, (uint32_t)f.size()), ST_OK); // a header only
    ASSERT_EQ(crashlog_add(&log, &a, 1, 65536), ST_OK);
    crashlog_close(&log);
    // The partial entry at the end ends the scan, but the first entry matches.
    EXPECT_EQ(log_bytes(), cat({frame(2, "alpha"), head(f, 12)}));
}

// ---------------------------------------------------------------------------
// Reading, and switching between reading and writing.

TEST_F(LogDir, ReadingWalksTheEntriesToTheEnd)
{
    bytes_t content = cat({frame(1, "one"), frame(2, ""), frame(3, std::string(512, 'x'))});
    open_log(&content);
    recbuf r;
    uint32_t count;
    ASSERT_EQ(crashlog_read_next(&log, &r, &count), ST_OK);
    EXPECT_EQ(log.mode, CRASHLOG_READING);
    EXPECT_EQ(payload_of(r), "one");
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(crashlog_read_next(&log, &r, &count), ST_OK);
    EXPECT_EQ(r.length, 0u);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(crashlog_read_next(&log, &r, &count), ST_OK);
    EXPECT_EQ(payload_of(r), std::string(512, 'x'));
    EXPECT_EQ(crashlog_read_next(&log, &r, &count), ST_NOFILE);
    EXPECT_EQ(crashlog_read_next(&log, &r, &count), ST_NOFILE);
    EXPECT_EQ(log.mode, CRASHLOG_READING);
    EXPECT_EQ(crashlog_read_next(&log, nullptr, &count), ST_BADARG);
    EXPECT_EQ(crashlog_read_next(&log, &r, nullptr), ST_BADARG);
}

TEST_F(LogDir, ReadingAMissingFileIsTheEnd)
{
    open_log();
    recbuf r;
    uint32_t count;
    EXPECT_EQ(crashlog_read_next(&log, &r, &count), ST_NOFILE);
    EXPECT_EQ(log.stream, nullptr);
    EXPECT_EQ(log.mode, CRASHLOG_CLOSED);
}

TEST_F(LogDir, ReadingAfterWritingStartsFromTheFirstEntry)
{
    open_log();
    recbuf a = rec_of("alpha");
    recbuf b = rec_of("beta");
    ASSERT_EQ(crashlog_add(&log, &a, 1, 65536), ST_OK);
    ASSERT_EQ(crashlog_add(&log, &b, 1, 65536), ST_OK);
    recbuf r;
    uint32_t count;
    ASSERT_EQ(crashlog_read_next(&log, &r, &count), ST_OK);
    EXPECT_EQ(payload_of(r), "alpha");
    ASSERT_EQ(crashlog_append(&log, &a, 9), ST_OK); // after reading: the file is kept
    ASSERT_EQ(crashlog_read_next(&log, &r, &count), ST_OK);
    EXPECT_EQ(payload_of(r), "alpha");
    EXPECT_EQ(count, 1u);
    crashlog_close(&log);
    EXPECT_EQ(log_bytes(), cat({frame(1, "alpha"), frame(1, "beta"), frame(9, "alpha")}));
}

TEST_F(LogDir, CountedWriteAfterReadingStartsANewLog)
{
    bytes_t content = cat({frame(1, "alpha"), frame(1, "beta")});
    open_log(&content);
    recbuf r;
    uint32_t count;
    ASSERT_EQ(crashlog_read_next(&log, &r, &count), ST_OK);
    recbuf b = rec_of("beta");
    ASSERT_EQ(crashlog_add(&log, &b, 4, 65536), ST_OK);
    crashlog_close(&log);
    EXPECT_EQ(log_bytes(), frame(4, "beta"));
}

TEST_F(LogDir, RawAppendAfterReadingStartsANewLog)
{
    bytes_t content = cat({frame(1, "alpha"), frame(1, "beta")});
    open_log(&content);
    recbuf r;
    uint32_t count;
    ASSERT_EQ(crashlog_read_next(&log, &r, &count), ST_OK);
    ASSERT_EQ(crashlog_append_raw(&log, (const uint8_t *)"raw", 3, 3), ST_OK);
    crashlog_close(&log);
    EXPECT_EQ(log_bytes(), raw("raw"));
}

// ---------------------------------------------------------------------------
// Re-reading from a remembered offset.

TEST_F(LogDir, SeekComesBackToARememberedEntry)
{
    bytes_t content = cat({frame(1, "one"), frame(2, "two"), frame(3, "three")});
    open_log(&content);
    std::vector<int32_t> offsets;
    recbuf r;
    uint32_t count;
    for (;;) {
        int32_t at = crashlog_tell(&log);
        if (crashlog_read_next(&log, &r, &count) != ST_OK) break;
        offsets.push_back(at < 0 ? 0 : at);
    }
    ASSERT_EQ(offsets.size(), 3u);
    EXPECT_EQ(offsets[1], (int32_t)frame(1, "one").size());
    ASSERT_EQ(crashlog_seek_entry(&log, offsets[1]), ST_OK);
    ASSERT_EQ(crashlog_read_next(&log, &r, &count), ST_OK);
    EXPECT_EQ(payload_of(r), "two");
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(crashlog_seek_entry(&log, 0), ST_OK);
    ASSERT_EQ(crashlog_read_next(&log, &r, &count), ST_OK);
    EXPECT_EQ(payload_of(r), "one");
}

TEST_F(LogDir, SeekFromWritingReopensForReading)
{
    open_log();
    recbuf a = rec_of("alpha");
    recbuf b = rec_of("beta");
    ASSERT_EQ(crashlog_add(&log, &a, 1, 65536), ST_OK);
    ASSERT_EQ(crashlog_add(&log, &b, 1, 65536), ST_OK);
    ASSERT_EQ(crashlog_seek_entry(&log, (int32_t)frame(1, "alpha").size()), ST_OK);
    EXPECT_EQ(log.mode, CRASHLOG_READING);
    recbuf r;
    uint32_t count;
    ASSERT_EQ(crashlog_read_next(&log, &r, &count), ST_OK);
    EXPECT_EQ(payload_of(r), "beta");
}

struct SeekCase {
    const char *name;
    int32_t offset;   // INT32_MAX: the file's size
    int status;
    bool stays_open;  // from a fresh handle
};
void PrintTo(const SeekCase &c, std::ostream *os) { *os << c.name; }

class Seek : public LogDir, public ::testing::WithParamInterface<SeekCase> {};

// The file: "one" (15 bytes), "two" (15 bytes), then the header of an entry
// whose payload is cut, and 5 stray bytes.
bytes_t seek_file()
{
    return cat({frame(1, "one"), frame(2, "two"), frame(3, "", MAGIC, 600), bytes_t(5, 0)});
}

TEST_P(Seek, FromAFreshHandle)
{
    const SeekCase &c = GetParam();
    bytes_t content = seek_file();
    open_log(&content);
    int32_t offset = c.offset == INT32_MAX ? (int32_t)content.size() : c.offset;
    EXPECT_EQ(crashlog_seek_entry(&log, offset), c.status);
    EXPECT_EQ(log.stream != nullptr, c.stays_open);
    EXPECT_EQ(log.mode, c.stays_open ? CRASHLOG_READING : CRASHLOG_CLOSED);
}

TEST_P(Seek, FromAReadingStreamThatStandsInside)
{
    const SeekCase &c = GetParam();
    bytes_t content = seek_file();
    open_log(&content);
    recbuf r;
    uint32_t count;
    ASSERT_EQ(crashlog_read_next(&log, &r, &count), ST_OK);
    const int32_t stood = crashlog_tell(&log);
    int32_t offset = c.offset == INT32_MAX ? (int32_t)content.size() : c.offset;
    int st = crashlog_seek_entry(&log, offset);
    EXPECT_EQ(st, c.status);
    ASSERT_NE(log.stream, nullptr);
    EXPECT_EQ(log.mode, CRASHLOG_READING);
    if (st == ST_BADDATA || st == ST_BADARG) {
        // Put back where it stood: the next read gives the second entry.
        EXPECT_EQ(crashlog_tell(&log), stood);
        ASSERT_EQ(crashlog_read_next(&log, &r, &count), ST_OK);
        EXPECT_EQ(payload_of(r), "two");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Seek,
    ::testing::Values(SeekCase{"first_entry", 0, ST_OK, true},
                      SeekCase{"second_entry", 15, ST_OK, true},
                      SeekCase{"inside_an_entry_wrong_magic", 3, ST_BADDATA, false},
                      SeekCase{"length_above_512", 30, ST_BADDATA, false},
                      SeekCase{"negative", -1, ST_BADARG, false},
                      SeekCase{"most_negative", INT32_MIN, ST_BADARG, false},
                      SeekCase{"short_header_at_end", 42, ST_NOFILE, true},
                      SeekCase{"at_the_end", INT32_MAX, ST_NOFILE, true},
                      SeekCase{"beyond_the_end", 100000, ST_NOFILE, true}),
    [](const ::testing::TestParamInfo<SeekCase> &i) { return std::string(i.param.name); });

TEST_F(LogDir, FailedSeekFromTheStartClosesTheHandle)
{
    bytes_t content = seek_file();
    open_log(&content);
    ASSERT_EQ(crashlog_seek_entry(&log, 0), ST_OK); // a reading stream at offset 0
    ASSERT_NE(log.stream, nullptr);
    EXPECT_EQ(crashlog_seek_entry(&log, 3), ST_BADDATA);
    EXPECT_EQ(log.stream, nullptr);
    EXPECT_EQ(log.mode, CRASHLOG_CLOSED);
    ASSERT_EQ(crashlog_seek_entry(&log, 0), ST_OK);
    EXPECT_EQ(crashlog_seek_entry(&log, -1), ST_BADARG);
    EXPECT_EQ(log.stream, nullptr);
    // A new read starts again from the first entry.
    recbuf r;
    uint32_t count;
    ASSERT_EQ(crashlog_read_next(&log, &r, &count), ST_OK);
    EXPECT_EQ(payload_of(r), "one");
}

TEST_F(LogDir, SeekOnAMissingFileOrHandle)
{
    open_log();
    EXPECT_EQ(crashlog_seek_entry(&log, 0), ST_NOFILE);
    EXPECT_EQ(log.mode, CRASHLOG_CLOSED);
    EXPECT_EQ(crashlog_seek_entry(nullptr, 0), ST_BADARG);
}

// ---------------------------------------------------------------------------
// Sizes, positions and the handle's end of life.

TEST_F(LogDir, SizesAndPositions)
{
    EXPECT_EQ(crashlog_file_size(path("missing.bin").c_str()), 0);
    EXPECT_EQ(crashlog_file_size(nullptr), 0);
    std::string empty = path("empty.bin");
    write_file(empty, {});
    EXPECT_EQ(crashlog_file_size(empty.c_str()), 0);
    bytes_t content = cat({frame(1, "one"), raw(std::string(1000, '\n'))});
    open_log(&content);
    EXPECT_EQ(crashlog_file_size(log.pathname), (int32_t)content.size());

    EXPECT_EQ(crashlog_tell(&log), -1);
    EXPECT_EQ(crashlog_tell(nullptr), -1);
    recbuf r;
    uint32_t count;
    ASSERT_EQ(crashlog_read_next(&log, &r, &count), ST_OK);
    EXPECT_EQ(crashlog_tell(&log), 15);
    crashlog_close(&log);
    EXPECT_EQ(crashlog_tell(&log), -1);
}

TEST_F(LogDir, ResetForgetsCloseKeepsDeleteRemoves)
{
    bytes_t content = frame(1, "one");
    std::string p = open_log(&content);
    recbuf r;
    uint32_t count;

    ASSERT_EQ(crashlog_read_next(&log, &r, &count), ST_OK);
    FILE *held = log.stream;
    crashlog_reset(&log);
    EXPECT_EQ(log.stream, nullptr);
    EXPECT_EQ(log.mode, CRASHLOG_CLOSED);
    EXPECT_EQ(std::string(log.pathname), p);
    EXPECT_EQ(fclose(held), 0); // reset closed nothing

    ASSERT_EQ(crashlog_read_next(&log, &r, &count), ST_OK);
    crashlog_close(&log);
    EXPECT_EQ(log.stream, nullptr);
    EXPECT_EQ(log.mode, CRASHLOG_CLOSED);
    EXPECT_TRUE(file_exists(p));

    ASSERT_EQ(crashlog_read_next(&log, &r, &count), ST_OK);
    crashlog_delete(&log);
    EXPECT_EQ(log.stream, nullptr);
    EXPECT_EQ(log.mode, CRASHLOG_CLOSED);
    EXPECT_FALSE(file_exists(p));
    crashlog_delete(&log); // nothing left to remove: no harm
    crashlog_close(nullptr);
    crashlog_reset(nullptr);
    crashlog_delete(nullptr);
}

TEST_F(LogDir, OperationsMarkTheirProgressInThisModule)
{
    open_log();
    recbuf r = rec_of("x");
    progress_mark(1, "elsewhere");
    ASSERT_EQ(crashlog_add(&log, &r, 1, 65536), ST_OK);
    EXPECT_STREQ(progress_path, "crashlog/crashlog.cpp");
    const int32_t after_add = progress_line;
    EXPECT_GT(after_add, 0);
    progress_mark(1, "elsewhere");
    crashlog_close(&log);
    EXPECT_STREQ(progress_path, "crashlog/crashlog.cpp");
    EXPECT_NE(progress_line, after_add);
}

// Reads, seeks and appends mark nothing of their own, failed opens
// included, so the marker still shows the last step that was begun.
TEST_F(LogDir, FailedOpensAndReadsLeaveTheMarkerAlone)
{
    std::string p = dir_ + TEST_SEP + "missing" + TEST_SEP + "log.bin";
    ASSERT_EQ(crashlog_init(p.c_str(), &log), ST_OK);
    recbuf r = rec_of("x");
    uint32_t count;
    progress_mark(1, "elsewhere");
    EXPECT_EQ(crashlog_read_next(&log, &r, &count), ST_NOFILE);
    EXPECT_EQ(crashlog_seek_entry(&log, 0), ST_NOFILE);
    EXPECT_EQ(crashlog_append(&log, &r, 1), ST_NOFILE);
    EXPECT_EQ(crashlog_append_raw(&log, r.data, 1, 1), ST_NOFILE);
    EXPECT_EQ(crashlog_tell(&log), -1);
    EXPECT_EQ(crashlog_file_size(p.c_str()), 0);
    EXPECT_STREQ(progress_path, "elsewhere");
    EXPECT_EQ(progress_line, 1);

    // A counted write that cannot open the file stops in its preparation,
    // at the preparation's first step.
    int32_t found;
    EXPECT_EQ(crashlog_prepare_add(&log, &r, nullptr, 0), ST_BADARG);
    const int32_t prepare_entry = progress_line;
    progress_mark(1, "elsewhere");
    EXPECT_EQ(crashlog_add(&log, &r, 1, 65536), ST_NOFILE);
    EXPECT_STREQ(progress_path, "crashlog/crashlog.cpp");
    EXPECT_EQ(progress_line, prepare_entry);
    progress_mark(1, "elsewhere");
    EXPECT_EQ(crashlog_prepare_add(&log, &r, &found, 0), ST_NOFILE);
    EXPECT_EQ(progress_line, prepare_entry);

    bytes_t content = cat({frame(1, "one"), frame(2, "two")});
    std::string q = path("log.bin");
    write_file(q, content);
    ASSERT_EQ(crashlog_init(q.c_str(), &log), ST_OK);
    progress_mark(1, "elsewhere");
    EXPECT_EQ(crashlog_read_next(&log, &r, &count), ST_OK);
    EXPECT_EQ(crashlog_seek_entry(&log, 15), ST_OK);
    EXPECT_EQ(crashlog_read_next(&log, &r, &count), ST_OK);
    EXPECT_EQ(crashlog_read_next(&log, &r, &count), ST_NOFILE);
    EXPECT_STREQ(progress_path, "elsewhere");
    EXPECT_EQ(progress_line, 1);
}

// ---------------------------------------------------------------------------
// A full disk: the short write is reported, never taken for success.

const char *full_device()
{
#ifdef _WIN32
    return "Z:\\dev\\full"; // Wine's view of the host's full device
#else
    return "/dev/full";
#endif
}

TEST(FullDisk, WritesReportBadData)
{
    FILE *probe = fopen(full_device(), "ab");
    if (!probe) GTEST_SKIP() << "no always-full device on this system (" << full_device() << ")";
    fclose(probe);
    crashlog log;
    memset(&log, 0, sizeof log);
    ASSERT_EQ(crashlog_init(full_device(), &log), ST_OK);
    recbuf r = rec_of("payload");
    EXPECT_EQ(crashlog_append(&log, &r, 1), ST_BADDATA);
    crashlog_close(&log);
    EXPECT_EQ(crashlog_append_raw(&log, r.data, r.length, RECBUF_MAX), ST_BADDATA);
    crashlog_close(&log);
    // The counted write reads the device as an empty log, then cannot write.
    EXPECT_EQ(crashlog_add(&log, &r, 1, 65536), ST_BADDATA);
    crashlog_close(&log);
    recbuf big = rec_of(std::string(512, 'b'));
    EXPECT_EQ(crashlog_append(&log, &big, 1), ST_BADDATA);
    crashlog_close(&log);
}

// ---------------------------------------------------------------------------
// Writes cut short: whatever the length at which the last write stopped,
// the next write can be read back, and so can every whole entry before it.

struct Entry {
    std::string payload;
    uint32_t count;
    bool operator==(const Entry &o) const { return payload == o.payload && count == o.count; }
};
void PrintTo(const Entry &e, std::ostream *os) { *os << e.payload << "x" << e.count; }

// Every entry of the log, read as a reader does; the walk must end at the
// end of the log, not at an entry it cannot read.
std::vector<Entry> read_entries(const char *path)
{
    crashlog h;
    memset(&h, 0, sizeof h);
    EXPECT_EQ(crashlog_init(path, &h), ST_OK);
    std::vector<Entry> out;
    recbuf r;
    uint32_t count;
    int st;
    while ((st = crashlog_read_next(&h, &r, &count)) == ST_OK) out.push_back({payload_of(r), count});
    EXPECT_EQ(st, ST_NOFILE) << "the walk stopped at an unreadable entry";
    crashlog_close(&h);
    return out;
}

enum class Write { counted_new, counted_cut_one, append_new };
struct CutCase {
    const char *name;
    Write write;
};
void PrintTo(const CutCase &c, std::ostream *os) { *os << c.name; }

class TornLog : public LogDir, public ::testing::WithParamInterface<CutCase> {};

TEST_P(TornLog, EveryCutLengthThenAWriteThatReadsBack)
{
    const CutCase &c = GetParam();
    const std::vector<Entry> entries = {{"one", 1}, {"two", 2}, {"three", 3}};
    bytes_t whole;
    std::vector<size_t> ends; // where each entry ends
    for (const Entry &e : entries) {
        whole = cat({whole, frame(e.count, e.payload)});
        ends.push_back(whole.size());
    }
    std::string p = open_log();
    for (size_t cut = 0; cut <= whole.size(); cut++) {
        SCOPED_TRACE(::testing::Message() << "cut at " << cut << " of " << whole.size());
        write_file(p, head(whole, cut));
        std::vector<Entry> want;
        for (size_t i = 0; i < entries.size() && ends[i] <= cut; i++) want.push_back(entries[i]);

        // The last entry written again: raised in place when it is whole,
        // otherwise written anew where the cut one stood.
        const Entry written = c.write == Write::counted_cut_one ? Entry{"three", 5} : Entry{"new", 5};
        recbuf r = rec_of(written.payload);
        int st = c.write == Write::append_new ? crashlog_append(&log, &r, 5) : crashlog_add(&log, &r, 5, 65536);
        ASSERT_EQ(st, ST_OK);
        if (c.write == Write::counted_cut_one && want.size() == entries.size())
            want.back().count += 5;
        else
            want.push_back(written);
        // A second write finds the log as the first one left it.
        recbuf later = rec_of("later");
        ASSERT_EQ(crashlog_add(&log, &later, 1, 65536), ST_OK);
        crashlog_close(&log);
        want.push_back({"later", 1});
        ASSERT_EQ(read_entries(p.c_str()), want);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TornLog,
                         ::testing::Values(CutCase{"counted_write_of_a_new_record", Write::counted_new},
                                           CutCase{"counted_write_of_the_cut_record", Write::counted_cut_one},
                                           CutCase{"append", Write::append_new}),
                         [](const ::testing::TestParamInfo<CutCase> &i) { return std::string(i.param.name); });

// An append after bytes that make no entry, torn or not, takes their
// place: an entry written after them would be read as part of them.
TEST_F(LogDir, AppendAfterBytesThatMakeNoEntryTakesTheirPlace)
{
    const bytes_t good = cat({frame(1, "one"), frame(2, "two")});
    const struct {
        const char *name;
        bytes_t after;
    } cases[] = {
        {"zeros of a lost write", bytes_t(600, 0)},
        {"stray bytes", raw("not an entry at all")},
        {"wrong magic, then a whole entry", cat({frame(1, "bad", 8983), frame(3, "three")})},
        {"length above 512", cat({frame(1, "", MAGIC, 513), raw(std::string(513, 'x'))})},
    };
    std::string p = open_log();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(p, cat({good, c.after}));
        recbuf r = rec_of("new");
        ASSERT_EQ(crashlog_append(&log, &r, 4), ST_OK);
        crashlog_close(&log);
        EXPECT_EQ(log_bytes(), cat({good, frame(4, "new")}));
        EXPECT_EQ(read_entries(p.c_str()), (std::vector<Entry>{{"one", 1}, {"two", 2}, {"new", 4}}));
    }
}

#ifndef _WIN32
// A real torn write: a child process whose file-size limit stops its write
// in the middle of an entry (the signal that the limit raises is ignored,
// so the write is cut short and reported). The parent's next write must
// read back.
TEST_P(TornLog, AWriteStoppedByAFileSizeLimit)
{
    const CutCase &c = GetParam();
    bytes_t content = cat({frame(1, "one"), frame(2, "two")});
    std::string p = open_log(&content);
    const rlim_t limit = content.size() + 100; // inside the next entry's 524 bytes
    const std::string big(512, 'b');
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(100);
        recbuf r = rec_of(big);
        int st = c.write == Write::append_new ? crashlog_append(&log, &r, 1) : crashlog_add(&log, &r, 1, 65536);
        crashlog_close(&log);
        _exit(st);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), ST_BADDATA) << "the cut write is reported";
    // Control: the file really ends inside an entry.
    ASSERT_EQ(crashlog_file_size(p.c_str()), (int32_t)limit);

    const Entry written = c.write == Write::counted_cut_one ? Entry{big, 3} : Entry{"new", 3};
    recbuf r = rec_of(written.payload);
    int st = c.write == Write::append_new ? crashlog_append(&log, &r, 3) : crashlog_add(&log, &r, 3, 65536);
    ASSERT_EQ(st, ST_OK);
    crashlog_close(&log);
    EXPECT_EQ(read_entries(p.c_str()), (std::vector<Entry>{{"one", 1}, {"two", 2}, written}));
    EXPECT_EQ(log_bytes(), cat({content, frame(3, written.payload)}));
}
#endif

// ---------------------------------------------------------------------------
// The file's lock: waited for a bounded time, on a clock that the tests
// drive, and released after every write.

struct LockWorld {
    uint32_t ticks = 0;
    uint32_t slept = 0;
    int refusals = 0;   // lock tries refused before the real lock is asked; -1: all
    int no_locks = 0;   // the file system has no locks
    int tries = 0;
};
LockWorld lock_world;

uint32_t lw_ticks(void) { return lock_world.ticks; }
void lw_sleep(uint32_t ms)
{
    lock_world.ticks += ms;
    lock_world.slept += ms;
}
int lw_lock(FILE *f)
{
    lock_world.tries++;
    if (lock_world.no_locks) return -1;
    if (lock_world.refusals < 0 || lock_world.tries <= lock_world.refusals) return 0;
    return kern_platform.lock_file(f);
}

class LockWait : public LogDir {
protected:
    void SetUp() override
    {
        LogDir::SetUp();
        lock_world = LockWorld();
        ops_ = kern_platform;
        ops_.get_tick_count = lw_ticks;
        ops_.sleep = lw_sleep;
        ops_.lock_file = lw_lock;
        kern_install(&ops_);
    }
    void TearDown() override
    {
        kern_install(nullptr);
        LogDir::TearDown();
    }
    kern_ops ops_;
};

typedef int (*write_fn)(crashlog *log);
int do_add(crashlog *log)
{
    recbuf r = rec_of("new");
    return crashlog_add(log, &r, 1, 65536);
}
int do_append(crashlog *log)
{
    recbuf r = rec_of("new");
    return crashlog_append(log, &r, 1);
}
int do_append_raw(crashlog *log)
{
    bytes_t f = frame(1, "new");
    return crashlog_append_raw(log, f.data(), (uint32_t)f.size(), 600);
}
const struct {
    const char *name;
    write_fn fn;
} lock_writes[] = {{"counted write", do_add}, {"append", do_append}, {"raw append", do_append_raw}};

TEST_F(LockWait, AWriteWaitsForALockHeldByAnotherStreamThenFails)
{
    bytes_t content = frame(1, "old");
    std::string p = open_log(&content);
    FILE *other = fopen(p.c_str(), "r+b");
    ASSERT_NE(other, nullptr);
    // Control: the other stream really holds the file's lock.
    ASSERT_EQ(kern_platform.lock_file(other), 1);
    for (const auto &w : lock_writes) {
        SCOPED_TRACE(w.name);
        lock_world.slept = 0;
        EXPECT_EQ(w.fn(&log), ST_NOFILE);
        EXPECT_GE(lock_world.slept, CRASHLOG_LOCK_WAIT_MS);
        EXPECT_LT(lock_world.slept, CRASHLOG_LOCK_WAIT_MS + 100);
        EXPECT_EQ(log.stream, nullptr);
        EXPECT_EQ(log.mode, CRASHLOG_CLOSED);
        EXPECT_EQ(log_bytes(), content);
    }
    kern_platform.unlock_file(other);
    for (const auto &w : lock_writes) {
        SCOPED_TRACE(w.name);
        lock_world.slept = 0;
        EXPECT_EQ(w.fn(&log), ST_OK);
        EXPECT_EQ(lock_world.slept, 0u);
    }
    // Each write gave the lock up when it returned, though the handle
    // keeps its stream.
    ASSERT_NE(log.stream, nullptr);
    EXPECT_EQ(kern_platform.lock_file(other), 1);
    kern_platform.unlock_file(other);
    fclose(other);
    crashlog_close(&log);
    EXPECT_EQ(log_bytes(), cat({content, frame(1, "new"), frame(1, "new"), frame(1, "new")}));
}

TEST_F(LockWait, ALockGivenUpWithinTheWaitLetsTheWriteThrough)
{
    open_log();
    lock_world.refusals = 3;
    ASSERT_EQ(do_add(&log), ST_OK);
    EXPECT_EQ(lock_world.tries, 4);
    EXPECT_GT(lock_world.slept, 0u);
    EXPECT_LT(lock_world.slept, CRASHLOG_LOCK_WAIT_MS);
    crashlog_close(&log);
    EXPECT_EQ(log_bytes(), frame(1, "new"));
}

// Where the file system has no locks, the log is written as it was before.
TEST_F(LockWait, NoLocksOnTheFileSystemWritesUnlocked)
{
    open_log();
    lock_world.no_locks = 1;
    for (const auto &w : lock_writes) {
        SCOPED_TRACE(w.name);
        EXPECT_EQ(w.fn(&log), ST_OK);
    }
    EXPECT_GE(lock_world.tries, 3);
    EXPECT_EQ(lock_world.slept, 0u);
    crashlog_close(&log);
    EXPECT_EQ(log_bytes(), cat({frame(1, "new"), frame(1, "new"), frame(1, "new")}));
}

// ---------------------------------------------------------------------------
// Two processes writing one log at once lose nothing.

#ifdef _WIN32
typedef HANDLE proc_t;
std::string native_path(const std::string &p)
{
    std::string out = p;
    if (!out.empty() && out[0] == '/') out = "Z:" + out; // a Unix path from the build, under Wine
    for (char &ch : out)
        if (ch == '/') ch = '\\';
    return out;
}
proc_t start_writer(const std::vector<std::string> &args)
{
    std::string exe = native_path(CRASHLOG_WRITER);
    std::vector<const char *> argv = {exe.c_str()};
    for (const std::string &a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    intptr_t h = _spawnv(_P_NOWAIT, exe.c_str(), argv.data());
    return h == -1 ? NULL : (HANDLE)h;
}
// The writer's exit code; -1 when it had to be stopped.
int end_writer(proc_t h, uint32_t wait_ms)
{
    DWORD code = 0;
    if (WaitForSingleObject(h, wait_ms) != WAIT_OBJECT_0) {
        TerminateProcess(h, 99);
        WaitForSingleObject(h, 5000);
        CloseHandle(h);
        return -1;
    }
    GetExitCodeProcess(h, &code);
    CloseHandle(h);
    return (int)code;
}
#else
typedef pid_t proc_t;
proc_t start_writer(const std::vector<std::string> &args)
{
    std::vector<char *> argv = {(char *)CRASHLOG_WRITER};
    for (const std::string &a : args) argv.push_back((char *)a.c_str());
    argv.push_back(nullptr);
    pid_t pid = 0;
    return posix_spawn(&pid, CRASHLOG_WRITER, nullptr, nullptr, argv.data(), environ) == 0 ? pid : 0;
}
int end_writer(proc_t pid, uint32_t wait_ms)
{
    for (uint32_t waited = 0;; waited += 10) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 || waited >= wait_ms) break;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}
#endif

TEST_F(LogDir, TwoProcessesWritingAtOnceLoseNothing)
{
    std::string p = open_log();
    std::string go = path("go");
    const int rounds = 300;
    const char *names[] = {"first", "second"};
    proc_t writers[2];
    for (int i = 0; i < 2; i++) {
        path(std::string("log.bin.") + names[i] + ".times");
        path(std::string("log.bin.") + names[i] + ".started");
        writers[i] = start_writer({p, go, names[i], std::to_string(rounds), names[1 - i]});
        ASSERT_TRUE(writers[i]) << "cannot start " << CRASHLOG_WRITER;
    }
    write_file(go, {});
    for (int i = 0; i < 2; i++) EXPECT_EQ(end_writer(writers[i], 120000), 0) << names[i];

    // Control: the two really wrote at the same time.
    long first[2] = {0, 0}, last[2] = {0, 0};
    for (int i = 0; i < 2; i++) {
        bytes_t t = read_file(dir_ + TEST_SEP + "log.bin." + names[i] + ".times");
        ASSERT_EQ(sscanf(std::string(t.begin(), t.end()).c_str(), "%ld %ld", &first[i], &last[i]), 2);
    }
    EXPECT_TRUE(first[0] < last[1] && first[1] < last[0])
        << "the writers did not overlap: " << first[0] << ".." << last[0] << " and " << first[1]
        << ".." << last[1];

    std::vector<Entry> got = read_entries(p.c_str());
    uint32_t shared = 0, own[2] = {0, 0}, appended[2] = {0, 0}, entries_shared = 0;
    for (const Entry &e : got) {
        if (e.payload == "shared") {
            shared += e.count;
            entries_shared++;
        }
        for (int i = 0; i < 2; i++) {
            if (e.payload == names[i]) own[i] += e.count;
            if (e.payload == std::string("append-") + names[i]) appended[i] += e.count;
        }
    }
    EXPECT_EQ(entries_shared, 1u);
    EXPECT_EQ(shared, 2u * rounds);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(own[i], (uint32_t)rounds) << names[i];
        EXPECT_EQ(appended[i], (uint32_t)rounds / 10) << names[i];
    }
    EXPECT_EQ(got.size(), 3u + 2u * rounds / 10);
}

} // namespace
