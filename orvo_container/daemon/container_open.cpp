// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * container_open.cpp: where the daemon obtains its LXC container objects.
 */
#include "containerd.h"

namespace {

lxc_container *container_open_default(const char *name)
{
    return lxc_container_new(name, nullptr);
}

} // namespace

lxc_container *(*container_open)(const char *name) = container_open_default;

lxc_container *container_object_own(lxc_container *c)
{
    return container_open == container_open_default ? nullptr : c;
}
