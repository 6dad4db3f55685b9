// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * store_position_test.cpp: the daemon's positions file reads back what was
 * written, and anything else is refused whole.
 */
#include "containerd.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// The header line, then one "pattern revision parts" line per watch in the watch table's order;
// bridge-group sits at UINT64_MAX, the largest revision accepted, and area-link at revision 0 with
// 0 parts.
const char GOOD[] = "orvo_containerd positions 1\n"
                    "/orvo-container/containers/*/name 12 1\n"
                    "/orvo-container/containers/*/bridge-group 18446744073709551615 0\n"
                    "/orvo-container/containers/*/area-link 0 0\n"
                    "/orvo-container/containers/*/simulator 7 3\n"
                    "/orvo-container/containers/*/state 9 2\n";

TEST(StorePosition, WrittenReadsBackAndOnlyWholeFilesParse)
{
    store_position p[5];
    ASSERT_TRUE(store_position_parse(GOOD, p));
    EXPECT_EQ(p[0].revision, 12u);
    EXPECT_EQ(p[1].revision, UINT64_MAX);
    // p[3] is the simulator line, "7 3".
    EXPECT_EQ(p[3].parts, 3u);
    EXPECT_EQ(store_position_format(p), GOOD);

    const std::string good(GOOD);
    // Returns the good text with the first occurrence of from replaced by to, so each bad case
    // differs from it by one edit.
    auto with = [&](const std::string &from, const std::string &to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    const struct {
        const char *what;
        std::string text;
    } bad[] = {
        {"empty", ""},
        {"cut short", good.substr(0, good.size() - 10)},
        {"no last newline", good.substr(0, good.size() - 1)},
        {"another format", with("positions 1", "positions 2")},
        {"lines out of order", with("*/name 12", "*/state 12")},
        {"a line more", good + "/orvo-container/containers/*/name 1 1\n"},
        {"a sign", with(" 12 1", " +12 1")},
        {"a leading zero", with(" 12 1", " 012 1")},
        {"no parts", with(" 12 1\n", " 12\n")},
        {"past 64 bits", with("18446744073709551615", "18446744073709551616")},
        {"a blank too many", with(" 12 1", "  12 1")},
        {"parts of revision 0", with("area-link 0 0", "area-link 0 1")},
        {"trailing text", with("*/state 9 2", "*/state 9 2x")},
    };
    for (const auto &b : bad) {
        // Filled with 5s first so that a refused parse that still wrote into q shows up as a
        // changed revision.
        store_position q[5] = {{5, 5}, {5, 5}, {5, 5}, {5, 5}, {5, 5}};
        EXPECT_FALSE(store_position_parse(b.text, q)) << b.what;
        EXPECT_EQ(q[0].revision, 5u) << b.what << ": changed though refused";
    }
}

TEST(StorePosition, FileIsReplacedWholeInTheRuntimeDirectory)
{
    char dir[] = "/tmp/store_position_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Pointing the report directory at the fresh temporary one makes read and write use it; the
    // old value is put back before cleanup.
    const char *saved = container_report_dir;
    container_report_dir = dir;
    store_position p[5];
    // Nothing has been written yet, so the file is absent.
    EXPECT_EQ(store_position_read(p), -ENOENT);
    ASSERT_TRUE(store_position_parse(GOOD, p));
    EXPECT_EQ(store_position_write(p), 0);
    store_position q[5];
    EXPECT_EQ(store_position_read(q), 0);
    EXPECT_EQ(store_position_format(q), GOOD);
    const std::string file = std::string(dir) + "/" + STORE_POSITION_FILE;
    {
        // Overwriting the file with text that does not parse makes the next read report -EBADMSG
        // instead of a position.
        FILE *f = fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("not ours\n", f);
        fclose(f);
    }
    EXPECT_EQ(store_position_read(q), -EBADMSG);
    container_report_dir = saved;
    // Removes the positions file first, since rmdir fails on a directory that is not empty.
    unlink(file.c_str());
    rmdir(dir);
}

} // namespace
