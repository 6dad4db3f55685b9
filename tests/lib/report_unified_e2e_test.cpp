// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * report_unified_e2e_test.cpp: the usage report and the running test where
 * /sys/fs/cgroup is a unified (version 2) hierarchy, as on current Debian
 * hosts. The containers are started as usual; the test process then
 * replaces /sys/fs/cgroup, in a mount namespace of its own, by a cgroup2
 * mount, where LXC made the containers' groups too and where cpu.stat and
 * cgroup.events exist in every group. Memory figures need the memory
 * controller there, which this machine keeps in version 1: the unit tests
 * cover them on real file contents.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

#include <lxc/lxccontainer.h>

#include "lib_e2e.h"
#include "orvo_container.h"
#include "sandbox.h"

namespace {

struct report_holder {
    GHashTable *report;
    ~report_holder() { orvo_container_report_free(report); }
};

/* usage_usec of the container's cpu.stat, in nanoseconds; read here by the
 * path LXC gives a container's group on such a host, to check the library
 * against. */
uint64_t unified_usage_ns(const std::string &name)
{
    std::ifstream in("/sys/fs/cgroup/lxc.payload." + name + "/cpu.stat");
    std::string key;
    uint64_t usec = 0;
    while (in >> key >> usec)
        if (key == "usage_usec")
            return usec * 1000;
    return 0;
}

double timespec_us(const timespec &t)
{
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

using ReportUnified = LibE2e;

TEST_F(ReportUnified, ProcessorTimeAndRunningStateComeFromTheContainersGroup)
{
    const std::string busy = lib_e2e_start_container(true);
    const std::string idle = lib_e2e_start_container(false);

    /* Only this process sees the unified hierarchy at /sys/fs/cgroup; the
     * containers, their monitors and the daemon keep theirs. */
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(mount("cgroup2", "/sys/fs/cgroup", "cgroup2", 0, nullptr), 0);
    ASSERT_NE(access("/sys/fs/cgroup/pids", F_OK), 0) << "v1 controllers still in view";
    ASSERT_EQ(access(("/sys/fs/cgroup/lxc.payload." + busy + "/cpu.stat").c_str(), F_OK), 0);

    EXPECT_EQ(orvo_container_state_running(busy.c_str()), 1);
    EXPECT_EQ(orvo_container_state_running(idle.c_str()), 1);
    for (const char *name : {"no-such-container-x1", "", "..", "a/b"})
        EXPECT_EQ(orvo_container_state_running(name), 0) << name;
    EXPECT_EQ(orvo_container_state_running(nullptr), 0);

    const long ncpu = sysconf(_SC_NPROCESSORS_ONLN);
    timespec before{}, after{};
    uint64_t used_before = unified_usage_ns(busy);
    clock_gettime(CLOCK_MONOTONIC, &before);
    report_holder r{orvo_container_report_new(1000)};
    clock_gettime(CLOCK_MONOTONIC, &after);
    uint64_t used_after = unified_usage_ns(busy);
    ASSERT_NE(r.report, nullptr);
    ASSERT_GT(used_before, 0u);

    const orvo_container_stats *s = orvo_container_stats_get(r.report, busy.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_GE(s->cpu_usage_ns, used_before);
    EXPECT_LE(s->cpu_usage_ns, used_after);
    double measured = (used_after - used_before) / 1e3 / ncpu /
                      (timespec_us(after) - timespec_us(before)) * 100.0;
    /* The machine may be loaded; the busy loop needs only to show. */
    EXPECT_GT(measured, 5.0 / ncpu) << "the busy container hardly ran";
    EXPECT_NEAR(s->cpu_percent, measured, measured * 0.1 + 0.5);

    const orvo_container_stats *i = orvo_container_stats_get(r.report, idle.c_str());
    ASSERT_NE(i, nullptr);
    EXPECT_GT(i->cpu_usage_ns, 0u);
    EXPECT_LT(i->cpu_percent, s->cpu_percent);

    lxc_container *c = lxc_container_new(idle.c_str(), nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->stop(c));
    lxc_container_put(c);
    EXPECT_EQ(orvo_container_state_running(idle.c_str()), 0);
    EXPECT_EQ(orvo_container_state_running(busy.c_str()), 1);
}

} // namespace
