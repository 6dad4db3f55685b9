// SPDX-License-Identifier: GPL-2.0-or-later
// The server's tree: children, subtrees and their order where a sibling's
// name sorts between a node and its descendants in plain byte order.
#include <gtest/gtest.h>

#include "server.h"

namespace {

// Tests the server tree by building small trees with one-byte values through server_tree_set and
// checking children, subtrees, pruning and space accounting against exact path lists. The trees
// mix a node's descendants with siblings such as "/a/b-x" and "/a/b.c", whose names sort between
// "/a/b" and "/a/b/c" in plain byte order but after them in the tree's order.
server_tree tree_of(std::initializer_list<const char *> paths)
{
    server_tree t;
    for (const char *p : paths)
        server_tree_set(t, p, "v");
    return t;
}

// Collects the keys of the range server_tree_subtree returns, in tree order.
std::vector<std::string> subtree_paths(const server_tree &t, std::string_view node)
{
    std::vector<std::string> out;
    auto [first, last] = server_tree_subtree(t, node);
    for (auto it = first; it != last; ++it)
        out.push_back(it->first);
    return out;
}

using Paths = std::vector<std::string>;

TEST(server_tree, ChildrenAreLeavesAndInnerNodesOnce)
{
    server_tree t =
        tree_of({"/a/b", "/a/b-x", "/a/b/c", "/a/b/d/e", "/a/b.c/f", "/a/c", "/ab/z", "/a0"});
    // "/a/b/c" and "/a/b/d/e" are skipped as one subtree after "/a/b", and "/a/b.c" appears once
    // as an inner node.
    EXPECT_EQ(server_tree_children(t, "/a/"), (Paths{"/a/b", "/a/b-x", "/a/b.c", "/a/c"}));
    EXPECT_EQ(server_tree_children(t, "/a"), server_tree_children(t, "/a/"));
    EXPECT_EQ(server_tree_children(t, "/a/b/"), (Paths{"/a/b/c", "/a/b/d"}));
    EXPECT_EQ(server_tree_children(t, "/"), (Paths{"/a", "/a0", "/ab"}));
    EXPECT_EQ(server_tree_children(t, "/a/c/"), Paths{});
    EXPECT_EQ(server_tree_children(t, "/nothing/"), Paths{});
}

TEST(server_tree, SubtreeIsTheNodeAndWhatLiesBelowIt)
{
    server_tree t = tree_of({"/a/b", "/a/b-x", "/a/b/c", "/a/b/d/e", "/a/bc", "/a/c"});
    // "/a/b-x" and "/a/bc" fall outside, since both rank above "/a/b" followed by "\x01".
    EXPECT_EQ(subtree_paths(t, "/a/b"), (Paths{"/a/b", "/a/b/c", "/a/b/d/e"}));
    EXPECT_EQ(subtree_paths(t, "/a/b/"), subtree_paths(t, "/a/b"));
    EXPECT_EQ(subtree_paths(t, "/").size(), 6u);
    EXPECT_EQ(subtree_paths(t, "/a/b/c/d"), Paths{});
}

TEST(server_tree, PruneRemovesTheSubtreeAndKeepsTheCount)
{
    server_tree t = tree_of({"/a/b", "/a/b-x", "/a/b/c", "/a/b/d/e", "/a/c"});
    size_t before = t.bytes;
    Paths removed = server_tree_prune(t, "/a/b");
    EXPECT_EQ(removed, (Paths{"/a/b", "/a/b/c", "/a/b/d/e"}));
    EXPECT_EQ(subtree_paths(t, "/"), (Paths{"/a/b-x", "/a/c"}));
    // Each removed leaf costs its path plus one value byte: 4 + 6 + 8 path bytes and 3 bytes of
    // "v".
    EXPECT_EQ(t.bytes, before - (4 + 6 + 8 + 3));
    server_tree_prune(t, "/");
    EXPECT_TRUE(t.leaves.empty());
    EXPECT_EQ(t.bytes, 0u);
}

TEST(server_tree, RoomIsCountedOnReplacement)
{
    server_tree t;
    server_tree_set(t, "/a", "0123456789");
    t.bytes = STORE_BYTES_MAX; /* as if the rest of the store were full */
    // MAX + 10 new - 10 old stays at MAX, which is allowed; one more byte goes over.
    EXPECT_EQ(server_tree_room(t, "/a", "9876543210"), 0) << "replacing a value frees the old one";
    EXPECT_EQ(server_tree_room(t, "/a", "01234567890"), -ENOSPC);
    EXPECT_EQ(server_tree_room(t, "/b", "x"), -ENOSPC);
    server_tree_remove(t, "/a");
    // Removal frees the path "/a" (2) and its 10-byte value.
    EXPECT_EQ(t.bytes, STORE_BYTES_MAX - 12);
}

} // namespace
