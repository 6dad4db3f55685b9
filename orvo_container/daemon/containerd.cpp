// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * containerd.cpp: start-up, the event loop and shutdown of orvo_containerd.
 *
 * The daemon acts only on changes: it registers its watches and then waits
 * in the main loop, so records that exist when it starts are left as they
 * are until one of their leaves is written again. SIGTERM and SIGINT end it
 * with exit status 0; the watches go in the order they came and pending
 * forced stops are cancelled, so containers asked to shut down are not
 * forced off by a daemon that is going away.
 */
#include "containerd.h"

#include <array>
#include <cerrno>
#include <csignal>

#include <glib-unix.h>
#include <unistd.h>

#include "veldrin.h"

namespace {

struct container_watch {
    const char *pattern;
    veldrin_watch_cb handler;
};

// Registered, and unregistered, in this order.
constexpr std::array container_watches = {
    container_watch{"/orvo-container/containers/*/name", container_name_change},
    container_watch{"/orvo-container/containers/*/bridge-group", container_bridge_change},
    container_watch{"/orvo-container/containers/*/area-link", container_link_change},
    container_watch{"/orvo-container/containers/*/simulator", container_link_change},
    container_watch{"/orvo-container/containers/*/state", container_state_change},
};

GMainLoop *daemon_loop = nullptr;

gboolean daemon_quit(gpointer)
{
    g_main_loop_quit(daemon_loop);
    return G_SOURCE_CONTINUE;
}

gboolean store_fd_ready(GIOChannel *channel, GIOCondition, gpointer)
{
    // The byte only wakes the loop; the store hands the changes over
    // inside veldrin_process, whatever the read gave.
    const int fd = g_io_channel_unix_get_fd(channel);
    unsigned char scratch;
    ssize_t n;
    do {
        n = read(fd, &scratch, 1);
    } while (n < 0 && errno == EINTR);
    (void)veldrin_process(true);
    return G_SOURCE_CONTINUE;
}

void container_watches_set(bool watch)
{
    for (const container_watch &w : container_watches) {
        if (watch)
            (void)veldrin_watch(w.pattern, w.handler);
        else
            (void)veldrin_unwatch(w.pattern, w.handler);
    }
}

} // namespace

int main()
{
    daemon_loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, daemon_quit, nullptr);
    g_unix_signal_add(SIGINT, daemon_quit, nullptr);

    (void)veldrin_init(false);
    // Without a descriptor no change can reach the daemon, but it keeps
    // running so that a supervisor sees it up and can restart it.
    const int fd = veldrin_process(true);
    if (fd >= 0) {
        GIOChannel *channel = g_io_channel_unix_new(fd);
        g_io_add_watch(channel, G_IO_IN, store_fd_ready, nullptr);
        g_io_channel_unref(channel);
    }

    container_watches_set(true);
    stop_timers = stop_timers_new();

    g_main_loop_run(daemon_loop);

    container_watches_set(false);
    g_hash_table_destroy(stop_timers);
    stop_timers = nullptr;
    g_main_loop_unref(daemon_loop);
    daemon_loop = nullptr;
    return 0;
}
