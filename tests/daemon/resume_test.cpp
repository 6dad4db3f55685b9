// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * resume_test.cpp: every change acted on once, in order, across restarts of
 * the store and of the daemon, and a daemon that lost track of changes
 * reconciles.
 */
#include "daemon_e2e.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "veldrin.h"

namespace fs = std::filesystem;

namespace {

using Resume = DaemonTest;

// A management script that records its run as the sandbox's does and, in a
// file of its own, word, name and the value of the container's bridge group
// when it runs ("-" when it cannot be read within 10 s), laid over the
// sandbox's while the holder lives. A writer that waits for each change's
// run before the next thus sees, in the runs, each value it wrote, in order.
struct resume_value_script {
    bool mounted = false;

    resume_value_script()
    {
        const std::string script = sandbox_env("ORVO_SANDBOX") + "/manage-value";
        {
            std::ofstream out(script);
            out << "#!/bin/sh\n"
                   "i=0\n"
                   "while ! v=$(\"$ORVO_VELDRIN\" get "
                   "\"/orvo-container/containers/$2/bridge-group\" "
                   "2>/dev/null); do\n"
                   "  i=$((i + 1)); [ $i -lt 200 ] || { v=-; break; }; sleep 0.05\n"
                   "done\n"
                   "echo \"$1 $2 $v\" >>\"$ORVO_SANDBOX/manage-values\"\n"
                   "echo \"$1 $2\" >>\"$ORVO_SANDBOX_MANAGE_LOG\"\n";
        }
        mounted =
            chmod(script.c_str(), 0755) == 0 &&
            mount(script.c_str(), "/usr/bin/orvo_container_manage", nullptr, MS_BIND, nullptr) == 0;
    }
    ~resume_value_script()
    {
        if (mounted)
            umount("/usr/bin/orvo_container_manage");
    }
    resume_value_script(const resume_value_script &) = delete;
    resume_value_script &operator=(const resume_value_script &) = delete;
};

// The values the bridge runs of container name saw, in the order they ran.
std::vector<std::string> resume_bridge_values(const std::string &name)
{
    std::vector<std::string> values;
    const std::string prefix = "bridge " + name + " ";
    for (const std::string &run :
         sandbox_read_lines(sandbox_env("ORVO_SANDBOX") + "/manage-values"))
        if (run.rfind(prefix, 0) == 0)
            values.push_back(run.substr(prefix.size()));
    return values;
}

// The values from the first that differs on, for a message.
std::string resume_differ(const std::vector<std::string> &got, const std::vector<std::string> &want)
{
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        ++i;
    std::string out = "from value " + std::to_string(i) + ": ran";
    for (size_t j = i; j < got.size(); ++j)
        out += " " + got[j];
    out += "; written";
    for (size_t j = i; j < want.size(); ++j)
        out += " " + want[j];
    return out;
}

size_t resume_runs(const std::string &line)
{
    const std::vector<std::string> runs = sandbox_manage_runs();
    return static_cast<size_t>(std::count(runs.begin(), runs.end(), line));
}

// Writes one leaf, which holds a value already, until the store has it. A
// write cut off by the store's end may have been stored all the same: once
// the store answers again, the value read back tells.
void resume_set(const std::string &name, const char *leaf, const std::string &value)
{
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (e2e_set(name, leaf, value.c_str()))
            return;
        char *now = nullptr;
        while (std::chrono::steady_clock::now() < deadline &&
               (now = veldrin_get_string(sandbox_record(name).c_str(), leaf)) == nullptr)
            std::this_thread::sleep_for(20ms); // the store is being started again
        const bool stored = now != nullptr && value == now;
        free(now);
        if (stored)
            return;
    }
    ADD_FAILURE() << "the store never took " << leaf << " = " << value << " of " << name;
}

// The store is killed and started again 50 times, at random moments, while
// a writer changes the bridge groups of 10 containers, one acknowledged
// change per container a round, and their states every few rounds. Each
// round, every container's runs of the management script are exactly the
// values written so far, in order: none lost, none twice. At the end each
// container is in the state its record last asked for.
TEST_F(Resume, FiftyStoreRestartsLoseAndRepeatNoChange)
{
    const std::string db = sandbox_env("ORVO_SANDBOX") + "/restarts.db";
    sandbox_process_stop(daemon);
    sandbox_process_stop(store);
    store = sandbox_store_start(db);
    e2e_forget_positions();
    start_daemon();

    constexpr int CONTAINERS = 10, RESTARTS = 50;
    std::vector<std::string> names;
    for (int i = 0; i < CONTAINERS; ++i) {
        names.push_back(sandbox_container_name("sr"));
        ASSERT_TRUE(e2e_create(names.back())) << e2e_daemon_log(names.back());
    }
    const resume_value_script script;
    ASSERT_TRUE(script.mounted);
    std::map<std::string, std::vector<std::string>> written;
    for (const std::string &name : names) {
        ASSERT_TRUE(e2e_set(name, "bridge-group", "1"));
        ASSERT_TRUE(e2e_set(name, "state", "0"));
        written[name].push_back("1");
    }
    e2e_barrier();

    std::atomic<int> restarts = 0;
    std::atomic<bool> restarter_failed = false;
    std::thread restarter([&] {
        std::mt19937 random(static_cast<unsigned>(getpid()));
        std::uniform_int_distribution<int> pause_ms(20, 150);
        try {
            for (; restarts < RESTARTS; ++restarts) {
                std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
                sandbox_process_stop(store, SIGKILL);
                store = sandbox_store_start(db);
            }
        } catch (const std::exception &e) {
            restarter_failed = true;
        }
    });

    std::string state = "0";
    int round = 0;
    while (restarts < RESTARTS && !restarter_failed && !HasFailure()) {
        ++round;
        const std::string value = std::to_string(round + 1);
        if (round % 8 == 0)
            state = state == "1" ? "0" : "1";
        for (const std::string &name : names) {
            resume_set(name, "bridge-group", value);
            written[name].push_back(value);
            if (round % 8 == 0)
                resume_set(name, "state", state);
        }
        for (const std::string &name : names) {
            EXPECT_TRUE(sandbox_wait_until(
                [&] { return resume_bridge_values(name).size() >= written[name].size(); }, 60s))
                << name << ", round " << round << ", after " << restarts << " restarts\n"
                << e2e_daemon_log();
            EXPECT_EQ(resume_bridge_values(name), written[name])
                << name << ", round " << round << ", after " << restarts << " restarts, "
                << resume_differ(resume_bridge_values(name), written[name]);
        }
    }
    restarter.join();
    ASSERT_FALSE(restarter_failed) << "the store did not start again";
    std::cout << round << " rounds, " << restarts << " restarts of the store\n";

    e2e_barrier();
    const char *wish = state == "1" ? "RUNNING" : "STOPPED";
    for (const std::string &name : names) {
        EXPECT_EQ(resume_bridge_values(name), written[name])
            << name << ": " << resume_differ(resume_bridge_values(name), written[name]);
        EXPECT_TRUE(sandbox_wait_state(name, wish, 60s)) << name << "\n" << e2e_daemon_log(name);
    }
}

// Changes written while the daemon was down, after SIGTERM or kill -9, are
// acted on once when it starts again: a creation, a start, a network
// change and a removal; what it did before it stopped is not done again.
TEST_F(Resume, ChangesWhileTheDaemonWasDownAreActedOnOnce)
{
    for (const int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
        const std::string kept = sandbox_container_name("rk"), gone = sandbox_container_name("rg"),
                          made = sandbox_container_name("rm");
        ASSERT_TRUE(e2e_create(kept));
        ASSERT_TRUE(e2e_create(gone));
        ASSERT_TRUE(e2e_set(kept, "bridge-group", "2"));
        e2e_barrier();
        ASSERT_EQ(resume_runs("bridge " + kept), 1u);

        ASSERT_NE(sandbox_process_stop(daemon, sig), -1);
        ASSERT_TRUE(e2e_set(made, "name", made.c_str()));
        ASSERT_TRUE(e2e_set(kept, "state", "1"));
        ASSERT_TRUE(e2e_set(kept, "bridge-group", "3"));
        ASSERT_TRUE(e2e_prune(gone));
        start_daemon();

        EXPECT_TRUE(sandbox_wait_state(made, "STOPPED", 60s)) << e2e_daemon_log(made);
        EXPECT_TRUE(sandbox_wait_state(kept, "RUNNING", 60s)) << e2e_daemon_log(kept);
        EXPECT_TRUE(
            sandbox_wait_until([&] { return !fs::exists(sandbox_container_dir(gone)); }, 30s))
            << e2e_daemon_log(gone);
        e2e_barrier();
        EXPECT_EQ(resume_runs("bridge " + kept), 2u);
        EXPECT_EQ(e2e_daemon_log(kept), "notice: Starting container " + kept + "\n");
        EXPECT_EQ(e2e_daemon_log(made), "");
        EXPECT_EQ(e2e_daemon_log(gone), "");
        ASSERT_TRUE(e2e_state(kept, "0", "STOPPED"));
    }
}

// After a boot the daemon keeps no positions (its runtime directory is in
// memory): it acts on changes from then on, and what was written before
// it started waits for apply or a later change.
TEST_F(Resume, AfterABootOnlyLaterChangesCount)
{
    const std::string name = sandbox_container_name("bt");
    ASSERT_TRUE(e2e_create(name));
    sandbox_process_stop(daemon);
    ASSERT_TRUE(e2e_set(name, "state", "1"));
    e2e_forget_positions();
    start_daemon();
    e2e_barrier();
    EXPECT_EQ(sandbox_lxc_state(name), "STOPPED");
    EXPECT_EQ(e2e_daemon_log(name), "");
    EXPECT_TRUE(e2e_state(name, "1", "RUNNING")) << e2e_daemon_log(name);
    ASSERT_TRUE(e2e_state(name, "0", "STOPPED"));
}

// A daemon cut off from the store for longer than the store's window of
// changes (stopped while the store restarts and more than the window is
// written) is told to reset: it reads the records and brings every
// container to its record's wish, says so, and goes on with later changes.
// A container whose record went meanwhile is left as it is: nothing can
// tell it from one made by hand.
TEST_F(Resume, CutOffLongerThanTheWindowReconcilesEveryContainer)
{
    const std::string db = sandbox_env("ORVO_SANDBOX") + "/window.db";
    const std::vector<std::string> window = {"--window", "65536"};
    auto store_start = [&] {
        return sandbox_store_start_at(sandbox_env("ORVO_VELDRIND"), sandbox_env("VELDRIN_SOCKET"),
                                      db, window);
    };
    sandbox_process_stop(daemon);
    sandbox_process_stop(store);
    store = store_start();
    e2e_forget_positions();
    start_daemon();

    const std::string up = sandbox_container_name("wu"), down = sandbox_container_name("wd"),
                      made = sandbox_container_name("wm"), orphan = sandbox_container_name("wo");
    for (const std::string &name : {up, down, orphan})
        ASSERT_TRUE(e2e_create(name));
    ASSERT_TRUE(e2e_state(down, "1", "RUNNING"));

    // Stopped, the daemon loses its stream with the store's end; what is
    // written after that reaches it only from the store's window.
    ASSERT_EQ(kill(daemon.pid, SIGSTOP), 0);
    sandbox_process_stop(store, SIGKILL);
    store = store_start();
    ASSERT_TRUE(e2e_set(up, "state", "1"));
    ASSERT_TRUE(e2e_set(down, "state", "0"));
    ASSERT_TRUE(e2e_set(made, "name", made.c_str()));
    ASSERT_TRUE(e2e_set(up, "bridge-group", "4"));
    ASSERT_TRUE(e2e_prune(orphan));
    // More than the window holds, of a leaf nobody watches.
    const std::string filler(4096, 'x');
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(e2e_set(up, "description", (std::to_string(i) + filler).c_str()));
    const size_t logged_before = sandbox_syslog().size();
    ASSERT_EQ(kill(daemon.pid, SIGCONT), 0);

    // Each watch is reset on its own; they may be reconciled together or
    // apart, but each once.
    const std::string said = "Reconciled 3 containers with their records: the store no longer "
                             "held the changes of ";
    std::map<std::string, int> reconciled;
    size_t link_passes = 0;
    EXPECT_TRUE(sandbox_wait_until(
        [&] {
            reconciled.clear();
            link_passes = 0;
            const std::vector<sandbox_log_entry> log = sandbox_syslog();
            for (size_t i = logged_before; i < log.size(); ++i) {
                const sandbox_log_entry &e = log[i];
                if (e.ident != E2E_IDENT || e.message.rfind("Reconciled ", 0) != 0)
                    continue;
                EXPECT_EQ(e.message.rfind(said, 0), 0u) << e.message;
                const std::string leaves =
                    e.message.substr(std::min(said.size(), e.message.size()));
                link_passes += leaves.find("area-link") != std::string::npos ||
                               leaves.find("simulator") != std::string::npos;
                for (const char *leaf : {"name", "bridge-group", "area-link", "simulator", "state"})
                    reconciled[leaf] += leaves.find(leaf) != std::string::npos;
            }
            return reconciled.size() == 5 &&
                   std::all_of(reconciled.begin(), reconciled.end(),
                               [](const auto &r) { return r.second > 0; });
        },
        30s))
        << e2e_daemon_log();
    for (const auto &[leaf, n] : reconciled)
        EXPECT_EQ(n, 1) << leaf << " reconciled more than once";
    EXPECT_TRUE(sandbox_wait_state(up, "RUNNING", 60s)) << e2e_daemon_log(up);
    EXPECT_TRUE(sandbox_wait_state(down, "STOPPED", 60s)) << e2e_daemon_log(down);
    EXPECT_TRUE(sandbox_wait_state(made, "STOPPED", 60s)) << e2e_daemon_log(made);
    e2e_barrier();
    EXPECT_EQ(sandbox_lxc_state(orphan), "STOPPED");
    EXPECT_EQ(resume_runs("bridge " + up), 1u);
    EXPECT_EQ(resume_runs("arealink " + up), link_passes);

    // Later changes are acted on as ever, once.
    ASSERT_TRUE(e2e_set(made, "bridge-group", "5"));
    e2e_barrier();
    EXPECT_EQ(resume_runs("bridge " + made), 2u); // the reconciliation's, and this one's
    ASSERT_TRUE(e2e_state(up, "0", "STOPPED"));
}

} // namespace
