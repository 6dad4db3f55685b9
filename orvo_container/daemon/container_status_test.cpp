// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * container_status_test.cpp: what the daemon tells the command through its
 * status files (container_report.cpp, container_end.cpp), read back as the
 * command reads it: each failure known as new however close together and
 * whatever the clock did, and a started container's end with its time
 * (seen as the end of LXC's monitor of its run; a child stands for it).
 */
#include "containerd.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

time_t report_now = 1700000000;

time_t report_clock(time_t *)
{
    return report_now;
}

struct ContainerReportTest : testing::Test {
    std::string dir;

    void SetUp() override
    {
        char tmpl[] = "/tmp/report-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        container_report_dir = dir.c_str();
        container_report_clock = report_clock;
        report_now = 1700000000;
    }
    void TearDown() override
    {
        container_report_dir = CONTAINER_STATUS_DIR;
        container_report_clock = time;
        std::filesystem::remove_all(dir);
    }
    container_status status(const char *name = "web1") const
    {
        container_status s;
        EXPECT_TRUE(container_status_read(dir.c_str(), name, &s));
        return s;
    }
    // One start that fails, as the daemon tells it.
    static void failed_start(const char *name = "web1")
    {
        container_report_work(name, container_work::start, getpid());
        container_report_work_done(name, container_work::start, false, 5, "no root");
    }
};

// What the command does around a wish: read the seq, write the wish, wait
// for a failure since. Two failures in one second, and one after the clock
// went back an hour, are each new to the command that asked for it.
TEST_F(ContainerReportTest, EachFailureIsNewToTheWishBeforeIt)
{
    failed_start();
    const container_status first = status();
    EXPECT_EQ(first.failed_at, 1700000000);
    EXPECT_EQ(first.failed_attempts, 5);

    // The same second.
    EXPECT_FALSE(container_status_failed_since(status(), "start", first.seq));
    failed_start();
    EXPECT_TRUE(container_status_failed_since(status(), "start", first.seq));
    EXPECT_EQ(status().failed_at, first.failed_at);

    // A start that took, then the clock stepped back an hour, then its
    // next start fails: the failure is new, and the start is not the last.
    const container_seq before = status().seq;
    container_report_work("web1", container_work::start, getpid());
    container_report_work_done("web1", container_work::start, true, 0, "");
    EXPECT_TRUE(container_status_started_last(status()));
    report_now -= 3600;
    const container_seq before_second = status().seq;
    failed_start();
    EXPECT_TRUE(container_status_failed_since(status(), "start", before));
    EXPECT_TRUE(container_status_failed_since(status(), "start", before_second));
    EXPECT_FALSE(container_status_started_last(status()));
    EXPECT_LT(status().failed_at, status().started_at) << "the times do say otherwise";
}

// The numbers only grow, also for a container removed and made again: a
// command that read the old container's number still sees the new one's
// failure.
TEST_F(ContainerReportTest, NumbersGrowAcrossARemoval)
{
    failed_start();
    const container_seq old = status().seq;
    container_report_work("web1", container_work::remove, getpid());
    container_report_forget("web1");
    EXPECT_FALSE(std::filesystem::exists(dir + "/web1"));
    container_report_work("web1", container_work::create, getpid());
    container_report_work_done("web1", container_work::create, false, 0, "template failed");
    EXPECT_GT(status().failed_seq, old);
    EXPECT_TRUE(container_status_failed_since(status(), "create", old));
}

// A started container's run ends (its monitor): the end is told at once
// with its time, and a stop asked since, or a later start, makes an old
// end tell nothing.
TEST_F(ContainerReportTest, RunEndIsToldAsItHappens)
{
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    const pid_t monitor = fork();
    ASSERT_GE(monitor, 0);
    if (monitor == 0) {
        char byte;
        (void)!read(hold[0], &byte, 1);
        _exit(0);
    }
    close(hold[0]);
    const unsigned long long started = container_status_process_started(monitor);
    ASSERT_NE(started, 0u);
    container_report_work("web1", container_work::start, getpid());
    container_report_work_done("web1", container_work::start, true, 0, "");
    container_report_monitor("web1", monitor, started);
    container_end_watch("web1", monitor, started);
    EXPECT_EQ(status().monitor_pid, monitor);

    report_now += 240; // killed four minutes after its start
    kill(monitor, SIGKILL);
    close(hold[1]);
    for (int turn = 0; turn < 100000 && status().ended_seq == 0; ++turn)
        g_main_context_iteration(nullptr, TRUE);
    const container_status s = status();
    EXPECT_GT(s.ended_seq, s.started_seq);
    EXPECT_EQ(s.ended_at, 1700000240);
    EXPECT_EQ(s.ended_at - s.started_at, 240);
    (void)waitpid(monitor, nullptr, 0);

    // An end that comes after a stop was asked, or of an monitor that is not
    // the last start's, tells nothing.
    const container_seq seq = s.seq;
    container_report_ended("web1", monitor + 1, started, true);
    EXPECT_EQ(status().seq, seq);
    container_report_work("web1", container_work::start, getpid());
    container_report_work_done("web1", container_work::start, true, 0, "");
    container_report_monitor("web1", monitor, started);
    container_report_work("web1", container_work::stop, getpid());
    container_report_ended("web1", monitor, started, true);
    EXPECT_EQ(status().ended_seq, 0u);
    EXPECT_FALSE(container_status_started_last(status()));
}

// A run that ended before it could be watched (its init ended at once) is
// told ended all the same.
TEST_F(ContainerReportTest, MonitorGoneBeforeItsWatchIsToldEnded)
{
    const pid_t monitor = fork();
    ASSERT_GE(monitor, 0);
    if (monitor == 0)
        _exit(0);
    (void)waitpid(monitor, nullptr, 0);
    container_report_work("web1", container_work::start, getpid());
    container_report_work_done("web1", container_work::start, true, 0, "");
    container_report_monitor("web1", monitor, 12345);
    container_end_watch("web1", monitor, 12345);
    EXPECT_GT(status().ended_seq, status().started_seq);
}

} // namespace
