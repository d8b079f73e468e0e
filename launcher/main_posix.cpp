/* main_posix.cpp - the sender's entry point on POSIX systems: the command
 * line is rebuilt from argv in the Windows form and split like there; the
 * dialog is shown the default way. */
#include "launcher/launch.h"
#include "util/kern.h"

int main(int argc, char **argv)
{
    kern_set_args(argc, argv);
    launch_show_cmd = KERN_SW_SHOWDEFAULT;
    char *tokens[LAUNCH_MAX_TOKENS] = {nullptr, nullptr, nullptr, nullptr};
    int32_t count = split_args(kern_get_command_line(), tokens, LAUNCH_MAX_TOKENS);
    return report_run(count, tokens);
}
