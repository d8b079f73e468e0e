/* sendbox_core.cpp - the consent dialog's state, time-out and poll order,
 * shared by the Windows dialog and the terminal dialog. */
#include "launcher/sendbox_core.h"

#include "launcher/sendbox.h"
#include "sendbox_product.h"
#include "util/clock.h"

extern "C" const char *sendbox_message(int32_t kind)
{
    return kind == SENDBOX_KIND_NONFATAL ? SENDBOX_MESSAGE_NONFATAL : SENDBOX_MESSAGE;
}

extern "C" void sendbox_core_start(sendbox_core *core, int32_t t0, int32_t limit,
                                   int32_t timeout_s)
{
    if (!core) return;
    core->open = 1;
    core->state = SENDBOX_PENDING;
    core->limit = limit;
    core->armed = 0;
    core->deadline = 0;
    if (timeout_s > 0) {
        if (timeout_s > SENDBOX_TIMEOUT_MAX_S) timeout_s = SENDBOX_TIMEOUT_MAX_S;
        /* A separate flag, not a zero deadline, marks the time-out as off:
         * the clock wraps, so t0 + timeout may well come out as 0. */
        core->deadline = clock_add(t0, timeout_s * 1000);
        core->armed = 1;
    }
}

extern "C" void sendbox_core_decide(sendbox_core *core, int32_t state)
{
    if (!core) return;
    core->state = state;
}

extern "C" int sendbox_core_poll(sendbox_core *core, const sendbox_source *src, char *comment)
{
    if (!core || !src || !src->next || !core->open) return SENDBOX_DECLINED;

    const int32_t entry = core->state;
    const int32_t now = clock_ms();

    /* Stop at the message that changed the state: what follows stays
     * queued for the window's destruction. */
    while (core->state == entry) {
        int kind = src->next(src->ctx);
        if (kind == SENDBOX_MSG_NONE) break;
        if (kind == SENDBOX_MSG_COMMENT_KEY && core->armed) core->armed = 0;
    }

    if (core->state == SENDBOX_ACCEPTED && comment && core->limit >= 1) {
        comment[0] = '\0';
        if (src->read_comment) src->read_comment(src->ctx, comment, core->limit);
        comment[core->limit - 1] = '\0';
    }

    /* Expiry is judged by the clock read before any message was handled,
     * so an OK in the poll that first sees the deadline passed declines. */
    if (core->armed && clock_diff(now, core->deadline) > 0) core->state = SENDBOX_DECLINED;
    return core->state;
}

extern "C" void sendbox_core_stop(sendbox_core *core)
{
    if (!core) return;
    core->open = 0;
    core->armed = 0;
}

/* Every platform's dialog goes by the same three names. */
extern "C" const sendbox_ops sendbox_platform = {sendbox_open_kind, sendbox_poll, sendbox_close};
