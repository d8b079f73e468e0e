/* sbdsock.cpp - dispatch of the socket layer through the replaceable table. */
#include "sbd/sbdsock.h"

#include <string.h>

static const sbdsock_ops *sbdsock_in_use = &sbdsock_platform;

extern "C" const sbdsock_ops *sbdsock_current(void) { return sbdsock_in_use; }

extern "C" void sbdsock_install(const sbdsock_ops *ops)
{
    sbdsock_in_use = ops ? ops : &sbdsock_platform;
}

extern "C" void sbdsock_keep_host(sbdsock_host *out, int32_t family, int32_t length, const void *addr)
{
    memset(out, 0, sizeof *out);
    out->family = family;
    out->length = length;
    int32_t copy = length;
    if (copy < 0) copy = 0;
    if (copy > SBDSOCK_ADDR_MAX) copy = SBDSOCK_ADDR_MAX;
    memcpy(out->addr, addr, (size_t)copy);
}
