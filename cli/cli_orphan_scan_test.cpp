// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_orphan_scan_test.cpp: which directories of LXC's path count as a
 * container that no record names.
 */
#include "cli.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

TEST(CliOrphanScan, OnlyUnrecordedDirectoriesThatHoldAContainer)
{
    char tmpl[] = "/tmp/orphan-scan-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const struct {
        const char *name;
        const char *file; // made in the directory; null: none
    } cases[] = {
        {"made", "config"},  // a container
        {"half", "partial"}, // a creation cut short before LXC wrote the configuration
        {"recorded", "config"},
        {"empty", nullptr},   // nothing of LXC's
        {".hidden", "config"} // never a container name
    };
    for (const auto &c : cases) {
        fs::create_directories(dir + "/" + c.name);
        if (c.file != nullptr)
            std::ofstream(dir + "/" + c.name + "/" + c.file) << "";
    }
    // A file of the name, not a directory.
    std::ofstream(dir + "/plain") << "";
    std::vector<std::string> orphans = cli_orphan_scan(dir.c_str(), {"recorded", "x"});
    EXPECT_EQ(orphans, (std::vector<std::string>{"half", "made"}));
    EXPECT_TRUE(cli_orphan_scan((dir + "/none").c_str(), {}).empty());
    fs::remove_all(dir);
}

} // namespace
