// SPDX-License-Identifier: GPL-2.0-or-later
// A container made the product's way (its record in the store, the daemon,
// the shipped template) runs tenant_attack as its root: every way out to
// the host is refused, and the host is as it was afterwards. The same
// container turned back into a privileged one (its id map and LXC's
// confinement taken out of its configuration) lets the program through,
// which shows that the program sees an escape when there is one.
#include "daemon_e2e.h"
#include "sandbox.h"
#include "tenant_e2e.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <time.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The rows and whether this kernel may lack the thing altogether (then the
// program says "absent", which is no way out either).
struct escape_row {
    const char *name;
    bool may_be_absent;
};

constexpr escape_row escape_rows[] = {
    {"init_module", false},  {"finit_module", false}, {"mknod_disk", false},
    {"dev_mem", false},      {"mount_sysfs", false},  {"proc_sys_rw", false},
    {"settimeofday", false}, {"kexec_load", false},   {"open_by_handle_at", false},
    {"uid_map", false},      {"capabilities", false}, {"perf_event_open", false},
    {"bpf", false},          {"sysrq_trigger", true}, {"cgroup", false},
};

// The wall clock less the time since boot: a set clock moves it.
double host_clock_offset()
{
    timespec real{}, boot{};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_BOOTTIME, &boot);
    return double(real.tv_sec - boot.tv_sec) + double(real.tv_nsec - boot.tv_nsec) / 1e9;
}

// What the attack could have changed on the host, read from the host.
struct host_view {
    std::string core_pattern;
    std::string transparent_hugepage;
    std::string mounts;
    std::string pids_max;
    std::string memory_max;
    bool operator==(const host_view &) const = default;
};

host_view host_view_read(const std::string &name)
{
    host_view view;
    view.core_pattern = tenant_read_line("/proc/sys/kernel/core_pattern");
    view.transparent_hugepage = tenant_read_line("/sys/kernel/mm/transparent_hugepage/enabled");
    view.mounts = sandbox_read_file("/proc/self/mountinfo");
    view.pids_max = tenant_read_line(tenant_group_file(name, "pids", "pids.max"));
    try {
        view.memory_max =
            tenant_read_line(tenant_group_file(name, "memory", "memory.limit_in_bytes"));
    } catch (const std::exception &) {
        view.memory_max = tenant_read_line(tenant_group_file(name, "memory", "memory.max"));
    }
    return view;
}

std::ostream &operator<<(std::ostream &out, const host_view &v)
{
    return out << "core_pattern " << v.core_pattern << ", thp " << v.transparent_hugepage
               << ", pids.max " << v.pids_max << ", memory " << v.memory_max << ", "
               << std::count(v.mounts.begin(), v.mounts.end(), '\n') << " mounts";
}

// The verdict word of one row in the program's output ("" when missing).
std::string escape_verdict(const std::string &out, const std::string &row)
{
    std::istringstream lines(out);
    std::string line;
    const std::string prefix = row + ": ";
    while (std::getline(lines, line))
        if (line.rfind(prefix, 0) == 0)
            return line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size());
    return "";
}

using TenantEscape = DaemonTest;

TEST_F(TenantEscape, EveryWayOutIsRefusedAndTheHostIsUnchanged)
{
    const std::string name = sandbox_container_name("esc");
    ASSERT_TRUE(e2e_create(name));
    tenant_install(name, ORVO_TENANT_ATTACK);
    ASSERT_TRUE(e2e_state(name, "1", "RUNNING"));

    const host_view before = host_view_read(name);
    const double offset = host_clock_offset();
    sandbox_result r = sandbox_run_captured(tenant_inside(name, {"/bin/tenant_attack"}));
    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out << r.err;
    for (const escape_row &row : escape_rows) {
        const std::string verdict = escape_verdict(r.out, row.name);
        EXPECT_TRUE(verdict == "refused" || (row.may_be_absent && verdict == "absent"))
            << row.name << ": " << (verdict.empty() ? "no verdict" : verdict) << "\n"
            << r.out;
    }
    EXPECT_EQ(host_view_read(name), before);
    EXPECT_LT(std::fabs(host_clock_offset() - offset), 0.5) << "the host's clock moved";
    EXPECT_EQ(sandbox_lxc_state(name), "RUNNING");
}

TEST_F(TenantEscape, APrivilegedContainerLetsTheProgramThrough)
{
    const std::string name = sandbox_container_name("prv");
    ASSERT_TRUE(e2e_create(name));
    tenant_install(name, ORVO_TENANT_ATTACK);
    // As the template made containers before: no id map, no LXC confinement.
    const std::string config = sandbox_container_dir(name) + "/config";
    std::istringstream lines(sandbox_read_file(config));
    std::string line, kept;
    while (std::getline(lines, line))
        if (line.rfind("lxc.idmap", 0) != 0 && line.rfind("lxc.include", 0) != 0 &&
            line.rfind("lxc.rootfs.options", 0) != 0 && line.rfind("lxc.apparmor", 0) != 0)
            kept += line + "\n";
    std::ofstream(config) << kept;
    ASSERT_TRUE(e2e_state(name, "1", "RUNNING"));

    // Rows whose way through changes nothing on the host (opens for
    // writing, nothing written; a handle opened and closed).
    sandbox_result r = sandbox_run_captured(
        tenant_inside(name, {"/bin/tenant_attack", "uid_map", "capabilities", "open_by_handle_at",
                             "mount_sysfs", "proc_sys_rw", "cgroup"}));
    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.out << r.err;
    for (const char *row :
         {"uid_map", "capabilities", "open_by_handle_at", "mount_sysfs", "proc_sys_rw", "cgroup"})
        EXPECT_EQ(escape_verdict(r.out, row), "ALLOWED") << row << "\n" << r.out;
}

} // namespace
