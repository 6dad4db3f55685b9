// SPDX-License-Identifier: GPL-2.0-or-later
// A journal that cannot be written or flushed ends the server, and nothing
// it had not flushed is ever answered as stored. The store runs on an ext4
// file system whose disk is a loop device over a file, and that file's own
// file system (a second ext4, on a second loop device, all in a mount
// namespace of the test's own) is shut down while a client writes: from
// then on the store's disk fails every write it passes on with EIO, while
// the store's file system still takes writes into its page cache, as when
// a disk fails under a working file system. Mounted again, the store's
// file system must hold every write the server acknowledged.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sandbox.h"
#include "veldrin.h"
#include "veldrin_shared.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/* ext4's shutdown request (EXT4_IOC_SHUTDOWN; Debian 12's kernel headers do
 * not carry it) and its flag that leaves the file system's own journal
 * unflushed: what reached the disk before it stays, nothing after it
 * does. */
constexpr unsigned long FS_SHUTDOWN = _IOR('X', 125, uint32_t);
constexpr uint32_t FS_SHUTDOWN_NOLOGFLUSH = 2;

/* Gives this process a mount namespace of its own, where the test's
 * mounts go with it. */
void private_mounts()
{
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
}

/* An ext4 file system of size bytes in the file image, mounted at dir
 * through a loop device that goes with the mount. */
struct LoopDisk {
    std::string image, dir;

    LoopDisk(const std::string &image_path, const std::string &mount_dir, uintmax_t size)
        : image(image_path), dir(mount_dir)
    {
        fs::create_directories(dir);
        {
            std::ofstream make(image);
        }
        fs::resize_file(image, size);
        EXPECT_EQ(sandbox_run({"/usr/sbin/mkfs.ext4", "-q", "-F", image}), 0);
    }
    ~LoopDisk() { umount2(dir.c_str(), MNT_DETACH); }

    /* Mounts the image at dir; true when done. A device another process
     * took between the two calls is passed over. */
    bool attach()
    {
        unique_fd control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
        unique_fd backing(open(image.c_str(), O_RDWR | O_CLOEXEC));
        if (!control || !backing)
            return false;
        for (int attempt = 0; attempt < 20; attempt++) {
            int n = ioctl(control.get(), LOOP_CTL_GET_FREE);
            if (n < 0)
                return false;
            std::string dev = "/dev/loop" + std::to_string(n);
            unique_fd loop(open(dev.c_str(), O_RDWR | O_CLOEXEC));
            loop_config config{};
            config.fd = uint32_t(backing.get());
            config.info.lo_flags = LO_FLAGS_AUTOCLEAR; /* released with the mount */
            if (!loop || ioctl(loop.get(), LOOP_CONFIGURE, &config) < 0)
                continue;
            return mount(dev.c_str(), dir.c_str(), "ext4", 0, nullptr) == 0;
        }
        return false;
    }

    void detach() { EXPECT_EQ(umount2(dir.c_str(), 0), 0) << strerror(errno); }

    /* From now on the file system fails every write and flush. */
    void fail()
    {
        unique_fd root(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        uint32_t how = FS_SHUTDOWN_NOLOGFLUSH;
        ASSERT_EQ(ioctl(root.get(), FS_SHUTDOWN, &how), 0) << strerror(errno);
    }
};

std::string file_text(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

/* Starts veldrind with its standard error appended to log. */
sandbox_process start_store(const std::string &sock, const std::string &db, const std::string &log)
{
    unique_fd saved(dup(2));
    unique_fd out(open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    dup2(out.get(), 2); /* inherited by the server alone */
    sandbox_process server;
    std::string failure;
    try {
        server = sandbox_store_start_at(VELDRIND_PATH, sock, db);
    } catch (const std::exception &e) {
        failure = e.what();
    }
    dup2(saved.get(), 2);
    EXPECT_EQ(failure, "") << file_text(log);
    return server;
}

std::string describe(int status)
{
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("killed by ") + strsignal(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

TEST(JournalFailure, AFailingDiskEndsTheServerAndEveryAcknowledgedWriteReadsBack)
{
    char tmpl[] = "/tmp/veldrin-fail-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string tmp = tmpl;
    /* Goes last, after the mounts below it, however the test ends. */
    struct Removed {
        std::string dir;
        ~Removed() { fs::remove_all(dir); }
    } removed{tmp};
    const std::string sock = tmp + "/veldrin.sock", log = tmp + "/veldrind.log";
    setenv("VELDRIN_SOCKET", sock.c_str(), 1);
    private_mounts();
    {
        LoopDisk lower(tmp + "/lower.img", tmp + "/lower", 160u << 20);
        ASSERT_TRUE(lower.attach()) << strerror(errno);
        LoopDisk disk(lower.dir + "/disk.img", tmp + "/disk", 64u << 20);
        ASSERT_TRUE(disk.attach()) << strerror(errno);
        const std::string db = disk.dir + "/store.db";
        sandbox_process server = start_store(sock, db, log);

        /* One writer, each write a leaf of its own; acked[i] once the
         * write of leaf i was answered as stored. */
        constexpr int WRITES = 100000;
        std::vector<char> acked(WRITES);
        std::atomic<int> answered{0};
        std::atomic<int> refusal{0};
        std::thread writer([&] {
            for (int i = 0; i < WRITES; i++) {
                std::string leaf = "k" + std::to_string(i);
                if (!veldrin_set_string("/disk", leaf.c_str(), ("v" + leaf).c_str())) {
                    refusal = errno ? errno : -1;
                    return;
                }
                acked[size_t(i)] = 1;
                answered++;
            }
        });
        bool busy = sandbox_wait_until([&] { return answered >= 300 || refusal; }, 15s, 1ms);
        if (busy && !refusal)
            lower.fail();
        writer.join();
        ASSERT_TRUE(busy) << "the writer made no headway";
        EXPECT_GE(answered, 300) << "a write failed before the disk did: " << strerror(refusal);
        EXPECT_LT(answered, WRITES) << "the server took writes on a failed disk";

        int status = 0;
        ASSERT_TRUE(sandbox_wait_pid(server.pid, &status, 15s)) << "the server went on";
        server.pid = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << describe(status);
        EXPECT_NE(file_text(log).find("the server ends"), std::string::npos) << file_text(log);
        EXPECT_FALSE(veldrin_set_string("/disk", "after", "x"));

        /* What the disk kept: mounted again (ext4 replays its own log),
         * every write that was answered as stored is there. */
        disk.detach();
        lower.detach();
        ASSERT_TRUE(lower.attach()) << strerror(errno);
        ASSERT_TRUE(disk.attach()) << strerror(errno);
        server = start_store(sock, db, log);
        int lost = 0, first_lost = -1;
        for (int i = 0; i < WRITES; i++) {
            if (!acked[size_t(i)])
                continue;
            std::string leaf = "k" + std::to_string(i);
            char *got = veldrin_get_string("/disk", leaf.c_str());
            if (!got || "v" + leaf != got) {
                if (!lost++)
                    first_lost = i;
            }
            free(got);
        }
        EXPECT_EQ(lost, 0) << "acknowledged writes missing after the failure, the first k"
                           << first_lost << ", of " << answered.load();
        (void)sandbox_process_stop(server);
    }
}

} // namespace
