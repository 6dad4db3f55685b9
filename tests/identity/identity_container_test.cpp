// SPDX-License-Identifier: GPL-2.0-or-later
// A real busybox container, created and started by orvo_containerd in the
// test sandbox, reads the identity that the hook laid over its board files:
// its own serial number and MAC address, the same after a restart, different
// for another name, and read-only from inside.
#include "daemon_e2e.h"
#include "identity_hook.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace {

// Runs command inside the container; its standard output, or "" with a
// failure recorded when it does not succeed.
std::string container_run(const std::string &name, const std::string &command)
{
    std::string out;
    int status = sandbox_run({"/usr/bin/lxc-attach", "-P", sandbox_lxcpath(), "-n", name, "--",
                              "/bin/sh", "-c", command},
                             &out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "in " << name << ": " << command << " (wait status " << status << ")";
    return out;
}

struct identity {
    std::string serial;
    std::string mac;
    bool operator==(const identity &) const = default;
};

identity container_identity_seen(const std::string &name)
{
    return {container_run(name, "cat /sys/devices/board00/serialnumber"),
            container_run(name, "cat /sys/devices/board00/macaddress")};
}

// The identity the hook derives for name from the board serial that the
// template gave the container's root file system.
identity container_identity_expected(const std::string &name)
{
    std::ifstream board(sandbox_container_dir(name) + "/rootfs/sys/devices/board00/serialnumber");
    std::string board_serial((std::istreambuf_iterator<char>(board)),
                             std::istreambuf_iterator<char>());
    std::string input = name + "\n";
    std::uint32_t crc =
        container_checksum({reinterpret_cast<const unsigned char *>(input.data()), input.size()});
    char serial[32], mac[32];
    std::snprintf(serial, sizeof serial, "C%.7s%X", board_serial.substr(1, 7).c_str(), crc);
    std::snprintf(mac, sizeof mac, "d6-00-%02x-%02x-%02x-%02x", crc >> 24, (crc >> 16) & 0xff,
                  (crc >> 8) & 0xff, crc & 0xff);
    return {serial, mac};
}

std::ostream &operator<<(std::ostream &out, const identity &id)
{
    return out << "serial \"" << id.serial << "\", mac \"" << id.mac << "\"";
}

using IdentityInContainer = DaemonTest;

TEST_F(IdentityInContainer, EachContainerSeesItsOwnIdentityAcrossRestarts)
{
    const std::string name = sandbox_container_name("id");
    ASSERT_TRUE(e2e_create(name));
    ASSERT_TRUE(e2e_state(name, "1", "RUNNING"));

    const identity expected = container_identity_expected(name);
    const identity first = container_identity_seen(name);
    EXPECT_EQ(first, expected);
    // Read-only from inside, even for the container's root.
    std::string refused = container_run(
        name,
        "echo x 2>/dev/null >/sys/devices/board00/serialnumber && echo written || echo refused");
    EXPECT_EQ(refused, "refused\n");

    ASSERT_TRUE(e2e_state(name, "0", "STOPPED"));
    ASSERT_TRUE(e2e_state(name, "1", "RUNNING"));
    EXPECT_EQ(container_identity_seen(name), first);

    const std::string other = sandbox_container_name("ot");
    ASSERT_TRUE(e2e_create(other));
    ASSERT_TRUE(e2e_state(other, "1", "RUNNING"));
    const identity second = container_identity_seen(other);
    EXPECT_EQ(second, container_identity_expected(other));
    EXPECT_NE(second.serial, first.serial);
    EXPECT_NE(second.mac, first.mac);

    for (const std::string &n : {name, other}) {
        EXPECT_TRUE(e2e_state(n, "0", "STOPPED"));
        e2e_prune(n);
    }
}

} // namespace
