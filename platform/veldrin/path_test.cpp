// SPDX-License-Identifier: GPL-2.0-or-later
// Which paths and patterns exist, and what a pattern matches.
#include <gtest/gtest.h>

#include "veldrin_shared.h"

namespace {

// One path with the results expected of path_leaf_valid and path_node_valid for it.
struct PathCase {
    std::string path;
    bool leaf, node;
};

TEST(Path, LeafAndNodeValidity)
{
    // Every case accepted as a leaf here is also accepted as a node, while "/" and "/a/" are nodes
    // only because of their trailing slash. The last two cases bracket the size limit: "/" plus
    // PATH_MAX_BYTES - 1 bytes comes to exactly PATH_MAX_BYTES and is accepted, and one byte more
    // is refused.
    const PathCase cases[] = {
        {"/a", true, true},
        {"/orvo-container/containers/web1/state", true, true},
        {"/a b/c=d/e*", true, true},
        {"/ünïcødé/x", true, true},
        {"/a b/c=d/*", false, false}, // a leaf named like the wildcard
        {"/*/b", false, false},
        {"/*/", false, false},
        {"/a\nb", false, false},
        {"/a/\x01", false, false},
        {"/a\tb/c", false, false},
        {"/a\x7f", false, false},
        {"/a\xc2\x85", false, false},         // U+0085, a control character too
        {"/a\xff", false, false},             // no UTF-8
        {"/a\xc3", false, false},             // cut short
        {"/a\xc0\xaf", false, false},         // overlong "/"
        {"/a\xed\xa0\x80", false, false},     // a surrogate
        {"/a\xf4\x90\x80\x80", false, false}, // past U+10FFFF
        {"/a\xf0\x9f\x98\x80", true, true},   // U+1F600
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
        {"/" + std::string(PATH_MAX_BYTES - 1, 'x'), true, true},
        {"/" + std::string(PATH_MAX_BYTES, 'x'), false, false},
    };
    // Both checks run on every case, so a path that fails one check still reports the other.
    for (const PathCase &c : cases) {
        EXPECT_EQ(path_leaf_valid(c.path), c.leaf) << c.path;
        EXPECT_EQ(path_node_valid(c.path), c.node) << c.path;
    }
}

// One pattern with whether path_pattern_valid is expected to accept it.
struct PatternCase {
    std::string pattern;
    bool valid;
};

TEST(Path, PatternsFollowTheLeafRulesAndAllowTheWildcard)
{
    const PatternCase cases[] = {
        {"/a/*/c", true},     {"/*", true},       {"/*/*", true},     {"/a/b*", true},
        {"/a/*/", false},     {"/a//*", false},   {"/a/../*", false}, {"/*\n", false},
        {"/a/\x01/*", false}, {"/\xff/*", false}, {"*", false},       {"/", false},
    };
    for (const PatternCase &c : cases)
        EXPECT_EQ(path_pattern_valid(c.pattern), c.valid) << c.pattern;
}

struct MatchCase {
    const char *pattern, *path;
    bool match;
};

// Each "*" stands for exactly one component, and the pattern must cover the whole path.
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
    // On a failure, the message shows the pair as "pattern ~ path".
    for (const MatchCase &c : cases)
        EXPECT_EQ(path_match(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;
}

} // namespace
