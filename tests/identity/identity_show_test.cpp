// SPDX-License-Identifier: GPL-2.0-or-later
// orvo-container show reads a running container's board identity files as
// the container sees them, as root, below the container's root. The
// container's owner can put anything there once it runs; each row plants
// something in a real busybox container (started by the daemon in the test
// sandbox) and runs show: it must end, show nothing of a host file and read
// nothing but a regular file below the container's root.
#include "daemon_e2e.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;

// Generous: a show that blocks on a FIFO never ends, so any bound shows it.
constexpr std::chrono::seconds SHOW_DEADLINE{60};

constexpr std::string_view HOST_SERIAL = "HOSTSERIAL99";
constexpr std::string_view HOST_MAC = "0a-0b-0c-0d-0e-0f";
constexpr std::string_view BOARD_MAC = "02-00-00-00-00-01";

struct show_identity {
    std::string serial; // as show prints it, "-" for unknown
    std::string mac;
};

// The value after label on show's plain output, "" when no such line.
std::string show_value(const std::string &out, std::string_view label)
{
    const size_t at = out.find(std::string(label));
    if (at == std::string::npos)
        return "";
    size_t begin = at + label.size();
    while (begin < out.size() && out[begin] == ' ')
        begin++;
    return out.substr(begin, out.find('\n', begin) - begin);
}

void show_test_write(const fs::path &path, std::string_view content)
{
    std::ofstream(path, std::ios::binary) << content;
}

class IdentityShow : public DaemonTest {
protected:
    // Runs show; a run that does not end, or fails, fails the test.
    show_identity show(const std::string &name)
    {
        sandbox_result r = sandbox_run_captured({ORVO_CLI, "show", name}, SHOW_DEADLINE);
        EXPECT_FALSE(r.timed_out) << "show did not end";
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out << r.err;
        EXPECT_EQ(r.out.find(HOST_SERIAL), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(HOST_MAC), std::string::npos) << r.out;
        return {show_value(r.out, "Serial number:"), show_value(r.out, "MAC address:")};
    }
};

TEST_F(IdentityShow, ReadsOnlyARegularFileBelowTheContainersRoot)
{
    const std::string name = sandbox_container_name("sh");
    ASSERT_TRUE(e2e_create(name));
    ASSERT_TRUE(e2e_state(name, "1", "RUNNING"));

    // The hook's overlays, read the ordinary way.
    const show_identity hooked = show(name);
    EXPECT_EQ(hooked.serial.substr(0, 1), "C");
    EXPECT_EQ(hooked.mac.substr(0, 6), "d6-00-");

    // What the container's root can do from inside: take the overlays away,
    // leaving the board files of its root file system, which is a directory
    // of the host that the test changes directly.
    const int umounted = sandbox_run({"/usr/bin/lxc-attach", "-P", sandbox_lxcpath(), "-n", name,
                                      "--", "/bin/umount", "/sys/devices/board00/serialnumber",
                                      "/sys/devices/board00/macaddress"});
    ASSERT_TRUE(WIFEXITED(umounted) && WEXITSTATUS(umounted) == 0);
    const fs::path board = fs::path(sandbox_container_dir(name)) / "rootfs/sys/devices/board00";
    const fs::path outside = fs::path(sandbox_env("ORVO_SANDBOX")) / "outside";
    fs::create_directories(outside);
    show_test_write(outside / "serialnumber", HOST_SERIAL);
    show_test_write(outside / "macaddress", HOST_MAC);

    struct Case {
        std::string_view label;
        // Plants in the board directory, which holds a regular MAC file.
        void (*plant)(const fs::path &board, const fs::path &outside);
        std::string_view serial;
        std::string_view mac;
    };
    const Case cases[] = {
        {"regular file",
         [](const fs::path &board, const fs::path &) {
             show_test_write(board / "serialnumber", "ABCDEFGHIJKL\n");
         },
         "ABCDEFGHIJKL", BOARD_MAC},
        {"absolute link to a host file",
         [](const fs::path &board, const fs::path &outside) {
             fs::create_symlink(outside / "serialnumber", board / "serialnumber");
         },
         "-", BOARD_MAC},
        {"relative link climbing out with ..",
         [](const fs::path &board, const fs::path &outside) {
             std::string up;
             for (int i = 0; i < 24; i++)
                 up += "../";
             fs::create_symlink(up + outside.relative_path().string() + "/serialnumber",
                                board / "serialnumber");
         },
         "-", BOARD_MAC},
        {"board directory a link to a host directory",
         [](const fs::path &board, const fs::path &outside) {
             fs::remove_all(board);
             fs::create_directory_symlink(outside, board);
         },
         "-", "-"},
        {"MAC file a link to a host file",
         [](const fs::path &board, const fs::path &outside) {
             show_test_write(board / "serialnumber", "ABCDEFGH");
             fs::remove(board / "macaddress");
             fs::create_symlink(outside / "macaddress", board / "macaddress");
         },
         "ABCDEFGH", "-"},
        {"FIFO",
         [](const fs::path &board, const fs::path &) {
             ASSERT_EQ(mkfifo((board / "serialnumber").c_str(), 0644), 0);
         },
         "-", BOARD_MAC},
        {"device node (as /dev/zero)",
         [](const fs::path &board, const fs::path &) {
             ASSERT_EQ(mknod((board / "serialnumber").c_str(), S_IFCHR | 0644, makedev(1, 5)), 0);
         },
         "-", BOARD_MAC},
        {"directory",
         [](const fs::path &board, const fs::path &) {
             fs::create_directory(board / "serialnumber");
         },
         "-", BOARD_MAC},
        // Only the start is read, however large the file.
        {"sparse file of a terabyte",
         [](const fs::path &board, const fs::path &) {
             show_test_write(board / "serialnumber", "BIGSERIAL1\n");
             fs::resize_file(board / "serialnumber", std::uintmax_t{1} << 40);
         },
         "BIGSERIAL1", BOARD_MAC},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.label));
        fs::remove_all(board);
        fs::create_directories(board);
        show_test_write(board / "macaddress", BOARD_MAC);
        c.plant(board, outside);

        const show_identity seen = show(name);
        EXPECT_EQ(seen.serial, c.serial);
        EXPECT_EQ(seen.mac, c.mac);
    }
    fs::remove_all(board);

    EXPECT_TRUE(e2e_state(name, "0", "STOPPED"));
    e2e_prune(name);
}

} // namespace
