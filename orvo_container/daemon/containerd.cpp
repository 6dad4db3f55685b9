// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * containerd.cpp: start-up, the event loop and shutdown of orvo_containerd.
 *
 * The daemon acts only on changes: it registers its watches and then waits
 * in the main loop, so records that exist when it starts are left as they
 * are until one of their leaves is written again. SIGTERM and SIGINT end it
 * with exit status 0; the watches go in the order they came and pending
 * forced stops are cancelled, so containers asked to shut down are not
 * forced off by a daemon that is going away. A store that does not answer
 * cannot hold the daemon: once asked to end, it ends within a second.
 */
#include "containerd.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <glib-unix.h>
#include <sys/time.h>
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

// How long the daemon may take to end once it is asked to. What is left to
// do by then waits on the store (registering or unregistering watches),
// and a store that takes the connection but never answers must not keep a
// supervisor's SIGTERM waiting.
constexpr suseconds_t DAEMON_QUIT_DEADLINE_US = 700 * 1000;

GMainLoop *daemon_loop = nullptr;

// True until the watches are in place and the loop is about to run.
volatile sig_atomic_t daemon_starting = 1;

// GLib's own handlers of SIGTERM and SIGINT, which daemon_signal passes on to.
struct sigaction daemon_glib_term, daemon_glib_int;

void daemon_deadline_reached(int)
{
    _exit(EXIT_SUCCESS);
}

// From now on the process ends with status 0 within the deadline, wherever
// it is. Only calls that are safe in a signal handler.
void daemon_deadline_arm()
{
    itimerval deadline{};
    deadline.it_value.tv_usec = DAEMON_QUIT_DEADLINE_US;
    (void)setitimer(ITIMER_REAL, &deadline, nullptr);
}

// Before the loop runs, a signal source is not dispatched until start-up is
// over, which may wait on the store: the deadline starts with the signal.
// GLib's handler is called as well, so that a start-up that does end quits
// through daemon_quit and leaves in order.
void daemon_signal(int sig, siginfo_t *info, void *context)
{
    if (daemon_starting)
        daemon_deadline_arm();
    const struct sigaction &glib = sig == SIGTERM ? daemon_glib_term : daemon_glib_int;
    if ((glib.sa_flags & SA_SIGINFO) != 0)
        glib.sa_sigaction(sig, info, context);
    else if (glib.sa_handler != SIG_DFL && glib.sa_handler != SIG_IGN)
        glib.sa_handler(sig);
}

void daemon_signals_wrap()
{
    struct sigaction deadline {};
    deadline.sa_handler = daemon_deadline_reached;
    sigemptyset(&deadline.sa_mask);
    (void)sigaction(SIGALRM, &deadline, nullptr);

    struct sigaction wrapped {};
    wrapped.sa_sigaction = daemon_signal;
    wrapped.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&wrapped.sa_mask);
    (void)sigaction(SIGTERM, &wrapped, &daemon_glib_term);
    (void)sigaction(SIGINT, &wrapped, &daemon_glib_int);
}

gboolean daemon_quit(gpointer)
{
    daemon_deadline_arm();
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
    daemon_signals_wrap();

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

    daemon_starting = 0;
    g_main_loop_run(daemon_loop);

    container_watches_set(false);
    g_hash_table_destroy(stop_timers);
    stop_timers = nullptr;
    g_main_loop_unref(daemon_loop);
    daemon_loop = nullptr;
    return 0;
}
