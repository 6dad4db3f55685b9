// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * work_limit_test.cpp: a creation past its time limit is ended with its
 * template, logged and told as a failure, and the container's later
 * changes are taken; a start that hangs has told its beginning while it
 * hangs, also when it is ended. The daemon's handlers run in this process
 * with the limit shortened; the containers and the template are real.
 */
#include "containerd.h"
#include "daemon_e2e.h"

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

TEST(WorkLimit, CreationPastTheLimitIsEndedAndLaterChangesAreTaken)
{
    if (!sandbox_active())
        GTEST_SKIP() << "runs inside sandbox-run";
    stop_timers = stop_timers_new();
    const int saved = container_job_limits[static_cast<int>(container_work::create)];
    container_job_limits[static_cast<int>(container_work::create)] = 2;
    const std::string name = sandbox_container_name("lm");
    const std::string path = sandbox_record(name) + "/name";
    {
        e2e_held_template held; // never released while the limit runs
        const auto began = std::chrono::steady_clock::now();
        EXPECT_TRUE(container_name_change(path.c_str(), name.c_str()));
        EXPECT_TRUE(container_job_running(name.c_str()));
        // Queued behind the creation: taken once it has been ended.
        EXPECT_TRUE(container_state_change((sandbox_record(name) + "/state").c_str(), "1"));
        container_jobs_settle();
        EXPECT_GE(std::chrono::steady_clock::now() - began, 2s);
        EXPECT_EQ(held.runs(), 1u);
        EXPECT_TRUE(
            sandbox_syslog_wait("", "Ended the creation of container " + name + " after 2 s", 5s));
        EXPECT_TRUE(sandbox_syslog_wait("", "Failed to create container " + name, 5s));
        const container_status s = e2e_status(name);
        EXPECT_EQ(s.work, "");
        EXPECT_EQ(s.failed_work, "create");
        EXPECT_EQ(s.failed_cause, "the template did not finish within 2 s");
        EXPECT_EQ(sandbox_lxc_state(name), "") << "the half-made container counts as made";
    }
    container_job_limits[static_cast<int>(container_work::create)] = saved;

    // The next write of the name creates it, and clears the failure.
    EXPECT_TRUE(container_name_change(path.c_str(), name.c_str()));
    container_jobs_settle();
    EXPECT_EQ(sandbox_lxc_state(name), "STOPPED");
    EXPECT_EQ(e2e_status(name).failed_work, "");
    EXPECT_TRUE(fs::exists(sandbox_container_dir(name) + "/rootfs/bin/busybox"));
    g_hash_table_destroy(stop_timers);
    stop_timers = nullptr;
}

// A start whose pre-start hook waits until go exists (at most two
// minutes), then fails it.
struct held_start {
    std::string dir;
    explicit held_start(const std::string &name) : dir(sandbox_container_dir(name) + "/held")
    {
        fs::create_directories(dir);
        const std::string hook = dir + "/hook";
        std::ofstream(hook) << "#!/bin/sh\n"
                               "for i in $(seq 1200); do\n"
                               "  [ -e "
                            << dir
                            << "/go ] && exit 1\n"
                               "  sleep 0.1\n"
                               "done\n"
                               "exit 1\n";
        EXPECT_EQ(chmod(hook.c_str(), 0755), 0);
        e2e_config_append(name, "lxc.hook.pre-start = " + hook);
    }
    void release() const { std::ofstream(dir + "/go") << ""; }
    void hold() const { fs::remove(dir + "/go"); }
};

size_t logged(const std::string &message)
{
    return sandbox_syslog_find("", message).size();
}

// Runs the loop, as the daemon would, until message is logged times times.
bool logged_while_looping(const std::string &message, size_t times,
                          std::chrono::milliseconds timeout)
{
    return sandbox_wait_until(
        [&] {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            return logged(message) >= times;
        },
        timeout);
}

TEST(WorkLimit, AHangingStartIsLoggedAsItBeginsAlsoWhenItIsEnded)
{
    if (!sandbox_active())
        GTEST_SKIP() << "runs inside sandbox-run";
    stop_timers = stop_timers_new();
    const std::string name = sandbox_container_name("hs");
    const std::string state = sandbox_record(name) + "/state";
    ASSERT_TRUE(container_name_change((sandbox_record(name) + "/name").c_str(), name.c_str()));
    container_jobs_settle();
    ASSERT_EQ(sandbox_lxc_state(name), "STOPPED");
    const held_start held(name);
    const std::string starting = "Starting container " + name;
    int &limit = container_job_limits[static_cast<int>(container_work::start)];
    const int saved = limit;

    // Ended at its limit while the hook holds it: its beginning is logged
    // all the same, once, before the end's messages.
    limit = 8;
    EXPECT_TRUE(container_state_change(state.c_str(), "1"));
    container_jobs_settle();
    EXPECT_TRUE(sandbox_syslog_wait("", "Ended the start of container " + name + " after 8 s", 5s));
    EXPECT_EQ(logged(starting), 1u);
    {
        const auto log = sandbox_syslog();
        auto at = [&](const std::string &message) {
            for (size_t i = 0; i < log.size(); ++i)
                if (log[i].message == message)
                    return i;
            return log.size();
        };
        EXPECT_LT(at(starting), at("Failed to start container " + name));
    }
    held.release();
    EXPECT_TRUE(sandbox_wait_until([&] { return sandbox_lxc_state(name) == "STOPPED"; }, 60s));
    held.hold();

    // Logged while the start still hangs, not once it ends.
    limit = 120;
    EXPECT_TRUE(container_state_change(state.c_str(), "0"));
    container_jobs_settle();
    EXPECT_TRUE(container_state_change(state.c_str(), "1"));
    EXPECT_TRUE(logged_while_looping(starting, 2, 60s));
    EXPECT_TRUE(container_job_running(name.c_str())) << "the start ended before it was logged";
    held.release();
    container_jobs_settle();
    EXPECT_EQ(logged(starting), 2u);
    EXPECT_EQ(e2e_status(name).failed_work, "start");
    limit = saved;
    g_hash_table_destroy(stop_timers);
    stop_timers = nullptr;
}

} // namespace
