// SPDX-License-Identifier: GPL-2.0-or-later
// Shared steps of the tenant tests (tenant_e2e.h).
#include "tenant_e2e.h"

#include "sandbox.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

// Helpers for the tenant tests. They copy a static program into a stopped container's /bin,
// overwriting any copy already there, with mode 0755. They build the lxc-attach command that runs
// argv inside a running container, and find a control-group file in the version 1 or the unified
// hierarchy. They also read a file's first line.
void tenant_install(const std::string &name, const std::string &program)
{
    namespace fs = std::filesystem;
    const fs::path to =
        fs::path(sandbox_container_dir(name)) / "rootfs/bin" / fs::path(program).filename();
    fs::copy_file(program, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

std::vector<std::string> tenant_inside(const std::string &name,
                                       const std::vector<std::string> &argv)
{
    // The "--" ends lxc-attach's own options, so flags in argv go to the program and not to
    // lxc-attach.
    std::vector<std::string> line = {
        "/usr/bin/lxc-attach", "-P", sandbox_lxcpath(), "-n", name, "--"};
    line.insert(line.end(), argv.begin(), argv.end());
    return line;
}

std::string tenant_group_file(const std::string &name, const std::string &controller,
                              const std::string &file)
{
    // Version 1 keeps one tree per controller, e.g. /sys/fs/cgroup/pids/lxc.payload.NAME.
    const std::string v1 = "/sys/fs/cgroup/" + controller + "/lxc.payload." + name;
    if (std::filesystem::is_directory(v1))
        return v1 + "/" + file;
    // The file itself is checked, because a unified group may lack a controller's files; hybrid
    // hosts mount that tree at /sys/fs/cgroup/unified.
    for (const char *unified : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
        const std::string v2 = std::string(unified) + "/lxc.payload." + name;
        if (std::filesystem::exists(v2 + "/" + file))
            return v2 + "/" + file;
    }
    // Callers catch this to try the other version's file name, e.g. memory.events after
    // memory.oom_control.
    throw std::runtime_error("no " + controller + " group of container " + name);
}

std::string tenant_read_line(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    // A file that cannot be opened leaves line empty, giving "".
    std::getline(in, line);
    return line;
}
