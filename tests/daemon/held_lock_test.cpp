// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * held_lock_test.cpp: the daemon has threads beside its loop, and a work
 * must not inherit a lock one of them holds. Here two other threads of the
 * daemon's process hold the system log's lock (openlog and closelog take
 * it around their system calls) and standard error's almost all the time,
 * while the handlers run creations, starts, stop requests, forced stops
 * and removals of real containers. A work that ran the daemon's code after
 * a fork would find a lock held for good by a thread it does not have, and
 * hang: every work here must end within a bound far below its limit.
 */
#include "containerd.h"
#include "daemon_e2e.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <syslog.h>

namespace fs = std::filesystem;

namespace {

// Far above what a work takes on a loaded machine, far below a work's
// own limit (minutes), which would end a hung work and hide the hang.
constexpr auto HELD_LOCK_BOUND = 60s;

struct lock_holders {
    std::atomic<bool> stop{false};
    std::thread log, err;

    lock_holders()
        : log([this] {
              while (!stop)
                  for (int i = 0; i < 64; ++i) {
                      openlog(nullptr, LOG_NDELAY | LOG_PID, LOG_DAEMON);
                      closelog();
                  }
          }),
          err([this] {
              while (!stop) {
                  flockfile(stderr);
                  const auto until = std::chrono::steady_clock::now() + 1ms;
                  while (std::chrono::steady_clock::now() < until) {
                  }
                  funlockfile(stderr);
              }
          })
    {}
    ~lock_holders()
    {
        stop = true;
        log.join();
        err.join();
    }
};

gboolean held_lock_tick(gpointer)
{
    return G_SOURCE_CONTINUE;
}

// Runs the loop until no work runs or the bound passes; a work still
// running then is ended (its group killed) and the step fails.
bool held_lock_settle(const char *step)
{
    const guint tick = g_timeout_add(50, held_lock_tick, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + HELD_LOCK_BOUND;
    while (container_jobs_count() > 0 && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    const size_t hung = container_jobs_count();
    if (hung > 0)
        container_jobs_end();
    EXPECT_EQ(hung, 0u) << step << ": works still running after "
                        << std::chrono::duration_cast<std::chrono::seconds>(HELD_LOCK_BOUND).count()
                        << " s";
    return hung == 0;
}

TEST(HeldLock, NoWorkHangsOnALockAnotherThreadHolds)
{
    if (!sandbox_active())
        GTEST_SKIP() << "runs inside sandbox-run";
    stop_timers = stop_timers_new();
    std::vector<std::string> names;
    for (const char *n : {"hl1", "hl2", "hl3"})
        names.push_back(sandbox_container_name(n));
    const auto leaf = [](const std::string &name, const char *l) {
        return sandbox_record(name) + "/" + l;
    };
    {
        lock_holders holders;
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            for (const std::string &n : names)
                EXPECT_TRUE(container_name_change(leaf(n, "name").c_str(), n.c_str()));
            if (!held_lock_settle("creation"))
                break;
            for (const std::string &n : names)
                EXPECT_TRUE(container_state_change(leaf(n, "state").c_str(), "1"));
            if (!held_lock_settle("start"))
                break;
            for (const std::string &n : names)
                EXPECT_EQ(sandbox_lxc_state(n), "RUNNING") << n;
            for (const std::string &n : names)
                EXPECT_TRUE(container_state_change(leaf(n, "state").c_str(), "0"));
            if (!held_lock_settle("stop request"))
                break;
            // The forced stop falls due now rather than in a minute.
            for (const std::string &n : names) {
                EXPECT_TRUE(g_hash_table_remove(stop_timers, n.c_str())) << n;
                container_queue_push_forced_stop(n.c_str());
            }
            if (!held_lock_settle("forced stop"))
                break;
            for (const std::string &n : names)
                EXPECT_EQ(sandbox_lxc_state(n), "STOPPED") << n;
            for (const std::string &n : names)
                EXPECT_TRUE(container_name_change(leaf(n, "name").c_str(), nullptr));
            if (!held_lock_settle("removal"))
                break;
            for (const std::string &n : names)
                EXPECT_FALSE(fs::exists(sandbox_container_dir(n))) << n;
        }
    }
    // What the works asked logged reached the log, as the daemon's own.
    for (const std::string &n : names) {
        if (HasFailure())
            break;
        EXPECT_TRUE(sandbox_syslog_wait("", "Starting container " + n, 5s)) << n;
        EXPECT_TRUE(sandbox_syslog_wait("", "Stopping container " + n, 5s)) << n;
    }
    g_hash_table_destroy(stop_timers);
    stop_timers = nullptr;
}

} // namespace
