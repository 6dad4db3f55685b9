// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * container_status_test.cpp: the status files the daemon writes for the
 * command (container_status.h): what is written is read back, a
 * replacement is whole, dead work reads as cut short, and the facts the
 * command draws from the sequence numbers hold whatever the times say.
 */
#include "container_status.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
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
    s.seq = 9;
    s.failed_seq = 8;
    s.failed_at = 1700000002;
    s.failed_work = "start";
    s.failed_attempts = 5;
    // The template's output: several lines, a backslash, a control byte.
    s.failed_cause = "line one\nC:\\path\\n not a newline\n\ttab\x01";
    s.started_seq = 5;
    s.started_at = 1699999999;
    s.monitor_pid = 4711;
    s.monitor_started = 99;
    s.ended_seq = 9;
    s.ended_at = 1700000003;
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
    EXPECT_EQ(r.seq, 9u);
    EXPECT_EQ(r.failed_seq, 8u);
    EXPECT_EQ(r.started_seq, 5u);
    EXPECT_EQ(r.monitor_pid, 4711);
    EXPECT_EQ(r.monitor_started, 99u);
    EXPECT_EQ(r.ended_seq, 9u);
    EXPECT_EQ(r.ended_at, 1700000003);
    EXPECT_TRUE(container_status_work_alive(r));
    EXPECT_TRUE(container_status_stop_pending(r));
    EXPECT_FALSE(container_status_incomplete(dir.c_str(), "web1", r));

    // Nothing left to tell removes the file; a missing file reads empty.
    ASSERT_EQ(container_status_write(dir.c_str(), "web1", container_status()), 0);
    EXPECT_FALSE(fs::exists(dir + "/web1"));
    ASSERT_TRUE(container_status_read(dir.c_str(), "web1", &r));
    EXPECT_TRUE(r.work.empty());
    EXPECT_FALSE(container_status_has_failure(r));
    EXPECT_EQ(fs::directory_iterator(dir), fs::directory_iterator()) << "a temporary file stayed";
}

TEST_F(ContainerStatusTest, LongCauseKeepsItsEndAndStaysBounded)
{
    container_status s;
    s.seq = 2;
    s.failed_seq = 2;
    s.failed_work = "create";
    s.started_seq = 1;
    // Backslashes double when written: the bound holds all the same, and
    // what follows the cause is not cut off.
    s.failed_cause = std::string(3 * CONTAINER_STATUS_CAUSE_MAX, '\\') + "the real error";
    ASSERT_EQ(container_status_write(dir.c_str(), "big", s), 0);
    EXPECT_LE(fs::file_size(dir + "/big"), CONTAINER_STATUS_MAX);
    container_status r;
    ASSERT_TRUE(container_status_read(dir.c_str(), "big", &r));
    EXPECT_EQ(r.failed_cause.size(), CONTAINER_STATUS_CAUSE_MAX);
    EXPECT_EQ(r.failed_cause.substr(r.failed_cause.size() - 14), "the real error");
    EXPECT_EQ(r.started_seq, 1u);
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
    // A pid taken again by another process does not revive the work (pid
    // 1 started long before; the test's own process may have started in
    // the child's clock tick).
    s.work_pid = 1;
    EXPECT_FALSE(container_status_work_alive(s));
}

TEST_F(ContainerStatusTest, PartialMarkerTellsAnIncompleteContainer)
{
    for (const char *name : {"made", "half"})
        fs::create_directories(dir + "/" + name);
    std::ofstream(dir + "/made/config") << "";
    std::ofstream(dir + "/half/partial") << "";
    const container_status none;
    EXPECT_TRUE(container_status_incomplete(dir.c_str(), "half", none));
    EXPECT_FALSE(container_status_incomplete(dir.c_str(), "made", none));
    EXPECT_FALSE(container_status_incomplete(dir.c_str(), "../half", none));
}

TEST_F(ContainerStatusTest, NamesThatAreNoComponentTouchNothing)
{
    container_status s;
    s.seq = 1;
    s.failed_seq = 1;
    s.failed_work = "start";
    for (const char *name : {"", ".", "..", "a/b"}) {
        EXPECT_EQ(container_status_write(dir.c_str(), name, s), -EINVAL) << name;
        container_status r;
        EXPECT_TRUE(container_status_read(dir.c_str(), name, &r)) << name;
        EXPECT_FALSE(container_status_has_failure(r)) << name;
    }
    EXPECT_EQ(fs::directory_iterator(dir), fs::directory_iterator());
}

// The command reads the seq before it writes a wish and asks afterwards
// whether a failure came since. Times are the wrong witness: two failures
// in one second share theirs, and a clock stepped back gives a later
// failure an earlier time. Numbers decide alone.
TEST(ContainerStatusOrder, FailureSinceAWishIsTheNumbersAlone)
{
    const struct {
        const char *what;
        container_seq before; // seq read before the wish
        container_seq failed; // failed_seq of what is read afterwards
        time_t failed_at;     // its time, which must not matter
        const char *work;     // failed_work
        bool since;
    } cases[] = {
        {"a failure since", 4, 6, 1700000000, "start", true},
        {"the same failure as before", 6, 6, 1700000000, "start", false},
        {"a second failure in the same second", 6, 8, 1700000000, "start", true},
        {"a failure after the clock went back an hour", 6, 8, 1700000000 - 3600, "start", true},
        {"an earlier failure with a later time", 8, 6, 1700003600, "start", false},
        {"a failure of another work", 4, 6, 1700000000, "create", false},
        {"the first failure of a new container", 0, 2, 1700000000, "start", true},
        {"no failure at all", 0, 0, 0, "", false},
    };
    for (const auto &c : cases) {
        container_status s;
        s.seq = c.failed;
        s.failed_seq = c.failed;
        s.failed_at = c.failed_at;
        s.failed_work = c.work;
        EXPECT_EQ(container_status_failed_since(s, "start", c.before), c.since) << c.what;
    }
}

TEST(ContainerStatusOrder, StartedLastOnlyWhenTheStartCameAfterTheLastFailure)
{
    const struct {
        const char *what;
        container_seq started, failed;
        time_t started_at, failed_at;
        bool started_last;
    } cases[] = {
        {"started, never failed", 3, 0, 1700000000, 0, true},
        {"started after a failure in the same second", 5, 4, 1700000000, 1700000000, true},
        {"started after a failure, the clock stepped back", 5, 4, 1699996400, 1700000000, true},
        {"failed after the start, the clock stepped back", 4, 5, 1700000000, 1699996400, false},
        {"never started", 0, 3, 0, 1700000000, false},
    };
    for (const auto &c : cases) {
        container_status s;
        s.started_seq = c.started;
        s.started_at = c.started_at;
        s.failed_seq = c.failed;
        s.failed_at = c.failed_at;
        s.failed_work = c.failed != 0 ? "start" : "";
        EXPECT_EQ(container_status_started_last(s), c.started_last) << c.what;
    }
}

TEST_F(ContainerStatusTest, HighestNumberOfTheDirectory)
{
    EXPECT_EQ(container_status_seq_max(dir.c_str()), 0u);
    EXPECT_EQ(container_status_seq_max((dir + "/none").c_str()), 0u);
    for (const auto &[name, seq] : {std::pair{"a", 3ull}, {"b", 41ull}, {"c", 7ull}}) {
        container_status s;
        s.seq = seq;
        ASSERT_EQ(container_status_write(dir.c_str(), name, s), 0);
    }
    // Being written beside its file, a newer text is not yet any container's.
    std::ofstream(dir + "/.a.new") << "seq 99\n";
    EXPECT_EQ(container_status_seq_max(dir.c_str()), 41u);
}

// The daemon's lock lies among the status files, and the daemon reads the
// directory: a descriptor of the lock file opened and closed there would
// drop the daemon's lock, and the command would take it for gone.
TEST_F(ContainerStatusTest, ReadingTheDirectoryLeavesTheDaemonsLockHeld)
{
    const std::string lock = dir + "/daemon.lock";
    const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    flock whole{};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_SETLK, &whole), 0);
    container_status s;
    s.seq = 3;
    ASSERT_EQ(container_status_write(dir.c_str(), "web1", s), 0);

    EXPECT_EQ(container_status_seq_max(dir.c_str()), 3u);

    // Another process asks who holds it, as the command does.
    const pid_t asker = fork();
    ASSERT_GE(asker, 0);
    if (asker == 0) {
        const int other = open(lock.c_str(), O_RDWR | O_CLOEXEC);
        flock holder{};
        holder.l_type = F_WRLCK;
        holder.l_whence = SEEK_SET;
        _exit(other >= 0 && fcntl(other, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK ? 0
                                                                                            : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(asker, &status, 0), asker);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the lock was dropped";
    close(fd);
}

} // namespace
