// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * lifecycle_test.cpp: a container with a user namespace through its whole
 * road, made the product's way: created with ids of its own, started with
 * the identity hook's overlays, stopped cleanly through its halt signal or
 * at once, restarted, and removed without a trace, whichever way its root
 * file system came to be owned by its ids; a start that fails on the id
 * map tells its first cause, and failed starts leave no group behind.
 */
#include "unprivileged_e2e.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include <glib.h>

#include "identity_hook.h"

namespace {

using namespace std::chrono_literals;

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

class UnprivilegedLifecycle : public UnprivilegedSandbox {};

// The identity the hook derives from the board serial in the container's
// root file system, as the hook's own checksum gives it.
std::string expected_identity(const std::string &name)
{
    const std::string board =
        sandbox_read_file(sandbox_container_dir(name) + "/rootfs/sys/devices/board00/serialnumber");
    const std::string input = name + "\n";
    const std::uint32_t crc =
        container_checksum({reinterpret_cast<const unsigned char *>(input.data()), input.size()});
    char text[64];
    std::snprintf(text, sizeof text, "C%.7s%X d6-00-%02x-%02x-%02x-%02x",
                  board.substr(1, 7).c_str(), crc, crc >> 24, (crc >> 16) & 0xff, (crc >> 8) & 0xff,
                  crc & 0xff);
    return text;
}

// Every id of the container's init, as the host sees them, is its root's.
void expect_runs_as(const std::string &name, const unpriv_ids &ids)
{
    const std::string pid = lxc_pid(name);
    ASSERT_FALSE(pid.empty()) << name << " has no init";
    const std::vector<uid_t> uids = unpriv_process_uids(std::stoi(pid));
    ASSERT_EQ(uids.size(), 4u) << name;
    for (uid_t id : uids)
        EXPECT_EQ(id, ids.uid) << name << ": its init runs as host id " << id;
    // And inside, its map is its own, not the host's whole range.
    cli_result r = unpriv_attach(name, "id -u; cat /proc/self/uid_map /proc/self/gid_map");
    EXPECT_EQ(r.status, 0) << r.err;
    char want[256];
    std::snprintf(want, sizeof want, "0\n%10u %10u %10lu\n%10u %10u %10lu\n", 0u, ids.uid,
                  ids.count, 0u, ids.gid, ids.count);
    EXPECT_EQ(r.out, want) << name;
}

// A directory a user of the container leaves unreadable, with files in
// it: removal runs as host root and must take it all the same.
void leave_locked_files(const std::string &name)
{
    cli_result r = unpriv_attach(name,
                                 "mkdir -p /tmp/locked/deep && echo x >/tmp/locked/deep/file && "
                                 "chmod 000 /tmp/locked/deep /tmp/locked",
                                 1000, 1000);
    ASSERT_EQ(r.status, 0) << r.err;
}

TEST_F(UnprivilegedLifecycle, FromCreationToRemovalWithIdsOfItsOwn)
{
    const std::string a = sandbox_container_name("ula");
    const std::string b = sandbox_container_name("ulb");
    cli_result r = cli({"create", a, b});
    ASSERT_EQ(r.status, 0) << r.err;
    const unpriv_ids ia = unpriv_ids_of(a), ib = unpriv_ids_of(b);
    ASSERT_EQ(ia.count, 65536u);
    ASSERT_EQ(ib.count, 65536u);
    ASSERT_NE(ia.uid, 0u);
    ASSERT_NE(ia.gid, 0u);
    EXPECT_TRUE(ia.uid + ia.count <= ib.uid || ib.uid + ib.count <= ia.uid)
        << "two containers share host ids: " << ia.uid << " and " << ib.uid;

    // a marks its clean shutdown; b ignores its halt signal (busybox init
    // rereads its inittab on SIGHUP), so only a forced stop ends it.
    unpriv_inittab_add(a, "::shutdown:/bin/touch /halted-cleanly\n");
    unpriv_config_add(b, "lxc.signal.halt = SIGHUP\n");
    r = cli({"start", a, b});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_runs_as(a, ia);
    expect_runs_as(b, ib);

    // The identity hook laid its overlays from inside the user namespace,
    // read-only even for the container's root.
    r = unpriv_attach(a, "cat /sys/devices/board00/serialnumber; echo -n ' ';"
                         "cat /sys/devices/board00/macaddress");
    EXPECT_EQ(r.out, expected_identity(a)) << r.err;
    r = unpriv_attach(a, "echo x 2>/dev/null >/sys/devices/board00/serialnumber && echo written"
                         " || echo refused");
    EXPECT_EQ(r.out, "refused\n");

    // The management script runs for the container's network settings.
    ASSERT_EQ(run({"/sbin/ip", "link", "add", "br7", "type", "bridge"}).status, 0);
    ASSERT_EQ(cli({"set", a, "area-link", "core"}).status, 0);
    ASSERT_EQ(cli({"set", a, "bridge-group", "7"}).status, 0);
    EXPECT_TRUE(sandbox_wait_until(
        [&] {
            const std::vector<std::string> runs = sandbox_manage_runs();
            auto ran = [&](const std::string &run) {
                return std::find(runs.begin(), runs.end(), run) != runs.end();
            };
            return ran("arealink " + a) && ran("bridge " + a);
        },
        30s));

    // A clean stop goes through the halt signal: init ran its shutdown.
    const std::string marker = sandbox_container_dir(a) + "/rootfs/halted-cleanly";
    r = cli({"stop", a});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, a + ": stopped after")) << r.out;
    EXPECT_EQ(access(marker.c_str(), F_OK), 0) << "stopped without its shutdown";
    // The one that does not listen is stopped at once by force.
    r = cli({"stop", "--force", b});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sandbox_lxc_state(b), "STOPPED");

    ASSERT_EQ(unlink(marker.c_str()), 0);
    r = cli({"start", a, b});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string before = lxc_pid(b);
    r = cli({"restart", "--force", b});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(lxc_pid(b), before);
    expect_runs_as(b, ib);
    r = cli({"restart", a});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(access(marker.c_str(), F_OK), 0) << "restarted without its shutdown";
    expect_runs_as(a, ia);

    // Removal: of running containers too, with what their users left.
    leave_locked_files(a);
    leave_locked_files(b);
    r = cli({"destroy", "--force", a, b});
    EXPECT_EQ(r.status, 0) << r.err;
    unpriv_expect_gone(a, ia);
    unpriv_expect_gone(b, ib);
}

// Binds text over path while it lives.
struct bound_file {
    std::string path;
    bound_file(const std::string &source, const std::string &target) : path(target)
    {
        EXPECT_EQ(mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0) << target;
    }
    ~bound_file() { (void)umount2(path.c_str(), MNT_DETACH); }
    bound_file(const bound_file &) = delete;
    bound_file &operator=(const bound_file &) = delete;
};

// Where the root file system cannot be mounted idmapped, the template
// gives its files to the container's ids at creation (the vendor's
// "ownership=chown"). Those files, and the ones the container's users
// make, are the container's host ids: its removal takes them all.
TEST_F(UnprivilegedLifecycle, ChangedOwnershipWorksAndIsRemovedToo)
{
    const std::string shipped = "/usr/bin/orvo_container_template";
    std::string text = sandbox_read_file(shipped);
    const size_t at = text.find("\nownership=auto\n");
    ASSERT_NE(at, std::string::npos) << "the template names no ownership";
    text.replace(at, 16, "\nownership=chown\n");
    const std::string copy = sandbox_env("ORVO_SANDBOX") + "/template-chown";
    {
        std::ofstream(copy) << text;
    }
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);

    const std::string name = sandbox_container_name("ulc");
    {
        bound_file template_chown(copy, shipped);
        cli_result r = cli({"create", name});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const unpriv_ids ids = unpriv_ids_of(name);
    ASSERT_EQ(ids.count, 65536u);
    ASSERT_NE(ids.uid, 0u);
    EXPECT_FALSE(
        has(sandbox_read_file(sandbox_container_dir(name) + "/config"), "idmap=container"));
    struct stat st {};
    ASSERT_EQ(lstat((sandbox_container_dir(name) + "/rootfs/etc/passwd").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ids.uid);
    EXPECT_EQ(st.st_gid, ids.gid);

    cli_result r = cli({"start", name});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_runs_as(name, ids);
    r = unpriv_attach(name, "cat /sys/devices/board00/serialnumber; echo -n ' ';"
                            "cat /sys/devices/board00/macaddress");
    EXPECT_EQ(r.out, expected_identity(name)) << r.err;
    leave_locked_files(name);
    ASSERT_EQ(lstat((sandbox_container_dir(name) + "/rootfs/tmp/locked").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ids.uid + 1000) << "a user's file is not that user's host id";
    r = cli({"destroy", "--force", name});
    EXPECT_EQ(r.status, 0) << r.err;
    unpriv_expect_gone(name, ids);
}

// A start refused on the id map (the kernel takes no map whose ranges
// overlap): the daemon's five attempts, the first one's cause shown, one
// message, and a container that starts once its map is right again.
TEST_F(UnprivilegedLifecycle, StartRefusedOnItsIdMapShowsTheFirstCause)
{
    const std::string name = sandbox_container_name("ulf");
    cli_result r = cli({"create", name});
    ASSERT_EQ(r.status, 0) << r.err;
    const unpriv_ids ids = unpriv_ids_of(name);
    const std::string config = sandbox_container_dir(name) + "/config";
    const std::string good = sandbox_read_file(config);
    unpriv_config_add(name, "lxc.idmap = u 0 5 1\n");
    const std::string log = "/var/log/lxc/" + name + ".error.log";

    r = cli({"start", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "Failed to write uid mapping")) << r.err;
    EXPECT_TRUE(has(r.err, "Failed to set up id mapping")) << r.err;
    EXPECT_EQ(sandbox_lxc_state(name), "STOPPED");
    EXPECT_EQ(sandbox_syslog_find("orvo_containerd", "Failed to start container " + name).size(),
              1u);
    // Each attempt ends in one of LXC's two end messages.
    size_t attempts = 0;
    for (const std::string &line : sandbox_read_lines(log))
        attempts +=
            has(line, "wait_on_daemonized_start") || has(line, "Failed to set up command socket");
    EXPECT_EQ(attempts, 5u) << sandbox_read_file(log);
    // LXC made monitor groups for each attempt and put the daemon's start
    // child in them; none is left once the start is over.
    EXPECT_EQ(unpriv_groups(name), std::vector<std::string>{});

    ASSERT_TRUE(g_file_set_contents(config.c_str(), good.c_str(), -1, nullptr));
    r = cli({"start", name});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_runs_as(name, ids);
    EXPECT_EQ(cli({"destroy", "--force", name}).status, 0);
    unpriv_expect_gone(name, ids);
}

// The same container with its id map taken out runs privileged: a start of
// it that fails (no root file system) leaves no group behind either.
TEST_F(UnprivilegedLifecycle, FailedStartWithoutAnIdMapLeavesNoGroup)
{
    const std::string name = sandbox_container_name("ulp");
    cli_result r = cli({"create", name});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string config = sandbox_container_dir(name) + "/config";
    std::string text;
    for (const std::string &line : sandbox_read_lines(config))
        if (!has(line, "lxc.idmap"))
            text += line + "\n";
    text += "lxc.rootfs.path = dir:" + sandbox_env("ORVO_SANDBOX") + "/no-root\n";
    ASSERT_TRUE(g_file_set_contents(config.c_str(), text.c_str(), -1, nullptr));

    r = cli({"start", name});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(sandbox_syslog_find("orvo_containerd", "Failed to start container " + name).size(),
              1u);
    EXPECT_EQ(unpriv_groups(name), std::vector<std::string>{});
    EXPECT_EQ(cli({"destroy", "--force", name}).status, 0);
    unpriv_expect_gone(name, {});
}

} // namespace
