// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * container_groups.cpp: the groups of container_groups.h, read from the
 * kernel's own tables so that every hierarchy counts, however the machine
 * mounts them (version 1 controllers, named hierarchies, a unified one
 * beside them or alone, a mount of a subgroup only).
 */
#include "container_groups.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "unique_fd.h"

namespace {

// The text up to sep (all of it without one), taken off text.
std::string_view container_groups_take(std::string_view *text, char sep)
{
    const size_t end = text->find(sep);
    const std::string_view head = text->substr(0, end);
    text->remove_prefix(end == std::string_view::npos ? text->size() : end + 1);
    return head;
}

// A path of the mount table as the kernel wrote it: space, tab, newline
// and backslash as three octal digits after a backslash.
std::string container_groups_unescape(std::string_view field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
            field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
            field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// Whether every comma-separated item of wanted is one of options'.
bool container_groups_options_have(std::string_view options, std::string_view wanted)
{
    while (!wanted.empty()) {
        const std::string_view item = container_groups_take(&wanted, ',');
        bool found = false;
        for (std::string_view rest = options; !rest.empty() && !found;)
            found = container_groups_take(&rest, ',') == item;
        if (!found)
            return false;
    }
    return true;
}

// One cgroup mount of the table.
struct container_groups_mount {
    std::string root;  // the group the mount shows at its mount point
    std::string point; // where
    bool unified = false;
    std::string options; // the hierarchy's: its controllers, its name
};

std::vector<container_groups_mount> container_groups_mounts(std::string_view mountinfo)
{
    std::vector<container_groups_mount> mounts;
    while (!mountinfo.empty()) {
        std::string_view line = container_groups_take(&mountinfo, '\n');
        std::string_view fields[6];
        for (std::string_view &f : fields)
            f = container_groups_take(&line, ' ');
        // Optional fields up to the lone "-".
        while (!line.empty() && container_groups_take(&line, ' ') != "-") {
        }
        const std::string_view type = container_groups_take(&line, ' ');
        (void)container_groups_take(&line, ' '); // source
        if (type != "cgroup" && type != "cgroup2")
            continue;
        mounts.push_back({container_groups_unescape(fields[3]),
                          container_groups_unescape(fields[4]), type == "cgroup2",
                          std::string(line)});
    }
    return mounts;
}

// The directory at which mount shows group, or "" when it does not.
std::string container_groups_at(const container_groups_mount &mount, std::string_view group)
{
    std::string_view below = group;
    if (mount.root != "/") {
        if (below.substr(0, mount.root.size()) != mount.root ||
            (below.size() > mount.root.size() && below[mount.root.size()] != '/'))
            return {};
        below.remove_prefix(mount.root.size());
    }
    if (below == "/")
        below = {};
    return mount.point + std::string(below);
}

// All of a small file of /proc, or "" when it cannot be read.
std::string container_groups_read(const char *path)
{
    const unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!fd)
        return text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

} // namespace

std::vector<std::string> container_groups_dirs(std::string_view proc_cgroup,
                                               std::string_view mountinfo)
{
    const std::vector<container_groups_mount> mounts = container_groups_mounts(mountinfo);
    std::vector<std::string> dirs;
    while (!proc_cgroup.empty()) {
        std::string_view line = container_groups_take(&proc_cgroup, '\n');
        const std::string_view id = container_groups_take(&line, ':');
        const std::string_view controllers = container_groups_take(&line, ':');
        // The rest is the group, colons and all.
        if (line.empty() || line.front() != '/')
            continue;
        const bool unified = id == "0" && controllers.empty();
        if (!unified && controllers.empty())
            continue;
        for (const container_groups_mount &m : mounts) {
            if (m.unified != unified ||
                (!unified && !container_groups_options_have(m.options, controllers)))
                continue;
            std::string dir = container_groups_at(m, line);
            if (!dir.empty()) {
                dirs.push_back(std::move(dir));
                break;
            }
        }
    }
    return dirs;
}

std::vector<std::string> container_groups_own()
{
    return container_groups_dirs(container_groups_read("/proc/self/cgroup"),
                                 container_groups_read("/proc/self/mountinfo"));
}

bool container_groups_is_monitor(std::string_view dir, std::string_view name)
{
    const size_t slash = dir.rfind('/');
    std::string_view last = slash == std::string_view::npos ? dir : dir.substr(slash + 1);
    constexpr std::string_view prefix = "lxc.monitor.";
    if (name.empty() || last.substr(0, prefix.size()) != prefix)
        return false;
    last.remove_prefix(prefix.size());
    if (last.substr(0, name.size()) != name)
        return false;
    last.remove_prefix(name.size());
    if (last.empty())
        return true;
    if (last.size() < 2 || last.front() != '-')
        return false;
    return last.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

void container_groups_enter(const std::vector<std::string> &dirs)
{
    const std::string pid = std::to_string(getpid());
    for (const std::string &dir : dirs) {
        const unique_fd procs(open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
        if (procs)
            (void)!write(procs.get(), pid.data(), pid.size());
    }
}
