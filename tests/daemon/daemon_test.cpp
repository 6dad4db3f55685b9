// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * daemon_test.cpp: the daemon's signals, its lock and its tracing.
 */
#include "daemon_e2e.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

using Daemon = DaemonTest;

TEST_F(Daemon, SignalsEndWithStatusZero)
{
    for (const int sig : {SIGTERM, SIGINT}) {
        start_daemon();
        const int status = sandbox_process_stop(daemon, sig);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "signal " << sig << ", wait status " << status;
    }
}

TEST(DaemonAlone, RunsWithoutAStoreUntilSignalled)
{
    if (!sandbox_active())
        GTEST_SKIP() << "runs inside sandbox-run";
    // No store at all: no change can reach it, yet it must neither exit
    // nor fail to end cleanly.
    sandbox_process daemon =
        sandbox_spawn({sandbox_env("ORVO_CONTAINERD")},
                      {"VELDRIN_SOCKET=" + sandbox_env("ORVO_SANDBOX") + "/none.sock"});
    std::this_thread::sleep_for(1s);
    const pid_t pid = daemon.pid;
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "ended on its own, wait status " << status;
    status = sandbox_process_stop(daemon, SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

// However long the store takes to answer, SIGTERM ends the daemon within a
// second with status 0: while it runs with nothing asked of the store;
// while a creation runs; and while it is still registering its watches
// with a store that takes its connection but never answers. The daemon gives a store that stopped
// answering well under half a second.
TEST_F(Daemon, StoppedStoreDoesNotHoldSigterm)
{
    const pid_t store_pid = store.pid;
    const struct {
        const char *phase;
        bool started;  // the watches were registered before the store stopped
        bool creating; // a creation runs, its template held
    } cases[] = {
        {"running", true, false},
        {"creating", true, true},
        {"start-up", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.phase);
        ASSERT_EQ(kill(store_pid, SIGCONT), 0);
        if (c.started && daemon.pid <= 0)
            start_daemon();
        e2e_held_template held;
        if (c.creating) {
            const std::string name = sandbox_container_name("ss");
            ASSERT_TRUE(e2e_set(name, "name", name.c_str()));
            ASSERT_TRUE(e2e_creating(name));
        }
        ASSERT_EQ(kill(store_pid, SIGSTOP), 0);
        if (!c.started) {
            daemon = sandbox_spawn({sandbox_env("ORVO_CONTAINERD")});
            // Long enough to be inside its first store call.
            std::this_thread::sleep_for(300ms);
        }
        const auto asked = std::chrono::steady_clock::now();
        const int status = sandbox_process_stop(daemon, SIGTERM, 5s);
        const auto took = std::chrono::steady_clock::now() - asked;
        std::cout << c.phase << ": SIGTERM took "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        EXPECT_LT(took, 1s);
    }
    kill(store_pid, SIGCONT);
}

// The process that holds the daemon's lock, 0 when none does.
pid_t daemon_lock_holder()
{
    const int fd = open(CONTAINER_DAEMON_LOCK, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    flock l{};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    const int rc = fcntl(fd, F_GETLK, &l);
    close(fd);
    return rc == 0 && l.l_type != F_UNLCK ? l.l_pid : 0;
}

// LXC monitors that run now: forked from the daemon, they carry its name.
size_t daemon_lxc_monitors()
{
    size_t n = 0;
    std::error_code ec;
    for (const fs::directory_entry &e : fs::directory_iterator("/proc", ec))
        n += sandbox_read_file(e.path().string() + "/cmdline").rfind("[lxc monitor]", 0) == 0;
    return n;
}

// The daemon holds its lock for its whole life and nothing it forked holds
// it after it: a second daemon refuses at once, saying who runs, and the
// first goes on alone; a killed daemon leaves the lock free although the
// monitor of the container it started runs on, and the next daemon takes it.
TEST_F(Daemon, OnlyOneRunsAndItsLockNamesIt)
{
    EXPECT_EQ(daemon_lock_holder(), daemon.pid);

    sandbox_process second = sandbox_spawn({sandbox_env("ORVO_CONTAINERD")});
    const pid_t second_pid = second.pid;
    int status = -1;
    ASSERT_TRUE(sandbox_wait_pid(second_pid, &status, 10s)) << "the second daemon runs on";
    second.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
    EXPECT_EQ(e2e_logged("orvo_containerd is running already as process " +
                         std::to_string(daemon.pid) + " (it holds " + CONTAINER_DAEMON_LOCK +
                         "); this one ends"),
              1u)
        << e2e_daemon_log();
    EXPECT_EQ(daemon_lock_holder(), daemon.pid);

    const std::string name = sandbox_container_name("lk");
    ASSERT_TRUE(e2e_create(name));
    ASSERT_TRUE(e2e_state(name, "1", "RUNNING"));
    ASSERT_TRUE(e2e_set(name, "bridge-group", "2"));
    e2e_barrier();
    const std::vector<std::string> runs = sandbox_manage_runs();
    EXPECT_EQ(std::count(runs.begin(), runs.end(), "bridge " + name), 1);

    ASSERT_GT(daemon_lxc_monitors(), 0u);
    ASSERT_NE(sandbox_process_stop(daemon, SIGKILL), -1);
    EXPECT_EQ(daemon_lock_holder(), 0) << "held after the daemon was killed";
    EXPECT_GT(daemon_lxc_monitors(), 0u);
    EXPECT_EQ(sandbox_lxc_state(name), "RUNNING");
    start_daemon();
    EXPECT_EQ(daemon_lock_holder(), daemon.pid);
}

TEST_F(Daemon, TracingOnWritesTracesAndLxcLog)
{
    const std::string trace = sandbox_env("ORVO_SANDBOX") + "/trace-on";
    start_daemon({"NESTRA_TRACE=orvo-container", "NESTRA_TRACE_FILE=" + trace});
    const std::string name = sandbox_container_name("tr");
    ASSERT_TRUE(e2e_create(name));
    ASSERT_TRUE(e2e_set(name, "bridge-group", "2"));
    ASSERT_TRUE(e2e_set(name, "simulator", "0"));
    ASSERT_TRUE(e2e_state(name, "1", "RUNNING"));
    e2e_barrier();

    const std::vector<std::string> lines = sandbox_read_lines(trace);
    const std::string p = "orvo-container ";
    for (const std::string &want : {
             p + "container_name_change:381 container=" + name + " value=" + name,
             p + "container_create:110 container=" + name,
             p + "container_bridge_change:411 container=" + name + " value=2",
             p + "container_link_change:434 container=" + name + " value=0",
             p + "container_state_change:458 container=" + name + " value=1",
         }) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
    }
    const std::string lxclog = "/var/log/lxc/" + name + ".log";
    EXPECT_TRUE(fs::exists(lxclog) && fs::file_size(lxclog) > 0) << lxclog;
}

TEST_F(Daemon, TracingOffOpensNoLxcLog)
{
    const std::string name = sandbox_container_name("nt");
    ASSERT_TRUE(e2e_create(name));
    ASSERT_TRUE(e2e_state(name, "1", "RUNNING"));
    EXPECT_FALSE(fs::exists("/var/log/lxc/" + name + ".log"));
}

// The store killed and started again: records written as soon as it
// answers, before the daemon's watches are renewed, are acted on all the
// same, as is a change of a record the daemon had seen before.
TEST_F(Daemon, StoreRestartLosesNoChange)
{
    const std::string db = sandbox_env("ORVO_SANDBOX") + "/restart.db";
    sandbox_process_stop(daemon);
    sandbox_process_stop(store);
    store = sandbox_store_start(db);
    e2e_forget_positions();
    start_daemon();
    const std::string seen = sandbox_container_name("sn");
    ASSERT_TRUE(e2e_create(seen));

    sandbox_process_stop(store, SIGKILL);
    store = sandbox_store_start(db);
    std::vector<std::string> names;
    for (int i = 0; i < 8; ++i) {
        names.push_back(sandbox_container_name("rs"));
        ASSERT_TRUE(e2e_set(names.back(), "name", names.back().c_str()));
    }
    ASSERT_TRUE(e2e_set(seen, "state", "1"));

    for (const std::string &name : names)
        EXPECT_TRUE(sandbox_wait_state(name, "STOPPED", 60s)) << name << " was never made";
    EXPECT_TRUE(sandbox_wait_state(seen, "RUNNING", 30s)) << e2e_daemon_log(seen);
    e2e_barrier();
    for (const std::string &name : names)
        EXPECT_EQ(e2e_logged("Failed to create container " + name), 0u);
    EXPECT_EQ(e2e_logged("Starting container " + seen), 1u) << "a change acted on twice";
}

} // namespace
