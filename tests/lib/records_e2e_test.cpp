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
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

/* A config that a creation is still writing (LXC's "partial" marker beside
 * it) is left to the creation: the updater's sed -i passes would replace
 * the file under the template's appends and lose them (a container that
 * lost its id map runs with host ids). Once the creation is over, the
 * updater runs as before. */
TEST_F(Records, CreateLeavesAConfigBeingWrittenToItsCreation)
{
    const std::string log = record_updater_runs();
    ASSERT_TRUE(g_file_set_contents(log.c_str(), "", -1, nullptr));
    const std::string name = sandbox_container_name("lib");
    const std::string dir = sandbox_container_dir(name);
    ASSERT_EQ(kill(daemon_->pid, SIGSTOP), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_TRUE(g_file_set_contents((dir + "/config").c_str(), "lxc.uts.name = x\n", -1, nullptr));
    ASSERT_TRUE(g_file_set_contents((dir + "/partial").c_str(), "", -1, nullptr));
    EXPECT_EQ(orvo_container_create(name.c_str()), 0);
    EXPECT_EQ(sandbox_read_file(log), "");

    ASSERT_EQ(unlink((dir + "/partial").c_str()), 0);
    EXPECT_EQ(orvo_container_create(name.c_str()), 0);
    EXPECT_EQ(sandbox_read_file(log), "2\n-c\n" + dir + "/config\n");
    EXPECT_EQ(orvo_container_destroy(name.c_str()), 0);
    EXPECT_EQ(kill(daemon_->pid, SIGCONT), 0);
}

/* A creation whose template fails ends the wait as soon as the daemon has
 * recorded the failure, not after 30 seconds; the record stays for a retry
 * and the daemon's status file holds the template's words. */
TEST_F(Records, CreateEndsOnceTheDaemonHasFailedTheCreation)
{
    const std::string name = sandbox_container_name("lib");
    const std::string script = sandbox_env("ORVO_SANDBOX") + "/failing-template";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\necho 'cannot write the root: No space left on device' >&2\nexit 1\n";
    }
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    ASSERT_EQ(mount(script.c_str(), "/usr/bin/orvo_container_template", nullptr, MS_BIND, nullptr),
              0);
    const int64_t start = lib_e2e_now_us();
    const int32_t result = orvo_container_create(name.c_str());
    const int64_t elapsed = lib_e2e_now_us() - start;
    (void)umount("/usr/bin/orvo_container_template");

    EXPECT_EQ(result, -1);
    EXPECT_LT(elapsed, 20000000) << "the wait ran on after the daemon had failed the creation";
    EXPECT_EQ(lib_e2e_leaf(name, "name"), name);
    EXPECT_NE(sandbox_read_file("/run/orvo_containerd/" + name).find("No space left on device"),
              std::string::npos);

    /* Written again, with the sample template back, it is made. */
    EXPECT_EQ(orvo_container_create(name.c_str()), 0);
    EXPECT_EQ(orvo_container_destroy(name.c_str()), 0);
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

/* What may be at the area file's place: the container can plant anything
 * in its flashfs/. */
enum class autoconfig_plant {
    no_directory,
    nothing,
    regular_file,
    absolute_link,
    climbing_link,
    linked_flashfs,
    directory,
    fifo,
    device,
};

/* Leaves plant below dir ("<lxcpath>/<name>"). host is a regular file
 * outside LXC's directory; host_dir a directory outside it holding a
 * flashfs/.area_config of its own. */
void autoconfig_plant_in(autoconfig_plant plant, const std::string &dir, const std::string &host,
                         const std::string &host_dir)
{
    if (plant == autoconfig_plant::no_directory)
        return;
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string flashfs = dir + "/flashfs";
    if (plant == autoconfig_plant::linked_flashfs) {
        ASSERT_EQ(symlink((host_dir + "/flashfs").c_str(), flashfs.c_str()), 0);
        return;
    }
    ASSERT_EQ(mkdir(flashfs.c_str(), 0755), 0);
    const std::string file = flashfs + "/.area_config";
    switch (plant) {
    case autoconfig_plant::regular_file:
        std::ofstream(file) << "CONTAINER_LINK=y\n";
        break;
    case autoconfig_plant::absolute_link:
        ASSERT_EQ(symlink(host.c_str(), file.c_str()), 0);
        break;
    case autoconfig_plant::climbing_link:
        ASSERT_EQ(symlink(("../../../../../../../../../.." + host).c_str(), file.c_str()), 0);
        break;
    case autoconfig_plant::directory:
        ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
        break;
    case autoconfig_plant::fifo:
        ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
        break;
    case autoconfig_plant::device:
        ASSERT_EQ(mknod(file.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
        break;
    default:
        break;
    }
}

/* Only a regular file reached without following a link counts. Every link
 * below points at a file that exists, so a check that followed links would
 * answer 1 for it (and did: show printed "present" for a link to any host
 * file). */
TEST_F(Records, AutoconfigIsARegularAreaFileBeneathTheContainerDirectory)
{
    const std::string host = sandbox_env("ORVO_SANDBOX") + "/host_area_config";
    const std::string host_dir = sandbox_env("ORVO_SANDBOX") + "/host_container";
    std::ofstream(host) << "host\n";
    ASSERT_EQ(mkdir(host_dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((host_dir + "/flashfs").c_str(), 0755), 0);
    std::ofstream(host_dir + "/flashfs/.area_config") << "host\n";

    const struct {
        const char *what;
        autoconfig_plant plant;
        int32_t want;
    } cases[] = {
        {"no container directory", autoconfig_plant::no_directory, 0},
        {"no file", autoconfig_plant::nothing, 0},
        {"regular file", autoconfig_plant::regular_file, 1},
        {"absolute link to a host file", autoconfig_plant::absolute_link, 0},
        {"relative link climbing to a host file", autoconfig_plant::climbing_link, 0},
        {"flashfs linked to a host directory", autoconfig_plant::linked_flashfs, 0},
        {"directory", autoconfig_plant::directory, 0},
        {"FIFO", autoconfig_plant::fifo, 0},
        {"device node", autoconfig_plant::device, 0},
    };
    for (const auto &c : cases) {
        const std::string name = sandbox_container_name("auto");
        autoconfig_plant_in(c.plant, sandbox_container_dir(name), host, host_dir);
        ASSERT_FALSE(HasFatalFailure()) << c.what;
        EXPECT_EQ(orvo_container_autoconfig_exists(name.c_str()), c.want) << c.what;
        EXPECT_EQ(sandbox_read_file(host), "host\n") << c.what;
    }
}

} // namespace
