// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * sandbox_run_test.cpp: a program a test runs gives back its outputs and
 * status, reads nothing, and is killed with all it started when it runs
 * past its deadline, so that a hang fails one test instead of stalling
 * the suite.
 */
#include "sandbox.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

/* True when pid has ended (gone, or a zombie nobody reaped yet). */
bool ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, comm, state;
    if (!(stat >> pid_field >> comm >> state))
        return true;
    return state == "Z" || state == "X";
}

TEST(SandboxRun, OutputsStatusAndNothingToRead)
{
    sandbox_result r =
        sandbox_run_captured({"/bin/sh", "-c", "cat; echo out; echo err >&2; exit 3"}, 10s);
    EXPECT_FALSE(r.timed_out);
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");

    std::string out;
    EXPECT_EQ(sandbox_run({"/bin/sh", "-c", "printf %s hello"}, &out), 0);
    EXPECT_EQ(out, "hello");
}

TEST(SandboxRun, PastTheDeadlineEverythingItStartedIsKilled)
{
    const struct {
        const char *what;
        const char *script;
    } cases[] = {
        {"a program that hangs", "sleep 30 & echo $!; exec sleep 30"},
        {"a program that ended, its child holding the output", "sleep 30 & echo $!"},
    };
    for (const auto &c : cases) {
        const auto begin = std::chrono::steady_clock::now();
        sandbox_result r = sandbox_run_captured({"/bin/sh", "-c", c.script}, 300ms);
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s) << c.what;
        EXPECT_TRUE(r.timed_out) << c.what;
        const pid_t child = static_cast<pid_t>(std::stol(r.out));
        EXPECT_TRUE(sandbox_wait_until([&] { return ended(child); }, 5s)) << c.what;
    }
}

/* On a terminal: the program leads a session with the terminal as its
 * controlling one, gets ^C's SIGINT, and whether it gave the terminal back
 * as it found it is seen. */
TEST(SandboxRun, OnATerminalOfItsOwn)
{
    const struct {
        const char *what;
        const char *script;
        int status;
        bool restored;
    } cases[] = {
        {"gives the terminal back",
         "tty; stty -echo -icanon; trap 'stty echo icanon; echo got-int; exit 5' INT;"
         " while :; do sleep 0.05; done",
         5, true},
        {"leaves it changed",
         "tty; stty -echo; trap 'echo got-int; exit 6' INT; while :; do sleep 0.05; done", 6,
         false},
    };
    for (const auto &c : cases) {
        sandbox_terminal_result r = sandbox_run_on_terminal({"/bin/sh", "-c", c.script}, 300ms);
        EXPECT_FALSE(r.timed_out) << c.what;
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == c.status) << c.what << r.out;
        EXPECT_NE(r.out.find("/dev/pts/"), std::string::npos) << c.what << r.out;
        EXPECT_NE(r.out.find("got-int"), std::string::npos) << c.what << r.out;
        EXPECT_EQ(r.terminal_restored, c.restored) << c.what;
    }

    /* A program that ignores ^C is killed at the deadline with all it
     * started, whatever process group they moved to (timeout makes one of
     * its own). */
    const auto begin = std::chrono::steady_clock::now();
    sandbox_terminal_result r = sandbox_run_on_terminal(
        {"/bin/sh", "-c", "trap '' INT; timeout 30 sleep 30 & echo $!; while :; do sleep 0.05; done"},
        100ms, {}, 500ms);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_TRUE(r.timed_out);
    const pid_t child = static_cast<pid_t>(std::stol(r.out));
    EXPECT_TRUE(sandbox_wait_until([&] { return ended(child); }, 5s));
}

} // namespace
