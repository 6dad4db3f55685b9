// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * container_state.cpp: a record's state leaf says whether its container
 * should run. A start cancels a pending forced stop and starts the
 * container in the background; a stop asks the container to shut down
 * cleanly and forces it off 60 seconds after the latest stop request.
 */
#include "containerd.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <syslog.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Milliseconds a container gets to honour its clean shutdown request. A
// millisecond timer: GLib's whole-second timers may fire up to a quarter of
// a second early, and the forced stop must never come before the minute.
constexpr guint CONTAINER_STOP_GRACE_MS = 60 * 1000;
// Seconds a restart waits for a container being forced off.
constexpr int CONTAINER_RESTART_STOP_WAIT = 1;
constexpr int CONTAINER_START_ATTEMPTS = 5;

// The forced stop's own reference, dropped when its timer source goes,
// whether it fired, was cancelled, replaced or dropped at shutdown.
void container_stop_release(gpointer data)
{
    lxc_container_put(static_cast<lxc_container *>(data));
}

void container_state_stop(lxc_container *c, const char *name)
{
    // A container that already stopped keeps whatever forced stop is
    // pending; it finds the container stopped and only clears its entry.
    if (!c->is_running(c))
        return;
    syslog(LOG_NOTICE, "Stopping container %s", name);
    (void)c->shutdown(c, 0);
    container_stop_schedule(c, name);
}

void container_state_start(lxc_container *c, const char *name)
{
    if (g_hash_table_contains(stop_timers, name)) {
        // Still shutting down from an earlier stop: finish that now, so
        // the container comes back fresh instead of being left running
        // in the middle of its shutdown.
        if (c->is_running(c)) {
            (void)c->stop(c);
            (void)c->wait(c, "STOPPED", CONTAINER_RESTART_STOP_WAIT);
        }
        g_hash_table_remove(stop_timers, name);
    }
    if (c->is_running(c))
        return;

    syslog(LOG_NOTICE, "Starting container %s", name);
    (void)c->want_daemonize(c, true);
    (void)c->want_close_all_fds(c, true);
    container_log_init(name);
    if (!container_start_detached(c))
        syslog(LOG_ERR, "Failed to start container %s", name);
}

} // namespace

bool container_start_detached(lxc_container *c)
{
    // LXC's background start moves the process that asks for it into the
    // container's monitor groups (lxc.monitor.NAME) beside the monitor. Asked
    // by the daemon itself, that would take the daemon out of its service's
    // groups for good and keep the monitor groups busy, so that each later
    // start made another one. A child asks instead and ends, as lxc-start -d
    // does: the daemon keeps its groups and the monitor removes its own when
    // the container stops.
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        for (int attempt = 0; attempt < CONTAINER_START_ATTEMPTS; ++attempt) {
            if (c->start(c, 0, nullptr))
                _exit(EXIT_SUCCESS);
        }
        _exit(EXIT_FAILURE);
    }
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    return waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == EXIT_SUCCESS;
}

bool container_state_change(const char *path, const char *value)
{
    const bool start = container_state_is_start(value);
    glib_str_ptr name(container_name_from_path(path));
    if (!name)
        return true;
    CONTAINER_TRACE("container_state_change", 458, "container=%s value=%s", name.get(), value);

    lxc_ref c(container_open(name.get()));
    if (!c || !c->is_defined(c.get()))
        return true;
    if (start)
        container_state_start(c.get(), name.get());
    else
        container_state_stop(c.get(), name.get());
    return true;
}

void container_log_init(const char *name)
{
    const char *lxcpath = lxc_get_global_config_item("lxc.lxcpath");
    glib_str_ptr file(g_strdup_printf("/var/log/lxc/%s.log", name));
    if (!file)
        return;

    // LXC's log is process-wide: close whatever an earlier start left open,
    // set the monitor's settings, then open this container's own file only
    // while someone is tracing.
    lxc_log_close();
    lxc_log monitor = {name, lxcpath, "none", "INFO", "lxc-monitord", true};
    if (lxc_log_init(&monitor) != 0)
        CONTAINER_TRACE("container_log_init", 251,
                        "Failed to stop lxc-monitor logging for container %s", name);
    lxc_log_close();

    if (!CONTAINER_TRACE_WANTED())
        return;
    lxc_log own = {name, lxcpath, file.get(), "INFO", nullptr, false};
    if (lxc_log_init(&own) != 0)
        CONTAINER_TRACE("container_log_init", 261, "Failed to setup logging for container %s",
                        name);
}

void container_stop_schedule(lxc_container *c, const char *name)
{
    if (lxc_container_get(c) != 1)
        return;
    const guint id = g_timeout_add_full(G_PRIORITY_DEFAULT, CONTAINER_STOP_GRACE_MS,
                                        container_stop_timeout, c, container_stop_release);
    // An entry already there keeps its key and gets the new id; dropping
    // the old id cancels the older timer, so the grace counts from now.
    g_hash_table_insert(stop_timers, g_strdup(name), GUINT_TO_POINTER(id));
}

gboolean container_stop_timeout(gpointer data)
{
    auto *c = static_cast<lxc_container *>(data);
    if (c->is_running(c) && !c->stop(c))
        syslog(LOG_ERR, "Failed to stop container %s", c->name);
    // Removing the entry removes this very source; GLib holds the callback
    // data until the dispatch returns, so c stays valid to the end and its
    // reference is dropped once, by container_stop_release.
    g_hash_table_remove(stop_timers, c->name);
    return G_SOURCE_REMOVE;
}
