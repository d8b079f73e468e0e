/* fake_run.h - scripted stand-ins for the consent dialog and the report
 * client, handed to the run as its table (fake_launch_ops) in place of
 * the real ones. They record how the run called them. */
#ifndef LAUNCHER_TESTS_FAKE_RUN_H
#define LAUNCHER_TESTS_FAKE_RUN_H

#include <stdint.h>

#include "launcher/launch.h"

#include <string>
#include <vector>

struct fake_sendbox_state {
    int open_result = 0;
    /* States returned by successive polls; the last one repeats. */
    std::vector<int> polls_script = {1};
    std::string comment;             /* handed back on an accepted poll */
    void (*on_accept)(void) = nullptr; /* runs when a poll accepts */

    int opens = 0, polls = 0, closes = 0;
    int32_t kind = -1, show = -1, limit = -1, timeout_s = -1;
    std::string text;
    int sleeps_at_close = -1;        /* fake kernel sleeps when closed */
};

/* A step result that stands for "the n the client was opened with". */
#define FAKE_STEP_N (-1000000)

struct fake_sbdclnt_state {
    bool open_fails = false;
    /* Results of successive steps; once used up, step_after repeats. */
    std::vector<int> steps_script;
    int step_after = 0;
    int32_t step_cost_ms = 0;        /* clock advance inside each step */

    int opens = 0, steps = 0, closes = 0;
    std::vector<uint8_t> data;
    uint32_t n = 0;
    std::string host;
    int port = -1;
    int32_t opened_at = 0;           /* fake clock at the open */
    int sleeps_at_open = -1;         /* fake kernel sleeps at the open */
    int sleeps_at_close = -1;
    std::vector<int32_t> step_times; /* fake clock at each step */
    bool bad_handle = false;         /* step or close got another pointer */
};

extern fake_sendbox_state fake_sendbox;
extern fake_sbdclnt_state fake_sbdclnt;

/* The fakes as tables: the dialog, the client, and both for the run. */
extern const sendbox_ops fake_sendbox_ops;
extern const sbdclnt_ops fake_sbdclnt_ops;
extern const launch_ops fake_launch_ops;

void fake_run_reset(void);

#endif
