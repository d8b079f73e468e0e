// Tests of the desktop consent dialog (GTK 3) on a private X display
// (tests/gui/with-xvfb.sh): sendbox_open loads the module beside this
// program as the sender does, and the dialog is driven with real input
// through the X server (xdotool: keys go to the focused window, clicks to
// the place given), then polled as the run polls it. The close box is the
// window manager's; with none on the display, the test plays its part and
// sends the window the request to close that a window manager sends. The
// widgets are looked at through GTK itself, which this program shares
// with the module. Time comes from a fake clock.
//
// Screenshot: when GUI_SHOT_READY and GUI_SHOT_DONE are set
// (with-xvfb.sh --shot), one test shows the dialog with a signature and a
// comment, creates the first file and waits, bounded, for the second.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "launcher/sendbox.h"
#include "launcher/tests/sendbox_expect.h"
#include "util/clock.h"
#include "util/kern.h"

namespace {

constexpr int32_t T0 = 50000;
constexpr int32_t EXPIRED = T0 + SENDBOX_TIMEOUT_S * 1000 + 1;

int32_t fake_now;
int32_t fake_clock(void) { return fake_now; }

// Runs xdotool with the arguments (already quoted for the shell); bounded.
bool xdo(const std::string &args)
{
    // xdotool reads the text in the locale's encoding: UTF-8.
    std::string cmd = "LC_ALL=C.UTF-8 timeout 20 xdotool " + args + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

bool press(const std::string &keys) { return xdo("key --delay 40 " + keys); }

bool type_text(const std::string &text)
{
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return xdo("type --delay 12 -- " + quoted + "'");
}

GtkWidget *find_named(GtkWidget *w, const char *name)
{
    if (strcmp(gtk_widget_get_name(w), name) == 0) return w;
    if (!GTK_IS_CONTAINER(w)) return nullptr;
    GList *children = gtk_container_get_children(GTK_CONTAINER(w));
    GtkWidget *found = nullptr;
    for (GList *l = children; l && !found; l = l->next) found = find_named(GTK_WIDGET(l->data), name);
    g_list_free(children);
    return found;
}

// The visible toplevel windows titled as the dialog.
int count_dialogs(GtkWindow **first = nullptr)
{
    int n = 0;
    GList *all = gtk_window_list_toplevels();
    for (GList *l = all; l; l = l->next) {
        GtkWindow *w = GTK_WINDOW(l->data);
        const char *title = gtk_window_get_title(w);
        if (title && strcmp(title, SENDBOX_TITLE) == 0 && gtk_widget_get_visible(GTK_WIDGET(w))) {
            if (first && n == 0) *first = w;
            n++;
        }
    }
    g_list_free(all);
    return n;
}

class SendboxGtk : public ::testing::Test {
protected:
    GtkWindow *window = nullptr;
    GtkWidget *entry = nullptr, *signature = nullptr, *ok = nullptr, *cancel = nullptr;
    char comment[SENDBOX_COMMENT_MAX + 8];

    void SetUp() override
    {
        fake_now = T0;
        clock_set_source(fake_clock);
        memset(comment, '#', sizeof comment);
    }

    void TearDown() override
    {
        sendbox_close();
        clock_set_source(nullptr);
    }

    void open_box(const char *text = "1234-ABCD", int32_t kind = SENDBOX_KIND_CRASH)
    {
        fake_now = T0;
        ASSERT_EQ(sendbox_open_kind(kind, KERN_SW_SHOWDEFAULT, text, SENDBOX_COMMENT_MAX,
                                    SENDBOX_TIMEOUT_S), 0);
        ASSERT_EQ(count_dialogs(&window), 1);
        GtkWidget *top = GTK_WIDGET(window);
        entry = find_named(top, "sendbox-comment");
        signature = find_named(top, "sendbox-signature");
        ok = find_named(top, "sendbox-ok");
        cancel = find_named(top, "sendbox-cancel");
        ASSERT_TRUE(entry && signature && ok && cancel);
        // Real input goes to the window with the focus: wait until it is ours.
        for (int i = 0; i < 200 && !gtk_window_is_active(window); i++) {
            ASSERT_EQ(sendbox_poll(comment), SENDBOX_PENDING);
            usleep(10000);
        }
        ASSERT_TRUE(gtk_window_is_active(window)) << "the dialog never got the focus";
    }

    // Polls as the run does, with a short pause, until decided (bounded).
    int poll_until_decided(int max_polls = 300)
    {
        for (int i = 0; i < max_polls; i++) {
            int state = sendbox_poll(comment);
            if (state != SENDBOX_PENDING) return state;
            usleep(10000);
        }
        return SENDBOX_PENDING;
    }

    // Polls for a while that must leave the dialog undecided, long enough
    // for input sent just before to have been taken.
    bool stays_pending(int polls = 15)
    {
        for (int i = 0; i < polls; i++) {
            if (sendbox_poll(comment) != SENDBOX_PENDING) return false;
            usleep(10000);
        }
        return true;
    }

    GtkWidget *focus() { return gtk_window_get_focus(window); }
    std::string field() { return gtk_entry_get_text(GTK_ENTRY(entry)); }

    unsigned long xid() { return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window))); }

    // A left click in the middle of a control, through the pointer.
    bool click(GtkWidget *w)
    {
        int x = 0, y = 0;
        if (!gtk_widget_translate_coordinates(w, GTK_WIDGET(window), gtk_widget_get_allocated_width(w) / 2,
                                              gtk_widget_get_allocated_height(w) / 2, &x, &y))
            return false;
        return xdo("mousemove --window " + std::to_string(xid()) + " " + std::to_string(x) + " " +
                   std::to_string(y) + " click 1");
    }

    // What a window manager sends when its close box is clicked, from a
    // connection of its own.
    bool close_box()
    {
        Display *d = XOpenDisplay(nullptr);
        if (!d) return false;
        XEvent ev;
        memset(&ev, 0, sizeof ev);
        ev.xclient.type = ClientMessage;
        ev.xclient.window = xid();
        ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
        ev.xclient.data.l[1] = CurrentTime;
        Status sent = XSendEvent(d, xid(), False, NoEventMask, &ev);
        XCloseDisplay(d); // flushes
        return sent != 0;
    }

    void click_into_comment()
    {
        ASSERT_TRUE(click(entry));
        ASSERT_TRUE(stays_pending());
        ASSERT_EQ(focus(), entry);
    }
};

TEST_F(SendboxGtk, OpensWithTheTextsAndTheFocusOnOk)
{
    open_box("0000-BEEF");
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(signature)), "0000-BEEF");
    EXPECT_STREQ(gtk_window_get_title(window), "Abnormal Termination");
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(ok)), "OK");
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(cancel)), "Cancel");
    EXPECT_EQ(focus(), ok);
    EXPECT_TRUE(stays_pending());
    EXPECT_EQ(comment[0], '#');
}

TEST_F(SendboxGtk, TheMessageSaysWhetherTheGameGoesOn)
{
    for (const SendboxMessageCase &c : SENDBOX_MESSAGE_CASES) {
        SCOPED_TRACE(c.kind);
        open_box("1234-ABCD", c.kind);
        GtkWidget *message = find_named(GTK_WIDGET(window), "sendbox-message");
        ASSERT_TRUE(message);
        EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(message)), c.message);
        sendbox_close();
    }
}

TEST_F(SendboxGtk, NullTextLeavesTheSignatureEmpty)
{
    open_box(nullptr);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(signature)), "");
}

// The controls keep the template's proportions: the dialog is 216 x 76
// units, and each control sits in its rectangle of the template.
TEST_F(SendboxGtk, LayoutKeepsTheTemplatesProportions)
{
    open_box();
    const int dialog[4] = {SENDBOX_RECT_DIALOG};
    const int dw = dialog[2], dh = dialog[3];
    GtkWidget *fixed = gtk_bin_get_child(GTK_BIN(window));
    const double ux = gtk_widget_get_allocated_width(fixed) / (double)dw;
    const double uy = gtk_widget_get_allocated_height(fixed) / (double)dh;
    EXPECT_GT(ux, 1.0);
    EXPECT_GT(uy, 1.0);
    struct Case {
        GtkWidget *w;
        int rect[4];
    } cases[] = {
        {entry, {SENDBOX_RECT_COMMENT}},
        {ok, {SENDBOX_RECT_OK}},
        {cancel, {SENDBOX_RECT_CANCEL}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(gtk_widget_get_name(c.w));
        GtkAllocation a;
        gtk_widget_get_allocation(c.w, &a);
        EXPECT_NEAR(a.x / ux, c.rect[0], 1.0);
        EXPECT_NEAR(a.y / uy, c.rect[1], 1.0);
        EXPECT_NEAR(a.width / ux, c.rect[2], 1.0);
        EXPECT_NEAR(a.height / uy, c.rect[3], 1.0);
    }
}

// Every way of answering, with real keys and clicks.
TEST_F(SendboxGtk, Answers)
{
    struct Case {
        const char *name;
        const char *keys;   // pressed, when given
        int click;          // 1 OK, 2 Cancel, 0 none
        int state;
    } cases[] = {
        {"Enter at once", "Return", 0, SENDBOX_ACCEPTED},
        {"keypad Enter at once", "KP_Enter", 0, SENDBOX_ACCEPTED},
        {"Esc", "Escape", 0, SENDBOX_DECLINED},
        {"Tab to Cancel, Enter", "Tab Return", 0, SENDBOX_DECLINED},
        {"Tab to Cancel, Space", "Tab space", 0, SENDBOX_DECLINED},
        {"Space on OK", "space", 0, SENDBOX_ACCEPTED},
        {"a click on OK", nullptr, 1, SENDBOX_ACCEPTED},
        {"a click on Cancel", nullptr, 2, SENDBOX_DECLINED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        memset(comment, '#', sizeof comment);
        open_box();
        if (c.keys) {
            ASSERT_TRUE(press(c.keys));
        }
        if (c.click) {
            ASSERT_TRUE(click(c.click == 1 ? ok : cancel));
        }
        EXPECT_EQ(poll_until_decided(), c.state);
        if (c.state == SENDBOX_ACCEPTED) EXPECT_STREQ(comment, "");
        else EXPECT_EQ(comment[0], '#');
        sendbox_close();
    }
}

TEST_F(SendboxGtk, CloseBoxDeclines)
{
    open_box();
    // Control: a click on a label decides nothing.
    ASSERT_TRUE(click(signature));
    ASSERT_TRUE(stays_pending());
    ASSERT_TRUE(close_box());
    EXPECT_EQ(poll_until_decided(), SENDBOX_DECLINED);
    EXPECT_EQ(count_dialogs(), 1) << "the window stays until the program closes it";
}

TEST_F(SendboxGtk, TypedCommentComesBack)
{
    open_box();
    click_into_comment();
    ASSERT_TRUE(type_text("Crashed at level 3! (boss)"));
    ASSERT_TRUE(press("Return"));
    EXPECT_EQ(poll_until_decided(), SENDBOX_ACCEPTED);
    EXPECT_STREQ(comment, "Crashed at level 3! (boss)");
}

// Tab goes round in the template's order: OK, Cancel, the comment, OK;
// Shift+Tab goes back from OK to the comment.
TEST_F(SendboxGtk, TabFollowsTheTemplatesOrder)
{
    open_box();
    GtkWidget *order[] = {cancel, entry, ok, cancel};
    for (GtkWidget *next : order) {
        ASSERT_TRUE(press("Tab"));
        ASSERT_TRUE(stays_pending());
        EXPECT_EQ(focus(), next) << gtk_widget_get_name(focus());
    }
    ASSERT_TRUE(press("shift+Tab shift+Tab"));
    ASSERT_TRUE(stays_pending());
    EXPECT_EQ(focus(), entry);
    ASSERT_TRUE(type_text("via tab"));
    ASSERT_TRUE(press("Return"));
    EXPECT_EQ(poll_until_decided(), SENDBOX_ACCEPTED);
    EXPECT_STREQ(comment, "via tab");
}

TEST_F(SendboxGtk, BackspaceEditsTheComment)
{
    open_box();
    click_into_comment();
    ASSERT_TRUE(type_text("abc"));
    ASSERT_TRUE(press("BackSpace"));
    ASSERT_TRUE(type_text("d"));
    ASSERT_TRUE(press("Return"));
    EXPECT_EQ(poll_until_decided(), SENDBOX_ACCEPTED);
    EXPECT_STREQ(comment, "abd");
}

// The field takes 69 bytes and no more, never part of a character: what
// it shows is what comes back.
TEST_F(SendboxGtk, TheFieldHolds69Bytes)
{
    struct Case {
        const char *name;
        std::string typed;
        std::string kept;
    } cases[] = {
        {"75 narrow characters", std::string(75, 'i'), std::string(69, 'i')},
        {"75 wide characters", std::string(75, 'W'), std::string(69, 'W')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        memset(comment, '#', sizeof comment);
        open_box();
        click_into_comment();
        ASSERT_TRUE(type_text(c.typed));
        ASSERT_TRUE(stays_pending());
        EXPECT_EQ(field(), c.kept);
        ASSERT_TRUE(press("Return"));
        EXPECT_EQ(poll_until_decided(), SENDBOX_ACCEPTED);
        EXPECT_EQ(std::string(comment), c.kept);
        EXPECT_EQ(comment[SENDBOX_COMMENT_MAX], '#');
        sendbox_close();
    }
}

// A text put in by other means than typing (a paste, an input method) is
// cut the same way, never inside a character, and keeps its first line.
TEST_F(SendboxGtk, InsertedTextIsCutTo69Bytes)
{
    const std::string e_acute = "\xc3\xa9";
    struct Case {
        const char *name;
        std::string first, then; // inserted one after the other
        std::string kept;
    } cases[] = {
        {"75 bytes at once", std::string(75, 'w'), "", std::string(69, 'w')},
        {"more after the field is full", std::string(69, 'w'), "x", std::string(69, 'w')},
        {"a two-byte character that fits", std::string(67, 'a'), e_acute + "zz",
         std::string(67, 'a') + e_acute},
        {"a two-byte character one byte short", std::string(68, 'a'), e_acute + "z",
         std::string(68, 'a')},
        {"two lines", "first line\nsecond line", "", "first line"},
        {"a line ending in CR LF", "first\r\n", "", "first"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open_box();
        gint at = 0;
        gtk_editable_insert_text(GTK_EDITABLE(entry), c.first.c_str(), -1, &at);
        gtk_editable_insert_text(GTK_EDITABLE(entry), c.then.c_str(), -1, &at);
        EXPECT_EQ(field(), c.kept);
        ASSERT_TRUE(click(ok));
        EXPECT_EQ(poll_until_decided(), SENDBOX_ACCEPTED);
        EXPECT_EQ(std::string(comment), c.kept);
        sendbox_close();
    }
}

TEST_F(SendboxGtk, UntouchedDialogDeclinesOnTheFirstPollAfterTheDeadline)
{
    open_box();
    fake_now = T0 + SENDBOX_TIMEOUT_S * 1000;
    EXPECT_TRUE(stays_pending(3));
    fake_now = EXPIRED;
    EXPECT_EQ(sendbox_poll(comment), SENDBOX_DECLINED);
}

TEST_F(SendboxGtk, AClickInTheCommentDoesNotStopTheTimeOut)
{
    open_box();
    click_into_comment();
    fake_now = EXPIRED;
    EXPECT_EQ(sendbox_poll(comment), SENDBOX_DECLINED);
}

TEST_F(SendboxGtk, AKeyInTheCommentStopsTheTimeOutForGood)
{
    open_box();
    click_into_comment();
    ASSERT_TRUE(type_text("k"));
    ASSERT_TRUE(stays_pending());
    fake_now = T0 + 10000000;
    EXPECT_TRUE(stays_pending(3));
    fake_now = -2000000000;
    EXPECT_TRUE(stays_pending(3));
    ASSERT_TRUE(press("Return"));
    EXPECT_EQ(poll_until_decided(), SENDBOX_ACCEPTED);
    EXPECT_STREQ(comment, "k");
}

// Which keys stop the time-out: any key pressed in the comment field,
// Tab (which leaves it) included, but no key held with Alt and no key
// pressed while a button has the focus.
TEST_F(SendboxGtk, WhichKeysStopTheTimeOut)
{
    struct Case {
        const char *name;
        bool in_comment;
        const char *keys;
        int state;
    } cases[] = {
        {"a letter in the comment", true, "q", SENDBOX_PENDING},
        {"F5 in the comment", true, "F5", SENDBOX_PENDING},
        {"Shift alone in the comment", true, "Shift_L", SENDBOX_PENDING},
        {"Tab out of the comment", true, "Tab", SENDBOX_PENDING},
        {"Alt+q in the comment", true, "alt+q", SENDBOX_DECLINED},
        {"a letter on OK", false, "x", SENDBOX_DECLINED},
        {"F5 on OK", false, "F5", SENDBOX_DECLINED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open_box();
        if (c.in_comment) {
            click_into_comment();
        }
        ASSERT_TRUE(press(c.keys));
        ASSERT_TRUE(stays_pending());
        fake_now = EXPIRED;
        EXPECT_EQ(sendbox_poll(comment), c.state);
        sendbox_close();
    }
}

// A click on OK taken in the poll that first sees the deadline passed
// declines. Control: the same click, taken in one poll before the
// deadline, accepts, so the click did reach that one poll.
TEST_F(SendboxGtk, OkInThePollThatFirstSeesTheDeadlinePassedDeclines)
{
    struct Case {
        int32_t now;
        int state;
    } cases[] = {{T0 + 1000, SENDBOX_ACCEPTED}, {EXPIRED, SENDBOX_DECLINED}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        open_box();
        ASSERT_TRUE(click(ok));
        usleep(100000); // the click has reached this program, untaken
        fake_now = c.now;
        EXPECT_EQ(sendbox_poll(comment), c.state);
        sendbox_close();
    }
}

TEST_F(SendboxGtk, AKeyInTheCommentInTheExpiryPollKeepsItOpen)
{
    open_box();
    click_into_comment();
    ASSERT_TRUE(type_text("z"));
    usleep(100000);
    fake_now = EXPIRED;
    EXPECT_EQ(sendbox_poll(comment), SENDBOX_PENDING);
    EXPECT_TRUE(stays_pending());
    EXPECT_EQ(field(), "z");
}

// A source that is always ready (an animation, say) keeps no poll from
// ending: each poll runs a bounded number of passes, input still comes
// first, and the time-out still applies.
int busy_runs;
gboolean busy(gpointer)
{
    busy_runs++;
    return G_SOURCE_CONTINUE;
}

TEST_F(SendboxGtk, AlwaysReadySourceKeepsNoPollFromEnding)
{
    alarm(60); // a poll that never ends fails here, not at the test's limit
    guint id = g_idle_add(busy, nullptr);
    open_box();
    busy_runs = 0;
    EXPECT_EQ(sendbox_poll(comment), SENDBOX_PENDING);
    EXPECT_GT(busy_runs, 0) << "control: the source kept the poll busy";
    ASSERT_TRUE(press("Return"));
    EXPECT_EQ(poll_until_decided(), SENDBOX_ACCEPTED);
    sendbox_close();

    open_box();
    fake_now = EXPIRED;
    EXPECT_EQ(sendbox_poll(comment), SENDBOX_DECLINED);
    g_source_remove(id);
    alarm(0);
}

TEST_F(SendboxGtk, CloseDestroysTheDialogAndLaterPollsDecline)
{
    open_box();
    sendbox_close();
    EXPECT_EQ(count_dialogs(), 0);
    EXPECT_EQ(sendbox_poll(comment), SENDBOX_DECLINED);
    EXPECT_EQ(comment[0], '#');
    sendbox_close(); // harmless twice
}

TEST_F(SendboxGtk, OneDialogAtATime)
{
    open_box("1111-1111");
    open_box("2222-2222");
    EXPECT_EQ(count_dialogs(), 1);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(signature)), "2222-2222");
    EXPECT_TRUE(stays_pending());
}

TEST_F(SendboxGtk, Screenshot)
{
    const char *ready = getenv("GUI_SHOT_READY");
    const char *done = getenv("GUI_SHOT_DONE");
    if (!ready || !done) GTEST_SKIP() << "no screenshot asked for";

    open_box("3F2A-9C1D");
    click_into_comment();
    ASSERT_TRUE(type_text("Crashed at level 3! (boss)"));
    ASSERT_TRUE(stays_pending());
    FILE *f = fopen(ready, "w");
    ASSERT_NE(f, nullptr) << ready;
    fclose(f);
    bool taken = false;
    for (int i = 0; i < 500 && !taken; i++) { // at most about 10 s
        EXPECT_EQ(sendbox_poll(comment), SENDBOX_PENDING);
        usleep(20000);
        taken = access(done, F_OK) == 0;
    }
    EXPECT_TRUE(taken) << "no screenshot within 10 s";
}

} // namespace
