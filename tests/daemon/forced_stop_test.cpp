// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * forced_stop_test.cpp: the 60-second forced stop, with real waits. Each
 * scenario runs as its own test in its own sandbox so that they overlap.
 */
#include "daemon_e2e.h"

#include <csignal>
#include <thread>

#include <sys/wait.h>

namespace {

using clock_type = std::chrono::steady_clock;

struct ForcedStop : DaemonTest {
    // A running container whose init ignores the clean shutdown request:
    // busybox init rereads its inittab on SIGHUP and goes on.
    std::string stubborn(const char *prefix)
    {
        const std::string name = sandbox_container_name(prefix);
        EXPECT_TRUE(e2e_create(name));
        e2e_config_append(name, "lxc.signal.halt = SIGHUP");
        EXPECT_TRUE(e2e_state(name, "1", "RUNNING")) << e2e_daemon_log(name);
        return name;
    }
    static void sleep_until(clock_type::time_point t) { std::this_thread::sleep_until(t); }
};

TEST_F(ForcedStop, SixtySecondsAfterTheStopRequest)
{
    const std::string hard = stubborn("fh");
    const std::string soft = sandbox_container_name("fs");
    ASSERT_TRUE(e2e_create(soft));
    ASSERT_TRUE(e2e_state(soft, "1", "RUNNING"));

    const auto asked = clock_type::now();
    ASSERT_TRUE(e2e_set(hard, "state", "0"));
    ASSERT_TRUE(e2e_set(soft, "state", "0"));
    EXPECT_TRUE(sandbox_wait_state(soft, "STOPPED", 30s)) << "the clean shutdown did not work";

    sleep_until(asked + 55s);
    EXPECT_EQ(sandbox_lxc_state(hard), "RUNNING") << "forced off too early";
    EXPECT_TRUE(sandbox_wait_state(hard, "STOPPED", 15s)) << e2e_daemon_log(hard);
    // The clean one's timer fired too and found nothing to do.
    e2e_barrier();
    for (const std::string &name : {hard, soft}) {
        EXPECT_EQ(e2e_daemon_log(name), "notice: Starting container " + name +
                                            "\nnotice: Stopping container " + name + "\n");
    }
}

TEST_F(ForcedStop, CountsFromTheLatestStopRequest)
{
    const std::string name = stubborn("f2");
    ASSERT_TRUE(e2e_set(name, "state", "0"));
    std::this_thread::sleep_for(30s);
    const auto second = clock_type::now();
    ASSERT_TRUE(e2e_set(name, "state", "0"));

    sleep_until(second + 50s);
    EXPECT_EQ(sandbox_lxc_state(name), "RUNNING") << "the first forced stop was not replaced";
    EXPECT_TRUE(sandbox_wait_state(name, "STOPPED", 20s)) << e2e_daemon_log(name);
    EXPECT_EQ(e2e_logged("Stopping container " + name), 2u);
}

TEST_F(ForcedStop, StartDuringShutdownRestartsAndCancels)
{
    const std::string name = stubborn("f3");
    const int first = e2e_init_pid(name);
    const auto asked = clock_type::now();
    ASSERT_TRUE(e2e_set(name, "state", "0"));
    std::this_thread::sleep_for(10s);
    ASSERT_EQ(sandbox_lxc_state(name), "RUNNING");

    ASSERT_TRUE(e2e_set(name, "state", "1"));
    e2e_barrier();
    ASSERT_EQ(sandbox_lxc_state(name), "RUNNING") << e2e_daemon_log(name);
    EXPECT_NE(e2e_init_pid(name), first) << "not restarted";
    EXPECT_EQ(e2e_logged("Starting container " + name), 2u) << e2e_daemon_log(name);

    sleep_until(asked + 70s);
    EXPECT_EQ(sandbox_lxc_state(name), "RUNNING") << "the cancelled forced stop fired";
}

TEST_F(ForcedStop, ShutdownCancelsPendingForcedStops)
{
    const std::string name = stubborn("f4");
    const auto asked = clock_type::now();
    ASSERT_TRUE(e2e_set(name, "state", "0"));
    e2e_barrier();
    const int status = sandbox_process_stop(daemon, SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // A daemon started again knows nothing of the old request either.
    start_daemon();
    sleep_until(asked + 70s);
    EXPECT_EQ(sandbox_lxc_state(name), "RUNNING");
}

} // namespace
