// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * container_state_test.cpp: the start or stop decision read from a state
 * value, and the container reference held by a pending forced stop.
 */
#include "containerd.h"

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// A forced stop tells the command about itself; in these tests it tells a
// directory of the test's own, not the host's runtime directory.
struct ContainerStateReportDir : testing::Environment {
    char dir[32] = "/tmp/containerd_report.XXXXXX";
    void SetUp() override
    {
        ASSERT_NE(mkdtemp(dir), nullptr);
        container_report_dir = dir;
    }
    void TearDown() override
    {
        container_report_dir = CONTAINER_STATUS_DIR;
        std::filesystem::remove_all(dir);
    }
};
const testing::Environment *const container_state_report_dir =
    testing::AddGlobalTestEnvironment(new ContainerStateReportDir);

TEST(ContainerStateTest, StartOrStopFromValue)
{
    const struct {
        const char *value; // null: leaf deleted
        bool start;
    } cases[] = {
        {"1", true},
        {" 1", true},
        {"\t\n1", true},
        {"+1", true},
        {"01", true},
        {"0001", true},
        {"1abc", true},
        {"1 ", true},
        {"1.9", true},
        // Read as a 32-bit integer: 2^32 + 1 wraps to 1.
        {"4294967297", true},
        {"0", false},
        {"2", false},
        {"-1", false},
        {"on", false},
        {"true", false},
        {"", false},
        {" ", false},
        {"+-1", false},
        {"0x1", false},
        {"11", false},
        {"4294967296", false},
        {"99999999999999999999999", false},
        {nullptr, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(container_state_is_start(c.value), c.start) << (c.value ? c.value : "(deleted)");
    }
}

// An LXC object for a container that need not exist: only its reference
// count matters here.
struct ContainerStopRefTest : testing::Test {
    char dir[32] = "/tmp/containerd_test.XXXXXX";
    lxc_container *c = nullptr;

    void SetUp() override
    {
        ASSERT_NE(mkdtemp(dir), nullptr);
        c = lxc_container_new("web1", dir);
        ASSERT_NE(c, nullptr);
        stop_timers = stop_timers_new();
    }
    void TearDown() override
    {
        if (stop_timers != nullptr)
            g_hash_table_destroy(stop_timers);
        stop_timers = nullptr;
        if (c != nullptr) {
            EXPECT_EQ(lxc_container_put(c), 1) << "a forced stop kept its reference";
        }
        rmdir(dir);
    }
    int refs() const { return c->numthreads; }
    guint pending_id() const { return GPOINTER_TO_UINT(g_hash_table_lookup(stop_timers, "web1")); }
};

TEST_F(ContainerStopRefTest, ReplacedCancelledAndDroppedReleaseOnce)
{
    container_stop_schedule(c, "web1");
    EXPECT_EQ(refs(), 2);
    const guint first = pending_id();
    ASSERT_NE(first, 0u);

    // A second stop request replaces the first: one timer, one reference.
    container_stop_schedule(c, "web1");
    EXPECT_EQ(refs(), 2);
    EXPECT_EQ(g_hash_table_size(stop_timers), 1u);
    EXPECT_NE(pending_id(), first);
    EXPECT_EQ(g_main_context_find_source_by_id(nullptr, first), nullptr);

    // A start request removes the entry.
    const guint second = pending_id();
    g_hash_table_remove(stop_timers, "web1");
    EXPECT_EQ(refs(), 1);
    EXPECT_EQ(g_main_context_find_source_by_id(nullptr, second), nullptr);

    // Shutdown destroys the table with a forced stop still pending.
    container_stop_schedule(c, "web1");
    const guint third = pending_id();
    EXPECT_EQ(refs(), 2);
    g_hash_table_destroy(stop_timers);
    stop_timers = nullptr;
    EXPECT_EQ(refs(), 1);
    EXPECT_EQ(g_main_context_find_source_by_id(nullptr, third), nullptr);
}

TEST_F(ContainerStopRefTest, FiredTimerClearsEntryAndReleasesOnce)
{
    container_stop_schedule(c, "web1");
    GSource *source = g_main_context_find_source_by_id(nullptr, pending_id());
    ASSERT_NE(source, nullptr);
    // Fire it now rather than in 60 seconds; dispatch is the loop's own.
    g_source_set_ready_time(source, 0);
    while (g_hash_table_size(stop_timers) != 0)
        g_main_context_iteration(nullptr, TRUE);
    EXPECT_EQ(refs(), 1);
}

// The deadline is never before the full minute, whatever fraction of a
// second the request comes at (whole-second timers are rounded, and may be
// rounded down). The requests sweep a whole second in steps of 40 ms.
TEST_F(ContainerStopRefTest, NeverBeforeTheFullMinute)
{
    for (int step = 0; step < 26; step++) {
        const gint64 asked = g_get_monotonic_time();
        container_stop_schedule(c, "web1");
        GSource *source = g_main_context_find_source_by_id(nullptr, pending_id());
        ASSERT_NE(source, nullptr);
        const gint64 ready = g_source_get_ready_time(source);
        EXPECT_GE(ready, asked + 60 * G_USEC_PER_SEC)
            << "step " << step << ": " << asked + 60 * G_USEC_PER_SEC - ready << " us early";
        EXPECT_LT(ready, g_get_monotonic_time() + 60 * G_USEC_PER_SEC + G_USEC_PER_SEC / 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
}

} // namespace
