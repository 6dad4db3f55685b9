// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * container_groups_test.cpp: a process's groups found in every hierarchy
 * as machines mount them, and only LXC's monitor names of one container
 * taken for its monitor groups.
 */
#include "container_groups.h"

#include <gtest/gtest.h>

namespace {

// The appliance's layout: version 1 controllers (two of them sharing a
// hierarchy), systemd's named hierarchy and the unified one beside them.
constexpr const char *HYBRID_MOUNTS =
    "24 30 0:22 / /sys rw,nosuid shared:7 - sysfs sysfs rw\n"
    "32 24 0:29 / /sys/fs/cgroup ro,nosuid shared:9 - tmpfs tmpfs ro,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/unified rw,nosuid shared:10 - cgroup2 cgroup2 "
    "rw,nsdelegate\n"
    "34 32 0:31 / /sys/fs/cgroup/systemd rw,nosuid shared:11 - cgroup cgroup "
    "rw,xattr,name=systemd\n"
    "35 32 0:32 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:12 - cgroup cgroup "
    "rw,cpu,cpuacct\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,nosuid shared:13 - cgroup cgroup rw,memory\n"
    "37 32 0:34 / /sys/fs/cgroup/cpuset rw,nosuid shared:14 - cgroup cgroup "
    "rw,cpuset,clone_children\n";

// Each case pairs a /proc/PID/cgroup text with a mountinfo text and the directories
// container_groups_dirs must return, in the order of the cgroup lines. In the hybrid case,
// "3:cpu,cpuacct:/" takes mount 35, whose options hold both cpu and cpuacct; its root "/" and the
// group "/" leave nothing below, so the directory is the mount point alone.
TEST(ContainerGroups, EveryHierarchyAsItIsMounted)
{
    struct {
        // Shown with a failed expectation, to tell which case broke.
        const char *what;
        // The group lines; a line whose group is empty or lacks a leading "/" (as in "garbage",
        // "3::" and "4:memory") yields no directory.
        const char *cgroup;
        // The mount table. In the subgroup case, mount 40's root "/payload" is no prefix of the
        // group and is passed over, and mount 41's root equals the group and gives "/srv/mon", so
        // mount 42 is never reached.
        const char *mounts;
        // Expected directories, empty when no mount shows any of the groups; a table cut short
        // after its type leaves empty options, which hold no controller.
        std::vector<std::string> dirs;
    } cases[] = {
        {"hybrid: each line its hierarchy's mount, shared controllers and names too",
         "5:cpuset:/lxc.monitor.c1\n"
         "4:memory:/system.slice/orvo_containerd.service\n"
         "3:cpu,cpuacct:/\n"
         "1:name=systemd:/system.slice/orvo_containerd.service\n"
         "0::/system.slice/orvo_containerd.service\n",
         HYBRID_MOUNTS,
         {"/sys/fs/cgroup/cpuset/lxc.monitor.c1",
          "/sys/fs/cgroup/memory/system.slice/orvo_containerd.service",
          "/sys/fs/cgroup/cpu,cpuacct",
          "/sys/fs/cgroup/systemd/system.slice/orvo_containerd.service",
          "/sys/fs/cgroup/unified/system.slice/orvo_containerd.service"}},
        {"unified alone, its group's name holding colons",
         "0::/a:b/lxc.monitor.c1\n",
         "40 30 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw\n",
         {"/sys/fs/cgroup/a:b/lxc.monitor.c1"}},
        {"a mount of a subgroup shows what is below it only; the next mount is taken",
         "0::/lxc.monitor.c1\n",
         "40 30 0:26 /payload /srv/cg rw - cgroup2 cgroup2 rw\n"
         "41 30 0:26 /lxc.monitor.c1 /srv/mon rw - cgroup2 cgroup2 rw\n"
         "42 30 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         {"/srv/mon"}},
        {"a root that is a prefix of the group's name does not show it",
         "0::/lxc.monitor.c1-1\n",
         "40 30 0:26 /lxc.monitor.c1 /srv/mon rw - cgroup2 cgroup2 rw\n",
         {}},
        {"a mount point with a space, as the table escapes it",
         "0::/x\n",
         "40 30 0:26 / /mnt/my\\040groups rw - cgroup2 cgroup2 rw\n",
         {"/mnt/my groups/x"}},
        {"a hierarchy not mounted, or a controller only part of a mount's, is left out",
         "7:pids:/x\n8:cpu:/y\n",
         "35 32 0:32 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n",
         {}},
        {"no unified mount: its line is left out, not given a version 1 mount",
         "4:memory:/x\n0::/x\n",
         "36 32 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
         {"/sys/fs/cgroup/memory/x"}},
        {"lines without a group, and a table cut short",
         "garbage\n3::\n4:memory\n",
         "36 32 0:33 / /sys/fs/cgroup/memory rw - cgroup",
         {}},
    };
    // Vector equality checks order and count as well as the directories themselves.
    for (const auto &c : cases)
        EXPECT_EQ(container_groups_dirs(c.cgroup, c.mounts), c.dirs) << c.what;
}

// Only the last path component is judged, so a deeper group such as ".../lxc.monitor.c1/inner" is
// not a monitor.
TEST(ContainerGroups, OnlyLxcsMonitorNamesOfTheContainer)
{
    struct {
        const char *dir;
        bool monitor;
    } cases[] = {
        {"/sys/fs/cgroup/memory/lxc.monitor.c1", true},
        {"/sys/fs/cgroup/unified/lxc.monitor.c1-3", true},
        {"/sys/fs/cgroup/unified/lxc.monitor.c1-12", true},
        {"/sys/fs/cgroup/unified/lxc.monitor.c1-", false},
        {"/sys/fs/cgroup/unified/lxc.monitor.c1-x", false},
        {"/sys/fs/cgroup/unified/lxc.monitor.c1-1x", false},
        {"/sys/fs/cgroup/unified/lxc.monitor.c10", false},    // another container
        {"/sys/fs/cgroup/unified/lxc.monitor.c1-2-1", false}, // that is c1-2's
        {"/sys/fs/cgroup/unified/lxc.payload.c1", false},
        {"/sys/fs/cgroup/unified/lxc.pivot", false},
        {"/sys/fs/cgroup/unified/system.slice", false},
        {"/sys/fs/cgroup/unified/lxc.monitor.c1/inner", false},
    };
    // For "lxc.monitor.c1-12", removing the prefix and "c1" leaves "-12": at least two characters,
    // a leading '-', digits after it, so true; "c1-2-1" leaves "-2-1", whose second '-' is no
    // digit, so false.
    for (const auto &c : cases)
        EXPECT_EQ(container_groups_is_monitor(c.dir, "c1"), c.monitor) << c.dir;
    // An empty name is refused first; otherwise the remainder after the prefix would be empty and
    // every bare "lxc.monitor." group would count as the container's monitor.
    EXPECT_FALSE(container_groups_is_monitor("/sys/fs/cgroup/unified/lxc.monitor.", ""));
}

} // namespace
