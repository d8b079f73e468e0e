/* sbdsock.cpp - dispatch of the socket layer through the replaceable table. */
#include "sbd/sbdsock.h"

static const sbdsock_ops *sbdsock_in_use = &sbdsock_platform;

extern "C" const sbdsock_ops *sbdsock_current(void) { return sbdsock_in_use; }

extern "C" void sbdsock_install(const sbdsock_ops *ops)
{
    sbdsock_in_use = ops ? ops : &sbdsock_platform;
}
