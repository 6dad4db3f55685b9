// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * interface.cpp: the appliance's interface library, reduced to what this
 * system asks of it: the kernel's index of a named interface.
 */
#include "interface.h"

#include <net/if.h>

#define INTERFACE_EXPORT __attribute__((visibility("default")))

// The kernel's own lookup needs no state, so there is nothing to prepare;
// the call stays because the appliance's callers make it first.
extern "C" INTERFACE_EXPORT int interface_init(void)
{
    return 0;
}

extern "C" INTERFACE_EXPORT int interface_ifindex_get(const char *ifname)
{
    if (ifname == nullptr)
        return 0;
    // if_nametoindex refuses names of IFNAMSIZ bytes or more itself, so an
    // overlong name is simply an interface that does not exist.
    return static_cast<int>(if_nametoindex(ifname));
}
