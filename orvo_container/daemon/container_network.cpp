// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * container_network.cpp: a change of a record's bridge group, area link or
 * simulator flag is applied by the appliance's management script, started
 * once per delivered change. The daemon does not wait for it: the script
 * may take long, and the loop must keep serving other containers.
 */
#include "containerd.h"

#include <syslog.h>

namespace {

constexpr const char *CONTAINER_MANAGE = "/usr/bin/orvo_container_manage";

// What both network handlers do: the trace point that routine and line name
// (each handler keeps its own), then the script with word. Always true.
bool container_network_change(const char *routine, int line, const char *word, const char *path,
                              const char *value)
{
    container_gstr name(container_name_from_path(path));
    if (!name)
        return true;
    CONTAINER_TRACE(routine, line, "container=%s value=%s", name.get(), value);
    container_update(word, name.get());
    return true;
}

} // namespace

bool container_bridge_change(const char *path, const char *value)
{
    return container_network_change("container_bridge_change", 411, "bridge", path, value);
}

bool container_link_change(const char *path, const char *value)
{
    return container_network_change("container_link_change", 434, "arealink", path, value);
}

void container_update(const char *word, const char *name)
{
    const char *argv[] = {CONTAINER_MANAGE, word, name, nullptr};
    GError *error = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the script itself, so no
    // exited script is left behind as a zombie of the daemon.
    if (!g_spawn_async(
            nullptr, const_cast<gchar **>(argv), nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
            nullptr, nullptr, nullptr, &error))
        syslog(LOG_ERR, "Failed to update %s on %s", word, name);
    g_clear_error(&error);
}
