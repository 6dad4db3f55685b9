// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * container_decision_test.cpp: what the state handler and the forced stop
 * ask of LXC in each situation, in milliseconds. container_open hands the
 * handlers a real LXC object (for a container that need not exist) whose
 * operations are replaced by ones that record the calls and play the
 * container's part. The record lives in shared memory, because the start
 * attempts run in a child process. The daemon's status files go to a
 * directory of the test's own.
 */
#include "containerd.h"

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct fake_lxc {
    // The container's part.
    bool no_object; // container_open gives none
    bool defined;
    bool running;
    bool stop_works;  // stop ends the container
    int dies_at_wait; // >0: stop succeeds, but the container runs until that wait
    int start_fails;  // attempts that fail before one succeeds
    int winds_up_ms;  // >0: a failed attempt leaves a monitor that ends this much later
    // The monitor a failed attempt left still runs: LXC's command socket
    // is taken, and a start fails at once.
    bool monitor_alive;
    int already_running; // starts that failed so
    // What was asked.
    int starts, stops, shutdowns, waits, daemonize, close_all;
    int shutdown_timeout, wait_timeout, first_wait_timeout;
    char wait_state[16];
};

fake_lxc *fake = nullptr;
char fake_dir[32] = "/tmp/containerd_decision.XXXXXX";

bool fake_is_defined(lxc_container *)
{
    return fake->defined;
}

bool fake_is_running(lxc_container *)
{
    return fake->running;
}

// As LXC's background start: a process between forks the monitor and
// ends; the monitor winds the failed start up and ends later.
void fake_monitor_leave()
{
    const pid_t between = fork();
    if (between == 0) {
        fake->monitor_alive = true;
        if (fork() == 0) {
            usleep(static_cast<useconds_t>(fake->winds_up_ms) * 1000);
            fake->monitor_alive = false;
            _exit(0);
        }
        _exit(0);
    }
    (void)waitpid(between, nullptr, 0);
}

bool fake_start(lxc_container *, int, char *const[])
{
    if (fake->monitor_alive) {
        ++fake->already_running;
        return false;
    }
    if (++fake->starts <= fake->start_fails) {
        if (fake->winds_up_ms > 0)
            fake_monitor_leave();
        return false;
    }
    fake->running = true;
    return true;
}

bool fake_stop(lxc_container *)
{
    ++fake->stops;
    if (fake->stop_works && fake->dies_at_wait == 0)
        fake->running = false;
    return fake->stop_works;
}

bool fake_shutdown(lxc_container *, int timeout)
{
    ++fake->shutdowns;
    fake->shutdown_timeout = timeout;
    return true;
}

bool fake_wait(lxc_container *, const char *state, int timeout)
{
    if (++fake->waits == 1)
        fake->first_wait_timeout = timeout;
    fake->wait_timeout = timeout;
    if (fake->stops > 0 && fake->waits == fake->dies_at_wait)
        fake->running = false;
    snprintf(fake->wait_state, sizeof fake->wait_state, "%s", state);
    return !fake->running;
}

bool fake_want_daemonize(lxc_container *, bool state)
{
    fake->daemonize += state;
    return true;
}

bool fake_want_close_all_fds(lxc_container *, bool state)
{
    fake->close_all += state;
    return true;
}

lxc_container *fake_open(const char *name)
{
    if (fake->no_object)
        return nullptr;
    lxc_container *c = lxc_container_new(name, fake_dir);
    if (c == nullptr)
        return nullptr;
    c->is_defined = fake_is_defined;
    c->is_running = fake_is_running;
    c->start = fake_start;
    c->stop = fake_stop;
    c->shutdown = fake_shutdown;
    c->wait = fake_wait;
    c->want_daemonize = fake_want_daemonize;
    c->want_close_all_fds = fake_want_close_all_fds;
    return c;
}

struct ContainerDecisionTest : testing::Test {
    static constexpr const char *PATH = "/orvo-container/containers/web1/state";
    static inline std::string status_dir;

    static void SetUpTestSuite()
    {
        ASSERT_NE(mkdtemp(fake_dir), nullptr);
        status_dir = std::string(fake_dir) + "/status";
        container_report_dir = status_dir.c_str();

        void *shared = mmap(nullptr, sizeof(fake_lxc), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(shared, MAP_FAILED);
        fake = static_cast<fake_lxc *>(shared);
    }
    static void TearDownTestSuite()
    {
        munmap(fake, sizeof(fake_lxc));
        fake = nullptr;
        container_report_dir = CONTAINER_STATUS_DIR;
        std::filesystem::remove_all(fake_dir);
    }
    void SetUp() override
    {
        *fake = fake_lxc{};
        fake->defined = true;
        fake->stop_works = true;
        container_open = fake_open;
        stop_timers = stop_timers_new();
    }
    void TearDown() override
    {
        std::filesystem::remove_all(status_dir);
        g_hash_table_destroy(stop_timers);
        stop_timers = nullptr;
        container_open = saved_open;
    }
    // A forced stop of web1 pending, as an earlier stop request left it.
    static guint pend()
    {
        lxc_ref c(fake_open("web1"));
        container_stop_schedule(c.get(), "web1");
        return pending_id();
    }
    static guint pending_id() { return GPOINTER_TO_UINT(g_hash_table_lookup(stop_timers, "web1")); }
    // Forgets what was asked so far, keeping the container's part.
    static void forget()
    {
        fake->starts = fake->stops = fake->shutdowns = fake->waits = 0;
        fake->first_wait_timeout = fake->wait_timeout = 0;
        fake->daemonize = fake->close_all = 0;
    }

    static container_status status()
    {
        container_status s;
        EXPECT_TRUE(container_status_read(container_report_dir, "web1", &s));
        return s;
    }

    lxc_container *(*saved_open)(const char *) = container_open;
};

TEST_F(ContainerDecisionTest, StateRequests)
{
    const struct {
        const char *what;
        const char *value;
        bool defined, running, pending, stop_works;
        int start_fails;
        // Expected.
        int starts, stops, shutdowns;
        bool pending_after; // a forced stop is pending afterwards
        bool same_pending;  // and it is the one that was there
        int dies_at_wait = 0;
        int waits = 1; // when it stops: the waits for the container to stop
    } cases[] = {
        {"unknown container, start", "1", false, false, false, true, 0, 0, 0, 0, false, false},
        {"unknown container, stop", "0", false, true, false, true, 0, 0, 0, 0, false, false},
        {"stop, not running", "0", true, false, false, true, 0, 0, 0, 0, false, false},
        {"stop, running", "0", true, true, false, true, 0, 0, 0, 1, true, false},
        {"stop again while running", "0", true, true, true, true, 0, 0, 0, 1, true, false},
        {"stop after the shutdown ended", "0", true, false, true, true, 0, 0, 0, 0, true, true},
        {"start, not running", "1", true, false, false, true, 0, 1, 0, 0, false, false},
        {"start, running", "1", true, true, false, true, 0, 0, 0, 0, false, false},
        {"start, two attempts fail", "1", true, false, false, true, 2, 3, 0, 0, false, false},
        {"start, every attempt fails", "1", true, false, false, true, 99, 5, 0, 0, false, false},
        {"start while shutting down", "1", true, true, true, true, 0, 1, 1, 0, false, false},
        {"start while shutting down, stop fails", "1", true, true, true, false, 0, 0, 1, 0, false,
         false},
        {"start after the shutdown ended", "1", true, false, true, true, 0, 1, 0, 0, false, false},
        // Slower to die than the first second: the start follows once it
        // has stopped, or fails when it never does.
        {"start while shutting down, slow to die", "1", true, true, true, true, 0, 1, 1, 0, false,
         false, 2, 2},
        {"start while shutting down, never dies", "1", true, true, true, true, 0, 0, 1, 0, false,
         false, 99, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake->defined = c.defined;
        fake->running = c.running;
        fake->stop_works = c.stop_works;
        fake->start_fails = c.start_fails;
        fake->dies_at_wait = c.dies_at_wait;
        g_hash_table_remove_all(stop_timers);
        const guint before = c.pending ? pend() : 0;
        forget();

        EXPECT_TRUE(container_state_change(PATH, c.value));
        container_jobs_settle(); // the start runs beside the loop

        EXPECT_EQ(fake->starts, c.starts);
        EXPECT_EQ(fake->stops, c.stops);
        EXPECT_EQ(fake->shutdowns, c.shutdowns);
        if (c.shutdowns > 0) {
            EXPECT_EQ(fake->shutdown_timeout, 0);
        }
        if (c.stops > 0) {
            // A restart waits a second for the forced-off container, then
            // up to a minute more for one that still runs.
            EXPECT_EQ(fake->waits, c.waits);
            EXPECT_STREQ(fake->wait_state, "STOPPED");
            EXPECT_EQ(fake->first_wait_timeout, 1);
            if (c.waits > 1) {
                EXPECT_EQ(fake->wait_timeout, 60);
            }
        }
        if (c.starts > 0) {
            EXPECT_EQ(fake->daemonize, 1);
            EXPECT_EQ(fake->close_all, 1);
        }
        EXPECT_EQ(pending_id() != 0, c.pending_after);
        if (c.pending_after) {
            EXPECT_EQ(pending_id() == before, c.same_pending);
        }
        if (before != 0 && !c.same_pending) {
            EXPECT_EQ(g_main_context_find_source_by_id(nullptr, before), nullptr)
                << "the earlier forced stop was left behind";
        }
    }
}

// Each retry begins once LXC has let go of the attempt before: one begun
// while the failed attempt's monitor still winds up fails at once on its
// command socket, and five such "attempts" in a millisecond told as five
// were one. The attempts told are the attempts made.
TEST_F(ContainerDecisionTest, RetriesWaitForTheFailedAttemptsMonitor)
{
    fake->start_fails = 99;
    fake->winds_up_ms = 100;
    EXPECT_TRUE(container_state_change(PATH, "1"));
    container_jobs_settle();
    EXPECT_EQ(fake->already_running, 0) << "a retry began while LXC held the attempt before";
    EXPECT_EQ(fake->starts, 5);
    const container_status s = status();
    EXPECT_EQ(s.failed_work, "start");
    EXPECT_EQ(s.failed_attempts, 5);

    // Three that fail, then one that takes: no failure is told.
    *fake = fake_lxc{};
    fake->defined = true;
    fake->start_fails = 3;
    fake->winds_up_ms = 50;
    EXPECT_TRUE(container_state_change(PATH, "1"));
    container_jobs_settle();
    EXPECT_EQ(fake->already_running, 0);
    EXPECT_EQ(fake->starts, 4);
    EXPECT_FALSE(container_status_has_failure(status()));
    EXPECT_NE(status().started_seq, 0u);
}

// A container the daemon started and then stopped, cleanly or by force,
// stopped because it was asked: nothing may read it later as one that
// stopped by itself after its start, also once no forced stop is pending
// (it fired, or its daemon is gone).
TEST_F(ContainerDecisionTest, AStopAskedEndsWhatTheStartTold)
{
    EXPECT_TRUE(container_state_change(PATH, "1"));
    container_jobs_settle();
    ASSERT_TRUE(fake->running);
    EXPECT_TRUE(container_status_started_last(status()));

    EXPECT_TRUE(container_state_change(PATH, "0"));
    container_jobs_settle();
    EXPECT_EQ(fake->shutdowns, 1);
    GSource *source = g_main_context_find_source_by_id(nullptr, pending_id());
    ASSERT_NE(source, nullptr);
    g_source_set_ready_time(source, 0);
    while (g_hash_table_size(stop_timers) != 0)
        g_main_context_iteration(nullptr, TRUE);
    container_jobs_settle();
    EXPECT_EQ(fake->stops, 1);
    const container_status s = status();
    EXPECT_FALSE(container_status_stop_pending(s));
    EXPECT_FALSE(container_status_started_last(s));
}

TEST_F(ContainerDecisionTest, NoObjectNoPathNoAction)
{
    fake->no_object = true;
    EXPECT_TRUE(container_state_change(PATH, "1"));
    container_jobs_settle();
    fake->no_object = false;
    EXPECT_TRUE(container_state_change("/orvo-container/containers", "1"));
    EXPECT_TRUE(container_state_change(nullptr, "1"));
    EXPECT_EQ(fake->starts + fake->stops + fake->shutdowns + fake->waits, 0);
}

TEST_F(ContainerDecisionTest, ForcedStopWhenItFires)
{
    const struct {
        const char *what;
        bool running, stop_works;
        int stops;
    } cases[] = {
        {"still running", true, true, 1},
        {"shut down meanwhile", false, true, 0},
        {"stop fails", true, false, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake->running = c.running;
        fake->stop_works = c.stop_works;
        const guint id = pend();
        forget();
        GSource *source = g_main_context_find_source_by_id(nullptr, id);
        ASSERT_NE(source, nullptr);
        g_source_set_ready_time(source, 0);
        while (g_hash_table_size(stop_timers) != 0)
            g_main_context_iteration(nullptr, TRUE);
        container_jobs_settle(); // the stop runs beside the loop
        EXPECT_EQ(fake->stops, c.stops);
        EXPECT_EQ(fake->starts, 0);
    }
}

} // namespace
