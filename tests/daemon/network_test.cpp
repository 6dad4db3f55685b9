// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * network_test.cpp: network leaves start the management script.
 */
#include "daemon_e2e.h"

#include <algorithm>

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

} // namespace
