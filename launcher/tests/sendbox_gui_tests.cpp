// Tests of the consent dialog on the real dialog manager (run under Wine on
// an X display): the dialog is made from this program's own copy of the
// template and driven with real input (SendInput: keys and mouse clicks go
// through the system's input queue to the focused window), or with window
// messages where a test needs one at an exact place in the queue, then
// polled as the run polls it. Time comes from a fake clock.
//
// Screenshot: when GUI_SHOT_READY and GUI_SHOT_DONE are set
// (tests/gui/with-xvfb.sh --shot), one test shows the dialog with a
// signature, creates the first file and waits, bounded, for the second
// while the wrapper saves the screen.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <windows.h>

#include "launcher/sendbox.h"
#include "launcher/tests/sendbox_expect.h"
#include "util/clock.h"
#include "util/kern.h"

namespace {

int32_t fake_now;
int32_t fake_clock(void) { return fake_now; }

HWND find_dialog() { return FindWindowA(NULL, "Abnormal Termination"); }

void drain_queue()
{
    MSG msg;
    while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

// --- real input ---

INPUT key_input(WORD vk, bool up)
{
    INPUT in;
    memset(&in, 0, sizeof in);
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    return in;
}

bool send(std::vector<INPUT> &inputs)
{
    return SendInput((UINT)inputs.size(), inputs.data(), sizeof(INPUT)) == inputs.size();
}

bool press(WORD vk)
{
    std::vector<INPUT> in = {key_input(vk, false), key_input(vk, true)};
    return send(in);
}

// Types text as keys of the keyboard layout, with Shift where the
// character needs it; a character without a key of its own is sent as a
// character key (VK_PACKET), as input methods do.
bool type_text(const std::string &text)
{
    std::vector<INPUT> in;
    for (char c : text) {
        SHORT scan = VkKeyScanA(c);
        if (scan == -1) {
            for (DWORD flag : {(DWORD)0, (DWORD)KEYEVENTF_KEYUP}) {
                INPUT u = key_input(0, false);
                u.ki.wScan = (WORD)(unsigned char)c;
                u.ki.dwFlags = KEYEVENTF_UNICODE | flag;
                in.push_back(u);
            }
            continue;
        }
        WORD vk = (WORD)(scan & 0xFF);
        bool shift = (scan >> 8) & 1;
        if (shift) in.push_back(key_input(VK_SHIFT, false));
        in.push_back(key_input(vk, false));
        in.push_back(key_input(vk, true));
        if (shift) in.push_back(key_input(VK_SHIFT, true));
    }
    return send(in);
}

// A left click in the middle of a window, through the mouse.
bool click(HWND window)
{
    RECT r;
    GetWindowRect(window, &r);
    int x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
    int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
    std::vector<INPUT> in(3);
    for (INPUT &i : in) {
        memset(&i, 0, sizeof i);
        i.type = INPUT_MOUSE;
        i.mi.dx = (x * 65536 + sw / 2) / sw;
        i.mi.dy = (y * 65536 + sh / 2) / sh;
        i.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    }
    in[1].mi.dwFlags |= MOUSEEVENTF_LEFTDOWN;
    in[2].mi.dwFlags |= MOUSEEVENTF_LEFTUP;
    return send(in);
}

class SendboxGui : public ::testing::Test {
protected:
    HWND dialog = NULL, edit = NULL, label = NULL, ok = NULL, cancel = NULL;
    char comment[SENDBOX_COMMENT_MAX + 8];

    void SetUp() override
    {
        fake_now = 50000;
        clock_set_source(fake_clock);
        memset(comment, '#', sizeof comment);
        drain_queue();
    }

    void TearDown() override
    {
        sendbox_close();
        drain_queue();
        clock_set_source(nullptr);
    }

    void open_box(const char *text = "1234-ABCD", int32_t kind = SENDBOX_KIND_CRASH)
    {
        ASSERT_EQ(sendbox_open_kind(kind, SW_SHOWNORMAL, text, SENDBOX_COMMENT_MAX,
                                    SENDBOX_TIMEOUT_S), 0);
        dialog = find_dialog();
        ASSERT_NE(dialog, (HWND)NULL);
        edit = GetDlgItem(dialog, SENDBOX_ID_COMMENT);
        label = GetDlgItem(dialog, SENDBOX_ID_SIGNATURE);
        ok = GetDlgItem(dialog, IDOK);
        cancel = GetDlgItem(dialog, IDCANCEL);
        ASSERT_TRUE(edit && label && ok && cancel);
        // Real input goes to the active window: make sure it is ours.
        SetForegroundWindow(dialog);
        ASSERT_EQ(GetForegroundWindow(), dialog);
    }

    // Polls as the run does, with a short pause, until decided (bounded).
    int poll_until_decided(int max_polls = 200)
    {
        for (int i = 0; i < max_polls; i++) {
            int state = sendbox_poll(comment);
            if (state != SENDBOX_PENDING) return state;
            Sleep(10);
        }
        return SENDBOX_PENDING;
    }

    // A few polls that must leave the dialog undecided.
    bool stays_pending(int polls = 5)
    {
        for (int i = 0; i < polls; i++) {
            if (sendbox_poll(comment) != SENDBOX_PENDING) return false;
            Sleep(5);
        }
        return true;
    }

    std::string edit_text()
    {
        char buf[512];
        GetWindowTextA(edit, buf, sizeof buf);
        return buf;
    }
};

TEST_F(SendboxGui, OpensWithTheSignatureAndTheFocusOnOk)
{
    open_box("0000-BEEF");
    char buf[64];
    GetWindowTextA(label, buf, sizeof buf);
    EXPECT_STREQ(buf, "0000-BEEF");
    GetWindowTextA(dialog, buf, sizeof buf);
    EXPECT_STREQ(buf, "Abnormal Termination");
    EXPECT_TRUE(IsWindowVisible(dialog));
    EXPECT_EQ(GetFocus(), ok);
    EXPECT_TRUE(stays_pending());
}

TEST_F(SendboxGui, TheMessageSaysWhetherTheGameGoesOn)
{
    for (const SendboxMessageCase &c : SENDBOX_MESSAGE_CASES) {
        SCOPED_TRACE(c.kind);
        open_box("1234-ABCD", c.kind);
        char buf[256] = "";
        GetWindowTextA(GetWindow(dialog, GW_CHILD), buf, sizeof buf);
        EXPECT_STREQ(buf, c.message);
        sendbox_close();
        drain_queue();
    }
}

TEST_F(SendboxGui, NullTextLeavesTheLabelEmpty)
{
    open_box(nullptr);
    char buf[16] = "x";
    GetWindowTextA(label, buf, sizeof buf);
    EXPECT_STREQ(buf, "");
}

TEST_F(SendboxGui, EnterAtOnceAcceptsWithAnEmptyComment)
{
    open_box();
    ASSERT_TRUE(press(VK_RETURN));
    EXPECT_EQ(poll_until_decided(), SENDBOX_ACCEPTED);
    EXPECT_STREQ(comment, "");
}

TEST_F(SendboxGui, EscDeclines)
{
    open_box();
    ASSERT_TRUE(press(VK_ESCAPE));
    EXPECT_EQ(poll_until_decided(), SENDBOX_DECLINED);
    EXPECT_EQ(comment[0], '#');
}

TEST_F(SendboxGui, CancelButtonDeclines)
{
    open_box();
    PostMessageA(cancel, BM_CLICK, 0, 0);
    EXPECT_EQ(poll_until_decided(), SENDBOX_DECLINED);
}

TEST_F(SendboxGui, MouseClicksOnTheButtons)
{
    struct Case {
        int id;
        int state;
    } cases[] = {{IDCANCEL, SENDBOX_DECLINED}, {IDOK, SENDBOX_ACCEPTED}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        open_box();
        ASSERT_TRUE(click(GetDlgItem(dialog, c.id)));
        EXPECT_EQ(poll_until_decided(), c.state);
        sendbox_close();
        drain_queue();
    }
}

TEST_F(SendboxGui, CloseBoxDeclines)
{
    open_box();
    PostMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_EQ(poll_until_decided(), SENDBOX_DECLINED);
}

TEST_F(SendboxGui, WmCloseDeclines)
{
    open_box();
    PostMessageA(dialog, WM_CLOSE, 0, 0);
    EXPECT_EQ(poll_until_decided(), SENDBOX_DECLINED);
}

TEST_F(SendboxGui, TypedCommentComesBack)
{
    open_box();
    ASSERT_TRUE(click(edit));
    ASSERT_TRUE(type_text("Crashed at level 3! (boss)"));
    ASSERT_TRUE(press(VK_RETURN));
    EXPECT_EQ(poll_until_decided(), SENDBOX_ACCEPTED);
    EXPECT_STREQ(comment, "Crashed at level 3! (boss)");
}

// Tab moves from OK to Cancel, then to the comment: the dialog manager's
// own keyboard handling, as a user gets there.
TEST_F(SendboxGui, TabReachesTheCommentField)
{
    open_box();
    ASSERT_TRUE(press(VK_TAB));
    ASSERT_TRUE(stays_pending());
    EXPECT_EQ(GetFocus(), cancel);
    ASSERT_TRUE(press(VK_TAB));
    ASSERT_TRUE(stays_pending());
    EXPECT_EQ(GetFocus(), edit);
    ASSERT_TRUE(type_text("via tab"));
    ASSERT_TRUE(press(VK_RETURN));
    EXPECT_EQ(poll_until_decided(), SENDBOX_ACCEPTED);
    EXPECT_STREQ(comment, "via tab");
}

// Enter with the focus on Cancel presses Cancel.
TEST_F(SendboxGui, EnterOnCancelDeclines)
{
    open_box();
    ASSERT_TRUE(press(VK_TAB));
    ASSERT_TRUE(stays_pending());
    ASSERT_EQ(GetFocus(), cancel);
    ASSERT_TRUE(press(VK_RETURN));
    EXPECT_EQ(poll_until_decided(), SENDBOX_DECLINED);
}

TEST_F(SendboxGui, BackspaceEditsTheComment)
{
    open_box();
    ASSERT_TRUE(click(edit));
    ASSERT_TRUE(type_text("abc"));
    ASSERT_TRUE(press(VK_BACK));
    ASSERT_TRUE(type_text("d"));
    ASSERT_TRUE(press(VK_RETURN));
    EXPECT_EQ(poll_until_decided(), SENDBOX_ACCEPTED);
    EXPECT_STREQ(comment, "abd");
}

// The edit has no automatic scrolling: typing stops when its visible width
// is full, which in the system font may come before or after 69
// characters. What comes back is what the field shows, cut to 69 bytes.
TEST_F(SendboxGui, SeventyFiveTypedCharactersComeBackAtMost69)
{
    for (char c : {'i', 'W', '5'}) {
        SCOPED_TRACE(std::string(1, c));
        open_box();
        ASSERT_TRUE(click(edit));
        ASSERT_TRUE(type_text(std::string(75, c)));
        ASSERT_TRUE(stays_pending());
        std::string shown = edit_text();
        printf("[ observed ] 75 '%c' typed: the field holds %u, the comment is %u\n", c,
               (unsigned)shown.size(), (unsigned)(shown.size() < 69 ? shown.size() : 69));
        EXPECT_LE(shown.size(), 75u);
        EXPECT_EQ(shown, std::string(shown.size(), c));
        ASSERT_TRUE(press(VK_RETURN));
        EXPECT_EQ(poll_until_decided(), SENDBOX_ACCEPTED);
        EXPECT_LE(strlen(comment), 69u);
        EXPECT_EQ(std::string(comment), shown.substr(0, 69));
        EXPECT_EQ(comment[SENDBOX_COMMENT_MAX], '#');
        sendbox_close();
        drain_queue();
    }
}

// Text put in the field by other means than typing is cut at 69 bytes.
TEST_F(SendboxGui, LongFieldTextIsCutTo69)
{
    open_box();
    SetWindowTextA(edit, std::string(75, 'w').c_str());
    PostMessageA(ok, BM_CLICK, 0, 0);
    EXPECT_EQ(poll_until_decided(), SENDBOX_ACCEPTED);
    EXPECT_EQ(std::string(comment), std::string(69, 'w'));
    EXPECT_EQ(comment[69], '\0');
    EXPECT_EQ(comment[SENDBOX_COMMENT_MAX], '#');
}

TEST_F(SendboxGui, UntouchedDialogDeclinesOnTheFirstPollAfterTheDeadline)
{
    open_box(); // t0 = 50000
    fake_now = 50000 + 120000;
    EXPECT_TRUE(stays_pending(3));
    fake_now = 50000 + 120001;
    EXPECT_EQ(sendbox_poll(comment), SENDBOX_DECLINED);
}

TEST_F(SendboxGui, AClickInTheCommentDoesNotStopTheTimeOut)
{
    open_box();
    ASSERT_TRUE(click(edit));
    ASSERT_TRUE(stays_pending());
    EXPECT_EQ(GetFocus(), edit);
    fake_now = 50000 + 120001;
    EXPECT_EQ(sendbox_poll(comment), SENDBOX_DECLINED);
}

TEST_F(SendboxGui, AKeyInTheCommentStopsTheTimeOutForGood)
{
    open_box();
    ASSERT_TRUE(click(edit));
    ASSERT_TRUE(type_text("k"));
    ASSERT_TRUE(stays_pending());
    fake_now = 50000 + 10000000;
    EXPECT_TRUE(stays_pending());
    fake_now = -2000000000;
    EXPECT_TRUE(stays_pending());
    ASSERT_TRUE(press(VK_RETURN));
    EXPECT_EQ(poll_until_decided(), SENDBOX_ACCEPTED);
    EXPECT_STREQ(comment, "k");
}

// Key-downs that reach the OK button, counted by a window procedure put
// in front of the button's own.
WNDPROC button_proc;
int button_keydowns;
LRESULT CALLBACK counting_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_KEYDOWN) button_keydowns++;
    return CallWindowProcA(button_proc, w, msg, wp, lp);
}

// Keys pressed while a button has the focus are not keys in the comment.
TEST_F(SendboxGui, KeysOnAButtonDoNotStopTheTimeOut)
{
    open_box();
    ASSERT_EQ(GetFocus(), ok);
    button_keydowns = 0;
    button_proc = (WNDPROC)SetWindowLongPtrA(ok, GWLP_WNDPROC, (LONG_PTR)counting_proc);
    ASSERT_NE(button_proc, nullptr);
    ASSERT_TRUE(type_text("x"));
    ASSERT_TRUE(press(VK_F5));
    ASSERT_TRUE(stays_pending());
    // Control: both keys did arrive, at the button.
    EXPECT_EQ(button_keydowns, 2);
    SetWindowLongPtrA(ok, GWLP_WNDPROC, (LONG_PTR)button_proc);
    fake_now = 50000 + 120001;
    EXPECT_EQ(sendbox_poll(comment), SENDBOX_DECLINED);
}

// Tab is a key like any other: pressed in the comment it stops the
// time-out, even though the dialog manager takes it to move the focus.
TEST_F(SendboxGui, TabOutOfTheCommentStopsTheTimeOut)
{
    open_box();
    ASSERT_TRUE(click(edit));
    ASSERT_TRUE(stays_pending());
    ASSERT_EQ(GetFocus(), edit);
    ASSERT_TRUE(press(VK_TAB));
    ASSERT_TRUE(stays_pending());
    EXPECT_EQ(GetFocus(), ok);
    EXPECT_EQ(edit_text(), "");
    fake_now = 50000 + 120001;
    EXPECT_TRUE(stays_pending());
}

// Only a WM_KEYDOWN addressed to the comment edit stops the time-out:
// keys held with Alt, key releases, characters and keys addressed to
// other windows do not. Each message is posted so that it is exactly the
// one the poll takes.
TEST_F(SendboxGui, WhichMessagesStopTheTimeOut)
{
    struct Case {
        const char *name;
        int target; // 0: the comment edit, 1: the signature label, 2: the dialog
        UINT message;
        WPARAM wparam;
        LPARAM lparam;
        int state;
    } cases[] = {
        {"key-down in the comment", 0, WM_KEYDOWN, VK_F5, 1, SENDBOX_PENDING},
        {"key-down of a letter in the comment", 0, WM_KEYDOWN, 'Q', 1, SENDBOX_PENDING},
        {"Alt key-down in the comment", 0, WM_SYSKEYDOWN, VK_F5, 0x20000001, SENDBOX_DECLINED},
        {"key-up in the comment", 0, WM_KEYUP, VK_F5, (LPARAM)0xC0000001u, SENDBOX_DECLINED},
        {"character in the comment", 0, WM_CHAR, 'q', 1, SENDBOX_DECLINED},
        {"key-down on the signature label", 1, WM_KEYDOWN, VK_F5, 1, SENDBOX_DECLINED},
        {"key-down on the dialog", 2, WM_KEYDOWN, VK_F5, 1, SENDBOX_DECLINED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_now = 50000;
        open_box();
        HWND to = c.target == 0 ? edit : c.target == 1 ? label : dialog;
        ASSERT_TRUE(PostMessageA(to, c.message, c.wparam, c.lparam));
        EXPECT_TRUE(stays_pending(2));
        fake_now = 50000 + 120001;
        EXPECT_EQ(sendbox_poll(comment), c.state);
        sendbox_close();
        drain_queue();
    }
}

// The show value applies the launcher's choice after the template made
// the dialog visible.
TEST_F(SendboxGui, ShowValueIsApplied)
{
    struct Case {
        int show;
        bool iconic;
    } cases[] = {{SW_SHOWMINNOACTIVE, true}, {SW_SHOWNORMAL, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.show);
        ASSERT_EQ(sendbox_open(c.show, "1234-ABCD", SENDBOX_COMMENT_MAX, SENDBOX_TIMEOUT_S), 0);
        HWND d = find_dialog();
        ASSERT_NE(d, (HWND)NULL);
        EXPECT_EQ(IsIconic(d) != 0, c.iconic);
        EXPECT_TRUE(IsWindowVisible(d));
        EXPECT_TRUE(stays_pending(2));
        sendbox_close();
        drain_queue();
    }
}

TEST_F(SendboxGui, OkInThePollThatFirstSeesTheDeadlinePassedDeclines)
{
    open_box();
    PostMessageA(ok, BM_CLICK, 0, 0);
    fake_now = 50000 + 120001;
    EXPECT_EQ(sendbox_poll(comment), SENDBOX_DECLINED);
}

TEST_F(SendboxGui, AKeyInTheCommentInTheExpiryPollKeepsItOpen)
{
    open_box();
    ASSERT_TRUE(click(edit));
    ASSERT_TRUE(stays_pending());
    ASSERT_TRUE(type_text("z"));
    fake_now = 50000 + 120001;
    EXPECT_EQ(sendbox_poll(comment), SENDBOX_PENDING);
    EXPECT_TRUE(stays_pending());
    EXPECT_EQ(edit_text(), "z");
}

// The poll stops at the message that decided; the rest stays queued.
TEST_F(SendboxGui, MessagesAfterTheDecisionStayQueued)
{
    open_box();
    PostMessageA(cancel, BM_CLICK, 0, 0);
    PostMessageA(dialog, WM_APP + 7, 0, 0);
    EXPECT_EQ(poll_until_decided(), SENDBOX_DECLINED);
    MSG msg;
    EXPECT_TRUE(PeekMessageA(&msg, dialog, WM_APP + 7, WM_APP + 7, PM_NOREMOVE));
}

TEST_F(SendboxGui, CloseDestroysTheDialogAndLaterPollsDecline)
{
    open_box();
    sendbox_close();
    EXPECT_FALSE(IsWindow(dialog));
    EXPECT_EQ(find_dialog(), (HWND)NULL);
    EXPECT_EQ(sendbox_poll(comment), SENDBOX_DECLINED);
    EXPECT_EQ(comment[0], '#');
    sendbox_close(); // harmless twice
}

// A second open replaces the first dialog: one at a time.
TEST_F(SendboxGui, OneDialogAtATime)
{
    open_box("1111-1111");
    HWND first = dialog;
    open_box("2222-2222");
    EXPECT_FALSE(IsWindow(first));
    EXPECT_TRUE(stays_pending());
}

// The dialog is made from whatever module the kernel layer names as the
// program's own: one without the template gives 1, one whose template
// lacks a control gives 2; neither leaves a window, and polls decline.
HMODULE fake_module;
void *fake_module_handle(void) { return (void *)fake_module; }

TEST_F(SendboxGui, OpenFailsWithoutAUsableTemplate)
{
    struct Case {
        const char *module;
        int result;
    } cases[] = {
        {"kernel32.dll", 1},
        {"sendbox_broken_template.dll", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.module);
        fake_module = LoadLibraryA(c.module);
        ASSERT_NE(fake_module, (HMODULE)NULL) << GetLastError();
        kern_ops ops = *kern_current();
        ops.get_module_handle = fake_module_handle;
        kern_install(&ops);
        EXPECT_EQ(sendbox_open(SW_SHOWNORMAL, "1234-ABCD", SENDBOX_COMMENT_MAX,
                               SENDBOX_TIMEOUT_S), c.result);
        kern_install(nullptr);
        EXPECT_EQ(find_dialog(), (HWND)NULL);
        EXPECT_EQ(FindWindowA(NULL, "Broken Template"), (HWND)NULL);
        EXPECT_EQ(sendbox_poll(comment), SENDBOX_DECLINED);
        EXPECT_EQ(comment[0], '#');
        sendbox_close();
        FreeLibrary(fake_module);
    }
}

TEST_F(SendboxGui, Screenshot)
{
    const char *ready = getenv("GUI_SHOT_READY");
    const char *done = getenv("GUI_SHOT_DONE");
    if (!ready || !done) GTEST_SKIP() << "no screenshot asked for";

    open_box("3F2A-9C1D");
    for (int i = 0; i < 10; i++) {
        sendbox_poll(comment);
        Sleep(20);
    }
    FILE *f = fopen(ready, "w");
    ASSERT_NE(f, nullptr) << ready;
    fclose(f);
    bool taken = false;
    for (int i = 0; i < 500 && !taken; i++) { // at most about 10 s
        EXPECT_EQ(sendbox_poll(comment), SENDBOX_PENDING);
        Sleep(20);
        taken = GetFileAttributesA(done) != INVALID_FILE_ATTRIBUTES;
    }
    EXPECT_TRUE(taken) << "no screenshot within 10 s";
}

// --- the program's start ---

// With no window manager on the test display, Wine is asked to run this
// program's windows unmanaged: it then draws the caption and the close box
// itself, and destroying a window does not wait two seconds for a window
// manager's answer. The setting is read when a program starts, so the
// first run that sets it runs the tests in a second copy of itself.
bool under_wine(void)
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

bool wine_frames_set(void)
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, path, sizeof path);
    if (n == 0 || n >= sizeof path) return true;
    const char *base = strrchr(path, '\\');
    base = base ? base + 1 : path;
    std::string key = std::string("Software\\Wine\\AppDefaults\\") + base + "\\X11 Driver";
    HKEY h;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, NULL, 0,
                        KEY_QUERY_VALUE | KEY_SET_VALUE, NULL, &h, NULL) != ERROR_SUCCESS)
        return true; // nothing to gain from a second copy
    bool was_set = true;
    for (const char *name : {"Managed", "Decorated"}) {
        char value[8] = "";
        DWORD size = sizeof value - 1, type = 0;
        if (RegQueryValueExA(h, name, NULL, &type, (BYTE *)value, &size) != ERROR_SUCCESS ||
            type != REG_SZ || strcmp(value, "N") != 0) {
            RegSetValueExA(h, name, 0, REG_SZ, (const BYTE *)"N", 2);
            was_set = false;
        }
    }
    RegCloseKey(h);
    return was_set;
}

int run_second_copy(void)
{
    std::string line = GetCommandLineA();
    STARTUPINFOA si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    if (!CreateProcessA(NULL, &line[0], NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) {
        fprintf(stderr, "cannot start the second copy: error %lu\n", GetLastError());
        return 1;
    }
    DWORD code = 1;
    if (WaitForSingleObject(pi.hProcess, 280000) != WAIT_OBJECT_0) {
        fprintf(stderr, "the second copy did not end within 280 s\n");
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, 5000);
    }
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return (int)code;
}

} // namespace

int main(int argc, char **argv)
{
    if (under_wine() && !wine_frames_set()) return run_second_copy();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
