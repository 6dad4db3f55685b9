// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * containerd_test.cpp: start-up and shutdown order of the daemon, with a
 * store client that records the calls (veldrin_recorder.cpp).
 */
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sandbox.h"

namespace {

std::vector<std::string> containerd_record_lines(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(ContainerdTest, WatchesGoInTableOrderAndSignalsEndWithZero)
{
    const std::string p = "/orvo-container/containers/*/";
    const std::vector<std::string> watches = {
        p + "name h1",      p + "bridge-group h2", p + "area-link h3",
        p + "simulator h3", p + "state h4",
    };
    // A fresh start: the watches start from the store's revision of now.
    std::vector<std::string> expected = {"init false", "process true", "revision"};
    for (const std::string &w : watches)
        expected.push_back("watch " + w + " after 0");
    for (const std::string &w : watches)
        expected.push_back("unwatch " + w);

    for (const int sig : {SIGTERM, SIGINT}) {
        char dir[] = "/tmp/containerd_test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string record = std::string(dir) + "/record";
        sandbox_process daemon;
        ASSERT_NO_THROW(daemon =
                            sandbox_spawn({CONTAINERD_RECORDED}, {"VELDRIN_RECORD=" + record}));

        // The signal sources exist before the first store call, so a signal
        // sent once the watches are in is taken by the loop.
        sandbox_wait_until([&] { return containerd_record_lines(record).size() >= 8; },
                           std::chrono::seconds(10), std::chrono::milliseconds(5));
        const int status = sandbox_process_stop(daemon, sig);
        ASSERT_NE(status, -1) << "no daemon to stop";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "signal " << sig << ", wait status " << status;
        EXPECT_EQ(containerd_record_lines(record), expected) << "signal " << sig;
        unlink(record.c_str());
        unlink((record + ".lock").c_str());
        unlink((std::string(dir) + "/daemon.positions").c_str());
        rmdir(dir);
    }
}

} // namespace
