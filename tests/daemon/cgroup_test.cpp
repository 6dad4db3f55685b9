// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cgroup_test.cpp: starting containers leaves the daemon in its own control
 * groups, and LXC's monitor groups go when their containers stop.
 */
#include "daemon_e2e.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace {

using Cgroup = DaemonTest;

// Every group below a hierarchy's top whose name starts with
// "lxc.monitor." followed by one of names, as "HIERARCHY/GROUP".
std::vector<std::string> cgroup_monitor_groups(const std::vector<std::string> &names)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (const fs::directory_entry &h : fs::directory_iterator("/sys/fs/cgroup", ec)) {
        std::error_code inner;
        for (const fs::directory_entry &g : fs::directory_iterator(h.path(), inner)) {
            const std::string group = g.path().filename();
            for (const std::string &name : names)
                if (g.is_directory() && group.rfind("lxc.monitor." + name, 0) == 0)
                    found.push_back(h.path().filename().string() + "/" + group);
        }
    }
    return found;
}

std::string cgroup_joined(const std::vector<std::string> &v)
{
    std::string all;
    for (const std::string &s : v)
        all += s + "\n";
    return all;
}

TEST_F(Cgroup, DaemonStaysInItsGroupAndMonitorGroupsGo)
{
    const std::string own = "/proc/" + std::to_string(daemon.pid) + "/cgroup";
    const std::string before = sandbox_read_file(own);
    ASSERT_NE(before, "");

    const std::vector<std::string> names = {sandbox_container_name("cga"),
                                            sandbox_container_name("cgb")};
    for (const std::string &name : names) {
        ASSERT_TRUE(e2e_create(name));
        ASSERT_TRUE(e2e_state(name, "1", "RUNNING")) << e2e_daemon_log(name);
        EXPECT_EQ(sandbox_read_file(own), before) << "after starting " << name;
    }

    // Stopped twice: a group the daemon sat in, or one left from the first
    // run, would show as a group that stays or one named NAME-1.
    for (int round = 0; round < 2; ++round) {
        for (const std::string &name : names) {
            if (round > 0) {
                ASSERT_TRUE(e2e_state(name, "1", "RUNNING")) << e2e_daemon_log(name);
            }
            ASSERT_TRUE(e2e_state(name, "0", "STOPPED")) << e2e_daemon_log(name);
        }
        EXPECT_TRUE(
            sandbox_wait_until([&] { return cgroup_monitor_groups(names).empty(); }, 10s, 50ms))
            << "round " << round << ", left behind:\n"
            << cgroup_joined(cgroup_monitor_groups(names));
    }
    EXPECT_EQ(sandbox_read_file(own), before);
}

} // namespace
