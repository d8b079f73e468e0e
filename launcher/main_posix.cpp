/* main_posix.cpp - the sender's entry point on POSIX systems: the
 * arguments are the tokens, as the split gives them on Windows from the
 * whole command line; the dialog is shown the default way.
 *
 * No Windows token ever holds a double quote (the split has no escape for
 * one), so an argument holding one is refused before anything else
 * happens: the same launches are accepted on both systems.
 *
 * The sender starts a session of its own (when it is not already the
 * leader of a process group, as when a shell starts it): the game that
 * started it may go on, exit, or hand its terminal back to a shell, and
 * the dialog still asks. In the game's process group it would be stopped
 * at its first read once a shell has the terminal again, and hung up when
 * the game led the terminal's session. The terminal stays its standard
 * input and output; it is simply no longer its controlling terminal. */
#include "launcher/launch.h"
#include "util/kern.h"

#include <unistd.h>

int main(int argc, char **argv)
{
    if (!launch_args_faithful(argc, argv)) {
        launch_diag(LAUNCH_QUOTED_ARG);
        return LAUNCH_EXIT_FAILED;
    }
    (void)setsid(); /* fails, harmlessly, for a process group's leader */
    launch_show_cmd = KERN_SW_SHOWDEFAULT;
    char *tokens[LAUNCH_MAX_TOKENS] = {nullptr, nullptr, nullptr, nullptr};
    int32_t count = launch_args_tokens(argc, argv, tokens, LAUNCH_MAX_TOKENS);
    return report_run(count, tokens);
}
