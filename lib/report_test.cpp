// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * report_test.cpp: the processor percentage of one container between two
 * samples. The report as a whole is tested on real containers end to end.
 */
#include <gtest/gtest.h>

#include "orvo_container_internal.h"

namespace {

TEST(ReportCpuPercent, IsTheShareOfAllOnlineProcessors)
{
    const timespec t0{100, 500000000};
    const timespec t1{101, 500000000}; /* one second later */
    const timespec same = t0;
    struct {
        uint64_t prev_ns, now_ns;
        timespec at;
        int32_t ncpu;
        float percent;
    } cases[] = {
        {1000000000, 1500000000, t1, 4, 12.5f}, /* 0.5 s of 4 processors */
        {1000000000, 1500000000, t1, 1, 50.0f},
        {1000000000, 1500000000, t1, 0, 50.0f}, /* a failed count divides by nothing */
        {1000000000, 1500000000, t1, -1, 50.0f},
        {0, 2000000000, t1, 2, 100.0f},
        {1500000000, 1000000000, t1, 4, 0.0f},   /* counter went back */
        {1000000000, 1000000000, t1, 4, 0.0f},   /* no growth */
        {1500000000, 0, t1, 4, 0.0f},            /* second reading failed */
        {1000000000, 1500000000, same, 4, 0.0f}, /* no time passed */
    };
    for (const auto &c : cases)
        EXPECT_FLOAT_EQ(report_cpu_percent(c.prev_ns, c.now_ns, t0, c.at, c.ncpu), c.percent)
            << c.prev_ns << " -> " << c.now_ns << " on " << c.ncpu;
}

TEST(ReportCpuPercent, ElapsedTimeCarriesAcrossSeconds)
{
    /* 0.25 s of one processor in the 0.5 s from x.9 to (x+1).4 */
    EXPECT_FLOAT_EQ(
        report_cpu_percent(0, 250000000, timespec{7, 900000000}, timespec{8, 400000000}, 1), 50.0f);
}

TEST(ReportStatsGet, NullReportOrUnknownNameGivesNull)
{
    EXPECT_EQ(orvo_container_stats_get(nullptr, "web1"), nullptr);
    GHashTable *report = orvo_container_report_new(0);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(orvo_container_stats_get(report, "no-such-container-x1"), nullptr);
    orvo_container_report_free(report);
    orvo_container_report_free(nullptr);
}

TEST(ReportNew, RefusesIntervalsOutsideTheRangeWithoutSleeping)
{
    for (int32_t ms : {-1, 2147484, INT32_MAX, INT32_MIN}) {
        gint64 start = g_get_monotonic_time();
        EXPECT_EQ(orvo_container_report_new(ms), nullptr) << ms;
        EXPECT_LT(g_get_monotonic_time() - start, 1000000) << ms;
    }
}

} // namespace
