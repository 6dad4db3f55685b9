// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * container_groups.h: the control groups a process is in, one directory per
 * mounted hierarchy, and the monitor groups LXC names for a container.
 */
#ifndef ORVO_CONTAINERD_CONTAINER_GROUPS_H
#define ORVO_CONTAINERD_CONTAINER_GROUPS_H

#include <string>
#include <string_view>
#include <vector>

// The directory of each group that proc_cgroup (a /proc/PID/cgroup) names,
// found through the mounts of mountinfo (a /proc/PID/mountinfo): version 1
// hierarchies by their controllers or name, the unified one by its type.
// A hierarchy no mount shows the group of is left out.
std::vector<std::string> container_groups_dirs(std::string_view proc_cgroup,
                                               std::string_view mountinfo);

// The calling process's groups, as container_groups_dirs gives them.
std::vector<std::string> container_groups_own();

// Whether dir is a group LXC names for the monitor of container name:
// lxc.monitor.NAME, or lxc.monitor.NAME-N where that name was taken.
bool container_groups_is_monitor(std::string_view dir, std::string_view name);

// Moves the calling process into each of dirs; a group that refuses it is
// passed over.
void container_groups_enter(const std::vector<std::string> &dirs);

#endif
