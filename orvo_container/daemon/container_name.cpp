// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * container_name.cpp: the container name carried in a store leaf path, and
 * the test that a name stays one directory below the LXC path. Both rules
 * live once in common/container_name.h, so that the daemon and the
 * library's listing read names alike.
 */
#include "containerd.h"

#include <optional>

#include "container_name.h"

char *container_name_from_path(const char *path)
{
    if (path == nullptr)
        return nullptr;
    const std::optional<std::string_view> name = container_name_from_store_path(path);
    if (!name)
        return nullptr;
    return g_strndup(name->data(), name->size());
}

bool container_name_is_safe(std::string_view name)
{
    return container_name_is_component(name);
}
