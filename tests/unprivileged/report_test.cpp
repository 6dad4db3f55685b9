// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * report_test.cpp: the usage report and the running test of containers
 * with a user namespace, on version 1 controllers (the sandbox's host, as
 * an appliance mounts them) and on a unified hierarchy (as current Debian
 * hosts mount it). The container's groups are delegated to its root, who
 * may make groups of its own below them and move its init there, as
 * systemd in a container does: the figures stay those of the whole
 * container.
 */
#include "unprivileged_e2e.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <lxc/lxccontainer.h>

#include <string>

#include "lxc_ref.h"
#include "orvo_container.h"

namespace {

using namespace std::chrono_literals;

class UnprivilegedReport : public UnprivilegedSandbox {};

struct report_holder {
    GHashTable *report;
    ~report_holder() { orvo_container_report_free(report); }
};

// A container whose init keeps a processor busy.
std::string start_busy(const char *prefix)
{
    const std::string name = sandbox_container_name(prefix);
    EXPECT_EQ(cli({"create", name}).status, 0);
    unpriv_inittab_add(name, "::respawn:/bin/sh -c 'while :; do :; done'\n");
    EXPECT_EQ(cli({"start", name}).status, 0);
    return name;
}

void expect_busy(GHashTable *report, const std::string &busy, const std::string &idle)
{
    const orvo_container_stats *b = orvo_container_stats_get(report, busy.c_str());
    const orvo_container_stats *i = orvo_container_stats_get(report, idle.c_str());
    ASSERT_NE(b, nullptr) << busy << " is not in the report";
    ASSERT_NE(i, nullptr) << idle << " is not in the report";
    // The machine may be loaded: the busy loop needs only to show.
    EXPECT_GT(b->cpu_percent, 1.0f / sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_GT(b->cpu_usage_ns, 0u);
    EXPECT_LT(i->cpu_percent, b->cpu_percent);
}

TEST_F(UnprivilegedReport, FiguresAndRunningStateOnVersion1AndUnified)
{
    const std::string busy = start_busy("urb");
    const std::string idle = sandbox_container_name("uri");
    ASSERT_EQ(cli({"create", idle}).status, 0);
    ASSERT_EQ(cli({"start", idle}).status, 0);
    ASSERT_NE(unpriv_ids_of(busy).uid, 0u);

    // Version 1 controllers: the groups LXC made and gave to the
    // container's root.
    {
        report_holder r{orvo_container_report_new(1000)};
        ASSERT_NE(r.report, nullptr);
        expect_busy(r.report, busy, idle);
        const orvo_container_stats *b = orvo_container_stats_get(r.report, busy.c_str());
        EXPECT_GT(b->memory_bytes, 0);
        EXPECT_GT(b->kmem_bytes, 0);
    }
    EXPECT_EQ(orvo_container_state_running(busy.c_str()), 1);
    EXPECT_EQ(orvo_container_state_running(idle.c_str()), 1);

    // Inside, the busy container's root mounts its own unified group and
    // moves its init into a group below, away from the busy loop: the
    // container's figures are still its whole group's, not its init's.
    cli_result moved =
        unpriv_attach(busy, "mkdir -p /run/cg && mount -t cgroup2 none /run/cg && "
                            "mkdir /run/cg/inner && echo 1 >/run/cg/inner/cgroup.procs && "
                            "grep '^0::' /proc/1/cgroup");
    ASSERT_EQ(moved.status, 0) << moved.err;
    ASSERT_EQ(moved.out, "0::/inner\n");

    // A unified hierarchy at /sys/fs/cgroup, for this process alone: the
    // containers, their monitors and the daemon keep what they had.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(mount("cgroup2", "/sys/fs/cgroup", "cgroup2", 0, nullptr), 0);
    ASSERT_NE(access("/sys/fs/cgroup/pids", F_OK), 0) << "version 1 controllers still in view";
    {
        report_holder r{orvo_container_report_new(1000)};
        ASSERT_NE(r.report, nullptr);
        expect_busy(r.report, busy, idle);
    }
    EXPECT_EQ(orvo_container_state_running(busy.c_str()), 1);
    EXPECT_EQ(orvo_container_state_running(idle.c_str()), 1);

    // Stopped through LXC (the command would see this process's groups).
    lxc_ref c(lxc_container_new(idle.c_str(), sandbox_lxcpath().c_str()));
    ASSERT_TRUE(c && c->stop(c.get()));
    EXPECT_TRUE(sandbox_wait_state(idle, "STOPPED", 30s));
    EXPECT_EQ(orvo_container_state_running(idle.c_str()), 0);
    EXPECT_EQ(orvo_container_state_running(busy.c_str()), 1);
}

} // namespace
