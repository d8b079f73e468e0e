/* fake_sendbox.cpp - the consent dialog as a script of poll results. */
#include <string.h>

#include "launcher/sendbox.h"
#include "launcher/tests/fake_kern.h"
#include "launcher/tests/fake_run.h"

fake_sendbox_state fake_sendbox;

/* A run that polls this often is stuck: decline so the test ends. */
#define FAKE_SENDBOX_POLL_LIMIT 100000

static int fake_sendbox_open(int32_t kind, int32_t show, const char *text, int32_t limit,
                             int32_t timeout_s)
{
    fake_sendbox.opens++;
    fake_sendbox.kind = kind;
    fake_sendbox.show = show;
    fake_sendbox.text = text ? text : "(null)";
    fake_sendbox.limit = limit;
    fake_sendbox.timeout_s = timeout_s;
    return fake_sendbox.open_result;
}

static int fake_sendbox_poll(char *comment)
{
    int i = fake_sendbox.polls++;
    if (i >= FAKE_SENDBOX_POLL_LIMIT) return SENDBOX_DECLINED;
    const std::vector<int> &s = fake_sendbox.polls_script;
    int state = s.empty() ? SENDBOX_PENDING : s[(size_t)i < s.size() ? (size_t)i : s.size() - 1];
    if (state == SENDBOX_ACCEPTED) {
        size_t limit = fake_sendbox.limit > 0 ? (size_t)fake_sendbox.limit : 1;
        memset(comment, 0, limit);
        size_t len = fake_sendbox.comment.size();
        if (len > limit - 1) len = limit - 1;
        memcpy(comment, fake_sendbox.comment.data(), len);
        if (fake_sendbox.on_accept) fake_sendbox.on_accept();
    }
    return state;
}

static void fake_sendbox_close(void)
{
    fake_sendbox.closes++;
    fake_sendbox.sleeps_at_close = fake_kern.sleeps;
}

const sendbox_ops fake_sendbox_ops = {fake_sendbox_open, fake_sendbox_poll, fake_sendbox_close};
