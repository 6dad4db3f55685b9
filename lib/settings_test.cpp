// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * settings_test.cpp: the setting accessors against a real store, checked
 * through the store's own view of the leaves they write.
 */
#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <veldrin.h>

#include "orvo_container.h"
#include "test_store.h"

namespace {

// The record path of web1. leaf() reads under it straight from the store, bypassing the accessors
// under test.
const char *const record = "/orvo-container/containers/web1";

/* A getter's string, taken over; none for null. "" and none both mean unset. */
std::optional<std::string> taken(char *value)
{
    // A null from a getter means no value; nothing is freed.
    if (value == nullptr)
        return std::nullopt;
    std::string out(value);
    // The getter hands over an allocated string, so it is copied and then freed here.
    free(value);
    return out;
}

/* The leaf as the store holds it; none when absent. */
std::optional<std::string> leaf(const char *name)
{
    // The store's string passes through taken(), which also frees it.
    return taken(veldrin_get_string(record, name));
}

bool unset(const std::optional<std::string> &value)
{
    // Clearing a string writes "", so an absent leaf and an empty one both count as unset.
    return !value || value->empty();
}

using Settings = TestStore;

// Both flags run through the same checks from a table of setter, getter and leaf name.
TEST_F(Settings, FlagsWriteOneOrZeroAndReadOnlyOneAsTrue)
{
    struct {
        int32_t (*set)(const char *, bool);
        int32_t (*get)(const char *);
        const char *leaf;
    } flags[] = {
        {orvo_container_state_set, orvo_container_state_enabled, "state"},
        {orvo_container_simulator_set, orvo_container_simulator_get, "simulator"},
    };
    for (const auto &f : flags) {
        EXPECT_EQ(f.get("web1"), 0) << f.leaf << " absent";
        ASSERT_EQ(f.set("web1", true), 0);
        // The store shows the written integer as its decimal text.
        EXPECT_EQ(leaf(f.leaf), "1");
        EXPECT_EQ(f.get("web1"), 1) << f.leaf;
        ASSERT_EQ(f.set("web1", false), 0);
        EXPECT_EQ(leaf(f.leaf), "0");
        EXPECT_EQ(f.get("web1"), 0) << f.leaf;
        // Other numbers, a negative and text all read as false, because only exactly 1 counts as
        // true.
        for (const char *other : {"2", "-1", "abc", "10"}) {
            ASSERT_TRUE(veldrin_set_string(record, f.leaf, other));
            EXPECT_EQ(f.get("web1"), 0) << f.leaf << " holding " << other;
        }
    }
}

TEST_F(Settings, StringsAreStoredByteForByteAndNullWritesEmpty)
{
    struct {
        int32_t (*set)(const char *, const char *);
        char *(*get)(const char *);
        const char *leaf;
    } strings[] = {
        {orvo_container_description_set, orvo_container_description_get, "description"},
        {orvo_container_arealink_set, orvo_container_arealink_get, "area-link"},
    };
    // Leading and trailing spaces, a tab, quotes, a printf-style "%s" and a non-ASCII UTF-8
    // sequence. Getting it back unchanged shows that no layer trims, escapes or formats the value.
    const std::string odd = " lead, tab\t, \"quote\", %s, caf\xc3\xa9 ";
    for (const auto &s : strings) {
        EXPECT_EQ(taken(s.get("web1")), std::nullopt) << s.leaf;
        ASSERT_EQ(s.set("web1", odd.c_str()), 0) << s.leaf;
        EXPECT_EQ(leaf(s.leaf), odd);
        EXPECT_EQ(taken(s.get("web1")), odd);
        // A null value is written as an empty string, so the leaf is cleared rather than the call
        // refused.
        ASSERT_EQ(s.set("web1", nullptr), 0) << s.leaf;
        EXPECT_TRUE(unset(leaf(s.leaf))) << s.leaf;
        EXPECT_TRUE(unset(taken(s.get("web1")))) << s.leaf;
    }
}

TEST_F(Settings, DescriptionIsLimitedTo128Bytes)
{
    // Exactly 128 bytes is accepted, because only a longer value is refused.
    const std::string exact(128, 'd');
    ASSERT_EQ(orvo_container_description_set("web1", exact.c_str()), 0);
    EXPECT_EQ(leaf("description"), exact);

    const std::string over(129, 'e');
    EXPECT_EQ(orvo_container_description_set("web1", over.c_str()), -1);
    // The refused write left the earlier value in place, so the length check happens before
    // anything reaches the store.
    EXPECT_EQ(leaf("description"), exact);

    /* The limit counts bytes, not characters. */
    std::string wide;
    // 65 two-byte characters make 130 bytes. That is over 128 even though it is only 65
    // characters.
    for (int i = 0; i < 65; ++i)
        wide += "\xc3\xa9";
    EXPECT_EQ(orvo_container_description_set("web1", wide.c_str()), -1);

    /* The area link has no limit. */
    const std::string area(300, 'a');
    // 300 bytes is accepted for the area link, which has no limit.
    ASSERT_EQ(orvo_container_arealink_set("web1", area.c_str()), 0);
    EXPECT_EQ(leaf("area-link"), area);
}

TEST_F(Settings, BridgeGroupZeroIsRealAndNegativeClears)
{
    // An absent leaf reads as -1, not 0, because 0 is a real bridge.
    EXPECT_EQ(orvo_container_bridge_get("web1"), -1) << "absent";
    ASSERT_EQ(orvo_container_bridge_set("web1", 0), 0);
    EXPECT_EQ(leaf("bridge-group"), "0");
    EXPECT_EQ(orvo_container_bridge_get("web1"), 0);
    ASSERT_EQ(orvo_container_bridge_set("web1", 12), 0);
    EXPECT_EQ(leaf("bridge-group"), "12");
    EXPECT_EQ(orvo_container_bridge_get("web1"), 12);
    // A negative group writes an empty string; reading it afterwards gives -1.
    ASSERT_EQ(orvo_container_bridge_set("web1", -5), 0);
    EXPECT_TRUE(unset(leaf("bridge-group")));
    EXPECT_EQ(orvo_container_bridge_get("web1"), -1);

    /* An earlier failure's errno must not turn a good reading into none. */
    ASSERT_EQ(orvo_container_bridge_set("web1", 3), 0);
    // An ERANGE set by earlier code must be ignored. bridge_get resets errno before it reads, so
    // the stored 3 comes back.
    errno = ERANGE;
    EXPECT_EQ(orvo_container_bridge_get("web1"), 3);

    // Text that is not a number reads as -1, the same as an absent leaf.
    ASSERT_TRUE(veldrin_set_string(record, "bridge-group", "not a number"));
    EXPECT_EQ(orvo_container_bridge_get("web1"), -1);
}

TEST_F(Settings, EachSetterWritesOnlyItsOwnLeaf)
{
    ASSERT_EQ(orvo_container_state_set("web1", true), 0);
    ASSERT_EQ(orvo_container_description_set("web1", "d"), 0);
    ASSERT_EQ(orvo_container_arealink_set("web1", "core"), 0);
    ASSERT_EQ(orvo_container_simulator_set("web1", true), 0);
    ASSERT_EQ(orvo_container_bridge_set("web1", 4), 0);

    // The search gives the full path of each child, each allocated and freed here with free.
    GList *children = veldrin_search("/orvo-container/containers/web1/");
    std::vector<std::string> paths;
    for (GList *c = children; c != nullptr; c = c->next)
        paths.emplace_back(static_cast<char *>(c->data));
    g_list_free_full(children, free);
    // The paths are sorted so the comparison does not depend on the order the store returns them
    // in.
    std::sort(paths.begin(), paths.end());
    // Exactly five leaves exist: each setter wrote its own leaf and nothing extra.
    EXPECT_EQ(paths, (std::vector<std::string>{
                         "/orvo-container/containers/web1/area-link",
                         "/orvo-container/containers/web1/bridge-group",
                         "/orvo-container/containers/web1/description",
                         "/orvo-container/containers/web1/simulator",
                         "/orvo-container/containers/web1/state",
                     }));
}

TEST_F(Settings, AStoreThatIsGoneGivesEachFailureValue)
{
    // The description is stored while the server is up. The getters below still give null, showing
    // that reads fail rather than fall back to an old value.
    ASSERT_EQ(orvo_container_description_set("web1", "kept"), 0);
    stop();
    EXPECT_EQ(orvo_container_state_set("web1", true), -1);
    EXPECT_EQ(orvo_container_simulator_set("web1", true), -1);
    EXPECT_EQ(orvo_container_description_set("web1", "x"), -1);
    EXPECT_EQ(orvo_container_arealink_set("web1", "x"), -1);
    EXPECT_EQ(orvo_container_bridge_set("web1", 1), -1);
    // Clearing is a string write, so it fails too.
    EXPECT_EQ(orvo_container_bridge_set("web1", -1), -1);
    EXPECT_EQ(orvo_container_state_enabled("web1"), 0);
    EXPECT_EQ(orvo_container_simulator_get("web1"), 0);
    EXPECT_EQ(orvo_container_bridge_get("web1"), -1);
    EXPECT_EQ(orvo_container_description_get("web1"), nullptr);
    EXPECT_EQ(orvo_container_arealink_get("web1"), nullptr);
}

TEST_F(Settings, NamesThatAreNotOnePathComponentTouchNoLeaf)
{
    /* A "/" in a name would address a node inside another container's
     * record, and ".." a node outside the containers subtree. */
    ASSERT_EQ(orvo_container_description_set("web1", "mine"), 0);
    // "web1/description" would address a node inside web1's record, and "../containers/web1" would
    // reach web1's record itself if passed through unchecked.
    for (const char *name : {"", ".", "..", "web1/description", "../containers/web1"}) {
        EXPECT_EQ(orvo_container_description_set(name, "theirs"), -1) << name;
        EXPECT_EQ(orvo_container_state_set(name, true), -1) << name;
        EXPECT_EQ(orvo_container_bridge_set(name, -1), -1) << name;
        EXPECT_EQ(orvo_container_description_get(name), nullptr) << name;
        EXPECT_EQ(orvo_container_bridge_get(name), -1) << name;
    }
    // web1's description is untouched and no state leaf was ever made, so none of the refused
    // names reached the record.
    EXPECT_EQ(leaf("description"), "mine");
    EXPECT_EQ(leaf("state"), std::nullopt);
}

} // namespace
