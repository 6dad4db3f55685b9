// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * container_idmap_test.cpp: who a container's root is, from the lxc.idmap
 * entries of its configuration as LXC writes and reads them, and what
 * makes a map unusable.
 */
#include "host_config.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// One row of the parse table: a configuration text, the value container_idmap_parse must return
// (-1 unusable, 0 no map so host root, 1 container root mapped) and the ids root must then hold.
struct idmap_case {
    const char *what;
    std::string config;
    int result;
    uid_t uid; // the root when result is 0 or 1
    gid_t gid;
};

TEST(ContainerIdmap, ReadsContainerRootFromTheEntries)
{
    const std::string both = "lxc.idmap = u 0 100000 65536\nlxc.idmap = g 0 100000 65536\n";
    // Rows down to "a map reaching the last id" are accepted, the rest refused. That boundary:
    // 4294901759 + 65536 - 1 = 4294967294, the last id allowed, while the next refused row's
    // 4294901760 + 65535 reaches 4294967295, which is (uid_t)-1. The zero-byte row gives its
    // length, 57, so the string keeps the embedded zero, which the digit check refuses.
    const idmap_case cases[] = {
        {"no entries: host root", "lxc.uts.name = web1\nlxc.init.cmd = /sbin/init\n", 0, 0, 0},
        {"empty file", "", 0, 0, 0},
        {"the usual pair", both, 1, 100000, 100000},
        {"user and group apart", "lxc.idmap = u 0 231072 65536\nlxc.idmap = g 0 300000 65536\n", 1,
         231072, 300000},
        {"among other lines, no final newline, tight and loose blanks",
         "# made by lxc-create\nlxc.rootfs.path = dir:/x\n  lxc.idmap=u 0 5000 10\n"
         "lxc.idmap\t=\tg\t0\t6000\t10  ",
         1, 5000, 6000},
        {"quoted values", "lxc.idmap = \"u 0 7000 1\"\nlxc.idmap = 'g 0 8000 1'\n", 1, 7000, 8000},
        {"ranges that do not hold container id 0 beside it",
         "lxc.idmap = u 1000 1000 1\n" + both + "lxc.idmap = g 1000 1000 1\n", 1, 100000, 100000},
        {"commented-out entries count for nothing", "#lxc.idmap = u 0 1 1\n" + both, 1, 100000,
         100000},
        {"another key that begins with lxc.idmap",
         both + "lxc.idmapx = u 0 1 1\nlxc.idmap.extra = g 0 2 2\n", 1, 100000, 100000},
        {"an empty entry clears those before it", both + "lxc.idmap =\n", 0, 0, 0},
        {"cleared, then mapped again",
         "lxc.idmap = u 0 1 1\nlxc.idmap = g 0 1 1\nlxc.idmap = \n" + both, 1, 100000, 100000},
        {"a map reaching the last id", "lxc.idmap = u 0 4294901759 65536\nlxc.idmap = g 0 10 1\n",
         1, 4294901759u, 10},

        {"container root's user id unmapped", "lxc.idmap = g 0 100000 65536\n", -1, 0, 0},
        {"container root's group id unmapped",
         "lxc.idmap = u 0 100000 65536\nlxc.idmap = g 1 100000 65536\n", -1, 0, 0},
        {"container root mapped twice", both + "lxc.idmap = u 0 200000 1\n", -1, 0, 0},
        {"a type LXC does not take", both + "lxc.idmap = b 5 5 5\n", -1, 0, 0},
        {"a word for a type", "lxc.idmap = uid 0 100000 65536\nlxc.idmap = g 0 100000 65536\n", -1,
         0, 0},
        {"a field missing", "lxc.idmap = u 0 100000\nlxc.idmap = g 0 100000 65536\n", -1, 0, 0},
        {"a field too many", "lxc.idmap = u 0 100000 65536 1\nlxc.idmap = g 0 100000 65536\n", -1,
         0, 0},
        {"a signed number", "lxc.idmap = u 0 -100000 65536\nlxc.idmap = g 0 100000 65536\n", -1, 0,
         0},
        {"a hexadecimal number", "lxc.idmap = u 0 0x186a0 65536\nlxc.idmap = g 0 100000 65536\n",
         -1, 0, 0},
        {"trailing text on a number",
         "lxc.idmap = u 0 100000abc 65536\nlxc.idmap = g 0 100000 65536\n", -1, 0, 0},
        {"an empty range", "lxc.idmap = u 0 100000 0\nlxc.idmap = g 0 100000 65536\n", -1, 0, 0},
        {"a host id beyond 32 bits", "lxc.idmap = u 0 4294967296 1\nlxc.idmap = g 0 100000 65536\n",
         -1, 0, 0},
        {"a map that runs onto (uid_t)-1",
         "lxc.idmap = u 0 4294901760 65536\nlxc.idmap = g 0 100000 65536\n", -1, 0, 0},
        {"a container range that runs past the last id", both + "lxc.idmap = u 4294967295 1 1\n",
         -1, 0, 0},
        {"a zero byte in an entry",
         std::string("lxc.idmap = u 0 100\0000 65536\nlxc.idmap = g 0 100000 65536\n", 57), -1, 0,
         0},
    };
    for (const idmap_case &c : cases) {
        // Seeded with ids no row expects, so a refused map shows whether parse wrote root before
        // failing.
        container_idmap_root root{12345, 54321};
        const int result = container_idmap_parse(c.config, &root);
        EXPECT_EQ(result, c.result) << c.what;
        // A refused map must leave root exactly as it was, since parse writes it only after every
        // line is read.
        if (c.result >= 0) {
            EXPECT_EQ(root.uid, c.uid) << c.what;
            EXPECT_EQ(root.gid, c.gid) << c.what;
        } else {
            EXPECT_EQ(root.uid, 12345u) << c.what << ": changed on failure";
            EXPECT_EQ(root.gid, 54321u) << c.what << ": changed on failure";
        }
    }
}

// The file below the containers' directory: found beneath it, bounded,
// and never through a link.
TEST(ContainerIdmap, ReadsTheConfigurationFileBeneathTheDirectory)
{
    // mkdtemp replaces the XXXXXX in place, so pattern then names the created directory.
    char pattern[] = "/tmp/container-idmap-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path top = pattern;
    // Stands for the containers' directory; each read resolves web1/config beneath this
    // descriptor.
    const int dir = open(pattern, O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    fs::create_directories(top / "web1");
    fs::create_directories(top / "other");
    // A valid map in another container: a read that followed a link into it would report uid 9,
    // not an error.
    std::ofstream(top / "other/config") << "lxc.idmap = u 0 9 1\nlxc.idmap = g 0 9 1\n";
    // Clears errno first so error holds only what container_idmap_read set; returns -1 on failure,
    // else the root uid.
    const auto read = [&](int *error) {
        container_idmap_root root{};
        errno = 0;
        const int result = container_idmap_read(dir, "web1", &root);
        *error = errno;
        return result < 0 ? -1 : static_cast<int>(root.uid);
    };
    int error = 0;

    // With no web1/config the read meets ENOENT and reports host root, 0.
    EXPECT_EQ(read(&error), 0) << "a missing configuration is one without a map";
    std::ofstream(top / "web1/config") << "lxc.idmap = u 0 100000 65536\nlxc.idmap = g 0 1 1\n";
    EXPECT_EQ(read(&error), 100000);

    // A configuration at the bound is read; one byte more is no configuration.
    const std::string entries = "lxc.idmap = u 0 3000 1\nlxc.idmap = g 0 3000 1\n";
    // entries plus a '#' comment line of filler plus its newline come to exactly 65536 bytes, the
    // configuration bound, so the map is still read.
    std::string big = entries + std::string(64 * 1024 - entries.size() - 1, '#') + "\n";
    std::ofstream(top / "web1/config", std::ios::trunc) << big;
    EXPECT_EQ(read(&error), 3000);
    // One byte more, 65537, fills the bound-plus-one buffer, which the read refuses with EFBIG.
    std::ofstream(top / "web1/config", std::ios::trunc) << big << "\n";
    EXPECT_EQ(read(&error), -1);
    EXPECT_EQ(error, EFBIG);

    // A non-numeric host id makes the whole map unusable, reported as EINVAL.
    std::ofstream(top / "web1/config", std::ios::trunc) << "lxc.idmap = u 0 x 1\n";
    EXPECT_EQ(read(&error), -1);
    EXPECT_EQ(error, EINVAL);

    fs::remove(top / "web1/config");
    // Even a link to a real configuration is refused with ELOOP rather than followed.
    fs::create_symlink("../other/config", top / "web1/config");
    EXPECT_EQ(read(&error), -1) << "a link to another container's configuration";
    EXPECT_EQ(error, ELOOP);
    fs::remove(top / "web1/config");
    // A FIFO must be refused without being opened, since an open would block waiting for a writer.
    ASSERT_EQ(mkfifo((top / "web1/config").c_str(), 0600), 0);
    EXPECT_EQ(read(&error), -1) << "a FIFO, which would block the open";
    EXPECT_EQ(error, EINVAL);
    fs::remove_all(top / "web1");
    // The link is the container directory itself rather than the file, and it must fail the same
    // way.
    fs::create_directory_symlink("other", top / "web1");
    EXPECT_EQ(read(&error), -1) << "a linked container directory";
    EXPECT_EQ(error, ELOOP);

    close(dir);
    fs::remove_all(top);
}

} // namespace
