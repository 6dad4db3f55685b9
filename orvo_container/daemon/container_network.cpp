// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * container_network.cpp: a change of a record's bridge group, area link or
 * simulator flag is applied by the appliance's management script, started
 * once per delivered change. The daemon does not wait for it: the script
 * may take long, and the loop must keep serving other containers.
 */
#include "containerd.h"

#include <glib-unix.h>
#include <syslog.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char *CONTAINER_MANAGE = "/usr/bin/orvo_container_manage";

// What both network handlers do: the trace point that routine and line name
// (each handler keeps its own), then the script with word. Always true.
bool container_network_change(const char *routine, int line, const char *word, const char *path,
                              const char *value)
{
    glib_str_ptr name(container_name_from_path(path));
    if (!name)
        return true;
    CONTAINER_TRACE(routine, line, "container=%s value=%s", name.get(), value);
    container_update(word, name.get());
    return true;
}

// Reaps one ended script; its process descriptor became readable.
gboolean container_update_reap(gint pidfd, GIOCondition, gpointer data)
{
    (void)waitpid(GPOINTER_TO_INT(data), nullptr, WNOHANG);
    (void)close(pidfd);
    return G_SOURCE_REMOVE;
}

void container_update_reap_child(GPid pid, gint, gpointer)
{
    g_spawn_close_pid(pid);
}

// The daemon reaps the script itself, on the main loop, once it has ended,
// so no ended script stays behind as a zombie. A process descriptor tells
// when without a SIGCHLD handler, whose signals would break the daemon's
// blocking LXC and store calls short; GLib's child watch, which installs
// one, only where the kernel has no process descriptors.
void container_update_reap_later(GPid pid)
{
    const int pidfd = pidfd_open(pid, 0);
    if (pidfd >= 0)
        g_unix_fd_add(pidfd, G_IO_IN, container_update_reap, GINT_TO_POINTER(pid));
    else
        g_child_watch_add(pid, container_update_reap_child, nullptr);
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
    auto flags = static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    // GLib starts a program with one posix_spawn only when it neither closes
    // descriptors in the child nor reaps through an intermediate process;
    // otherwise it forks twice and waits for the exec. Marking every
    // descriptor above standard error close-on-exec (one system call) keeps
    // the script from inheriting any, as closing them in the child would.
    const bool direct = close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
    if (direct)
        flags = static_cast<GSpawnFlags>(flags | G_SPAWN_LEAVE_DESCRIPTORS_OPEN |
                                         G_SPAWN_DO_NOT_REAP_CHILD);
    GPid pid = 0;
    GError *error = nullptr;
    if (!g_spawn_async(nullptr, const_cast<gchar **>(argv), nullptr, flags, nullptr, nullptr,
                       direct ? &pid : nullptr, &error))
        syslog(LOG_ERR, "Failed to update %s on %s", word, name);
    else if (direct)
        container_update_reap_later(pid);
    g_clear_error(&error);
}
