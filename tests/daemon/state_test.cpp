// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * state_test.cpp: the state leaf starts and stops real containers.
 */
#include "daemon_e2e.h"

#include <csignal>
#include <sstream>

#include <sys/wait.h>

namespace {

using State = DaemonTest;

TEST_F(State, ValueTableStartsOrStops)
{
    const std::string name = sandbox_container_name("st");
    ASSERT_TRUE(e2e_create(name));

    const struct {
        const char *value; // null: the leaf is deleted
        bool start;
    } cases[] = {
        {"1", true},   {"0", false}, {" 1", true},     {"2", false},   {"+1", true},
        {"on", false}, {"01", true}, {nullptr, false}, {"1abc", true}, {"-1", false},
    };
    for (const auto &c : cases) {
        const char *shown = c.value ? c.value : "(deleted)";
        // Each row starts from the opposite state, so that it must act.
        if (c.start)
            ASSERT_TRUE(e2e_state(name, "0", "STOPPED")) << shown;
        else
            ASSERT_TRUE(e2e_state(name, "1", "RUNNING")) << shown;

        if (c.value != nullptr)
            ASSERT_TRUE(e2e_set(name, "state", c.value));
        else
            ASSERT_TRUE(e2e_unset(name, "state"));
        EXPECT_TRUE(sandbox_wait_state(name, c.start ? "RUNNING" : "STOPPED", 30s))
            << shown << "\n"
            << e2e_daemon_log(name);
    }
}

TEST_F(State, RepeatedRequestsDoNothing)
{
    const std::string name = sandbox_container_name("rp");
    ASSERT_TRUE(e2e_create(name));

    // Stop of a stopped container: no message, no forced stop.
    ASSERT_TRUE(e2e_set(name, "state", "0"));
    e2e_barrier();
    EXPECT_EQ(e2e_daemon_log(name), "");

    // Start of a running one: no message, the same init keeps running.
    ASSERT_TRUE(e2e_state(name, "1", "RUNNING"));
    const int pid = e2e_init_pid(name);
    ASSERT_TRUE(e2e_set(name, "state", "1"));
    e2e_barrier();
    EXPECT_EQ(e2e_init_pid(name), pid);
    EXPECT_EQ(e2e_logged("Starting container " + name), 1u) << e2e_daemon_log(name);

    // A name LXC does not know is neither started nor stopped.
    const std::string ghost = sandbox_container_name("gh");
    ASSERT_TRUE(e2e_set(ghost, "state", "1"));
    ASSERT_TRUE(e2e_set(ghost, "state", "0"));
    e2e_barrier();
    EXPECT_EQ(e2e_daemon_log(ghost), "");
}

TEST_F(State, FiveFailedStartsLoggedOnce)
{
    const std::string name = sandbox_container_name("ff");
    ASSERT_TRUE(e2e_create(name));
    e2e_config_append(name, "lxc.rootfs.path = dir:/nonexistent/rootfs");

    ASSERT_TRUE(e2e_set(name, "state", "1"));
    ASSERT_TRUE(sandbox_syslog_wait(E2E_IDENT, "Failed to start container " + name, 120s))
        << e2e_daemon_log(name);
    e2e_barrier();
    EXPECT_EQ(e2e_daemon_log(name), "notice: Starting container " + name +
                                        "\nerr: Failed to start container " + name + "\n");
    EXPECT_EQ(sandbox_lxc_state(name), "STOPPED");
}

TEST_F(State, RecordsPresentAtStartAreLeftAlone)
{
    const std::string name = sandbox_container_name("pre");
    ASSERT_TRUE(e2e_create(name));
    sandbox_process_stop(daemon);
    ASSERT_TRUE(e2e_set(name, "state", "1"));
    e2e_forget_positions(); // a boot: see Resume for a restart of the daemon

    start_daemon();
    e2e_barrier();
    EXPECT_EQ(sandbox_lxc_state(name), "STOPPED");
    EXPECT_EQ(e2e_daemon_log(name), "");

    // Written again, the same value starts it.
    EXPECT_TRUE(e2e_state(name, "1", "RUNNING")) << e2e_daemon_log(name);
}

} // namespace

namespace {

// A start asked while a forced stop is pending stops the container at once
// and starts it again, also when it takes longer than a second to die
// (busybox init given SIGUSR2 as its stop signal powers off, which takes
// it about two): the start follows once it has stopped. LXC 5.0's stop
// itself returns only once the container has ended, so here the start
// never meets a container still running after the first second's wait;
// container_decision_test.cpp plays that case (a stop that returns first).
TEST_F(State, StartDuringAPendingForcedStopOfASlowDyingContainer)
{
    const std::string name = sandbox_container_name("sd");
    ASSERT_TRUE(e2e_create(name));
    e2e_config_append(name, "lxc.signal.halt = SIGHUP");
    e2e_config_append(name, "lxc.signal.stop = SIGUSR2");
    ASSERT_TRUE(e2e_state(name, "1", "RUNNING")) << e2e_daemon_log(name);
    const int first = e2e_init_pid(name);

    ASSERT_TRUE(e2e_set(name, "state", "0"));
    ASSERT_TRUE(sandbox_syslog_wait(E2E_IDENT, "Stopping container " + name, 20s));
    // The forced stop is scheduled once the shutdown request has been made.
    container_status pending;
    EXPECT_TRUE(sandbox_wait_until(
        [&] {
            pending = e2e_status(name);
            return container_status_stop_pending(pending);
        },
        10s));
    EXPECT_EQ(pending.stop_due - pending.stop_asked, 60);

    ASSERT_TRUE(e2e_set(name, "state", "1"));
    EXPECT_TRUE(sandbox_wait_until(
        [&] {
            const int pid = e2e_init_pid(name);
            return pid > 0 && pid != first;
        },
        60s))
        << "the start was dropped\n"
        << e2e_daemon_log(name);
    e2e_barrier();
    EXPECT_EQ(sandbox_lxc_state(name), "RUNNING");
    EXPECT_EQ(e2e_logged("Starting container " + name), 2u) << e2e_daemon_log(name);
    EXPECT_EQ(e2e_logged("Failed to start container " + name), 0u);
    EXPECT_FALSE(container_status_stop_pending(e2e_status(name)));
}

// LXC asks a container's monitor whether the container runs, and the
// monitor may not answer (here it is stopped): the stop request waits for
// it beside the loop, so other containers are served and SIGTERM ends the
// daemon within a second.
TEST_F(State, UnansweringMonitorHoldsUpNeitherOthersNorSigterm)
{
    const std::string name = sandbox_container_name("mn");
    ASSERT_TRUE(e2e_create(name));
    ASSERT_TRUE(e2e_state(name, "1", "RUNNING")) << e2e_daemon_log(name);
    // The monitor is the parent of the container's init.
    const std::string stat =
        sandbox_read_file("/proc/" + std::to_string(e2e_init_pid(name)) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::string state;
    pid_t monitor = 0;
    rest >> state >> monitor;
    ASSERT_GT(monitor, 1);
    ASSERT_EQ(kill(monitor, SIGSTOP), 0);

    ASSERT_TRUE(e2e_set(name, "state", "0"));
    const std::string other = sandbox_container_name("mo");
    ASSERT_TRUE(e2e_set(other, "name", other.c_str()));
    EXPECT_TRUE(sandbox_wait_state(other, "STOPPED", 60s)) << "another container waited";
    const auto asked = std::chrono::steady_clock::now();
    const int status = sandbox_process_stop(daemon, SIGTERM, 5s);
    const auto took = std::chrono::steady_clock::now() - asked;
    kill(monitor, SIGCONT);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_LT(took, 1s);
}

} // namespace
