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
 *
 * The loop never waits on the store or on a child: the store's client is
 * set up, and the watches registered and unregistered, on a thread of
 * their own, and slow work runs in children (container_queue.cpp). So a
 * signal is served at once in every phase, and the daemon waits for the
 * store's last answers only as long as they come promptly (DAEMON_QUIT_WAIT
 * and DAEMON_QUIT_STEP_WAIT) before it ends all the same.
 */
#include "containerd.h"

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <glib-unix.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// How long leaving in order may wait on the store (the watches'
// unregistration, a registration or a reading still under way): one that
// takes the connection but never answers must not keep a supervisor's
// SIGTERM waiting. A store that answers takes a few milliseconds a step;
// one that has not taken a step for DAEMON_QUIT_STEP_WAIT is taken as not
// answering, and the daemon ends without the rest: the store forgets a
// client's watches with its connection anyway.
constexpr auto DAEMON_QUIT_WAIT = std::chrono::milliseconds(400);
constexpr auto DAEMON_QUIT_STEP_WAIT = std::chrono::milliseconds(150);

GMainLoop *daemon_loop = nullptr;
std::thread daemon_store_thread;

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

// Registers or unregisters the watch table in its order; after_each runs
// after each call (the leaving thread counts its steps with it).
void container_watches_set(bool watch, const std::function<void()> &after_each = {})
{
    for (const container_watch &w : container_watches) {
        if (watch)
            (void)veldrin_watch(w.pattern, w.handler);
        else
            (void)veldrin_unwatch(w.pattern, w.handler);
        if (after_each)
            after_each();
    }
}

gboolean daemon_store_ready(gpointer)
{
    if (daemon_store_thread.joinable())
        daemon_store_thread.join();
    store_resync_start();
    return G_SOURCE_REMOVE;
}

// On the store thread: connect, take the notification descriptor, watch.
// No handler runs before the descriptor is served by the loop, and the
// loop serves it only from the moment it is added here.
void daemon_store_setup()
{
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
    g_idle_add(daemon_store_ready, nullptr);
}

// Leaves the store in order, within DAEMON_QUIT_WAIT and while each step
// takes less than DAEMON_QUIT_STEP_WAIT: true when it did.
bool daemon_store_leave()
{
    // Shared with the leaving thread, which may outlive this call when the
    // store does not answer; then it stays with the process.
    struct leave_state {
        std::mutex mutex;
        std::condition_variable step_cv;
        unsigned steps = 0;
        bool done = false;
    };
    auto *state = new leave_state;
    auto step = [state](bool last) {
        std::lock_guard lock(state->mutex);
        ++state->steps;
        state->done = last;
        state->step_cv.notify_all();
    };
    std::thread leaving([step] {
        if (daemon_store_thread.joinable())
            daemon_store_thread.join();
        store_resync_stop();
        step(false);
        container_watches_set(false, [&step] { step(false); });
        step(true);
    });
    const auto deadline = std::chrono::steady_clock::now() + DAEMON_QUIT_WAIT;
    std::unique_lock lock(state->mutex);
    for (;;) {
        const unsigned seen = state->steps;
        const auto until =
            std::min(deadline, std::chrono::steady_clock::now() + DAEMON_QUIT_STEP_WAIT);
        state->step_cv.wait_until(lock, until, [&] { return state->done || state->steps != seen; });
        if (state->done || state->steps == seen || std::chrono::steady_clock::now() >= deadline)
            break;
    }
    const bool done = state->done;
    lock.unlock();
    if (!done) {
        leaving.detach();
        return false;
    }
    leaving.join();
    delete state;
    return true;
}

} // namespace

int main()
{
    // The system log's defaults stay (the program's name, facility user),
    // but its connection is made now: a daemon out of descriptors could
    // not open one later to tell that it is.
    openlog(nullptr, LOG_NDELAY, LOG_USER);
    // Before anything of the store or LXC: a second daemon would act on
    // every change again.
    std::string why;
    if (!daemon_lock_take(&why)) {
        syslog(LOG_ERR, "%s", why.c_str());
        fprintf(stderr, "orvo_containerd: %s\n", why.c_str());
        return EXIT_FAILURE;
    }
    daemon_loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, daemon_quit, nullptr);
    g_unix_signal_add(SIGINT, daemon_quit, nullptr);
    stop_timers = stop_timers_new();
    // The inits of containers started by an earlier daemon, whose end is
    // still to be told.
    container_end_resume();

    daemon_store_thread = std::thread(daemon_store_setup);
    g_main_loop_run(daemon_loop);

    container_jobs_end();
    const bool left = daemon_store_leave();
    g_hash_table_destroy(stop_timers);
    stop_timers = nullptr;
    if (!left)
        _exit(EXIT_SUCCESS); // threads still wait on the store: no exit handlers
    g_main_loop_unref(daemon_loop);
    daemon_loop = nullptr;
    return 0;
}
