// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_events_seen_test.cpp: the lines events prints for what LXC's active
 * list shows of one container, look after look, as real starts, stops and
 * failed starts (and a busy machine's late looks) show it.
 */
#include "cli.h"

#include <optional>

#include <gtest/gtest.h>

namespace {

/* A look at LXC: the container's state word, or none when it is not
 * listed. */
using look = std::optional<std::string>;

/* The lines events prints over the looks, in order, keeping "start failed"
 * once a wish as events does. */
std::vector<std::string> lines_for(const std::vector<look> &looks)
{
    std::vector<std::string> lines;
    std::optional<cli_seen> before;
    bool failure_printed = false;
    for (const look &l : looks) {
        std::optional<cli_seen> after;
        if (l)
            after = cli_events_seen_state(*l, before ? &*before : nullptr);
        const char *what = cli_events_seen_change(before ? &*before : nullptr,
                                                  after ? &*after : nullptr, failure_printed);
        if (what != nullptr) {
            lines.emplace_back(what);
            if (lines.back() == "start failed")
                failure_printed = true;
            else if (lines.back() == "started")
                failure_printed = false;
        }
        before = after;
    }
    return lines;
}

TEST(CliEventsSeen, LinesFollowWhatLxcLists)
{
    const std::nullopt_t gone = std::nullopt;
    struct {
        const char *what;
        std::vector<look> looks;
        std::vector<std::string> lines;
    } cases[] = {
        {"a start and a clean stop",
         {gone, "STARTING", "RUNNING", "STOPPING", gone},
         {"started", "stopped"}},
        // Seen STOPPED while still listed (its monitor ending, or a socket
        // that refused the state question): it had run, nothing failed.
        {"a clean stop still listed as STOPPED",
         {"RUNNING", "STOPPED", gone},
         {"started", "stopped"}},
        {"a clean stop whose state could not be read",
         {"RUNNING", "", gone},
         {"started", "stopped"}},
        {"a stop seen stopping, then stopped",
         {"RUNNING", "STOPPING", "STOPPED", "", gone},
         {"started", "stopped"}},
        {"a failed start",
         {gone, "STARTING", "ABORTING", "STOPPING", "STOPPED", gone},
         {"start failed"}},
        {"a failed start seen once", {gone, "STARTING", gone}, {"start failed"}},
        {"the daemon's attempts, one wish",
         {"STARTING", gone, "STARTING", "ABORTING", gone},
         {"start failed"}},
        {"a failed attempt, then one that runs",
         {"STARTING", gone, "STARTING", "RUNNING"},
         {"start failed", "started"}},
        {"first seen stopping (events began during a stop)", {"STOPPING", "STOPPED", gone}, {}},
        {"listed STOPPED as its start begins",
         {gone, "STOPPED", "STARTING", "RUNNING"},
         {"started"}},
        {"stopped and started again by the same monitor",
         {"RUNNING", "STOPPING", "STOPPED", "STARTING", "RUNNING", gone},
         {"started", "stopped", "started", "stopped"}},
        {"frozen and thawed still run",
         {"RUNNING", "FREEZING", "FROZEN", "THAWED", "RUNNING"},
         {"started"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(lines_for(c.looks), c.lines) << c.what;
}

} // namespace
