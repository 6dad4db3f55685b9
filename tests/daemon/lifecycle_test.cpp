// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * lifecycle_test.cpp: the name leaf makes and removes real containers.
 */
#include "daemon_e2e.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <sys/mount.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

using Lifecycle = DaemonTest;

TEST_F(Lifecycle, NameLeafCreatesOnceAndNeverStarts)
{
    // On a fresh appliance the LXC path may not exist yet: take it away
    // (when nothing else is in it) to see creation make it.
    const std::string name = sandbox_container_name("mk");
    std::error_code ignored;
    fs::remove(sandbox_lxcpath(), ignored);

    ASSERT_TRUE(e2e_create(name)) << e2e_daemon_log();
    struct stat st {};
    ASSERT_EQ(stat(sandbox_lxcpath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(fs::exists(sandbox_container_dir(name) + "/rootfs/bin/busybox"));

    // A known container: another write, whatever its value, changes nothing.
    const auto config = sandbox_container_dir(name) + "/config";
    const auto before = fs::last_write_time(config);
    ASSERT_TRUE(e2e_set(name, "name", "other"));
    ASSERT_TRUE(e2e_set(name, "name", name.c_str()));
    e2e_barrier();
    EXPECT_EQ(fs::last_write_time(config), before);
    EXPECT_EQ(sandbox_lxc_state(name), "STOPPED");
    EXPECT_EQ(e2e_daemon_log(name), "");
}

TEST_F(Lifecycle, FailedCreationIsLoggedAndTraced)
{
    const std::string trace = sandbox_env("ORVO_SANDBOX") + "/trace-create";
    start_daemon({"NESTRA_TRACE=orvo-container", "NESTRA_TRACE_FILE=" + trace});
    // A template that fails, laid over the sample one in this sandbox only.
    ASSERT_EQ(mount("/bin/false", "/usr/bin/orvo_container_template", nullptr, MS_BIND, nullptr),
              0);
    const std::string name = sandbox_container_name("bad");
    ASSERT_TRUE(e2e_set(name, "name", name.c_str()));
    const bool logged = sandbox_syslog_wait(E2E_IDENT, "Failed to create container " + name, 30s);
    umount("/usr/bin/orvo_container_template");
    EXPECT_TRUE(logged) << e2e_daemon_log();
    EXPECT_EQ(sandbox_lxc_state(name), "");

    const std::vector<std::string> lines = sandbox_read_lines(trace);
    ASSERT_GE(lines.size(), 3u);
    const std::string prefix = "orvo-container ";
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        prefix + "container_name_change:381 container=" + name + " value=" + name),
              lines.end());
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), prefix + "container_create:110 container=" + name),
        lines.end());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string &l) {
        return l.rfind(prefix + "container_create:119 lxc: ", 0) == 0;
    })) << "no trace of LXC's error";
}

TEST_F(Lifecycle, PruneStopsRunningContainerAndDeletesDirectory)
{
    const std::string name = sandbox_container_name("rm");
    ASSERT_TRUE(e2e_create(name));
    ASSERT_TRUE(e2e_state(name, "1", "RUNNING")) << e2e_daemon_log();

    ASSERT_TRUE(e2e_prune(name));
    ASSERT_TRUE(sandbox_wait_until([&] { return !fs::exists(sandbox_container_dir(name)); }, 30s))
        << e2e_daemon_log();
    EXPECT_EQ(sandbox_lxc_state(name), "");
    e2e_barrier();
    EXPECT_EQ(e2e_logged("Failed to destroy container " + name + " "), 0u);
}

TEST_F(Lifecycle, UnknownContainerRemovalDoesNothing)
{
    // The record is written before a boot, so no container is made for
    // it; a directory of that name that is no container stays.
    const std::string name = sandbox_container_name("un");
    sandbox_process_stop(daemon);
    ASSERT_TRUE(e2e_set(name, "name", name.c_str()));
    e2e_forget_positions();
    start_daemon();
    const std::string dir = sandbox_container_dir(name);
    fs::create_directories(dir + "/keep");

    ASSERT_TRUE(e2e_prune(name));
    e2e_barrier();
    EXPECT_TRUE(fs::exists(dir + "/keep"));
    EXPECT_EQ(e2e_daemon_log(name), "");
    fs::remove_all(dir);
}

// A removal that leaves anything of the container behind has failed: rm
// that says what it could not delete and exits 1, and rm that exits 0 yet
// leaves the directory. The command is told why.
TEST_F(Lifecycle, RemovalThatLeavesFilesFails)
{
    const struct {
        const char *what;
        bool read_only_inside; // a read-only file system below the directory
        bool rm_does_nothing;  // /bin/true laid over /bin/rm
        const char *cause;     // a part of the cause told
    } cases[] = {
        {"rm cannot delete everything", true, false, "Read-only file system"},
        {"rm ends well but leaves it", false, true, "is still there after /bin/rm"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = sandbox_container_name("ro");
        ASSERT_TRUE(e2e_create(name));
        const std::string dir = sandbox_container_dir(name);
        const std::string ro = dir + "/ro";
        if (c.read_only_inside) {
            fs::create_directory(ro);
            ASSERT_EQ(mount("e2e-ro", ro.c_str(), "tmpfs", 0, "size=64k"), 0);
            std::ofstream(ro + "/stuck") << "x";
            ASSERT_EQ(mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
        }
        if (c.rm_does_nothing) {
            ASSERT_EQ(mount("/bin/true", "/bin/rm", nullptr, MS_BIND, nullptr), 0);
        }

        ASSERT_TRUE(e2e_prune(name));
        const bool logged =
            sandbox_syslog_wait(E2E_IDENT, "Failed to destroy container " + name + " ", 30s);
        e2e_barrier();
        const container_status s = e2e_status(name);
        if (c.rm_does_nothing)
            umount("/bin/rm");
        if (c.read_only_inside)
            umount(ro.c_str());
        std::error_code ignored;
        fs::remove_all(dir, ignored);

        EXPECT_TRUE(logged) << e2e_daemon_log(name);
        EXPECT_EQ(e2e_logged("Failed to destroy container " + name + " "), 1u);
        EXPECT_EQ(s.work, "");
        EXPECT_EQ(s.failed_work, "remove");
        EXPECT_NE(s.failed_cause.find(c.cause), std::string::npos) << s.failed_cause;
    }
}

} // namespace
