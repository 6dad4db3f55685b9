// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * records_e2e_test.cpp: creation, existence and removal of containers with
 * the real store, the real daemon and real LXC, inside the sandbox.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "lib_e2e.h"
#include "orvo_container.h"
#include "sandbox.h"

namespace {

using namespace std::chrono_literals;

/* LXC's configuration updater replaced, inside the sandbox only, by one that
 * writes down the arguments it was started with, one a line. */
std::string record_updater_runs()
{
    std::string log = sandbox_env("ORVO_SANDBOX") + "/lxc-update-config.log";
    std::ofstream script("/usr/bin/lxc-update-config");
    script << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } >>" << log
           << "\n";
    script.close();
    chmod("/usr/bin/lxc-update-config", 0755);
    return log;
}

/* True once the thread tid of this process sleeps in clock_nanosleep (its
 * system call number, 230 on x86_64, leads /proc's syscall line). */
bool thread_sleeps(pid_t tid)
{
    const std::string line =
        sandbox_read_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    return line.rfind("230 ", 0) == 0;
}

class Records : public LibE2e {};

TEST_F(Records, CreateReturnsOnceTheDaemonHasMadeTheContainer)
{
    const std::string log = record_updater_runs();
    const std::string name = sandbox_container_name("lib");
    EXPECT_EQ(orvo_container_exists(name.c_str()), 0);

    /* The daemon is held while the name is written, until the call has
     * looked for the configuration file and sleeps in its wait for the
     * container: otherwise a daemon quicker than this process could have
     * LXC write the file first. */
    ASSERT_EQ(kill(daemon_->pid, SIGSTOP), 0);
    std::atomic<pid_t> creator{0};
    int32_t created = -1;
    std::thread create([&] {
        creator = gettid();
        created = orvo_container_create(name.c_str());
    });
    const bool waiting = sandbox_wait_until(
        [&] { return creator != 0 && lib_e2e_leaf(name, "name") && thread_sleeps(creator); }, 10s,
        10ms);
    EXPECT_EQ(kill(daemon_->pid, SIGCONT), 0);
    create.join();
    ASSERT_TRUE(waiting) << "the call never went to sleep in its wait";
    ASSERT_EQ(created, 0);
    EXPECT_EQ(orvo_container_exists(name.c_str()), 1);
    EXPECT_EQ(sandbox_lxc_state(name), "STOPPED");
    EXPECT_EQ(lib_e2e_leaf(name, "name"), name);
    /* The config did not exist when the name was written, so the updater
     * had nothing to update. */
    EXPECT_EQ(sandbox_read_file(log), "");

    /* Again for a defined container: at once, after updating its config,
     * the path reaching the updater as one argument of its own. */
    int64_t start = lib_e2e_now_us();
    ASSERT_EQ(orvo_container_create(name.c_str()), 0);
    EXPECT_LT(lib_e2e_now_us() - start, 1000000);
    EXPECT_EQ(sandbox_read_file(log), "2\n-c\n" + sandbox_container_dir(name) + "/config\n");
}

TEST_F(Records, ExistsAsksLxcOnceWithoutWaiting)
{
    int64_t start = lib_e2e_now_us();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(orvo_container_exists("nosuchcontainer"), 0);
    EXPECT_LT(lib_e2e_now_us() - start, 1000000);

    /* A record alone is no container. */
    const std::string name = sandbox_container_name("lib");
    ASSERT_EQ(orvo_container_description_set(name.c_str(), "record only"), 0);
    EXPECT_TRUE(lib_e2e_listed(name));
    EXPECT_EQ(orvo_container_exists(name.c_str()), 0);
    ASSERT_EQ(orvo_container_destroy(name.c_str()), 0);
}

TEST_F(Records, DestroyReturnsAtOnceAndTheDaemonRemovesTheContainer)
{
    const std::string name = sandbox_container_name("lib");
    ASSERT_EQ(orvo_container_create(name.c_str()), 0);
    ASSERT_EQ(orvo_container_state_set(name.c_str(), true), 0);
    ASSERT_TRUE(sandbox_wait_state(name, "RUNNING", std::chrono::seconds(30)));

    int64_t start = lib_e2e_now_us();
    ASSERT_EQ(orvo_container_destroy(name.c_str()), 0);
    EXPECT_LT(lib_e2e_now_us() - start, 1000000);
    EXPECT_FALSE(lib_e2e_listed(name));
    EXPECT_EQ(lib_e2e_leaf(name, "name"), std::nullopt);
    EXPECT_EQ(lib_e2e_leaf(name, "state"), std::nullopt);

    const std::string dir = sandbox_container_dir(name);
    EXPECT_TRUE(sandbox_wait_until([&] { return access(dir.c_str(), F_OK) != 0; },
                                   std::chrono::seconds(30)));
    EXPECT_EQ(orvo_container_exists(name.c_str()), 0);
    EXPECT_EQ(orvo_container_state_running(name.c_str()), 0);
}

TEST_F(Records, AutoconfigIsTheAreaFileInTheContainerDirectory)
{
    const std::string name = sandbox_container_name("lib");
    const std::string dir = sandbox_container_dir(name);
    EXPECT_EQ(orvo_container_autoconfig_exists(name.c_str()), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/flashfs").c_str(), 0755), 0);
    EXPECT_EQ(orvo_container_autoconfig_exists(name.c_str()), 0);
    std::ofstream(dir + "/flashfs/.area_config") << "area=core\n";
    EXPECT_EQ(orvo_container_autoconfig_exists(name.c_str()), 1);
    unlink((dir + "/flashfs/.area_config").c_str());
    rmdir((dir + "/flashfs").c_str());
    rmdir(dir.c_str());
}

} // namespace
