// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * nestra_test.cpp: the module choice and the form of a trace line.
 */
#include "nestra.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

struct wanted_case {
    const char *env; // null: unset
    const char *module;
    int wanted;
};

TEST(NestraTest, ModuleChoice)
{
    // The rows cover an unset list and an empty one, exact and wildcard matches, blanks around
    // items, a prefix and an extension of the module name that must not match, empty items, and a
    // null module even under "*".
    const wanted_case cases[] = {
        {nullptr, "orvo-container", 0},
        {"", "orvo-container", 0},
        {"orvo-container", "orvo-container", 1},
        {"*", "orvo-container", 1},
        {"other,orvo-container", "orvo-container", 1},
        {"other, orvo-container ,x", "orvo-container", 1},
        {"orvo", "orvo-container", 0},
        {"orvo-container-x", "orvo-container", 0},
        {"other", "orvo-container", 0},
        {",,", "orvo-container", 0},
        {"*", nullptr, 0},
    };
    for (const wanted_case &c : cases) {
        if (c.env != nullptr)
            setenv("NESTRA_TRACE", c.env, 1);
        else
            unsetenv("NESTRA_TRACE");
        EXPECT_EQ(tracelog_is_wanted(c.module, __FILE__), c.wanted)
            << "NESTRA_TRACE=" << (c.env ? c.env : "(unset)");
    }
    // Unsetting here keeps tracing from staying switched on for tests that run later.
    unsetenv("NESTRA_TRACE");
}

TEST(NestraTest, TraceLinesAppendToFile)
{
    char dir[] = "/tmp/nestra_test.XXXXXX";
    // mkdtemp rewrites the XXXXXX of dir in place, so dir then names the new directory that holds
    // the trace file and is removed at the end.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/trace";
    setenv("NESTRA_TRACE_FILE", file.c_str(), 1);

    // A deleted leaf's value reaches the trace as a null pointer; volatile
    // keeps the compiler from flagging the null it can see here.
    const char *volatile absent = nullptr;
    // A marker value is set before the call so the check after it shows that writing a trace
    // leaves errno as it was.
    errno = EAGAIN;
    _tracelog_internal_("orvo-container", "container_state_change", 458, "container=%s value=%s",
                        "web1", absent);
    EXPECT_EQ(errno, EAGAIN);
    // The newline inside the argument must come out as a blank, so that the trace stays one line.
    _tracelog_internal_("orvo-container", "container_create", 119, "lxc: %s", "two\nlines");
    unsetenv("NESTRA_TRACE_FILE");

    std::ifstream in(file);
    std::stringstream all;
    all << in.rdbuf();
    // Both traces are appended to the one file in call order, with the null string argument shown
    // as "(null)".
    EXPECT_EQ(all.str(), "orvo-container container_state_change:458 container=web1 value=(null)\n"
                         "orvo-container container_create:119 lxc: two lines\n");
    unlink(file.c_str());
    rmdir(dir);
}

} // namespace
