// SPDX-License-Identifier: GPL-2.0-or-later
// Which paths and patterns exist, and what a pattern matches.
#include <gtest/gtest.h>

#include "veldrin_internal.h"

namespace {

struct PathCase {
    std::string path;
    bool leaf, node;
};

TEST(Path, LeafAndNodeValidity)
{
    const PathCase cases[] = {
        {"/a", true, true},
        {"/orvo-container/containers/web1/state", true, true},
        {"/a b/c=d/*", true, true},
        {"/", false, true},
        {"/a/", false, true},
        {"", false, false},
        {"a/b", false, false},
        {"//", false, false},
        {"/a//b", false, false},
        {"/a/b//", false, false},
        {"/.", false, false},
        {"/a/./b", false, false},
        {"/a/..", false, false},
        {"/a/../b/", false, false},
        {"/..a/b.", true, true},
        {std::string("/a\0b", 4), false, false},
        {"/" + std::string(kPathMax - 1, 'x'), true, true},
        {"/" + std::string(kPathMax, 'x'), false, false},
    };
    for (const PathCase &c : cases) {
        EXPECT_EQ(path_leaf_valid(c.path), c.leaf) << c.path;
        EXPECT_EQ(path_node_valid(c.path), c.node) << c.path;
    }
}

struct MatchCase {
    const char *pattern, *path;
    bool match;
};

TEST(Path, PatternMatchesOneComponentPerStar)
{
    const MatchCase cases[] = {
        {"/a/*/c", "/a/b/c", true},
        {"/a/*/c", "/a/bb/c", true},
        {"/a/*/c", "/a/b/x/c", false},
        {"/a/*/c", "/a/c", false},
        {"/a/*/c", "/a/b/c/d", false},
        {"/a/*/c", "/a/b/cd", false},
        {"/a/*", "/a/b", true},
        {"/a/*", "/a/b/c", false},
        {"/*", "/a", true},
        {"/*/*", "/a", false},
        {"/a/b", "/a/b", true},
        {"/a/b", "/a/bc", false},
        {"/a/b", "/a", false},
        {"/a/b*", "/a/bc", false}, // "*" inside a component is literal
        {"/a/b*", "/a/b*", true},
        {"/orvo-container/containers/*/name", "/orvo-container/containers/web1/name", true},
        {"/orvo-container/containers/*/name", "/orvo-container/containers/web1/names", false},
    };
    for (const MatchCase &c : cases)
        EXPECT_EQ(path_match(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;
}

} // namespace
