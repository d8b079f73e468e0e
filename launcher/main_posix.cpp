/* main_posix.cpp - the sender's entry point on POSIX systems: the command
 * line is rebuilt from argv in the Windows form and split like there; the
 * dialog is shown the default way.
 *
 * The rebuilt line quotes an argument that holds a blank, but the split
 * has no escape for a double quote: an argument holding one would come
 * apart into tokens of its own (a host, a port, data), so such a launch
 * is refused before anything else happens.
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
        return 1;
    }
    (void)setsid(); /* fails, harmlessly, for a process group's leader */
    kern_set_args(argc, argv);
    launch_show_cmd = KERN_SW_SHOWDEFAULT;
    char *tokens[LAUNCH_MAX_TOKENS] = {nullptr, nullptr, nullptr, nullptr};
    int32_t count = split_args(kern_get_command_line(), tokens, LAUNCH_MAX_TOKENS);
    return report_run(count, tokens);
}
