// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * containerd.cpp: start-up, the event loop and shutdown of orvo_containerd.
 *
 * The daemon acts only on changes: it registers its watches and then waits
 * in the main loop. After a boot it acts on changes from then on, so
 * records that exist are left as they are until one of their leaves is
 * written again; after a restart of its own it resumes after the last
 * change it acted on (store_watch.cpp), so what was written while it was
 * down is acted on, once. SIGTERM and SIGINT end it
 * with exit status 0; the watches go in the order they came and pending
 * forced stops are cancelled, so containers asked to shut down are not
 * forced off by a daemon that is going away.
 *
 * The loop never waits on the store or on a child: the store's client is
 * set up, and the watches registered and unregistered, on the store worker
 * (store_worker.cpp), and slow work runs in children (container_queue.cpp). So a
 * signal is served at once in every phase, and the daemon waits for the
 * store's last answers only as long as they come promptly (DAEMON_QUIT_WAIT
 * and DAEMON_QUIT_STEP_WAIT) before it ends all the same.
 */
#include "containerd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <memory>
#include <thread>

#include <glib-unix.h>
#include <syslog.h>
#include <unistd.h>

using namespace std::chrono_literals;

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

// Registers (each after its position) or unregisters the watch table in
// its order; after_each runs after each call (leaving counts its steps
// with it).
void container_watches_set(bool watch, const uint64_t after[5] = nullptr,
                           const std::function<void()> &after_each = {})
{
    for (size_t i = 0; i < 5; ++i) {
        const container_watch &w = container_watches[i];
        if (watch)
            (void)veldrin_watch_after(w.pattern, w.deliver, store_watch_reset, after[i]);
        else
            (void)veldrin_unwatch_rev(w.pattern, w.deliver);
        if (after_each)
            after_each();
    }
}

// On the store worker: connect and take the notification descriptor. No
// handler runs before the descriptor is served by the loop, and the loop
// serves it only from the moment it is added here.
void daemon_store_connect()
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
}

// Registers the watches after the positions the loop set.
void daemon_store_watch()
{
    uint64_t after[5];
    for (size_t i = 0; i < 5; ++i)
        after[i] = store_watch_after(i);
    store_worker_run([after] { container_watches_set(true, after); }, store_watch_registered);
}

// On the worker: connects, then waits until the store answers with its
// revision, as the client would wait for it; then on the loop.
void daemon_store_connect_asking(std::function<void(uint64_t)> then)
{
    auto now = std::make_shared<uint64_t>(0);
    store_worker_run(
        [now] {
            daemon_store_connect();
            for (auto pause = std::chrono::milliseconds(100);;
                 pause = std::min(2 * pause, 1000ms)) {
                errno = 0;
                *now = veldrin_revision();
                if (*now != 0 || errno == 0)
                    return;
                std::this_thread::sleep_for(pause);
            }
        },
        [now, then] { then(*now); });
}

// Where the daemon's own positions say, or, after a boot (no positions
// kept), from the store's revision of now: nothing before it is acted on.
void daemon_store_start()
{
    store_position kept[5];
    const int err = store_position_read(kept);
    if (err != 0 && err != -ENOENT)
        syslog(LOG_ERR, "Failed to read %s/%s: %s; acting on changes from now on",
               container_report_dir, STORE_POSITION_FILE, g_strerror(-err));
    if (err != 0) {
        daemon_store_connect_asking([](uint64_t now) {
            store_position from[5];
            for (store_position &p : from)
                p = {now, 0};
            store_watch_positions_set(from, false, now);
            daemon_store_watch();
        });
        return;
    }
    // A watch at 0 cannot be resumed: whether the store has been written
    // since tells whether it must be reconciled.
    bool unplaced = false;
    for (const store_position &p : kept)
        unplaced = unplaced || p.revision == 0;
    if (!unplaced) {
        store_watch_positions_set(kept, true, 0);
        store_worker_run(daemon_store_connect, {});
        daemon_store_watch();
        return;
    }
    std::array<store_position, 5> copy;
    std::copy(kept, kept + 5, copy.begin());
    daemon_store_connect_asking([copy](uint64_t now) {
        store_watch_positions_set(copy.data(), true, now);
        daemon_store_watch();
    });
}

// Steps of leaving the store, counted on the worker, waited for by main.
struct daemon_leave_progress {
    std::mutex mutex;
    std::condition_variable step_cv;
    unsigned steps = 0;
    bool done = false;
};
daemon_leave_progress daemon_leave;

void daemon_leave_step(bool last)
{
    std::lock_guard lock(daemon_leave.mutex);
    ++daemon_leave.steps;
    daemon_leave.done = last;
    daemon_leave.step_cv.notify_all();
}

// Leaves the store in order, within DAEMON_QUIT_WAIT and while each step
// takes less than DAEMON_QUIT_STEP_WAIT: true when it did. The steps run
// on the store worker, after what it does now (it may wait on a store
// that does not answer); then it is given up with the process.
bool daemon_store_leave()
{
    store_worker_run(
        [] {
            daemon_leave_step(false);
            container_watches_set(false, nullptr, [] { daemon_leave_step(false); });
            daemon_leave_step(true);
        },
        {});
    const auto deadline = std::chrono::steady_clock::now() + DAEMON_QUIT_WAIT;
    std::unique_lock lock(daemon_leave.mutex);
    for (;;) {
        const unsigned seen = daemon_leave.steps;
        const auto until =
            std::min(deadline, std::chrono::steady_clock::now() + DAEMON_QUIT_STEP_WAIT);
        daemon_leave.step_cv.wait_until(
            lock, until, [&] { return daemon_leave.done || daemon_leave.steps != seen; });
        if (daemon_leave.done || daemon_leave.steps == seen ||
            std::chrono::steady_clock::now() >= deadline)
            break;
    }
    const bool done = daemon_leave.done;
    lock.unlock();
    if (done)
        store_worker_stop();
    return done;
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

    daemon_store_start();
    g_main_loop_run(daemon_loop);

    container_jobs_end();
    const bool left = daemon_store_leave();
    g_hash_table_destroy(stop_timers);
    stop_timers = nullptr;
    if (!left)
        _exit(EXIT_SUCCESS); // the worker still waits on the store: no exit handlers
    g_main_loop_unref(daemon_loop);
    daemon_loop = nullptr;
    return 0;
}
