// Tests of the consent dialog's decision logic, without any window: a fake
// clock and a scripted message source stand in for the system. Each
// scripted message is handled the way the platform would (it may decide
// the dialog) and reports whether it was a key-down in the comment field.
#include <gtest/gtest.h>

#include <limits.h>
#include <string.h>

#include <deque>
#include <string>

#include "launcher/sendbox.h"
#include "launcher/sendbox_core.h"
#include "util/clock.h"

namespace {

int32_t fake_now;
int32_t fake_clock(void) { return fake_now; }

// A scripted message: its kind, and the decision its handling makes.
struct Msg {
    int kind;
    int32_t decides; // -1: none
};
const Msg CLICK = {SENDBOX_MSG_OTHER, -1};
const Msg PAINT = {SENDBOX_MSG_OTHER, -1};
const Msg KEY = {SENDBOX_MSG_COMMENT_KEY, -1};
const Msg OK = {SENDBOX_MSG_OTHER, SENDBOX_ACCEPTED};
const Msg CANCEL = {SENDBOX_MSG_OTHER, SENDBOX_DECLINED};
const Msg ENTER_IN_COMMENT = {SENDBOX_MSG_COMMENT_KEY, SENDBOX_ACCEPTED};

struct Script {
    sendbox_core *core;
    std::deque<Msg> queue;
    std::string text;      // what the comment field holds
    int taken = 0;         // messages handed out
    bool overfill = false; // read_comment writes every byte, terminator or not
    int reads = 0;
};

int script_next(void *ctx)
{
    Script *s = (Script *)ctx;
    if (s->queue.empty()) return SENDBOX_MSG_NONE;
    Msg m = s->queue.front();
    s->queue.pop_front();
    s->taken++;
    if (m.decides >= 0) sendbox_core_decide(s->core, m.decides);
    return m.kind;
}

// GetWindowTextA's contract: at most size - 1 bytes and a terminator.
void script_read(void *ctx, char *buf, int32_t size)
{
    Script *s = (Script *)ctx;
    s->reads++;
    if (s->overfill) {
        memset(buf, 'z', (size_t)size);
        return;
    }
    size_t n = s->text.size() < (size_t)(size - 1) ? s->text.size() : (size_t)(size - 1);
    memcpy(buf, s->text.data(), n);
    buf[n] = '\0';
}

class SendboxCore : public ::testing::Test {
protected:
    sendbox_core core{};
    Script script;
    sendbox_source src{};
    char comment[SENDBOX_COMMENT_MAX + 16];

    void SetUp() override
    {
        fake_now = 1000;
        clock_set_source(fake_clock);
        script.core = &core;
        src.ctx = &script;
        src.next = script_next;
        src.read_comment = script_read;
        memset(comment, '#', sizeof comment);
    }
    void TearDown() override { clock_set_source(nullptr); }

    void open_at(int32_t t0, int32_t timeout_s = SENDBOX_TIMEOUT_S)
    {
        sendbox_core_start(&core, t0, SENDBOX_COMMENT_MAX, timeout_s);
    }
    int poll_at(int32_t now, std::initializer_list<Msg> msgs = {})
    {
        for (const Msg &m : msgs) script.queue.push_back(m);
        fake_now = now;
        return sendbox_core_poll(&core, &src, comment);
    }
};

TEST_F(SendboxCore, StartArmsTheTimeOutFromT0)
{
    open_at(5000);
    EXPECT_EQ(core.open, 1);
    EXPECT_EQ(core.state, SENDBOX_PENDING);
    EXPECT_EQ(core.limit, SENDBOX_COMMENT_MAX);
    EXPECT_EQ(core.armed, 1);
    EXPECT_EQ(core.deadline, 5000 + 120000);
}

TEST_F(SendboxCore, NoTimeOutUnlessAboveZero)
{
    for (int32_t timeout : {0, -1, INT32_MIN}) {
        sendbox_core_start(&core, 5000, SENDBOX_COMMENT_MAX, timeout);
        EXPECT_EQ(core.armed, 0) << timeout;
        EXPECT_EQ(poll_at(5000 + 2000000000), SENDBOX_PENDING) << timeout;
    }
}

// The deadline must stay ahead of t0 by signed difference: a time-out
// whose milliseconds pass 2^31 would look like one already gone.
TEST_F(SendboxCore, HugeTimeOutsAreCutToTheComparableRange)
{
    for (int32_t timeout : {SENDBOX_TIMEOUT_MAX_S, SENDBOX_TIMEOUT_MAX_S + 1, INT32_MAX}) {
        sendbox_core_start(&core, -5, SENDBOX_COMMENT_MAX, timeout);
        EXPECT_EQ(core.deadline, clock_add(-5, SENDBOX_TIMEOUT_MAX_S * 1000)) << timeout;
        EXPECT_GT(clock_diff(core.deadline, -5), 0) << timeout;
        EXPECT_EQ(poll_at(100000000), SENDBOX_PENDING) << timeout;
    }
}

// Expiry comes in the first poll that begins more than 120000 ms after
// t0, never at exactly 120000, wherever t0 lies on the wrapping clock.
TEST_F(SendboxCore, ExpiresJustAfterTheDeadlineAcrossWrapAround)
{
    const int32_t starts[] = {
        0,
        43200000,             // noon
        INT32_MAX - 60000,    // the deadline lies past 2^31
        -120000,              // the deadline is exactly 0
        -1000,                // crossing 2^32 back to 0
        INT32_MIN,
    };
    for (int32_t t0 : starts) {
        SCOPED_TRACE(t0);
        open_at(t0);
        EXPECT_EQ(poll_at(t0, {PAINT}), SENDBOX_PENDING);
        EXPECT_EQ(poll_at(clock_add(t0, 119999)), SENDBOX_PENDING);
        EXPECT_EQ(poll_at(clock_add(t0, 120000)), SENDBOX_PENDING);
        EXPECT_EQ(poll_at(clock_add(t0, 120001)), SENDBOX_DECLINED);
    }
}

TEST_F(SendboxCore, OkInThePollThatFirstSeesTheDeadlinePassedDeclines)
{
    open_at(0);
    script.text = "late";
    EXPECT_EQ(poll_at(120001, {OK}), SENDBOX_DECLINED);
}

TEST_F(SendboxCore, OkJustInTimeAccepts)
{
    open_at(0);
    script.text = "in time";
    EXPECT_EQ(poll_at(120000, {OK}), SENDBOX_ACCEPTED);
    EXPECT_STREQ(comment, "in time");
}

// The clock is read once on entry: time spent handling messages does not
// count against the poll.
TEST_F(SendboxCore, TheClockIsReadOnceOnEntry)
{
    open_at(0);
    fake_now = 120000;
    script.queue.push_back(OK);
    src.next = [](void *ctx) {
        fake_now = 500000; // the handling took long
        return script_next(ctx);
    };
    EXPECT_EQ(sendbox_core_poll(&core, &src, comment), SENDBOX_ACCEPTED);
}

TEST_F(SendboxCore, KeyInTheCommentInTheExpiryPollKeepsTheDialogOpen)
{
    open_at(0);
    EXPECT_EQ(poll_at(120001, {KEY}), SENDBOX_PENDING);
    EXPECT_EQ(core.armed, 0);
    // and it never expires after that
    EXPECT_EQ(poll_at(2000000000), SENDBOX_PENDING);
    EXPECT_EQ(poll_at(-2000000000), SENDBOX_PENDING);
    script.text = "still here";
    EXPECT_EQ(poll_at(-1999999900, {OK}), SENDBOX_ACCEPTED);
    EXPECT_STREQ(comment, "still here");
}

TEST_F(SendboxCore, KeyThenOkInTheExpiryPollAccepts)
{
    open_at(0);
    script.text = "x";
    EXPECT_EQ(poll_at(120001, {KEY, OK}), SENDBOX_ACCEPTED);
    EXPECT_STREQ(comment, "x");
}

// Enter typed in the comment field: the key is the one that decides, and
// it disarms the time-out before expiry is judged.
TEST_F(SendboxCore, EnterInTheCommentInTheExpiryPollAccepts)
{
    open_at(0);
    EXPECT_EQ(poll_at(130000, {ENTER_IN_COMMENT}), SENDBOX_ACCEPTED);
}

TEST_F(SendboxCore, ClicksAndOtherMessagesDoNotDisarm)
{
    open_at(0);
    EXPECT_EQ(poll_at(60000, {CLICK, PAINT, CLICK}), SENDBOX_PENDING);
    EXPECT_EQ(core.armed, 1);
    EXPECT_EQ(poll_at(120001), SENDBOX_DECLINED);
}

TEST_F(SendboxCore, AKeyLongBeforeExpiryStopsTheTimeOutForGood)
{
    open_at(0);
    EXPECT_EQ(poll_at(100, {CLICK, KEY}), SENDBOX_PENDING);
    for (int32_t now : {120001, 1000000, INT32_MAX, INT32_MIN, -1})
        EXPECT_EQ(poll_at(now), SENDBOX_PENDING) << now;
}

// The drain ends with the message that changed the state; the rest stays
// queued for the window's destruction.
TEST_F(SendboxCore, LaterMessagesStayQueued)
{
    open_at(0);
    EXPECT_EQ(poll_at(10, {PAINT, CANCEL, OK, KEY, PAINT}), SENDBOX_DECLINED);
    EXPECT_EQ(script.taken, 2);
    EXPECT_EQ(script.queue.size(), 3u);
}

TEST_F(SendboxCore, AllWaitingMessagesAreDrainedWhileUndecided)
{
    open_at(0);
    EXPECT_EQ(poll_at(10, {PAINT, CLICK, PAINT, CLICK}), SENDBOX_PENDING);
    EXPECT_EQ(script.taken, 4);
    EXPECT_TRUE(script.queue.empty());
}

TEST_F(SendboxCore, CommentIsCutTo69BytesAndTerminated)
{
    open_at(0);
    script.text = std::string(75, 'c');
    EXPECT_EQ(poll_at(10, {OK}), SENDBOX_ACCEPTED);
    EXPECT_EQ(strlen(comment), 69u);
    EXPECT_EQ(std::string(comment), std::string(69, 'c'));
    for (size_t i = SENDBOX_COMMENT_MAX; i < sizeof comment; i++)
        EXPECT_EQ(comment[i], '#') << "written past the limit at " << i;
}

// The terminator is stored whatever the copy did.
TEST_F(SendboxCore, TerminatorAtTheLimitWhateverWasCopied)
{
    open_at(0);
    script.overfill = true;
    EXPECT_EQ(poll_at(10, {OK}), SENDBOX_ACCEPTED);
    EXPECT_EQ(comment[SENDBOX_COMMENT_MAX - 1], '\0');
    EXPECT_EQ(strlen(comment), 69u);
    EXPECT_EQ(comment[SENDBOX_COMMENT_MAX], '#');
}

TEST_F(SendboxCore, EmptyCommentComesBackEmpty)
{
    open_at(0);
    EXPECT_EQ(poll_at(10, {OK}), SENDBOX_ACCEPTED);
    EXPECT_STREQ(comment, "");
}

TEST_F(SendboxCore, BufferUntouchedUnlessAccepted)
{
    open_at(0);
    script.text = "secret";
    EXPECT_EQ(poll_at(10, {PAINT}), SENDBOX_PENDING);
    EXPECT_EQ(poll_at(20, {CANCEL}), SENDBOX_DECLINED);
    EXPECT_EQ(script.reads, 0);
    EXPECT_EQ(comment[0], '#');
}

// A limit that leaves no room for a terminator keeps the buffer as it is.
TEST_F(SendboxCore, NoRoomNoWrite)
{
    for (int32_t limit : {0, -1, INT32_MIN}) {
        sendbox_core_start(&core, 0, limit, SENDBOX_TIMEOUT_S);
        script.text = "abc";
        EXPECT_EQ(poll_at(10, {OK}), SENDBOX_ACCEPTED) << limit;
        EXPECT_EQ(comment[0], '#') << limit;
    }
    sendbox_core_start(&core, 0, 1, SENDBOX_TIMEOUT_S);
    EXPECT_EQ(poll_at(10, {OK}), SENDBOX_ACCEPTED);
    EXPECT_EQ(comment[0], '\0');
    EXPECT_EQ(comment[1], '#');
}

TEST_F(SendboxCore, NullCommentBufferIsSkipped)
{
    open_at(0);
    script.queue.push_back(OK);
    EXPECT_EQ(sendbox_core_poll(&core, &src, nullptr), SENDBOX_ACCEPTED);
    EXPECT_EQ(script.reads, 0);
}

// A dialog that was never opened, or is gone, cannot be answered: polls
// decline at once rather than keep the caller waiting for ever.
TEST_F(SendboxCore, WithoutAnOpenDialogPollsDecline)
{
    script.queue.push_back(OK);
    EXPECT_EQ(sendbox_core_poll(&core, &src, comment), SENDBOX_DECLINED);
    EXPECT_EQ(script.taken, 0);
    open_at(0);
    sendbox_core_stop(&core);
    EXPECT_EQ(sendbox_core_poll(&core, &src, comment), SENDBOX_DECLINED);
    EXPECT_EQ(script.taken, 0);
    EXPECT_EQ(comment[0], '#');
}

TEST_F(SendboxCore, NullArgumentsAreRefused)
{
    open_at(0);
    EXPECT_EQ(sendbox_core_poll(nullptr, &src, comment), SENDBOX_DECLINED);
    EXPECT_EQ(sendbox_core_poll(&core, nullptr, comment), SENDBOX_DECLINED);
    sendbox_source empty{};
    EXPECT_EQ(sendbox_core_poll(&core, &empty, comment), SENDBOX_DECLINED);
    sendbox_core_start(nullptr, 0, 70, 120);
    sendbox_core_decide(nullptr, 1);
    sendbox_core_stop(nullptr);
    EXPECT_EQ(core.state, SENDBOX_PENDING);
}

TEST_F(SendboxCore, RestartingClearsTheEarlierDialog)
{
    open_at(0);
    EXPECT_EQ(poll_at(10, {KEY, CANCEL}), SENDBOX_DECLINED);
    open_at(1000);
    EXPECT_EQ(core.state, SENDBOX_PENDING);
    EXPECT_EQ(core.armed, 1);
    EXPECT_EQ(poll_at(121000), SENDBOX_PENDING);
    EXPECT_EQ(poll_at(121001), SENDBOX_DECLINED);
}

} // namespace
