// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * daemon_test.cpp: the daemon's signals and its tracing.
 */
#include "daemon_e2e.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <thread>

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
// while its reading of the tree waits on the store and a creation runs;
// and while it is still registering its watches with a store that takes
// its connection but never answers. The daemon gives a store that stopped
// answering well under half a second.
TEST_F(Daemon, StoppedStoreDoesNotHoldSigterm)
{
    const pid_t store_pid = store.pid;
    const struct {
        const char *phase;
        bool started;  // the watches were registered before the store stopped
        bool creating; // a creation runs, its template held
        bool reading;  // a reading of the tree waits on the stopped store
    } cases[] = {
        {"running", true, false, false},
        {"reading and creating", true, true, true},
        {"start-up", false, false, false},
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
        if (c.reading)
            std::this_thread::sleep_for(6s); // the tree is read every 5 s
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
