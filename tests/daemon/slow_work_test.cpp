// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * slow_work_test.cpp: a creation that hangs holds up no other container and
 * no SIGTERM; one cut short (the daemon stopped or killed) is told as such
 * and can be made again; a removal waits for the creation of the same name;
 * a failed creation leaves nothing behind.
 */
#include "daemon_e2e.h"

#include <csignal>
#include <filesystem>

#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

using SlowWork = DaemonTest;

// No process of the held template runs any more.
bool slow_template_gone(const e2e_held_template &held)
{
    return sandbox_wait_until(
        [&] {
            for (const std::string &pid : sandbox_read_lines(held.dir + "/runs"))
                if (fs::exists("/proc/" + pid) &&
                    sandbox_read_file("/proc/" + pid + "/stat").find(" Z ") == std::string::npos)
                    return false;
            return true;
        },
        10s);
}

TEST_F(SlowWork, HungTemplateHoldsUpNeitherOthersNorSigterm)
{
    const std::string other = sandbox_container_name("ot");
    ASSERT_TRUE(e2e_create(other));
    ASSERT_TRUE(e2e_state(other, "1", "RUNNING")) << e2e_daemon_log(other);

    const std::string name = sandbox_container_name("hg");
    {
        e2e_held_template held;
        ASSERT_TRUE(e2e_set(name, "name", name.c_str()));
        ASSERT_TRUE(e2e_creating(name)) << e2e_daemon_log();

        // The other container's stop is carried out meanwhile.
        ASSERT_TRUE(e2e_set(other, "state", "0"));
        EXPECT_TRUE(sandbox_syslog_wait(E2E_IDENT, "Stopping container " + other, 20s))
            << e2e_daemon_log();
        EXPECT_TRUE(sandbox_wait_state(other, "STOPPED", 30s));
        EXPECT_TRUE(e2e_creating(name)) << "the creation ended on its own";

        const auto asked = std::chrono::steady_clock::now();
        const int status = sandbox_process_stop(daemon, SIGTERM, 5s);
        const auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        EXPECT_LT(took, 1s);
        // Its template is ended with it, and the command is told.
        EXPECT_TRUE(slow_template_gone(held));
        const container_status s = e2e_status(name);
        EXPECT_EQ(s.work, "");
        EXPECT_EQ(s.failed_work, "create");
        EXPECT_NE(s.failed_cause, "");
    }

    // The documented recovery: destroy, then create again.
    start_daemon();
    ASSERT_TRUE(e2e_prune(name));
    e2e_barrier();
    EXPECT_FALSE(fs::exists(sandbox_container_dir(name)));
    EXPECT_FALSE(fs::exists(std::string(CONTAINER_STATUS_DIR) + "/" + name));
    ASSERT_TRUE(e2e_create(name)) << e2e_daemon_log(name);
    EXPECT_TRUE(fs::exists(sandbox_container_dir(name) + "/rootfs/bin/busybox"));
}

TEST_F(SlowWork, KilledDuringCreationShowsIncompleteAndRecovers)
{
    const std::string name = sandbox_container_name("kc");
    {
        e2e_held_template held;
        ASSERT_TRUE(e2e_set(name, "name", name.c_str()));
        ASSERT_TRUE(e2e_creating(name)) << e2e_daemon_log();
        EXPECT_FALSE(
            container_status_incomplete(sandbox_lxcpath().c_str(), name, e2e_status(name)));

        sandbox_process_stop(daemon, SIGKILL);
        // The creation dies with the daemon rather than run on unseen, and
        // what is left reads as incomplete.
        EXPECT_TRUE(slow_template_gone(held));
        EXPECT_TRUE(sandbox_wait_until(
            [&] { return !container_status_work_alive(e2e_status(name)); }, 10s));
        EXPECT_TRUE(container_status_incomplete(sandbox_lxcpath().c_str(), name, e2e_status(name)));
    }

    start_daemon();
    ASSERT_TRUE(e2e_prune(name));
    e2e_barrier();
    EXPECT_FALSE(fs::exists(sandbox_container_dir(name)));
    ASSERT_TRUE(e2e_create(name)) << e2e_daemon_log(name);
    EXPECT_FALSE(container_status_incomplete(sandbox_lxcpath().c_str(), name, e2e_status(name)));
    EXPECT_TRUE(fs::exists(sandbox_container_dir(name) + "/rootfs/bin/busybox"));
}

TEST_F(SlowWork, RemovalWaitsForTheCreationOfTheSameName)
{
    const std::string name = sandbox_container_name("rc");
    e2e_held_template held;
    ASSERT_TRUE(e2e_set(name, "name", name.c_str()));
    ASSERT_TRUE(e2e_creating(name));
    // Written while the template runs: it waits, and so does the state.
    ASSERT_TRUE(e2e_set(name, "state", "1"));
    ASSERT_TRUE(e2e_prune(name));
    held.release();
    ASSERT_TRUE(sandbox_wait_until([&] { return !fs::exists(sandbox_container_dir(name)); }, 60s))
        << e2e_daemon_log(name);
    e2e_barrier();
    EXPECT_EQ(sandbox_lxc_state(name), "");
    EXPECT_EQ(e2e_logged("Failed to create container " + name), 0u) << e2e_daemon_log(name);
    EXPECT_EQ(e2e_logged("Failed to destroy container " + name + " "), 0u);
    EXPECT_EQ(e2e_logged("Starting container " + name), 1u) << "the start was not taken in order";
    EXPECT_FALSE(fs::exists(std::string(CONTAINER_STATUS_DIR) + "/" + name));

    // Quick turns of the same name with the sample template: whatever
    // order the daemon sees, the last word (prune) wins.
    held.release();
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(e2e_set(name, "name", name.c_str()));
        ASSERT_TRUE(e2e_prune(name));
    }
    e2e_barrier();
    EXPECT_FALSE(fs::exists(sandbox_container_dir(name))) << e2e_daemon_log(name);
}

// An overlong name fails in LXC after the template ran. LXC 5.0 removes
// what it made itself there, so this guards the outcome only; the daemon's
// own removal of what a failed creation left is what WorkLimit shows (a
// template ended at its limit leaves LXC's configuration).
TEST_F(SlowWork, FailedCreationLeavesNothingBehind)
{
    // Too long for LXC; a store path takes it.
    const std::string name = sandbox_container_name("ln") + std::string(200, 'x');
    ASSERT_TRUE(e2e_set(name, "name", name.c_str()));
    ASSERT_TRUE(sandbox_syslog_wait(E2E_IDENT, "Failed to create container " + name, 60s))
        << e2e_daemon_log();
    e2e_barrier();
    EXPECT_FALSE(fs::exists(sandbox_container_dir(name))) << "the failed creation left files";
    const container_status s = e2e_status(name);
    EXPECT_EQ(s.failed_work, "create");
    EXPECT_NE(s.failed_cause, "");

    ASSERT_TRUE(e2e_prune(name));
    e2e_barrier();
    EXPECT_FALSE(fs::exists(std::string(CONTAINER_STATUS_DIR) + "/" + name));
}

} // namespace
