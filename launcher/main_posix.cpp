/* main_posix.cpp - the sender's entry point on POSIX systems: the
 * arguments are the tokens, as the split gives them on Windows from the
 * whole command line; the dialog is shown the default way.
 *
 * No Windows token ever holds a double quote (the split has no escape for
 * one), so an argument holding one is refused before anything else
 * happens: the same launches are accepted on both systems. */
#include "launcher/launch.h"
#include "util/kern.h"

int main(int argc, char **argv)
{
    if (!launch_args_faithful(argc, argv)) {
        launch_diag(LAUNCH_QUOTED_ARG);
        return LAUNCH_EXIT_FAILED;
    }
    launch_show_cmd = KERN_SW_SHOWDEFAULT;
    char *tokens[LAUNCH_MAX_TOKENS] = {nullptr, nullptr, nullptr, nullptr};
    int32_t count = launch_args_tokens(argc, argv, tokens, LAUNCH_MAX_TOKENS);
    return report_run(count, tokens);
}
