/* main_posix.cpp - the sender's entry point on POSIX systems: the command
 * line is rebuilt from argv in the Windows form and split like there; the
 * dialog is shown the default way.
 *
 * The rebuilt line quotes an argument that holds a blank, but the split
 * has no escape for a double quote: an argument holding one would come
 * apart into tokens of its own (a host, a port, data), so such a launch
 * is refused before anything else happens. */
#include "launcher/launch.h"
#include "util/kern.h"

int main(int argc, char **argv)
{
    if (!launch_args_faithful(argc, argv)) {
        launch_diag(LAUNCH_QUOTED_ARG);
        return 1;
    }
    kern_set_args(argc, argv);
    launch_show_cmd = KERN_SW_SHOWDEFAULT;
    char *tokens[LAUNCH_MAX_TOKENS] = {nullptr, nullptr, nullptr, nullptr};
    int32_t count = split_args(kern_get_command_line(), tokens, LAUNCH_MAX_TOKENS);
    return report_run(count, tokens);
}
