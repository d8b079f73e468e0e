// sendbox_expect.h - what the dialog says for each kind of report, spelled
// out as the player reads it, for the tests of every front end (the
// desktop one, the Windows one) to check theirs against.
#ifndef LAUNCHER_TESTS_SENDBOX_EXPECT_H
#define LAUNCHER_TESTS_SENDBOX_EXPECT_H

#include <stdint.h>

#include "launcher/sendbox.h"

struct SendboxMessageCase {
    int32_t kind;
    const char *message;
};

static const SendboxMessageCase SENDBOX_MESSAGE_CASES[] = {
    {SENDBOX_KIND_CRASH, "Your game terminated abruptly.\nReport problem to Morvendale?"},
    {SENDBOX_KIND_NONFATAL, "Your game found a problem and goes on.\nReport problem to Morvendale?"},
};

#endif
