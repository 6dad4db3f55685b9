// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * forced_stop_test.cpp: the 60-second forced stop. One case waits the real
 * minute with the real daemon; the others run the daemon's handlers in this
 * process on real containers and fire the timer instead of waiting for it.
 */
#include "daemon_e2e.h"

#include <csignal>
#include <string>
#include <thread>

#include <sys/wait.h>

#include "containerd.h"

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

// The other forced-stop cases run the daemon's handlers in this process on
// real containers, and read and fire the forced stop's timer instead of
// waiting for it: its deadline is the timer source's ready time, and a ready
// time of 0 makes the next iteration of the loop dispatch it.
struct ForcedStopNow : testing::Test {
    void SetUp() override
    {
        if (!sandbox_active())
            GTEST_SKIP() << "runs inside sandbox-run";
        stop_timers = stop_timers_new();
    }
    void TearDown() override
    {
        if (stop_timers != nullptr)
            g_hash_table_destroy(stop_timers);
        stop_timers = nullptr;
    }

    // As ForcedStop::stubborn, made and started by the handlers themselves,
    // with more configuration when asked.
    static std::string stubborn(const char *prefix, const char *more_config = nullptr)
    {
        const std::string name = sandbox_container_name(prefix);
        container_create(name.c_str());
        container_jobs_settle(); // the creation runs beside the loop
        EXPECT_EQ(sandbox_lxc_state(name), "STOPPED");
        e2e_config_append(name, "lxc.signal.halt = SIGHUP");
        if (more_config != nullptr)
            e2e_config_append(name, more_config);
        state(name, "1");
        EXPECT_TRUE(sandbox_wait_state(name, "RUNNING", 30s));
        EXPECT_TRUE(e2e_wait_init_ready(name));
        return name;
    }
    static void state(const std::string &name, const char *value)
    {
        EXPECT_TRUE(container_state_change((sandbox_record(name) + "/state").c_str(), value));
        container_jobs_settle(); // a start runs beside the loop
    }
    static guint pending_id(const std::string &name)
    {
        return GPOINTER_TO_UINT(g_hash_table_lookup(stop_timers, name.c_str()));
    }
    static GSource *pending(const std::string &name)
    {
        const guint id = pending_id(name);
        return id != 0 ? g_main_context_find_source_by_id(nullptr, id) : nullptr;
    }
    // Seconds from now to the timer's deadline.
    static double seconds_left(GSource *source)
    {
        return static_cast<double>(g_source_get_ready_time(source) - g_get_monotonic_time()) / 1e6;
    }
    static void fire(const std::string &name)
    {
        GSource *source = pending(name);
        ASSERT_NE(source, nullptr);
        g_source_set_ready_time(source, 0);
        while (g_hash_table_contains(stop_timers, name.c_str()))
            g_main_context_iteration(nullptr, TRUE);
    }
    // Fires the forced stop and waits for what it started.
    static void fire_and_settle(const std::string &name)
    {
        fire(name);
        container_jobs_settle();
    }
    static size_t logged(const std::string &message)
    {
        return sandbox_syslog_find("", message).size();
    }
};

TEST_F(ForcedStopNow, CountsFromTheLatestStopRequest)
{
    const std::string name = stubborn("f2");
    state(name, "0");
    GSource *first = pending(name);
    ASSERT_NE(first, nullptr);
    const guint first_id = pending_id(name);
    const gint64 first_ready = g_source_get_ready_time(first);
    EXPECT_NEAR(seconds_left(first), 60, 0.5);

    std::this_thread::sleep_for(1500ms);
    state(name, "0");
    GSource *second = pending(name);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(g_main_context_find_source_by_id(nullptr, first_id), nullptr)
        << "the first forced stop was not replaced";
    EXPECT_GT(g_source_get_ready_time(second), first_ready);
    EXPECT_NEAR(seconds_left(second), 60, 0.5);
    EXPECT_EQ(g_hash_table_size(stop_timers), 1u);
    EXPECT_EQ(sandbox_lxc_state(name), "RUNNING");

    fire_and_settle(name);
    EXPECT_TRUE(sandbox_wait_state(name, "STOPPED", 15s));
    EXPECT_TRUE(sandbox_syslog_wait("", "Stopping container " + name, 5s));
    EXPECT_EQ(logged("Stopping container " + name), 2u);
    EXPECT_EQ(logged("Failed to stop container " + name), 0u);
}

// A container slow to die (busybox init given SIGUSR2 as its stop signal
// powers off, about two seconds, and LXC's stop waits for it) holds up
// neither the loop, which must serve a SIGTERM within a second, nor a start
// asked meanwhile, which follows once it has stopped.
TEST_F(ForcedStopNow, SlowToDieHoldsUpNeitherTheLoopNorALaterStart)
{
    const std::string name = stubborn("f6", "lxc.signal.stop = SIGUSR2");
    const int first = e2e_init_pid(name);
    state(name, "0");
    ASSERT_NE(pending_id(name), 0u);

    const auto fired = clock_type::now();
    fire(name);
    const auto took = clock_type::now() - fired;
    EXPECT_LT(took, 1s) << "the forced stop held the loop";
    EXPECT_TRUE(container_state_change((sandbox_record(name) + "/state").c_str(), "1"));
    container_jobs_settle();
    EXPECT_TRUE(sandbox_wait_state(name, "RUNNING", 30s));
    EXPECT_NE(e2e_init_pid(name), first) << "the start was dropped";
    EXPECT_TRUE(sandbox_wait_until([&] { return logged("Starting container " + name) == 2; }, 5s))
        << logged("Starting container " + name);
    EXPECT_EQ(logged("Failed to stop container " + name), 0u);
}

TEST_F(ForcedStopNow, StartDuringShutdownRestartsAndCancels)
{
    const std::string name = stubborn("f3");
    const int first = e2e_init_pid(name);
    state(name, "0");
    const guint id = pending_id(name);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(sandbox_lxc_state(name), "RUNNING");

    state(name, "1");
    EXPECT_EQ(g_main_context_find_source_by_id(nullptr, id), nullptr) << "the forced stop stayed";
    EXPECT_EQ(g_hash_table_size(stop_timers), 0u);
    ASSERT_TRUE(sandbox_wait_state(name, "RUNNING", 30s));
    EXPECT_NE(e2e_init_pid(name), first) << "not restarted";
    EXPECT_TRUE(sandbox_syslog_wait("", "Starting container " + name, 5s));
    EXPECT_TRUE(sandbox_wait_until([&] { return logged("Starting container " + name) == 2; }, 5s))
        << logged("Starting container " + name);

    // Nothing is left to fire: the loop has no work for it.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(sandbox_lxc_state(name), "RUNNING");
}

TEST_F(ForcedStopNow, ShutdownCancelsPendingForcedStops)
{
    const std::string name = stubborn("f4");
    state(name, "0");
    const guint id = pending_id(name);
    ASSERT_NE(id, 0u);

    // What the daemon does at shutdown: the table goes, with its timers.
    g_hash_table_destroy(stop_timers);
    stop_timers = nullptr;
    EXPECT_EQ(g_main_context_find_source_by_id(nullptr, id), nullptr);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(sandbox_lxc_state(name), "RUNNING");
    EXPECT_EQ(logged("Failed to stop container " + name), 0u);
}

// The real daemon with a forced stop pending ends at once on SIGTERM, with
// status 0, and leaves the container running.
TEST_F(ForcedStop, ShutdownWithAForcedStopPendingLeavesItRunning)
{
    const std::string name = stubborn("f5");
    ASSERT_TRUE(e2e_set(name, "state", "0"));
    e2e_barrier();
    const auto asked = clock_type::now();
    const int status = sandbox_process_stop(daemon, SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LT(clock_type::now() - asked, 1s);
    EXPECT_EQ(sandbox_lxc_state(name), "RUNNING");
}

} // namespace
