/* fake_sbdclnt.cpp - the report client as a script of step results. */
#include "launcher/launch.h"
#include "launcher/tests/fake_kern.h"
#include "launcher/tests/fake_run.h"
#include "sbd/sbdclnt.h"
#include "util/clock.h"

fake_sbdclnt_state fake_sbdclnt;
static sbdclnt fake_client;

void fake_run_reset(void)
{
    fake_sendbox = fake_sendbox_state();
    fake_sbdclnt = fake_sbdclnt_state();
}

static sbdclnt *fake_sbdclnt_open(const uint8_t *data, uint32_t n, const char *host, int port)
{
    fake_sbdclnt.opens++;
    fake_sbdclnt.n = n;
    fake_sbdclnt.data.assign(data, data + (n <= 1024 ? n : 0));
    fake_sbdclnt.host = host ? host : "(null)";
    fake_sbdclnt.port = port;
    fake_sbdclnt.opened_at = fake_kern.now;
    fake_sbdclnt.sleeps_at_open = fake_kern.sleeps;
    return fake_sbdclnt.open_fails ? nullptr : &fake_client;
}

static int fake_sbdclnt_step(sbdclnt *clnt)
{
    if (clnt != &fake_client) fake_sbdclnt.bad_handle = true;
    size_t i = (size_t)fake_sbdclnt.steps++;
    fake_sbdclnt.step_times.push_back(fake_kern.now);
    fake_kern.now = clock_add(fake_kern.now, fake_sbdclnt.step_cost_ms);
    int r = i < fake_sbdclnt.steps_script.size() ? fake_sbdclnt.steps_script[i] : fake_sbdclnt.step_after;
    return r == FAKE_STEP_N ? (int)fake_sbdclnt.n : r;
}

static void fake_sbdclnt_close(sbdclnt *clnt)
{
    if (clnt != &fake_client) fake_sbdclnt.bad_handle = true;
    fake_sbdclnt.closes++;
    fake_sbdclnt.sleeps_at_close = fake_kern.sleeps;
}

const sbdclnt_ops fake_sbdclnt_ops = {fake_sbdclnt_open, fake_sbdclnt_step, fake_sbdclnt_close};
const launch_ops fake_launch_ops = {&fake_sendbox_ops, &fake_sbdclnt_ops};
