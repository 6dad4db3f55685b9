// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * remove_guard_test.cpp: names that are not one plain directory below the
 * LXC path never reach a removal or a creation. Each case lays out what LXC
 * would take for a container at the place the name points to, with a file
 * beside it that a removal there would delete.
 */
#include "containerd.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "sandbox.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

TEST(RemoveGuard, RefusesNamesOutsideTheLxcPath)
{
    if (!sandbox_active())
        GTEST_SKIP() << "runs inside sandbox-run";
    const std::string lxcpath = sandbox_lxcpath(); // /flash/containers
    fs::create_directories(lxcpath);

    const struct {
        const char *name;
        const char *target; // where the name leads from the LXC path
    } cases[] = {
        {"..", "/flash"},
        {".", "/flash/containers"},
        {"", "/flash/containers"},
        {"web1/..", "/flash/containers"},
        {"a/b", "/flash/containers/a/b"},
    };
    for (const auto &c : cases) {
        fs::create_directories(c.target);
        {
            std::ofstream(std::string(c.target) + "/config") << "lxc.uts.name = x\n";
        }
        const std::string canary = std::string(c.target) + "/canary";
        {
            std::ofstream(canary) << "x";
        }

        container_remove(c.name);
        EXPECT_TRUE(fs::exists(canary)) << '"' << c.name << '"';
        // The system log receives asynchronously.
        EXPECT_TRUE(
            sandbox_syslog_wait("", "Failed to destroy container " + std::string(c.name) + " ", 5s))
            << '"' << c.name << '"';
        fs::remove(std::string(c.target) + "/config");
    }

    // A path whose name piece is ".." asks for no creation in the LXC
    // path's parent either.
    EXPECT_TRUE(container_name_change("/orvo-container/containers/../name", "x"));
    EXPECT_FALSE(fs::exists("/flash/rootfs"));
    EXPECT_TRUE(sandbox_syslog_wait("", "Failed to create container ..", 5s));
}

} // namespace
