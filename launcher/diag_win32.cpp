/* diag_win32.cpp - where the sender's diagnostic line goes on Windows:
 * to a debugger (OutputDebugStringA, which DebugView and debuggers show
 * even for a program without a console), and to the standard error handle
 * the launching process gave, when it gave one: a GUI program has none of
 * its own. */
#include <windows.h>

#include "launcher/launch.h"

extern "C" void launch_diag_write(const char *line, uint32_t len)
{
    char copy[256];
    if (len < sizeof copy) {
        /* OutputDebugStringA takes a terminated string. */
        for (uint32_t i = 0; i < len; i++) copy[i] = line[i];
        copy[len] = '\0';
        OutputDebugStringA(copy);
    }
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err == NULL || err == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(err, line, len, &written, NULL);
}
