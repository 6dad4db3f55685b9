// SPDX-License-Identifier: GPL-2.0-or-later
// beneath_file.h against what someone who controls the directory can plant:
// every open either reaches a regular file below the root or fails with the
// errno the header names, at once, with nothing outside the root touched.
#include "beneath_file.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/sysmacros.h>

namespace {

namespace fs = std::filesystem;

std::string beneath_test_read(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void beneath_test_write(const fs::path &path, std::string_view content)
{
    std::ofstream(path, std::ios::binary) << content;
}

class BeneathFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string base_template = (fs::temp_directory_path() / "beneath-XXXXXX").string();
        ASSERT_NE(mkdtemp(base_template.data()), nullptr);
        base = base_template;
        root_dir = base / "root";
        outside = base / "outside";
        fs::create_directories(root_dir / "dir");
        fs::create_directories(outside);
        beneath_test_write(outside / "file", OUTSIDE);
        root.reset(open(root_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(root);
    }

    void TearDown() override { fs::remove_all(base); }

    static constexpr std::string_view OUTSIDE = "host's own";
    fs::path base, root_dir, outside;
    unique_fd root;
};

// What can stand at dir/file below the root, and what opening it for
// writing, created when missing and emptied, must give.
struct beneath_test_case {
    const char *label;
    void (*plant)(const fs::path &root, const fs::path &outside);
    int error;       // 0: opened
    bool needs_root; // mknod
};

const beneath_test_case beneath_test_cases[] = {
    {"regular file",
     [](const fs::path &root, const fs::path &) { beneath_test_write(root / "dir/file", "old"); },
     0, false},
    {"missing: created", [](const fs::path &, const fs::path &) {}, 0, false},
    {"absolute link to a file outside",
     [](const fs::path &root, const fs::path &outside) {
         fs::create_symlink(outside / "file", root / "dir/file");
     },
     ELOOP, false},
    {"dangling link to a name outside (O_CREAT must not make it)",
     [](const fs::path &root, const fs::path &outside) {
         fs::create_symlink(outside / "made", root / "dir/file");
     },
     ELOOP, false},
    {"relative link climbing out",
     [](const fs::path &root, const fs::path &) {
         fs::create_symlink("../../outside/file", root / "dir/file");
     },
     ELOOP, false},
    {"parent directory a link to a directory outside",
     [](const fs::path &root, const fs::path &outside) {
         fs::remove(root / "dir");
         fs::create_directory_symlink(outside, root / "dir");
     },
     ELOOP, false},
    {"FIFO without a reader",
     [](const fs::path &root, const fs::path &) {
         ASSERT_EQ(mkfifo((root / "dir/file").c_str(), 0600), 0);
     },
     EINVAL, false},
    {"directory",
     [](const fs::path &root, const fs::path &) { fs::create_directory(root / "dir/file"); },
     EISDIR, false},
    {"device node (as /dev/zero)",
     [](const fs::path &root, const fs::path &) {
         ASSERT_EQ(mknod((root / "dir/file").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
     },
     EINVAL, true},
};

TEST_F(BeneathFile, OpensOnlyARegularFileBelowTheRoot)
{
    for (const beneath_test_case &c : beneath_test_cases) {
        SCOPED_TRACE(c.label);
        if (c.needs_root && geteuid() != 0)
            continue;
        fs::remove_all(root_dir / "dir");
        fs::create_directories(root_dir / "dir");
        c.plant(root_dir, outside);

        errno = 0;
        unique_fd fd(beneath_file_open(root.get(), "dir/file", O_WRONLY | O_CREAT | O_TRUNC, 0600));
        const int error = fd ? 0 : errno;
        EXPECT_EQ(error, c.error) << std::strerror(error);
        if (fd) {
            ASSERT_EQ(write(fd.get(), "new", 3), 3);
            EXPECT_EQ(beneath_test_read(root_dir / "dir/file"), "new");
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root_dir / "dir/file")));
        }
        // Read access refuses the same plants.
        std::array<char, 8> buffer{};
        errno = 0;
        const ssize_t got = beneath_file_read(root.get(), "dir/file", buffer);
        EXPECT_EQ(got < 0 ? errno : 0, c.error);

        EXPECT_EQ(beneath_test_read(outside / "file"), OUTSIDE);
        EXPECT_FALSE(fs::exists(outside / "made"));
    }
}

TEST_F(BeneathFile, RefusesDotDotOutOfTheRoot)
{
    errno = 0;
    EXPECT_EQ(beneath_file_open(root.get(), "../outside/file", O_WRONLY | O_TRUNC), -1);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_EQ(beneath_test_read(outside / "file"), OUTSIDE);
    // Climbing and coming back down inside is still inside.
    beneath_test_write(root_dir / "dir/file", "inside");
    std::array<char, 16> buffer{};
    EXPECT_EQ(beneath_file_read(root.get(), "dir/../dir/file", buffer), 6);
}

TEST_F(BeneathFile, ReadsNoMoreThanTheBuffer)
{
    beneath_test_write(root_dir / "dir/file", "ABCDEFGHIJ");
    // Sparse: a terabyte that nobody should try to read whole.
    fs::resize_file(root_dir / "dir/file", std::uintmax_t{1} << 40);
    std::array<char, 8> buffer{};
    EXPECT_EQ(beneath_file_read(root.get(), "dir/file", buffer), 8);
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), "ABCDEFGH");
}

// The descriptor that was checked is what is opened: renaming the file away
// and putting a link to a file outside in its place changes nothing.
TEST_F(BeneathFile, ReopenOpensTheCheckedFile)
{
    beneath_test_write(root_dir / "dir/file", "checked");
    const unique_fd found(beneath_file_find(root.get(), "dir/file"));
    ASSERT_TRUE(found);
    fs::rename(root_dir / "dir/file", root_dir / "dir/moved");
    fs::create_symlink(outside / "file", root_dir / "dir/file");

    const unique_fd fd(beneath_file_reopen(found.get(), O_WRONLY | O_TRUNC));
    ASSERT_TRUE(fd) << std::strerror(errno);
    ASSERT_EQ(write(fd.get(), "again", 5), 5);
    EXPECT_EQ(beneath_test_read(root_dir / "dir/moved"), "again");
    EXPECT_EQ(beneath_test_read(outside / "file"), OUTSIDE);
}

} // namespace
