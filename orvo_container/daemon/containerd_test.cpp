/*
 * containerd_test.cpp: start-up and shutdown order of the daemon, with a
 * store client that records the calls (veldrin_recorder.cpp).
 */
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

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
        p + "name h1", p + "bridge-group h2", p + "area-link h3", p + "simulator h3",
        p + "state h4",
    };
    std::vector<std::string> expected = {"init false", "process true"};
    for (const std::string &w : watches)
        expected.push_back("watch " + w);
    for (const std::string &w : watches)
        expected.push_back("unwatch " + w);

    for (const int sig : {SIGTERM, SIGINT}) {
        char dir[] = "/tmp/containerd_test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string record = std::string(dir) + "/record";
        const std::string env_record = "VELDRIN_RECORD=" + record;

        std::vector<char *> env;
        for (char **e = environ; *e != nullptr; ++e)
            env.push_back(*e);
        env.push_back(const_cast<char *>(env_record.c_str()));
        env.push_back(nullptr);
        char *argv[] = {const_cast<char *>(CONTAINERD_RECORDED), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, CONTAINERD_RECORDED, nullptr, nullptr, argv, env.data()), 0);

        // The signal sources exist before the first store call, so a signal
        // sent once the watches are in is taken by the loop.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (containerd_record_lines(record).size() < 7 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        kill(pid, sig);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "signal " << sig << ", wait status " << status;
        EXPECT_EQ(containerd_record_lines(record), expected) << "signal " << sig;
        unlink(record.c_str());
        rmdir(dir);
    }
}

} // namespace
