// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * container_status_test.cpp: the status files the daemon writes for the
 * command (common/container_status.h): what is written is read back, a
 * replacement is whole, dead work reads as cut short, orphans are found.
 */
#include "container_status.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct ContainerStatusTest : testing::Test {
    std::string dir;

    void SetUp() override
    {
        char tmpl[] = "/tmp/status-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
};

TEST_F(ContainerStatusTest, WhatIsWrittenReadsBack)
{
    container_status s;
    s.work = "create";
    s.work_pid = getpid();
    s.work_started = container_status_process_started(getpid());
    s.work_since = 1700000000;
    s.stop_asked = 1700000001;
    s.stop_due = 1700000061;
    s.stop_pid = getpid();
    s.stop_started = s.work_started;
    s.failed_at = 1700000002;
    s.failed_work = "start";
    s.failed_attempts = 5;
    // The template's output: several lines, a backslash, a control byte.
    s.failed_cause = "line one\nC:\\path\\n not a newline\n\ttab\x01";
    s.started_at = 1699999999;
    ASSERT_EQ(container_status_write(dir.c_str(), "web1", s), 0);

    container_status r;
    ASSERT_TRUE(container_status_read(dir.c_str(), "web1", &r));
    EXPECT_EQ(r.work, "create");
    EXPECT_EQ(r.work_pid, getpid());
    EXPECT_EQ(r.work_started, s.work_started);
    EXPECT_EQ(r.work_since, 1700000000);
    EXPECT_EQ(r.stop_asked, 1700000001);
    EXPECT_EQ(r.stop_due, 1700000061);
    EXPECT_EQ(r.failed_at, 1700000002);
    EXPECT_EQ(r.failed_work, "start");
    EXPECT_EQ(r.failed_attempts, 5);
    EXPECT_EQ(r.failed_cause, "line one\nC:\\path\\n not a newline\n tab ");
    EXPECT_EQ(r.started_at, 1699999999);
    EXPECT_TRUE(container_status_work_alive(r));
    EXPECT_TRUE(container_status_stop_pending(r));
    EXPECT_FALSE(container_status_incomplete(dir.c_str(), "web1", r));

    // Nothing left to tell removes the file; a missing file reads empty.
    ASSERT_EQ(container_status_write(dir.c_str(), "web1", container_status()), 0);
    EXPECT_FALSE(fs::exists(dir + "/web1"));
    ASSERT_TRUE(container_status_read(dir.c_str(), "web1", &r));
    EXPECT_TRUE(r.work.empty());
    EXPECT_EQ(r.failed_at, 0);
    EXPECT_EQ(fs::directory_iterator(dir), fs::directory_iterator()) << "a temporary file stayed";
}

TEST_F(ContainerStatusTest, LongCauseKeepsItsEndAndStaysBounded)
{
    container_status s;
    s.failed_at = 1;
    s.failed_work = "create";
    s.failed_cause = std::string(3 * CONTAINER_STATUS_CAUSE_MAX, 'x') + "the real error";
    ASSERT_EQ(container_status_write(dir.c_str(), "big", s), 0);
    EXPECT_LE(fs::file_size(dir + "/big"), CONTAINER_STATUS_MAX);
    container_status r;
    ASSERT_TRUE(container_status_read(dir.c_str(), "big", &r));
    EXPECT_EQ(r.failed_cause.size(), CONTAINER_STATUS_CAUSE_MAX);
    EXPECT_EQ(r.failed_cause.substr(r.failed_cause.size() - 14), "the real error");
}

TEST_F(ContainerStatusTest, WorkOfAnEndedProcessWasCutShort)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    container_status s;
    s.work = "create";
    s.work_pid = child;
    s.work_started = container_status_process_started(child);
    ASSERT_NE(s.work_started, 0u);
    EXPECT_TRUE(container_status_work_alive(s));
    EXPECT_FALSE(container_status_incomplete(dir.c_str(), "web1", s));

    kill(child, SIGKILL);
    // A zombie counts as ended too.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 500; ++i) {
            if (!container_status_work_alive(s))
                return true;
            usleep(10000);
        }
        return false;
    }());
    EXPECT_TRUE(container_status_incomplete(dir.c_str(), "web1", s));
    (void)waitpid(child, nullptr, 0);
    // A pid taken again by another process does not revive the work.
    s.work_pid = getpid();
    EXPECT_FALSE(container_status_work_alive(s));
}

TEST_F(ContainerStatusTest, PartialMarkerAndOrphans)
{
    const struct {
        const char *name;
        const char *file; // made in the directory; null: none
        bool orphan;
    } cases[] = {
        {"made", "config", true},  {"half", "partial", true},    {"recorded", "config", false},
        {"empty", nullptr, false}, {".hidden", "config", false},
    };
    for (const auto &c : cases) {
        fs::create_directories(dir + "/" + c.name);
        if (c.file != nullptr)
            std::ofstream(dir + "/" + c.name + "/" + c.file) << "";
    }
    std::vector<std::string> orphans = container_status_orphans(dir.c_str(), {"recorded", "x"});
    std::sort(orphans.begin(), orphans.end());
    EXPECT_EQ(orphans, (std::vector<std::string>{"half", "made"}));

    const container_status none;
    EXPECT_TRUE(container_status_incomplete(dir.c_str(), "half", none));
    EXPECT_FALSE(container_status_incomplete(dir.c_str(), "made", none));
    EXPECT_FALSE(container_status_incomplete(dir.c_str(), "../made", none));
}

TEST_F(ContainerStatusTest, NamesThatAreNoComponentTouchNothing)
{
    container_status s;
    s.failed_at = 1;
    for (const char *name : {"", ".", "..", "a/b"}) {
        EXPECT_EQ(container_status_write(dir.c_str(), name, s), -EINVAL) << name;
        container_status r;
        EXPECT_TRUE(container_status_read(dir.c_str(), name, &r)) << name;
        EXPECT_EQ(r.failed_at, 0) << name;
    }
    EXPECT_EQ(fs::directory_iterator(dir), fs::directory_iterator());
}

} // namespace
