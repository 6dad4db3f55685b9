// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * cgroup_test.cpp: the memory.stat sum, which no running container can be
 * made to show on demand; the file reads themselves are exercised on real
 * containers by the end-to-end tests.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "orvo_container_internal.h"

namespace {

int64_t sum_of(std::string text)
{
    return cgroup_memory_sum(text.data());
}

TEST(CgroupMemorySum, CountsTotalRssAndTotalSwapPrefixes)
{
    struct {
        const char *text;
        int64_t sum;
    } cases[] = {
        /* rss is not a total; total_rss_huge begins with total_rss. */
        {"rss 5000\ntotal_rss 1000\ntotal_rss_huge 200\ntotal_swap 24\n", 1224},
        {"total_rss 1000\ntotal_swap -1\n", 1000},
        {"total_rss 0\ntotal_swap 0\n", 0},
        {"total_cache 4096\ntotal_mapped_file 8192\ncache 1\n", 0},
        {"", 0},
        /* a key without a value, or a value that is no number, adds nothing,
         * and a number is never taken from the next line */
        {"total_rss\n7\ntotal_swap \n9\ntotal_rss x12\n", 0},
        {"total_rss  300junk\ntotal_swap\t2\n", 300},
        {"total_rss 10", 10},
        {"total_rss 9223372036854775807\ntotal_swap 9223372036854775807\n", INT64_MAX},
        {"xtotal_rss 5\n total_rss 5\n", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sum_of(c.text), c.sum) << c.text;
}

TEST(CgroupRead, MissingFilesReadAsNothing)
{
    EXPECT_EQ(cgroup_read_file("no-such-container-x1", "memory", "memory.stat"), nullptr);
    EXPECT_EQ(cgroup_read_int("no-such-container-x1", "cpuacct", "cpuacct.usage"), 0);
    EXPECT_EQ(orvo_container_state_running("no-such-container-x1"), 0);
    EXPECT_EQ(orvo_container_state_running(nullptr), 0);
}

TEST(CgroupRead, NamesThatAreNotOnePathComponentReachNoFile)
{
    for (const char *name : {"", ".", "..", "../..", "x/../.."})
        EXPECT_EQ(orvo_container_state_running(name), 0) << name;
    EXPECT_EQ(cgroup_read_int("x/../..", "cpuacct", "cpuacct.usage"), 0);
}

} // namespace
