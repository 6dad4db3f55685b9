// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * store_watch_test.cpp: after a restart, the changes of a position's own
 * revision come again (a prune's leaves share one revision) and only those
 * not acted on yet reach the handler; positions are kept as they move.
 */
#include "containerd.h"

#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

struct StoreWatchTest : testing::Test {
    char dir[40] = "/tmp/store_watch_test.XXXXXX";
    const char *saved = nullptr;

    void SetUp() override
    {
        ASSERT_NE(mkdtemp(dir), nullptr);
        saved = container_report_dir;
        container_report_dir = dir;
    }
    void TearDown() override
    {
        container_report_dir = saved;
        unlink((std::string(dir) + "/" + STORE_POSITION_FILE).c_str());
        rmdir(dir);
    }

    static store_position kept(size_t i)
    {
        store_position p[5];
        EXPECT_EQ(store_position_read(p), 0);
        return p[i];
    }
};

// The state watch (a leaf no container of this name can act on: LXC does
// not know it) stood at revision 10 with 2 of its changes acted on when
// the daemon stopped; resumed after 9, the first two of revision 10 are
// dropped, the third and the later ones are taken, and the position says
// so after each.
TEST_F(StoreWatchTest, ResumeDropsTheChangesOfItsRevisionAlreadyActedOn)
{
    const store_position at[5] = {{3, 0}, {4, 1}, {4, 0}, {4, 0}, {10, 2}};
    store_watch_positions_set(at, true, 12);
    EXPECT_EQ(store_watch_after(4), 9u);
    EXPECT_EQ(store_watch_after(1), 3u);
    EXPECT_EQ(store_watch_after(2), 4u);

    const container_watch &state = container_watches[4];
    const char *path = "/orvo-container/containers/sw-nosuch-9z/state";
    state.deliver(path, "0", 10);
    state.deliver(path, "0", 10);
    EXPECT_EQ(kept(4).revision, 10u);
    EXPECT_EQ(kept(4).parts, 2u) << "a change acted on before the restart was taken again";
    state.deliver(path, "0", 10);
    EXPECT_EQ(kept(4).parts, 3u);
    state.deliver(path, nullptr, 11);
    EXPECT_EQ(kept(4).revision, 11u);
    EXPECT_EQ(kept(4).parts, 1u);
    EXPECT_EQ(kept(1).revision, 4u) << "another watch's position moved";
}

// Started before the store's first write, a watch stands at 0, from which
// no resume can be asked ("after 0" is "from now on"): the first change
// taken of any watch moves those at 0 to just before it.
TEST_F(StoreWatchTest, WatchesAtZeroMoveBeforeTheFirstChangeTaken)
{
    const store_position at[5] = {};
    store_watch_positions_set(at, false, 0);
    container_watches[4].deliver("/orvo-container/containers/sw-nosuch-9z/state", "0", 7);
    EXPECT_EQ(kept(4).revision, 7u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(kept(i).revision, 6u) << container_watches[i].pattern;
        EXPECT_EQ(kept(i).parts, 0u) << container_watches[i].pattern;
        EXPECT_EQ(store_watch_after(i), 6u);
    }
}

} // namespace
