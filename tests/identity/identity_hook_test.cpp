// SPDX-License-Identifier: GPL-2.0-or-later
// orvo_container_identity run as LXC runs it: the built program, its inputs in
// the environment, over a root file system made in a temporary directory.
//
// The test process takes a private mount namespace with a /tmp of its own, so
// the hook's overlays and temporary files are visible here, nothing leaks to
// the host, and the namespace with all its mounts goes when the process ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "beneath_file.h"
#include "identity_hook.h"
#include "unique_fd.h"

namespace {

namespace fs = std::filesystem;

constexpr const char *hook_path = ORVO_IDENTITY_HOOK;
// The hook, opened before /tmp is covered: the build tree may live there.
int hook_fd = -1;

// A run that has not ended by then hangs: a blocked hook blocks its
// container's start for good. Generous, so that a loaded machine never
// trips it; a hang is caught all the same.
constexpr std::chrono::seconds HOOK_DEADLINE{20};

struct HookRun {
    int status = -1;        // exit status, or -1 when it did not exit normally
    std::string error;      // everything written to standard error
    bool timed_out = false; // killed at HOOK_DEADLINE
};

struct HookInput {
    std::optional<std::string> name;   // LXC_NAME, absent when empty optional
    std::optional<std::string> rootfs; // LXC_ROOTFS_MOUNT
    rlim_t file_size_limit = RLIM_INFINITY;
};

// Runs the hook with exactly the given environment and collects its exit
// status and standard error.
HookRun run_hook(const HookInput &input)
{
    std::vector<std::string> env_strings;
    if (input.name)
        env_strings.push_back("LXC_NAME=" + *input.name);
    if (input.rootfs)
        env_strings.push_back("LXC_ROOTFS_MOUNT=" + *input.rootfs);
    std::vector<char *> envp;
    for (std::string &s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    // Arguments are ignored; pass one to show it.
    std::array<char *, 3> argv{const_cast<char *>(hook_path), const_cast<char *>("--ignored"),
                               nullptr};

    std::array<int, 2> pipe_fds{};
    if (pipe2(pipe_fds.data(), O_CLOEXEC) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], STDERR_FILENO);
        rlimit limit{input.file_size_limit, input.file_size_limit};
        if (input.file_size_limit != RLIM_INFINITY) {
            setrlimit(RLIMIT_FSIZE, &limit);
            // Ignored across exec: a write past the limit then fails with
            // EFBIG instead of killing the hook.
            signal(SIGXFSZ, SIG_IGN);
        }
        execveat(hook_fd, "", argv.data(), envp.data(), AT_EMPTY_PATH);
        _exit(127);
    }
    close(pipe_fds[1]);
    HookRun run;
    std::array<char, 512> buffer{};
    const auto deadline = std::chrono::steady_clock::now() + HOOK_DEADLINE;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{pipe_fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) == 0) {
            run.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        ssize_t got = read(pipe_fds[0], buffer.data(), buffer.size());
        if (got <= 0)
            break;
        run.error.append(buffer.data(), static_cast<std::size_t>(got));
    }
    close(pipe_fds[0]);
    int wait_status = 0;
    if (pid > 0 && waitpid(pid, &wait_status, 0) == pid && WIFEXITED(wait_status))
        run.status = WEXITSTATUS(wait_status);
    return run;
}

// The start of the file at path (no board or overlay file is near the
// bound; a huge planted one is never read whole).
std::optional<std::string> read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string content(4096, '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    content.resize(static_cast<std::size_t>(in.gcount()));
    return content;
}

void write_file(const fs::path &path, std::string_view content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// Mounts in this namespace whose mount point is path.
int mounts_at(const fs::path &path)
{
    std::ifstream mountinfo("/proc/self/mountinfo");
    std::string line;
    int count = 0;
    while (std::getline(mountinfo, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mount_point;
        fields >> id >> parent >> device >> root >> mount_point;
        count += mount_point == path.string();
    }
    return count;
}

// Every mount point in this namespace, in mountinfo's order.
std::vector<std::string> mount_points()
{
    std::ifstream mountinfo("/proc/self/mountinfo");
    std::vector<std::string> points;
    std::string line;
    while (std::getline(mountinfo, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mount_point;
        fields >> id >> parent >> device >> root >> mount_point;
        points.push_back(mount_point);
    }
    return points;
}

// Mount points that are in after and not in before.
std::vector<std::string> mounts_added(const std::vector<std::string> &before,
                                      const std::vector<std::string> &after)
{
    std::vector<std::string> added;
    for (const std::string &point : after)
        if (std::find(before.begin(), before.end(), point) == before.end())
            added.push_back(point);
    return added;
}

// Names left in /tmp by the hook's temporary files.
std::vector<std::string> leftover_temporaries()
{
    std::vector<std::string> names;
    for (const fs::directory_entry &entry : fs::directory_iterator("/tmp"))
        if (entry.path().filename().string().starts_with(".override-"))
            names.push_back(entry.path().string());
    return names;
}

// Holds the test process in a private mount namespace with its own /tmp.
class PrivateMountNamespace : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_EQ(getuid(), 0u) << "these tests mount and need root";
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << "unshare mount namespace: " << std::strerror(errno);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
            << "make / private: " << std::strerror(errno);
        hook_fd = open(hook_path, O_PATH | O_CLOEXEC);
        ASSERT_GE(hook_fd, 0) << "open " << hook_path << ": " << std::strerror(errno);
        ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777"), 0)
            << "mount tmpfs on /tmp: " << std::strerror(errno);
    }
};

constexpr std::string_view BOARD_SERIAL = "ABCDEFGHIJKL";
constexpr std::string_view BOARD_MAC = "02-00-00-00-00-01";

// A container root file system on a tmpfs of its own, with the stand-in
// board's identity files; lazily unmounted with all overlays at the end.
class IdentityHook : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string base_template = "/tmp/rootfs-XXXXXX";
        ASSERT_NE(mkdtemp(base_template.data()), nullptr);
        base = base_template;
        ASSERT_EQ(mount("tmpfs", base.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
        make_rootfs(base);
    }

    void TearDown() override
    {
        umount2(base.c_str(), MNT_DETACH);
        fs::remove_all(base);
    }

    void make_rootfs(const fs::path &root)
    {
        rootfs = root;
        fs::create_directories(board());
        write_file(serial_file(), BOARD_SERIAL);
        write_file(mac_file(), BOARD_MAC);
    }

    fs::path board() const { return rootfs / "sys/devices/board00"; }
    fs::path serial_file() const { return board() / "serialnumber"; }
    fs::path mac_file() const { return board() / "macaddress"; }

    HookRun run(const std::string &name) { return run_hook({name, rootfs.string()}); }

    // The overlay at path holds exactly content, has mode 0444 and refuses
    // writes even from root: the mount itself is read-only.
    void expect_overlay(const fs::path &path, std::string_view content)
    {
        EXPECT_EQ(read_file(path), std::string(content)) << path;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0444u) << path;
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        int open_error = errno;
        EXPECT_EQ(fd, -1) << path;
        EXPECT_EQ(open_error, EROFS) << path;
        if (fd >= 0)
            close(fd);
        EXPECT_EQ(mounts_at(path), 1) << path;
    }

    // The board file at path is still the board's own.
    void expect_untouched(const fs::path &path, std::string_view content)
    {
        EXPECT_EQ(read_file(path), std::string(content)) << path;
        EXPECT_EQ(mounts_at(path), 0) << path;
    }

    fs::path base;
    fs::path rootfs;
};

TEST_F(IdentityHook, GivesEachNameItsOwnIdentity)
{
    struct Case {
        std::string name;
        std::string_view serial;
        std::string_view mac;
    };
    const Case cases[] = {
        {"abc", "CBCDEFGH4788814E", "d6-00-47-88-81-4e"},
        {"web1", "CBCDEFGHECF33D11", "d6-00-ec-f3-3d-11"},
        // Checksums 0x0C281A4E and 0x0044601A: "%X" drops leading zeros,
        // the MAC keeps two digits a byte.
        {"h", "CBCDEFGHC281A4E", "d6-00-0c-28-1a-4e"},
        {"gu", "CBCDEFGH44601A", "d6-00-00-44-60-1a"},
        // Empty counts as set: the checksum covers the newline alone.
        {"", "CBCDEFGH32D70693", "d6-00-32-d7-06-93"},
        // The longest name that fits.
        {std::string(126, 'a'), "CBCDEFGH2ADE0646", "d6-00-2a-de-06-46"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("name of " + std::to_string(c.name.size()) + " bytes: " + c.name);
        make_rootfs(base / ("r" + std::to_string(c.name.size()) + c.name.substr(0, 8)));
        HookRun result = run(c.name);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.error, "");
        expect_overlay(serial_file(), c.serial);
        expect_overlay(mac_file(), c.mac);
        EXPECT_EQ(leftover_temporaries(), std::vector<std::string>{});
    }
}

TEST_F(IdentityHook, UsesBytesOneToSevenOfTheBoardSerial)
{
    struct Case {
        std::string_view label;
        std::string board;
        std::string_view serial;
    };
    const Case cases[] = {
        {"exactly eight bytes", "ABCDEFGH", "CBCDEFGH4788814E"},
        {"newline as byte 7 is kept", "ABCDEFG\n", "CBCDEFG\n4788814E"},
        {"only 32 bytes are read, 8 used", "ABCDEFGH" + std::string(40, 'Z'), "CBCDEFGH4788814E"},
        {"bytes are not checked",
         "\x01\xfe"
         "cdefgh\x7f",
         "C\xfe"
         "cdefgh4788814E"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.label));
        make_rootfs(base / ("r" + std::to_string(&c - cases)));
        write_file(serial_file(), c.board);
        HookRun result = run("abc");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.error, "");
        expect_overlay(serial_file(), c.serial);
        expect_overlay(mac_file(), "d6-00-47-88-81-4e");
    }
}

TEST_F(IdentityHook, RefusesAMissingOrShortBoardSerial)
{
    struct Case {
        std::string_view label;
        std::optional<std::string> board; // absent: no serial file
        std::string_view message_start;
    };
    const Case cases[] = {
        {"no serial file", std::nullopt,
         "Failed to read serial number: No such file or directory\n"},
        {"seven bytes", "ABCDEFG", "Failed to read serial number: "},
        {"empty", "", "Failed to read serial number: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.label));
        make_rootfs(base / ("r" + std::to_string(&c - cases)));
        if (c.board)
            write_file(serial_file(), *c.board);
        else
            fs::remove(serial_file());
        HookRun result = run("abc");
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(result.error.starts_with(c.message_start)) << result.error;
        EXPECT_EQ(std::count(result.error.begin(), result.error.end(), '\n'), 1) << result.error;
        if (c.board)
            expect_untouched(serial_file(), *c.board);
        expect_untouched(mac_file(), BOARD_MAC);
        EXPECT_EQ(leftover_temporaries(), std::vector<std::string>{});
    }
}

TEST_F(IdentityHook, ReportsMissingVariablesInOrder)
{
    struct Case {
        std::string_view label;
        bool name;
        bool rootfs;
        std::string_view message;
    };
    const Case cases[] = {
        {"neither", false, false, "LXC_NAME not set: Invalid argument\n"},
        {"no name", false, true, "LXC_NAME not set: Invalid argument\n"},
        {"no rootfs", true, false, "LXC_ROOTFS_MOUNT not set: Invalid argument\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.label));
        HookInput input;
        if (c.name)
            input.name = "abc";
        if (c.rootfs)
            input.rootfs = rootfs.string();
        HookRun result = run_hook(input);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.error, c.message);
        expect_untouched(serial_file(), BOARD_SERIAL);
    }
}

TEST_F(IdentityHook, MissingMacFileKeepsTheSerialOverlay)
{
    fs::remove(mac_file());
    HookRun result = run("abc");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.error, "mount --bind: No such file or directory\n");
    expect_overlay(serial_file(), "CBCDEFGH4788814E");
    EXPECT_FALSE(fs::exists(mac_file()));
    EXPECT_EQ(leftover_temporaries(), std::vector<std::string>{});
}

TEST_F(IdentityHook, RunAgainKeepsTheSameIdentity)
{
    ASSERT_EQ(run("web1").status, 0);
    const std::string serial = read_file(serial_file()).value_or("");
    EXPECT_EQ(serial, "CBCDEFGHECF33D11");

    // Over its own overlay in the same namespace the kernel refuses a second
    // mount: the first overlay's file has no name left, and Linux mounts
    // nothing on top of a removed file. The run fails and the first overlay
    // stays as it was.
    HookRun again = run("web1");
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.error, "mount --bind: No such file or directory\n");
    expect_overlay(serial_file(), serial);
    expect_overlay(mac_file(), "d6-00-ec-f3-3d-11");
    EXPECT_EQ(leftover_temporaries(), std::vector<std::string>{});

    // A container serial read back as the board serial yields itself: "C"
    // replaces the "C", bytes 1 to 7 are the board's own.
    make_rootfs(base / "again");
    write_file(serial_file(), serial);
    ASSERT_EQ(run("web1").status, 0);
    expect_overlay(serial_file(), serial);
}

TEST_F(IdentityHook, RefusesOverlongInputBeforeTouchingAnything)
{
    // LXC_ROOTFS_MOUNT of exactly 94 bytes is the longest that fits.
    const fs::path longest = base / std::string(94 - base.string().size() - 1, 'p');
    ASSERT_EQ(longest.string().size(), 94u);
    make_rootfs(longest);
    HookRun fits = run("abc");
    EXPECT_EQ(fits.status, 0);
    EXPECT_EQ(fits.error, "");
    expect_overlay(serial_file(), "CBCDEFGH4788814E");

    struct Case {
        std::string_view label;
        std::string name;
        std::string relative_rootfs; // below base
        std::string_view message;
    };
    const Case cases[] = {
        {"name of 127 bytes", std::string(127, 'n'), "r",
         "LXC_NAME longer than 126 bytes: File name too long\n"},
        {"rootfs of 95 bytes", "abc", std::string(95 - base.string().size() - 1, 'q'),
         "LXC_ROOTFS_MOUNT longer than 94 bytes: File name too long\n"},
        {"both: the name is named first", std::string(300, 'n'), std::string(200, 'q'),
         "LXC_NAME longer than 126 bytes: File name too long\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.label));
        make_rootfs(base / c.relative_rootfs);
        HookRun result = run(c.name);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.error, c.message);
        expect_untouched(serial_file(), BOARD_SERIAL);
        expect_untouched(mac_file(), BOARD_MAC);
        EXPECT_EQ(leftover_temporaries(), std::vector<std::string>{});
    }
}

TEST_F(IdentityHook, FailedOrShortWriteLaysNoOverlay)
{
    struct Case {
        std::string_view label;
        rlim_t file_size_limit;
        std::string_view message;
    };
    const Case cases[] = {
        {"nothing written", 0, "write: File too large\n"},
        // Only 4 of the 16 serial bytes fit: a cut-off identity is a failure.
        {"short write", 4, "write: Input/output error\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.label));
        HookRun result = run_hook({"abc", rootfs.string(), c.file_size_limit});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.error, c.message);
        expect_untouched(serial_file(), BOARD_SERIAL);
        expect_untouched(mac_file(), BOARD_MAC);
        EXPECT_EQ(leftover_temporaries(), std::vector<std::string>{});
    }
}

TEST_F(IdentityHook, NoTemporaryFileMeansNoOverlay)
{
    ASSERT_EQ(mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    HookRun result = run("abc");
    ASSERT_EQ(mount(nullptr, "/tmp", nullptr, MS_REMOUNT, "mode=1777"), 0) << std::strerror(errno);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.error, "mkstemp: Read-only file system\n");
    expect_untouched(serial_file(), BOARD_SERIAL);
    expect_untouched(mac_file(), BOARD_MAC);
}

// What a container's owner can plant at the board files before a start. The
// hook reads and mounts as host root, so each plant aims at a file outside
// the root (outside()) or at the hook itself (a FIFO would block it).
class IdentityHookHostile : public IdentityHook {
protected:
    void SetUp() override
    {
        IdentityHook::SetUp();
        std::string outside_template = "/tmp/outside-XXXXXX";
        ASSERT_NE(mkdtemp(outside_template.data()), nullptr);
        outside = outside_template;
        write_file(outside / "serialnumber", HOST_SERIAL);
        write_file(outside / "macaddress", HOST_MAC);
    }

    void TearDown() override
    {
        fs::remove_all(outside);
        IdentityHook::TearDown();
    }

    // The host's files are as they were and nothing is mounted on them.
    void expect_outside_untouched()
    {
        expect_untouched(outside / "serialnumber", HOST_SERIAL);
        expect_untouched(outside / "macaddress", HOST_MAC);
    }

    static constexpr std::string_view HOST_SERIAL = "HOSTSERIAL99";
    static constexpr std::string_view HOST_MAC = "0a-0b-0c-0d-0e-0f";
    fs::path outside;
};

TEST_F(IdentityHookHostile, RefusesWhatIsNotARegularFileBelowTheRoot)
{
    enum class Outcome {
        identity,       // both overlays, as for any container
        serial_refused, // nothing mounted; the serial file named
        mac_refused,    // the serial overlay only; the MAC file named
    };
    struct Case {
        std::string_view label;
        // Plants below the board directory of a fresh root; outside is the
        // host directory that must stay untouched.
        void (*plant)(const fs::path &board, const fs::path &outside);
        Outcome outcome;
        std::string_view cause; // after "<named file>: "
    };
    const Case cases[] = {
        {"absolute link to a host file",
         [](const fs::path &board, const fs::path &outside) {
             fs::remove(board / "serialnumber");
             fs::create_symlink(outside / "serialnumber", board / "serialnumber");
         },
         Outcome::serial_refused, "Too many levels of symbolic links"},
        {"relative link climbing out with ..",
         [](const fs::path &board, const fs::path &outside) {
             fs::remove(board / "serialnumber");
             std::string up;
             for (int i = 0; i < 16; i++)
                 up += "../";
             fs::create_symlink(up + outside.relative_path().string() + "/serialnumber",
                                board / "serialnumber");
         },
         Outcome::serial_refused, "Too many levels of symbolic links"},
        // Links that stay inside the root are refused as well: no board file
        // of an ordinary container is reached through one.
        {"link to a file inside the root",
         [](const fs::path &board, const fs::path &) {
             fs::rename(board / "serialnumber", board / "real");
             fs::create_symlink("real", board / "serialnumber");
         },
         Outcome::serial_refused, "Too many levels of symbolic links"},
        {"board directory a link to a host directory",
         [](const fs::path &board, const fs::path &outside) {
             fs::remove_all(board);
             fs::create_directory_symlink(outside, board);
         },
         Outcome::serial_refused, "Too many levels of symbolic links"},
        {"FIFO",
         [](const fs::path &board, const fs::path &) {
             fs::remove(board / "serialnumber");
             ASSERT_EQ(mkfifo((board / "serialnumber").c_str(), 0644), 0);
         },
         Outcome::serial_refused, "Invalid argument"},
        {"device node (as /dev/zero)",
         [](const fs::path &board, const fs::path &) {
             fs::remove(board / "serialnumber");
             ASSERT_EQ(mknod((board / "serialnumber").c_str(), S_IFCHR | 0644, makedev(1, 5)), 0);
         },
         Outcome::serial_refused, "Invalid argument"},
        {"directory",
         [](const fs::path &board, const fs::path &) {
             fs::remove(board / "serialnumber");
             fs::create_directory(board / "serialnumber");
             write_file(board / "serialnumber" / "x", "ABCDEFGH");
         },
         Outcome::serial_refused, "Is a directory"},
        {"MAC file a link to a host file",
         [](const fs::path &board, const fs::path &outside) {
             fs::remove(board / "macaddress");
             fs::create_symlink(outside / "macaddress", board / "macaddress");
         },
         Outcome::mac_refused, "Too many levels of symbolic links"},
        {"MAC file a FIFO",
         [](const fs::path &board, const fs::path &) {
             fs::remove(board / "macaddress");
             ASSERT_EQ(mkfifo((board / "macaddress").c_str(), 0644), 0);
         },
         Outcome::mac_refused, "Invalid argument"},
        // Only the first 32 bytes are read, however large the file.
        {"serial file far larger than what is read",
         [](const fs::path &board, const fs::path &) {
             write_file(board / "serialnumber", "ABCDEFGH");
             fs::resize_file(board / "serialnumber", std::uintmax_t{1} << 40);
         },
         Outcome::identity, ""},
        {"ordinary board files", [](const fs::path &, const fs::path &) {}, Outcome::identity, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.label));
        make_rootfs(base / ("h" + std::to_string(&c - cases)));
        c.plant(board(), outside);
        const std::vector<std::string> before = mount_points();
        HookRun result = run("abc");
        const std::vector<std::string> added = mounts_added(before, mount_points());

        EXPECT_FALSE(result.timed_out) << "the hook hung";
        expect_outside_untouched();
        EXPECT_EQ(leftover_temporaries(), std::vector<std::string>{});
        switch (c.outcome) {
        case Outcome::identity:
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.error, "");
            expect_overlay(serial_file(), "CBCDEFGH4788814E");
            expect_overlay(mac_file(), "d6-00-47-88-81-4e");
            EXPECT_EQ(added, (std::vector<std::string>{serial_file(), mac_file()}));
            break;
        case Outcome::serial_refused:
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.error, serial_file().string() + ": " + std::string(c.cause) + "\n");
            EXPECT_EQ(added, std::vector<std::string>{});
            break;
        case Outcome::mac_refused:
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.error, mac_file().string() + ": " + std::string(c.cause) + "\n");
            expect_overlay(serial_file(), "CBCDEFGH4788814E");
            EXPECT_EQ(added, std::vector<std::string>{serial_file()});
            break;
        }
    }
}

// The hook checks a board file, then mounts on it. A container cannot run
// between the two during a start, but the hook must not depend on that:
// here the name is swapped for a link out of the root right after the check
// (in this process, with the hook's own functions), and the overlay still
// lands on the file that was checked, below the root.
TEST_F(IdentityHookHostile, OverlayLandsOnTheCheckedFileWhateverIsSwappedIn)
{
    struct Case {
        std::string_view label;
        // Swaps the checked serial file away; returns where it now is.
        fs::path (*swap)(const fs::path &board, const fs::path &outside);
    };
    const Case cases[] = {
        {"file renamed, a link to a host file in its place",
         [](const fs::path &board, const fs::path &outside) {
             fs::rename(board / "serialnumber", board / "moved");
             fs::create_symlink(outside / "serialnumber", board / "serialnumber");
             return board / "moved";
         }},
        {"board directory renamed, a link to a host directory in its place",
         [](const fs::path &board, const fs::path &outside) {
             fs::rename(board, board.parent_path() / "moved");
             fs::create_directory_symlink(outside, board);
             return board.parent_path() / "moved" / "serialnumber";
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.label));
        make_rootfs(base / ("s" + std::to_string(&c - cases)));
        const unique_fd root(open(rootfs.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(root);
        const unique_fd target(beneath_file_find(root.get(), "sys/devices/board00/serialnumber"));
        ASSERT_TRUE(target) << std::strerror(errno);
        const fs::path checked = c.swap(board(), outside);

        EXPECT_EQ(override_file(target.get(), "CSWAPPED1"), 0);
        expect_outside_untouched();
        expect_overlay(checked, "CSWAPPED1");
    }
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new PrivateMountNamespace);
    return RUN_ALL_TESTS();
}
