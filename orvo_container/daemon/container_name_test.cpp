// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * container_name_test.cpp: the name carried in a leaf path, and which names
 * may stand for a directory below the LXC path.
 */
#include "containerd.h"

#include <gtest/gtest.h>

#include "container_name.h"

namespace {

struct path_case {
    const char *path;
    const char *name; // null: no name
};

TEST(ContainerNameTest, FromPath)
{
    const path_case cases[] = {
        {"/orvo-container/containers/web1/state", "web1"},
        {"/orvo-container/containers/web1/name", "web1"},
        {"/orvo-container/containers/web1", "web1"},
        {"/orvo-container/containers/web1/", "web1"},
        {"/orvo-container/containers/web1/a/b", "web1"},
        // The leading pieces are not compared, only counted.
        {"/x/y/db2/state", "db2"},
        {"a/b/c/d", "d"},
        {"/orvo-container/containers//state", ""},
        {"/orvo-container/containers", nullptr},
        {"/orvo-container/containers/", ""},
        {"/orvo-container", nullptr},
        {"", nullptr},
        {"/", nullptr},
        {nullptr, nullptr},
    };
    for (const path_case &c : cases) {
        glib_str_ptr name(container_name_from_path(c.path));
        const char *shown = c.path ? c.path : "(null)";
        if (c.name == nullptr)
            EXPECT_EQ(name, nullptr) << shown;
        else
            EXPECT_STREQ(name.get(), c.name) << shown;
    }
}

TEST(ContainerNameTest, SafeAsOneDirectory)
{
    const struct {
        const char *name;
        bool safe;
    } cases[] = {
        {"web1", true}, {"a-b_c", true}, {"..x", true},  {".hidden", true}, {"", false},
        {".", false},   {"..", false},   {"a/b", false}, {"/", false},      {"../x", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(container_name_is_component(c.name), c.safe) << '"' << c.name << '"';
    }
}

} // namespace
