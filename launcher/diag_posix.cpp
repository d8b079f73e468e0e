/* diag_posix.cpp - where the sender's diagnostic line goes on POSIX
 * systems: standard error, in one write so that lines of two processes
 * sharing a terminal do not mix. */
#include "launcher/launch.h"

#include <errno.h>
#include <unistd.h>

extern "C" void launch_diag_write(const char *line, uint32_t len)
{
    ssize_t n;
    do {
        n = write(STDERR_FILENO, line, len);
    } while (n < 0 && errno == EINTR);
}
