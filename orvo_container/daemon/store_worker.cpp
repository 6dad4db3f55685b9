// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * store_worker.cpp: the one thread on which the daemon's blocking store
 * calls run (connecting and registering the watches at start, the reading
 * of the records after a reset), so that a store that does not answer holds
 * up no container and no signal.
 *
 * Works run one at a time in the order given; each one's result goes back
 * to the loop by one way only, its done callback run from an idle source
 * of the default context. The watch callbacks themselves never come here:
 * they run on the loop, inside veldrin_process.
 *
 * Rejected: a thread per call (one was made for every reading of the
 * tree), and store calls on the loop (one call may wait 15 s).
 */
#include "containerd.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace {

struct store_worker_task {
    std::function<void()> work; // on the worker
    std::function<void()> done; // then on the loop
};

std::mutex store_worker_mutex;
std::condition_variable store_worker_cv;
std::deque<store_worker_task> store_worker_tasks;
bool store_worker_stopping = false;
std::thread store_worker_thread;

gboolean store_worker_done(gpointer data)
{
    const std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()> *>(data));
    if (*done)
        (*done)();
    return G_SOURCE_REMOVE;
}

void store_worker_main()
{
    std::unique_lock lock(store_worker_mutex);
    for (;;) {
        store_worker_cv.wait(lock,
                             [] { return store_worker_stopping || !store_worker_tasks.empty(); });
        if (store_worker_stopping)
            return; // what is left was not waited for
        store_worker_task task = std::move(store_worker_tasks.front());
        store_worker_tasks.pop_front();
        lock.unlock();
        task.work();
        if (task.done)
            g_idle_add(store_worker_done, new std::function<void()>(std::move(task.done)));
        lock.lock();
    }
}

} // namespace

void store_worker_run(std::function<void()> work, std::function<void()> done)
{
    std::lock_guard lock(store_worker_mutex);
    if (store_worker_stopping)
        return;
    if (!store_worker_thread.joinable())
        store_worker_thread = std::thread(store_worker_main);
    store_worker_tasks.push_back({std::move(work), std::move(done)});
    store_worker_cv.notify_all();
}

void store_worker_stop()
{
    {
        std::lock_guard lock(store_worker_mutex);
        store_worker_stopping = true;
        store_worker_cv.notify_all();
    }
    if (store_worker_thread.joinable())
        store_worker_thread.join();
}
