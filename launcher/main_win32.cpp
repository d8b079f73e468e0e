/* main_win32.cpp - the sender's GUI entry point on Windows.
 *
 * The runtime start-up hands over the show-window value it took from the
 * process's start-up information (STARTF_USESHOWWINDOW: wShowWindow, else
 * SW_SHOWDEFAULT). The command-line tail is not used: the whole command
 * line, program path included, is split afresh. */
#include <windows.h>

#include "launcher/launch.h"
#include "util/kern.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR tail, int show)
{
    (void)instance;
    (void)previous;
    (void)tail;
    launch_show_cmd = show;
    char *tokens[LAUNCH_MAX_TOKENS] = {NULL, NULL, NULL, NULL};
    int32_t count = split_args(kern_get_command_line(), tokens, LAUNCH_MAX_TOKENS);
    return report_run(count, tokens);
}
