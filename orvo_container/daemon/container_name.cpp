// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * container_name.cpp: the container name carried in a store leaf path. The
 * rule lives once in common/container_name.h, so that the daemon and the
 * library's listing read names alike.
 */
#include "containerd.h"

#include <optional>
#include <string_view>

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
