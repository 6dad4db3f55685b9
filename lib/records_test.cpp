// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * records_test.cpp: listing, removal and the early failures of creation
 * against a real store. Creation and existence with the daemon and real
 * containers are tested end to end under tests/lib.
 */
#include <string>
#include <vector>

#include <veldrin.h>

#include "orvo_container_internal.h"
#include "test_store.h"

namespace {

std::vector<std::string> names_of(GList *list)
{
    std::vector<std::string> out;
    for (GList *l = list; l != nullptr; l = l->next)
        out.emplace_back(static_cast<char *>(l->data));
    orvo_container_list_free(list);
    return out;
}

// Splitting "/orvo-container/containers/web1" on "/" gives "", "orvo-container", "containers" and
// "web1", so the name is the fourth piece. Anything after it, such as a leaf, is ignored. A path
// with the slash after "containers" but nothing behind it gives an empty name. A path that stops
// before that slash gives no name at all.
TEST(RecordsNameFromPath, TakesTheFourthPieceOfAPath)
{
    // The expected name is optional so that "no name" can be told apart from an empty name.
    struct {
        const char *path;
        std::optional<std::string_view> name;
    } cases[] = {
        {"/orvo-container/containers/web1", "web1"},
        {"/orvo-container/containers/web1/state", "web1"},
        {"/orvo-container/containers/", ""},
        {"/orvo-container/containers", std::nullopt},
        {"/a", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(container_name_from_store_path(c.path), c.name) << c.path;
}

using Records = TestStore;

// The expected order puts "Web0" before "db", as a byte-wise comparison does, because capital
// letters sort first.
TEST_F(Records, ListIsSortedAndCountsEveryRecordWhateverItsLeaves)
{
    // With no records at all, the listing is null rather than an empty list.
    EXPECT_EQ(orvo_container_list_all(), nullptr);
    orvo_container_list_free(nullptr);

    /* A record is there as soon as any leaf is: web2 by its description
     * alone, which makes no container but still lists the name. */
    ASSERT_EQ(orvo_container_description_set("web2", "no name leaf"), 0);
    // web1 and db are written straight through the store. This shows that a record the library did
    // not make is listed like any other.
    ASSERT_TRUE(veldrin_set_string("/orvo-container/containers/web1", "name", "web1"));
    ASSERT_TRUE(veldrin_set_string("/orvo-container/containers/db", "name", "db"));
    // A lone state leaf is enough to make a record. The capital letter tests the sort order.
    ASSERT_EQ(orvo_container_state_set("Web0", false), 0);
    EXPECT_EQ(names_of(orvo_container_list_all()),
              (std::vector<std::string>{"Web0", "db", "web1", "web2"}));
}

TEST_F(Records, DestroyRemovesTheWholeRecordOnly)
{
    // web1 gets three leaves. web10 shares "web1" as a prefix, so removing web1 must prune only
    // the "web1/" subtree, not every path that begins with "web1".
    ASSERT_TRUE(veldrin_set_string("/orvo-container/containers/web1", "name", "web1"));
    ASSERT_EQ(orvo_container_state_set("web1", true), 0);
    ASSERT_EQ(orvo_container_bridge_set("web1", 2), 0);
    ASSERT_EQ(orvo_container_state_set("web10", true), 0);

    EXPECT_EQ(orvo_container_destroy("web1"), 0);
    // A search with a trailing slash lists the record's children; null means nothing is left under
    // web1.
    EXPECT_EQ(veldrin_search("/orvo-container/containers/web1/"), nullptr);
    EXPECT_EQ(names_of(orvo_container_list_all()), (std::vector<std::string>{"web10"}));
    EXPECT_EQ(orvo_container_state_enabled("web10"), 1);

    /* Removing what is not there is no failure of the store's. */
    EXPECT_EQ(orvo_container_destroy("web1"), 0);
    /* A name that is not one component would prune another subtree. */
    for (const char *name : {"", ".", "..", "web10/state"})
        EXPECT_EQ(orvo_container_destroy(name), -1) << name;
    // web10 still holds its state. Had "web10/state" been taken as a name, that leaf would have
    // been pruned.
    EXPECT_EQ(orvo_container_state_enabled("web10"), 1);
}

TEST_F(Records, CreateRefusedByTheStoreFailsAtOnce)
{
    // With the server ended, every store call fails from here on.
    stop();
    gint64 start = g_get_monotonic_time();
    EXPECT_EQ(orvo_container_create("web1"), -1);
    EXPECT_EQ(orvo_container_destroy("web1"), -1);
    EXPECT_EQ(orvo_container_list_all(), nullptr);
    // The monotonic clock counts microseconds, so 2000000 is 2 s. Failures must come back promptly
    // rather than after a long wait on the dead store.
    EXPECT_LT(g_get_monotonic_time() - start, 2000000);
}

TEST_F(Records, ANullNameGetsEachFailureValueAndTouchesNothing)
{
    // The record is made first, so the checks at the end can show that no null call removed or
    // changed it.
    ASSERT_EQ(orvo_container_state_set("web1", true), 0);
    gint64 start = g_get_monotonic_time();
    EXPECT_EQ(orvo_container_create(nullptr), -1);
    EXPECT_EQ(orvo_container_destroy(nullptr), -1);
    EXPECT_EQ(orvo_container_exists(nullptr), 0);
    EXPECT_EQ(orvo_container_autoconfig_exists(nullptr), 0);
    EXPECT_EQ(orvo_container_state_set(nullptr, false), -1);
    EXPECT_EQ(orvo_container_state_enabled(nullptr), 0);
    EXPECT_EQ(orvo_container_description_get(nullptr), nullptr);
    EXPECT_EQ(orvo_container_bridge_get(nullptr), -1);
    EXPECT_EQ(orvo_container_state_running(nullptr), 0);
    // 900000 µs is 0.9 s. None of the null-name calls may wait on anything.
    EXPECT_LT(g_get_monotonic_time() - start, 900000);
    EXPECT_EQ(names_of(orvo_container_list_all()), (std::vector<std::string>{"web1"}));
    EXPECT_EQ(orvo_container_state_enabled("web1"), 1);
}

// This test has no store fixture: these queries are answered without it. Empty names, dot names
// and a name climbing with ".." are all answered 0 within the same bound.
TEST(RecordsLxc, UnknownContainersAreAnsweredWithoutWaiting)
{
    gint64 start = g_get_monotonic_time();
    EXPECT_EQ(orvo_container_exists("no-such-x1c9"), 0);
    EXPECT_EQ(orvo_container_autoconfig_exists("no-such-x1c9"), 0);
    for (const char *name : {"", ".", "..", "../no-such-x1c9"}) {
        EXPECT_EQ(orvo_container_exists(name), 0) << name;
        EXPECT_EQ(orvo_container_autoconfig_exists(name), 0) << name;
    }
    EXPECT_LT(g_get_monotonic_time() - start, 900000);
}

} // namespace
