// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_log_test.cpp: a failed start's cause is the first attempt's lines,
 * not the noise the later attempts make on what it left behind.
 */
#include "cli.h"

#include <gtest/gtest.h>

namespace {

/* Five attempts on a missing root file system, as LXC 5 wrote them. */
const std::vector<std::string> rootfs_missing = {
    R"(lxc-monitord bad1 20261216044434.605 ERROR    conf - ../src/lxc/conf.c:lxc_rootfs_init:576 - No such file or directory - Failed to open "/nonexistent/bad1")",
    R"(lxc-monitord bad1 20261216044434.605 ERROR    start - ../src/lxc/start.c:__lxc_start:2079 - Failed to handle rootfs pinning for container "bad1")",
    R"(lxc-monitord bad1 20261216044434.606 ERROR    lxccontainer - ../src/lxc/lxccontainer.c:wait_on_daemonized_start:878 - Received container state "ABORTING" instead of "RUNNING")",
    R"(lxc-monitord bad1 20261216044434.607 ERROR    commands - ../src/lxc/commands.c:lxc_server_init:2120 - Container "bad1" appears to be already running)",
    R"(lxc-monitord bad1 20261216044434.607 ERROR    commands - ../src/lxc/commands.c:lxc_server_init:2122 - Address already in use - Failed to create command socket /flash/containers/bad1/command)",
    R"(lxc-monitord bad1 20261216044434.607 ERROR    start - ../src/lxc/start.c:lxc_init_handler:748 - Failed to set up command socket)",
    R"(lxc-monitord bad1 20261216044434.639 ERROR    conf - ../src/lxc/conf.c:lxc_rootfs_init:576 - No such file or directory - Failed to open "/nonexistent/bad1")",
    R"(lxc-monitord bad1 20261216044434.639 ERROR    start - ../src/lxc/start.c:__lxc_start:2079 - Failed to handle rootfs pinning for container "bad1")",
    R"(lxc-monitord bad1 20261216044434.639 ERROR    lxccontainer - ../src/lxc/lxccontainer.c:wait_on_daemonized_start:878 - Received container state "ABORTING" instead of "RUNNING")",
    R"(lxc-monitord bad1 20261216044434.643 ERROR    commands - ../src/lxc/commands.c:lxc_server_init:2120 - Container "bad1" appears to be already running)",
    R"(lxc-monitord bad1 20261216044434.643 ERROR    commands - ../src/lxc/commands.c:lxc_server_init:2122 - Address already in use - Failed to create command socket /flash/containers/bad1/command)",
    R"(lxc-monitord bad1 20261216044434.643 ERROR    start - ../src/lxc/start.c:lxc_init_handler:748 - Failed to set up command socket)",
    R"(lxc-monitord bad1 20261216044434.670 ERROR    conf - ../src/lxc/conf.c:lxc_rootfs_init:576 - No such file or directory - Failed to open "/nonexistent/bad1")",
    R"(lxc-monitord bad1 20261216044434.670 ERROR    start - ../src/lxc/start.c:__lxc_start:2079 - Failed to handle rootfs pinning for container "bad1")",
    R"(lxc-monitord bad1 20261216044434.670 ERROR    lxccontainer - ../src/lxc/lxccontainer.c:wait_on_daemonized_start:878 - Received container state "ABORTING" instead of "RUNNING")",
};

// Each case gives the lines to cli_log_split and checks how many lines the first attempt keeps,
// how many attempts are counted, and that the kept lines hold none of the leftover-socket noise.
TEST(CliLog, FirstAttemptIsTheCauseAndAttemptsAreCounted)
{
    const struct {
        const char *what;
        std::vector<std::string> lines;
        size_t first;
        int count;
    } cases[] = {
        {"five attempts, ended by LXC's markers", rootfs_missing, 3, 5},
        {"one attempt", {rootfs_missing.begin(), rootfs_missing.begin() + 3}, 3, 1},
        /* No marker: the first attempt ends where its first message comes
         * again. */
        {"no marker", {rootfs_missing[0], rootfs_missing[1], rootfs_missing[6]}, 2, 1},
        {"nothing logged", {}, 0, 0},
    };
    // In the "no marker" case, the third line repeats the first line's message: only the timestamp
    // differs, and cli_log_message strips it. So the first attempt ends before that line, keeping
    // 2 lines with a count of 1.
    for (const auto &c : cases) {
        const cli_log_attempts a = cli_log_split(c.lines);
        EXPECT_EQ(a.first.size(), c.first) << c.what;
        EXPECT_EQ(a.count, c.count) << c.what;
        // The "appears to be already running" and "Address already in use" lines belong to later
        // attempts. If one of them showed up here, the split would have let through a cause that
        // is not the real one.
        for (const std::string &line : a.first)
            EXPECT_EQ(line.find("already"), std::string::npos) << c.what << ": " << line;
    }
    // The first attempt is kept in log order, so its first line is the first one logged.
    EXPECT_EQ(cli_log_split(rootfs_missing).first[0], rootfs_missing[0]);
}

TEST(CliLog, HintSaysWhatToInstall)
{
    const std::vector<std::string> apparmor = {
        R"(lxc-monitord web3 20261216044434.605 ERROR    apparmor - ../src/lxc/lsm/apparmor.c:make_apparmor_profile:760 - Failed to write AppArmor profile "lxc-container-default-cgns")",
    };
    // Either AppArmor message in the hint table should yield the same install advice.
    EXPECT_NE(cli_log_hint(apparmor).find("install the apparmor package"), std::string::npos);
    // The generated profile's form, where the package is missing.
    const std::vector<std::string> parser = {
        R"(lxc-monitord web3 20261218030000.101 ERROR    apparmor - ../src/lxc/lsm/apparmor.c:apparmor_prepare:1120 - Cannot use generated profile: apparmor_parser not available)",
    };
    EXPECT_NE(cli_log_hint(parser).find("install the apparmor package"), std::string::npos);
    // A log that matches no hint gives an empty string, so that no hint line is printed.
    EXPECT_EQ(cli_log_hint(rootfs_missing), "");
    // cli_log_message drops the first three space-separated fields (program, container name,
    // timestamp), which leaves the level as the start of the message.
    EXPECT_EQ(cli_log_message(rootfs_missing[3]).substr(0, 5), "ERROR");
}

} // namespace
