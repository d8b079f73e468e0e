// Tests of the terminal consent dialog on a pseudo-terminal: the slave
// side stands in for standard input, keys are typed through the master
// side and the screen is read back from it. Waits are bounded; time comes
// from a fake clock.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "launcher/sendbox.h"
#include "launcher/sendbox_tty.h"
#include "util/clock.h"

namespace {

int32_t fake_now;
int32_t fake_clock(void) { return fake_now; }

volatile sig_atomic_t term_seen;
void on_term(int) { term_seen = 1; }

class SendboxTty : public ::testing::Test {
protected:
    int master = -1, slave = -1, saved_stdin = -1;
    struct termios cooked{};
    std::string screen;
    char comment[SENDBOX_COMMENT_MAX + 8];

    void SetUp() override
    {
        fake_now = 7000;
        clock_set_source(fake_clock);
        memset(comment, '#', sizeof comment);
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0) << strerror(errno);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        const char *name = ptsname(master);
        ASSERT_NE(name, nullptr);
        slave = open(name, O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0) << strerror(errno);
        ASSERT_EQ(tcgetattr(slave, &cooked), 0);
        saved_stdin = dup(0);
        ASSERT_GE(saved_stdin, 0);
        ASSERT_EQ(dup2(slave, 0), 0);
    }

    void TearDown() override
    {
        sendbox_tty_close();
        if (saved_stdin >= 0) {
            dup2(saved_stdin, 0);
            close(saved_stdin);
        }
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
        clock_set_source(nullptr);
    }

    int open_box(const char *text = "1234-ABCD")
    {
        return sendbox_tty_open(1, nullptr, text, SENDBOX_COMMENT_MAX, SENDBOX_TIMEOUT_S);
    }

    void type(const std::string &keys)
    {
        ASSERT_EQ(write(master, keys.data(), keys.size()), (ssize_t)keys.size());
    }

    // True once the dialog's side has input waiting (at most 2 s).
    bool input_waiting()
    {
        struct pollfd p = {0, POLLIN, 0};
        return poll(&p, 1, 2000) == 1;
    }

    // Reads what the dialog has written so far, waiting a little for more.
    const std::string &read_screen(int quiet_ms = 50)
    {
        char buf[512];
        for (int rounds = 0; rounds < 100; rounds++) {
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, quiet_ms) != 1) break;
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            screen.append(buf, (size_t)n);
        }
        return screen;
    }

    // Polls until the dialog is decided, as the run does (bounded).
    int poll_until_decided()
    {
        for (int i = 0; i < 400; i++) {
            int state = sendbox_tty_poll(comment);
            if (state != SENDBOX_PENDING) return state;
            usleep(5000);
        }
        return SENDBOX_PENDING;
    }

    // Types keys and polls until the last of them has been taken in.
    int type_and_poll(const std::string &keys)
    {
        type(keys);
        if (!input_waiting()) return -1;
        int state = SENDBOX_PENDING;
        for (int i = 0; i < 50; i++) {
            state = sendbox_tty_poll(comment);
            struct pollfd p = {0, POLLIN, 0};
            if (state != SENDBOX_PENDING || poll(&p, 1, 10) == 0) break;
        }
        return state;
    }
};

TEST_F(SendboxTty, ShowsTheDialogsTexts)
{
    ASSERT_EQ(open_box(), 0);
    const std::string &s = read_screen();
    for (const char *text : {"Abnormal Termination", "Your game terminated abruptly.",
                             "Report problem to Morvendale?", "CRC: 1234-ABCD", "Comments:"})
        EXPECT_NE(s.find(text), std::string::npos) << text << " in:\n" << s;
}

TEST_F(SendboxTty, ShowsTheMessageItIsGiven)
{
    ASSERT_EQ(sendbox_tty_open(1, sendbox_message(SENDBOX_KIND_NONFATAL), "1234-ABCD",
                               SENDBOX_COMMENT_MAX, SENDBOX_TIMEOUT_S), 0);
    const std::string &s = read_screen();
    for (const char *text : {"Your game found a problem and goes on.", "Report problem to Morvendale?"})
        EXPECT_NE(s.find(text), std::string::npos) << text << " in:\n" << s;
    EXPECT_EQ(s.find("terminated abruptly"), std::string::npos) << s;
}

TEST_F(SendboxTty, RawWhileOpenRestoredOnClose)
{
    ASSERT_EQ(open_box(), 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    sendbox_tty_close();
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_EQ(t.c_lflag, cooked.c_lflag);
    EXPECT_EQ(t.c_iflag, cooked.c_iflag);
    EXPECT_EQ(t.c_cc[VMIN], cooked.c_cc[VMIN]);
    EXPECT_EQ(t.c_cc[VTIME], cooked.c_cc[VTIME]);
    EXPECT_EQ(sendbox_tty_poll(comment), SENDBOX_DECLINED);
}

TEST_F(SendboxTty, WithoutATerminalOpenFails)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(dup2(p[0], 0), 0);
    EXPECT_EQ(open_box(), 1);
    EXPECT_EQ(sendbox_tty_poll(comment), SENDBOX_DECLINED);
    EXPECT_EQ(comment[0], '#');
    close(p[0]);
    close(p[1]);
}

struct KeyCase {
    const char *name;
    const char *keys;
    int state;
    const char *comment; // on acceptance
};

TEST_F(SendboxTty, KeysDecide)
{
    const KeyCase cases[] = {
        {"enter at once", "\r", SENDBOX_ACCEPTED, ""},
        {"line feed", "\n", SENDBOX_ACCEPTED, ""},
        {"typed comment", "hello there\r", SENDBOX_ACCEPTED, "hello there"},
        {"backspace edits", "abc\x7f\x7f" "d\r", SENDBOX_ACCEPTED, "ad"},
        {"ctrl-h edits", "ab\x08\r", SENDBOX_ACCEPTED, "a"},
        {"backspace on empty", "\x7f\x7fz\r", SENDBOX_ACCEPTED, "z"},
        {"arrow keys ignored", "ab\x1b[D\x1bOCc\r", SENDBOX_ACCEPTED, "abc"},
        {"tab ignored", "a\tb\r", SENDBOX_ACCEPTED, "ab"},
        {"bytes kept as typed", "caf\xc3\xa9 %s\r", SENDBOX_ACCEPTED, "caf\xc3\xa9 %s"},
        {"backspace takes a whole character", "x\xc3\xa9\x7f\r", SENDBOX_ACCEPTED, "x"},
        {"esc", "\x1b", SENDBOX_DECLINED, nullptr},
        {"esc after typing", "abc\x1b", SENDBOX_DECLINED, nullptr},
        {"ctrl-c", "\x03", SENDBOX_DECLINED, nullptr},
        {"ctrl-d", "\x04", SENDBOX_DECLINED, nullptr},
        {"first decision wins", "\x1b\r", SENDBOX_DECLINED, nullptr},
    };
    for (const KeyCase &c : cases) {
        SCOPED_TRACE(c.name);
        memset(comment, '#', sizeof comment);
        ASSERT_EQ(open_box(), 0);
        type(c.keys);
        ASSERT_TRUE(input_waiting());
        EXPECT_EQ(poll_until_decided(), c.state);
        if (c.comment) EXPECT_STREQ(comment, c.comment);
        else EXPECT_EQ(comment[0], '#');
        sendbox_tty_close();
    }
}

TEST_F(SendboxTty, LongCommentIsCutTo69Bytes)
{
    ASSERT_EQ(open_box(), 0);
    read_screen();
    screen.clear();
    type(std::string(75, 'q') + "\r");
    ASSERT_TRUE(input_waiting());
    EXPECT_EQ(poll_until_decided(), SENDBOX_ACCEPTED);
    EXPECT_EQ(std::string(comment), std::string(69, 'q'));
    // only what was taken is echoed
    read_screen();
    EXPECT_EQ(screen.find(std::string(70, 'q')), std::string::npos);
    EXPECT_NE(screen.find(std::string(69, 'q')), std::string::npos);
}

// A character that does not fit whole is left out, not cut in half.
TEST_F(SendboxTty, MultiByteCharacterAtTheLimitIsLeftOut)
{
    ASSERT_EQ(open_box(), 0);
    type(std::string(68, 'a') + "\xc3\xa9" "b\r");
    ASSERT_TRUE(input_waiting());
    EXPECT_EQ(poll_until_decided(), SENDBOX_ACCEPTED);
    EXPECT_EQ(std::string(comment), std::string(68, 'a') + "b");
}

TEST_F(SendboxTty, UntouchedDialogExpiresJustAfter120Seconds)
{
    ASSERT_EQ(open_box(), 0); // t0 = 7000
    fake_now = 7000 + 120000;
    EXPECT_EQ(sendbox_tty_poll(comment), SENDBOX_PENDING);
    fake_now = 7000 + 120001;
    EXPECT_EQ(sendbox_tty_poll(comment), SENDBOX_DECLINED);
}

TEST_F(SendboxTty, ATypedKeyStopsTheTimeOutForGood)
{
    ASSERT_EQ(open_box(), 0);
    fake_now = 8000;
    EXPECT_EQ(type_and_poll("k"), SENDBOX_PENDING);
    fake_now = 7000 + 500000;
    EXPECT_EQ(sendbox_tty_poll(comment), SENDBOX_PENDING);
    fake_now = 7000 + 2000000000;
    EXPECT_EQ(sendbox_tty_poll(comment), SENDBOX_PENDING);
    EXPECT_EQ(type_and_poll("\r"), SENDBOX_ACCEPTED);
    EXPECT_STREQ(comment, "k");
}

// Even a key that adds nothing (an arrow) counts as one typed in the
// comment line.
TEST_F(SendboxTty, AKeyInTheExpiryPollKeepsTheDialogOpen)
{
    ASSERT_EQ(open_box(), 0);
    type("\x1b[C");
    ASSERT_TRUE(input_waiting());
    fake_now = 7000 + 120001;
    EXPECT_EQ(sendbox_tty_poll(comment), SENDBOX_PENDING);
    fake_now = 7000 + 999999;
    EXPECT_EQ(sendbox_tty_poll(comment), SENDBOX_PENDING);
}

// Enter on an untouched dialog is the OK button, not a key in the comment
// line: in the poll that first sees the deadline passed it declines.
TEST_F(SendboxTty, EnterInTheExpiryPollDeclines)
{
    ASSERT_EQ(open_box(), 0);
    type("\r");
    ASSERT_TRUE(input_waiting());
    fake_now = 7000 + 120001;
    EXPECT_EQ(sendbox_tty_poll(comment), SENDBOX_DECLINED);
}

TEST_F(SendboxTty, HangUpIsTheCloseBox)
{
    ASSERT_EQ(open_box(), 0);
    read_screen();
    close(master);
    master = -1;
    EXPECT_EQ(poll_until_decided(), SENDBOX_DECLINED);
}

// Keys left after the decision do not reach the next dialog.
TEST_F(SendboxTty, LeftoverKeysDoNotLeakIntoTheNextDialog)
{
    ASSERT_EQ(open_box(), 0);
    type("one\rtwo");
    ASSERT_TRUE(input_waiting());
    EXPECT_EQ(poll_until_decided(), SENDBOX_ACCEPTED);
    EXPECT_STREQ(comment, "one");
    sendbox_tty_close();
    ASSERT_EQ(open_box(), 0);
    for (int i = 0; i < 5; i++) EXPECT_EQ(sendbox_tty_poll(comment), SENDBOX_PENDING);
    type("\r");
    ASSERT_TRUE(input_waiting());
    EXPECT_EQ(poll_until_decided(), SENDBOX_ACCEPTED);
    EXPECT_STREQ(comment, "");
}

// A termination signal while the dialog is up puts the terminal back
// before the signal goes on to its earlier handler.
TEST_F(SendboxTty, SignalRestoresTheTerminalAndPassesOn)
{
    struct sigaction sa{}, old{};
    sa.sa_handler = on_term;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGTERM, &sa, &old), 0);
    term_seen = 0;

    ASSERT_EQ(open_box(), 0);
    raise(SIGTERM);
    EXPECT_EQ(term_seen, 1);
    struct termios t;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_EQ(t.c_lflag, cooked.c_lflag);
    struct sigaction now{};
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, on_term);

    sendbox_tty_close();
    sigaction(SIGTERM, &old, nullptr);
}

TEST_F(SendboxTty, CloseGivesBackTheSignalHandlers)
{
    struct sigaction before{};
    sigaction(SIGINT, nullptr, &before);
    ASSERT_EQ(open_box(), 0);
    struct sigaction during{};
    sigaction(SIGINT, nullptr, &during);
    EXPECT_NE(during.sa_handler, before.sa_handler);
    sendbox_tty_close();
    struct sigaction after{};
    sigaction(SIGINT, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST_F(SendboxTty, NullSignatureShowsAnEmptyOne)
{
    ASSERT_EQ(open_box(nullptr), 0);
    EXPECT_NE(read_screen().find("CRC: \r\n"), std::string::npos) << screen;
}

} // namespace
