// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_events_seen.cpp: what events makes of LXC's list of active
 * containers, look after look: the state word of each listed container
 * read against how it was seen the look before, and the line (started,
 * stopped, start failed) that two looks call for.
 *
 * LXC lists a container for as long as its monitor's command socket is
 * there, which is longer than it runs: from the first step of a start
 * (STARTING, and STOPPED for a moment before it) to the monitor's end,
 * through a failed start (ABORTING, STOPPING) and a clean stop alike. And a
 * container whose monitor ends between the listing and the question about
 * its state reads STOPPED (LXC's answer for a socket that refuses) or has
 * no state at all; on a busy machine that window is wide. So STOPPING,
 * STOPPED and no state say nothing new: a container seen running, or not
 * seen before, has ended; one seen on its way up is still on it, and
 * becomes "start failed" only if it leaves the list without ever having
 * been seen RUNNING. Counting a listed STOPPED as a start on its way up
 * printed "start failed" after the clean stop of a container that had run.
 */
#include "cli.h"

cli_seen cli_events_seen_state(std::string_view state, const cli_seen *before)
{
    if (state == "STARTING" || state == "ABORTING")
        return cli_seen::starting;
    if (state == "STOPPING" || state == "STOPPED" || state.empty())
        return before != nullptr && *before == cli_seen::starting ? cli_seen::starting
                                                                  : cli_seen::ended;
    return cli_seen::running; /* RUNNING, FREEZING, FROZEN, THAWED */
}

const char *cli_events_seen_change(const cli_seen *before, const cli_seen *after,
                                   bool failure_printed)
{
    const bool ran = before != nullptr && *before == cli_seen::running;
    const bool runs = after != nullptr && *after == cli_seen::running;
    if (runs && !ran)
        return "started";
    if (ran && !runs)
        return "stopped";
    if (before != nullptr && *before == cli_seen::starting && after == nullptr && !failure_printed)
        return "start failed";
    return nullptr;
}
