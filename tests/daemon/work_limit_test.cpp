// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * work_limit_test.cpp: a creation past its time limit is ended with its
 * template, logged and told as a failure, and the container's later
 * changes are taken. The daemon's handlers run in this process with the
 * limit shortened; the containers and the template are real.
 */
#include "containerd.h"
#include "daemon_e2e.h"

#include <filesystem>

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

} // namespace
