// SPDX-License-Identifier: GPL-2.0-or-later
// A host that cannot give a container its ids, through the operator's
// command and the daemon: create says why and what to do, in the
// template's words, and nothing of the container is left; once root has a
// range again, the same name is created with a block from it.
#include "daemon_e2e.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using TenantCreate = DaemonTest;

TEST_F(TenantCreate, AHostWithoutRangesIsToldAtCreateAndKeepsNothing)
{
    const std::string subuid = sandbox_read_file("/etc/subuid");
    const std::string subgid = sandbox_read_file("/etc/subgid");
    const std::string name = sandbox_container_name("nosub");
    for (const char *file : {"/etc/subuid", "/etc/subgid"})
        std::ofstream(file, std::ios::trunc) << "admin:100000:65536\n";

    sandbox_result r = sandbox_run_captured({sandbox_env("ORVO_CLI"), "create", name});
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.out << r.err;
    EXPECT_NE(r.err.find("orvo_container_template: cannot create container " + name +
                         ": root has no subordinate range of 65536 ids in /etc/subuid and "
                         "/etc/subgid; add one (usermod --add-subuids"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(e2e_logged("Failed to create container " + name), 1u) << e2e_daemon_log(name);
    EXPECT_FALSE(std::filesystem::exists(sandbox_container_dir(name)));
    EXPECT_EQ(sandbox_lxc_state(name), "");

    std::ofstream("/etc/subuid", std::ios::trunc) << subuid;
    std::ofstream("/etc/subgid", std::ios::trunc) << subgid;
    r = sandbox_run_captured({sandbox_env("ORVO_CLI"), "create", name});
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out << r.err;
    const std::string first = subuid.substr(subuid.find(':') + 1);
    EXPECT_NE(sandbox_read_file(sandbox_container_dir(name) + "/config")
                  .find("lxc.idmap = u 0 " + first.substr(0, first.find(':')) + " 65536\n"),
              std::string::npos);
}

} // namespace
