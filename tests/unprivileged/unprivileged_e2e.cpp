// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * unprivileged_e2e.cpp: the helpers of unprivileged_e2e.h.
 */
#include "unprivileged_e2e.h"

#include <lxc/lxccontainer.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <glib.h>

#include "lxc_ref.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the container's id map from LXC and keeps only the range that maps namespace id 0. The uid
// line gives uid and count, and the gid line gives gid. For example, "u 0 100000 65536" gives uid
// 100000 and count 65536. On any failure it records a test failure and returns the ids as
// default-built.
unpriv_ids unpriv_ids_of(const std::string &name)
{
    unpriv_ids ids;
    lxc_ref c(lxc_container_new(name.c_str(), sandbox_lxcpath().c_str()));
    if (!c || !c->is_defined(c.get())) {
        ADD_FAILURE() << "LXC does not know " << name;
        return ids;
    }
    char map[4096] = {};
    const int length = c->get_config_item(c.get(), "lxc.idmap", map, sizeof map);
    // A length at or past the buffer size means LXC's answer was cut short, so it counts as a
    // failure rather than being parsed partly.
    if (length < 0 || static_cast<size_t>(length) >= sizeof map) {
        ADD_FAILURE() << "LXC gives no id map of " << name;
        return ids;
    }
    std::istringstream lines(map);
    std::string line;
    while (std::getline(lines, line)) {
        char type = 0;
        unsigned long ns_id = 0, host_id = 0, count = 0;
        // Lines that do not yield all four fields, or that map a namespace id other than 0, are
        // skipped, so a map with extra ranges still gives root's range.
        if (std::sscanf(line.c_str(), " %c %lu %lu %lu", &type, &ns_id, &host_id, &count) != 4 ||
            ns_id != 0)
            continue;
        if (type == 'u') {
            ids.uid = static_cast<uid_t>(host_id);
            ids.count = count;
        } else if (type == 'g') {
            ids.gid = static_cast<gid_t>(host_id);
        }
    }
    return ids;
}

// Runs the command through /bin/sh inside the container with lxc-attach as the given ids, and
// returns what run() reports: the shell's status and its output.
cli_result unpriv_attach(const std::string &name, const std::string &command, uid_t uid, gid_t gid)
{
    return run({"/usr/bin/lxc-attach", "-P", sandbox_lxcpath(), "-n", name, "-u",
                std::to_string(uid), "-g", std::to_string(gid), "--", "/bin/sh", "-c", command});
}

// Collects the four numbers on the "Uid:" line of /proc/<pid>/status (real, effective, saved, file
// system). The vector is empty if the process is gone or the file cannot be read.
std::vector<uid_t> unpriv_process_uids(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    std::vector<uid_t> uids;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) != 0)
            continue;
        std::istringstream fields(line.substr(4));
        uid_t id;
        while (fields >> id)
            uids.push_back(id);
    }
    return uids;
}

namespace {

// Whether id is one of the container's host ids.
bool unpriv_holds(const unpriv_ids &ids, uid_t id)
{
    // The subtraction avoids overflowing ids.uid + ids.count. With uid 100000 and count 65536, id
    // 165535 gives 65535 and holds, while 165536 gives 65536 and does not.
    return id >= ids.uid && id - ids.uid < ids.count;
}

// Whether a directory entry is one of the container's control groups:
// LXC's own names for it, a suffix -N where LXC had to pick another.
bool unpriv_group_of(const std::string &entry, const std::string &name)
{
    // For name "c1", this matches "lxc.payload.c1" and "lxc.monitor.c1-2" but not
    // "lxc.payload.c10", because the suffix must begin with "-".
    for (const std::string prefix : {"lxc.payload.", "lxc.monitor."}) {
        const std::string own = prefix + name;
        if (entry == own || entry.rfind(own + "-", 0) == 0)
            return true;
    }
    return false;
}

} // namespace

std::vector<std::string> unpriv_groups(const std::string &name)
{
    // Every hierarchy: the version 1 controllers and named hierarchies
    // below /sys/fs/cgroup, a unified one there or at /sys/fs/cgroup/unified.
    std::error_code ec;
    // The top directory is searched itself for a unified hierarchy mounted there. Each
    // subdirectory that is not the container's own group is searched as a hierarchy. Errors go to
    // ec, and the loop then yields nothing instead of throwing.
    std::vector<fs::path> hierarchies{"/sys/fs/cgroup"};
    for (const fs::directory_entry &e : fs::directory_iterator("/sys/fs/cgroup", ec))
        if (e.is_directory(ec) && !unpriv_group_of(e.path().filename().string(), name))
            hierarchies.push_back(e.path());
    std::vector<std::string> groups;
    for (const fs::path &h : hierarchies)
        for (const fs::directory_entry &e : fs::directory_iterator(h, ec))
            if (unpriv_group_of(e.path().filename().string(), name))
                groups.push_back(e.path().string());
    return groups;
}

// Gathers every trace of the container as readable lines: its directory, any state LXC still
// reports, its control groups, and, when ids has a nonzero count, processes and /tmp entries owned
// by its host ids. An empty result means nothing is left.
std::vector<std::string> unpriv_leftovers(const std::string &name, const unpriv_ids &ids)
{
    std::vector<std::string> left;
    std::error_code ec;
    const std::string dir = sandbox_container_dir(name);
    if (fs::symlink_status(dir, ec).type() != fs::file_type::not_found)
        left.push_back("its directory " + dir);
    const std::string state = sandbox_lxc_state(name);
    if (!state.empty())
        left.push_back("LXC still knows it (" + state + ")");
    for (const std::string &group : unpriv_groups(name))
        left.push_back("control group " + group);

    if (ids.count != 0) {
        for (const fs::directory_entry &e : fs::directory_iterator("/proc", ec)) {
            // Entries of /proc that are not numbers give 0 from atoi and are skipped.
            const pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
            if (pid <= 0)
                continue;
            const std::vector<uid_t> uids = unpriv_process_uids(pid);
            // Only the real uid is checked.
            if (!uids.empty() && unpriv_holds(ids, uids[0])) {
                std::string comm = sandbox_read_file(e.path().string() + "/comm");
                if (!comm.empty() && comm.back() == '\n')
                    comm.pop_back();
                left.push_back("process " + std::to_string(pid) + " (" + comm + ") as host id " +
                               std::to_string(uids[0]));
            }
        }
        // What its root (the identity hook, run in its user namespace)
        // made in the host's /tmp.
        for (const fs::directory_entry &e : fs::directory_iterator("/tmp", ec)) {
            struct stat st {};
            if (lstat(e.path().c_str(), &st) == 0 && unpriv_holds(ids, st.st_uid))
                left.push_back("file " + e.path().string() + " of host id " +
                               std::to_string(st.st_uid));
        }
    }
    return left;
}

void unpriv_expect_gone(const std::string &name, const unpriv_ids &ids)
{
    // LXC's monitor removes the groups a moment after the container ends.
    std::vector<std::string> left;
    // Polls every 100ms for up to 30s. left keeps the last poll's findings for the failure
    // message.
    const bool gone = sandbox_wait_until(
        [&] {
            left = unpriv_leftovers(name, ids);
            return left.empty();
        },
        30s, 100ms);
    std::string what;
    for (const std::string &l : left)
        what += "\n  " + l;
    EXPECT_TRUE(gone) << name << " left behind:" << what;
}

void unpriv_config_add(const std::string &name, const std::string &text)
{
    const std::string config = sandbox_container_dir(name) + "/config";
    // Rewrites the whole file with the text appended, so a failed write leaves the old contents.
    ASSERT_TRUE(g_file_set_contents(config.c_str(), (sandbox_read_file(config) + text).c_str(), -1,
                                    nullptr));
}

void unpriv_inittab_add(const std::string &name, const std::string &lines)
{
    const std::string inittab = sandbox_container_dir(name) + "/rootfs/etc/inittab";
    // Appended in place: the file keeps its owner, whichever form of
    // ownership the root file system has.
    std::ofstream out(inittab, std::ios::app);
    // Opened in append mode, so the existing file is written to rather than replaced.
    out << lines;
    ASSERT_TRUE(out.good()) << inittab;
}
