// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * network_test.cpp: network leaves start the management script.
 */
#include "daemon_e2e.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

using Network = DaemonTest;

TEST_F(Network, EveryChangeStartsTheScriptOnce)
{
    // No container of this name exists: the script runs all the same.
    const std::string name = sandbox_container_name("nw");
    ASSERT_TRUE(e2e_set(name, "bridge-group", "3"));
    ASSERT_TRUE(e2e_set(name, "area-link", "core"));
    ASSERT_TRUE(e2e_set(name, "simulator", "1"));
    ASSERT_TRUE(e2e_set(name, "simulator", "1"));
    ASSERT_TRUE(e2e_unset(name, "bridge-group"));
    ASSERT_TRUE(e2e_unset(name, "area-link"));
    ASSERT_TRUE(e2e_set(name, "description", "not watched"));
    e2e_barrier();

    std::vector<std::string> runs;
    for (const std::string &run : sandbox_manage_runs())
        if (run.size() > name.size() &&
            run.compare(run.size() - name.size(), name.size(), name) == 0)
            runs.push_back(run);
    // The scripts run side by side, so they may record out of order.
    std::sort(runs.begin(), runs.end());
    const std::vector<std::string> expected = {
        "arealink " + name, "arealink " + name, "arealink " + name,
        "arealink " + name, "bridge " + name,   "bridge " + name,
    };
    EXPECT_EQ(runs, expected);
    EXPECT_EQ(e2e_daemon_log(name), "");
}

// PIDs of the daemon's children that have ended and were not reaped.
std::vector<int> network_zombies(pid_t parent)
{
    std::vector<int> found;
    std::error_code ec;
    for (const fs::directory_entry &e : fs::directory_iterator("/proc", ec)) {
        const std::string stat = sandbox_read_file(e.path().string() + "/stat");
        // "PID (COMM) STATE PPID ...": the command may hold blanks.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        if (state == "Z" && ppid == parent)
            found.push_back(std::atoi(e.path().filename().c_str()));
    }
    return found;
}

TEST_F(Network, ScriptInheritsNoDescriptorAndLeavesNoZombie)
{
    // A script that writes what it was given, then records its run as the
    // sandbox's own does. The runs overlap, so each writes its list under a
    // name of its own and renames it into place whole. A command it starts inherits exactly the
    // script's descriptors, other than the script file the shell holds
    // close-on-exec; ls adds only the directory it reads.
    const std::string dir = sandbox_env("ORVO_SANDBOX");
    const std::string script = dir + "/manage-fds";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\n"
               "echo \"$(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\" "
               ">\"$ORVO_SANDBOX/out.$2\"\n"
               "ls -l /proc/self/fd >\"$ORVO_SANDBOX/fds.$2.$$\" 2>&1\n"
               "mv \"$ORVO_SANDBOX/fds.$2.$$\" \"$ORVO_SANDBOX/fds.$2\"\n"
               "echo \"$1 $2\" >>\"$ORVO_SANDBOX_MANAGE_LOG\"\n";
    }
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    ASSERT_EQ(mount(script.c_str(), "/usr/bin/orvo_container_manage", nullptr, MS_BIND, nullptr),
              0);

    // The daemon has its store connection, LXC objects and a started
    // container's log behind it by now.
    const std::string name = sandbox_container_name("fd");
    ASSERT_TRUE(e2e_create(name));
    ASSERT_TRUE(e2e_state(name, "1", "RUNNING"));
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(e2e_set(name, "bridge-group", std::to_string(i + 2).c_str()));
    e2e_barrier();
    const bool written = sandbox_wait_until([&] { return fs::exists(dir + "/fds." + name); }, 10s);
    umount("/usr/bin/orvo_container_manage");
    ASSERT_TRUE(written);

    EXPECT_EQ(sandbox_read_file(dir + "/out." + name), "/dev/null /dev/null\n");
    std::set<int> fds;
    for (const std::string &line : sandbox_read_lines(dir + "/fds." + name)) {
        const size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos)
            continue;
        const size_t start = line.rfind(' ', arrow - 1) + 1;
        fds.insert(std::atoi(line.c_str() + start));
    }
    EXPECT_EQ(fds, (std::set<int>{0, 1, 2, 3})) << sandbox_read_file(dir + "/fds." + name);

    EXPECT_TRUE(sandbox_wait_until([&] { return network_zombies(daemon.pid).empty(); }, 5s))
        << network_zombies(daemon.pid).size() << " scripts not reaped";
}

// A management script that waits until release(), then records its run as
// the sandbox's own does, laid over the sandbox's while the holder lives.
// Each holder waits on a file of its own: one an earlier test released
// would let every run through at once, and a run the daemon reports as not
// started could then be seen to have run before the daemon ended it.
struct network_held_scripts {
    std::string go;
    bool mounted = false;

    network_held_scripts()
    {
        static unsigned holders = 0;
        const std::string dir = sandbox_env("ORVO_SANDBOX");
        const std::string tag = std::to_string(getpid()) + "." + std::to_string(++holders);
        const std::string script = dir + "/manage-held." + tag;
        go = dir + "/manage-go." + tag;
        {
            std::ofstream out(script);
            out << "#!/bin/sh\n"
                   "while [ ! -e '"
                << go
                << "' ]; do sleep 0.2; done\n"
                   "echo \"$1 $2\" >>\"$ORVO_SANDBOX_MANAGE_LOG\"\n";
        }
        mounted =
            chmod(script.c_str(), 0755) == 0 &&
            mount(script.c_str(), "/usr/bin/orvo_container_manage", nullptr, MS_BIND, nullptr) == 0;
    }
    ~network_held_scripts()
    {
        if (mounted)
            umount("/usr/bin/orvo_container_manage");
        release();
    }
    network_held_scripts(const network_held_scripts &) = delete;
    network_held_scripts &operator=(const network_held_scripts &) = delete;

    void release() const { std::ofstream(go) << ""; }
};

// Children of the daemon that have not ended.
size_t network_children(pid_t parent)
{
    size_t n = 0;
    std::error_code ec;
    for (const fs::directory_entry &e : fs::directory_iterator("/proc", ec)) {
        const std::string stat = sandbox_read_file(e.path().string() + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        n += ppid == parent && state != "Z";
    }
    return n;
}

// Scripts that hang neither use up the daemon's processes and descriptors
// nor lose a change: the runs wait their turn, and once the scripts go on,
// every change of every container has had its run.
TEST_F(Network, HungScriptsThroughTwoThousandChangesStayBounded)
{
    const network_held_scripts held;
    ASSERT_TRUE(held.mounted);
    const size_t fds_before = e2e_fd_count(daemon.pid);

    constexpr int CONTAINERS = 250, CHANGES = 8; // 2,000 changes
    constexpr size_t SCRIPTS_MAX = 64;           // the daemon's bound on runs at once
    std::vector<std::string> names;
    for (int i = 0; i < CONTAINERS; ++i)
        names.push_back(sandbox_container_name("hs"));
    for (int change = 0; change < CHANGES; ++change)
        for (const std::string &name : names)
            ASSERT_TRUE(e2e_set(name, "bridge-group", std::to_string(change + 2).c_str()));

    EXPECT_TRUE(sandbox_syslog_wait(
        E2E_IDENT, "64 management scripts are running; later changes wait for one to end", 30s));
    // Meanwhile the daemon still serves containers.
    const std::string other = sandbox_container_name("ok");
    ASSERT_TRUE(e2e_set(other, "name", other.c_str()));
    EXPECT_TRUE(sandbox_wait_state(other, "STOPPED", 60s)) << e2e_daemon_log(other);
    EXPECT_EQ(kill(daemon.pid, 0), 0) << "the daemon ended";
    EXPECT_LE(network_children(daemon.pid), SCRIPTS_MAX + 1); // and the creation just done
    EXPECT_LE(e2e_fd_count(daemon.pid), fds_before + SCRIPTS_MAX + 16);

    held.release();
    std::map<std::string, int> runs;
    EXPECT_TRUE(sandbox_wait_until(
        [&] {
            runs.clear();
            for (const std::string &run : sandbox_manage_runs())
                if (run.rfind("bridge hs", 0) == 0)
                    ++runs[run.substr(7)];
            size_t done = 0;
            for (const auto &[name, n] : runs)
                done += n;
            return done >= CONTAINERS * CHANGES;
        },
        180s))
        << runs.size() << " containers had runs";
    ASSERT_EQ(runs.size(), static_cast<size_t>(CONTAINERS));
    for (const auto &[name, n] : runs)
        EXPECT_EQ(n, CHANGES) << name;
    EXPECT_EQ(kill(daemon.pid, 0), 0);
}

// Out of descriptors, a run that cannot be started is logged and the
// daemon goes on; once descriptors are free again, changes run the script
// as before. (GLib's spawn used to abort the daemon here.)
TEST_F(Network, OutOfDescriptorsIsLoggedNotFatal)
{
    const network_held_scripts held;
    ASSERT_TRUE(held.mounted);
    rlimit saved{};
    ASSERT_EQ(prlimit(daemon.pid, RLIMIT_NOFILE, nullptr, &saved), 0);
    // Room for a few held runs, each holding a process descriptor.
    const rlimit tight{e2e_fd_count(daemon.pid) + 8, saved.rlim_max};
    ASSERT_EQ(prlimit(daemon.pid, RLIMIT_NOFILE, &tight, nullptr), 0);

    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        names.push_back(sandbox_container_name("ed"));
        ASSERT_TRUE(e2e_set(names.back(), "bridge-group", "2"));
    }
    EXPECT_TRUE(sandbox_syslog_wait(E2E_IDENT, "Failed to update bridge on " + names.back(), 30s))
        << e2e_daemon_log();
    EXPECT_EQ(kill(daemon.pid, 0), 0) << "the daemon ended";

    ASSERT_EQ(prlimit(daemon.pid, RLIMIT_NOFILE, &saved, nullptr), 0);
    held.release();
    e2e_barrier();
    EXPECT_EQ(kill(daemon.pid, 0), 0) << "the daemon ended";
    size_t ran = 0, failed = 0;
    for (const std::string &name : names) {
        const std::vector<std::string> runs = sandbox_manage_runs();
        ran += std::count(runs.begin(), runs.end(), "bridge " + name);
        failed += e2e_logged("Failed to update bridge on " + name);
    }
    EXPECT_GT(ran, 0u);
    EXPECT_EQ(ran + failed, names.size()) << "a change neither ran nor was logged";
}

} // namespace
