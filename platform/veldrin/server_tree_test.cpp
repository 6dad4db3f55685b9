// SPDX-License-Identifier: GPL-2.0-or-later
// The server's tree: children, subtrees and their order where a sibling's
// name sorts between a node and its descendants in plain byte order.
#include <gtest/gtest.h>

#include "veldrin_internal.h"

namespace {

Tree tree_of(std::initializer_list<const char *> paths)
{
    Tree t;
    for (const char *p : paths)
        tree_set(t, p, "v");
    return t;
}

std::vector<std::string> subtree_paths(const Tree &t, std::string_view node)
{
    std::vector<std::string> out;
    auto [first, last] = tree_subtree(t, node);
    for (auto it = first; it != last; ++it)
        out.push_back(it->first);
    return out;
}

using Paths = std::vector<std::string>;

TEST(Tree, ChildrenAreLeavesAndInnerNodesOnce)
{
    Tree t = tree_of({"/a/b", "/a/b-x", "/a/b/c", "/a/b/d/e", "/a/b.c/f", "/a/c", "/ab/z", "/a0"});
    EXPECT_EQ(tree_children(t, "/a/"), (Paths{"/a/b", "/a/b-x", "/a/b.c", "/a/c"}));
    EXPECT_EQ(tree_children(t, "/a"), tree_children(t, "/a/"));
    EXPECT_EQ(tree_children(t, "/a/b/"), (Paths{"/a/b/c", "/a/b/d"}));
    EXPECT_EQ(tree_children(t, "/"), (Paths{"/a", "/a0", "/ab"}));
    EXPECT_EQ(tree_children(t, "/a/c/"), Paths{});
    EXPECT_EQ(tree_children(t, "/nothing/"), Paths{});
}

TEST(Tree, SubtreeIsTheNodeAndWhatLiesBelowIt)
{
    Tree t = tree_of({"/a/b", "/a/b-x", "/a/b/c", "/a/b/d/e", "/a/bc", "/a/c"});
    EXPECT_EQ(subtree_paths(t, "/a/b"), (Paths{"/a/b", "/a/b/c", "/a/b/d/e"}));
    EXPECT_EQ(subtree_paths(t, "/a/b/"), subtree_paths(t, "/a/b"));
    EXPECT_EQ(subtree_paths(t, "/").size(), 6u);
    EXPECT_EQ(subtree_paths(t, "/a/b/c/d"), Paths{});
}

TEST(Tree, PruneRemovesTheSubtreeAndKeepsTheCount)
{
    Tree t = tree_of({"/a/b", "/a/b-x", "/a/b/c", "/a/b/d/e", "/a/c"});
    size_t before = t.bytes;
    Paths removed = tree_prune(t, "/a/b");
    EXPECT_EQ(removed, (Paths{"/a/b", "/a/b/c", "/a/b/d/e"}));
    EXPECT_EQ(subtree_paths(t, "/"), (Paths{"/a/b-x", "/a/c"}));
    EXPECT_EQ(t.bytes, before - (4 + 6 + 8 + 3));
    tree_prune(t, "/");
    EXPECT_TRUE(t.leaves.empty());
    EXPECT_EQ(t.bytes, 0u);
}

TEST(Tree, RoomIsCountedOnReplacement)
{
    Tree t;
    tree_set(t, "/a", "0123456789");
    t.bytes = kStoreBytesMax; /* as if the rest of the store were full */
    EXPECT_EQ(tree_room(t, "/a", "9876543210"), 0) << "replacing a value frees the old one";
    EXPECT_EQ(tree_room(t, "/a", "01234567890"), ENOSPC);
    EXPECT_EQ(tree_room(t, "/b", "x"), ENOSPC);
    tree_remove(t, "/a");
    EXPECT_EQ(t.bytes, kStoreBytesMax - 12);
}

} // namespace
