// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_events_seen_test.cpp: the lines events prints for what lxc-monitor
 * tells of one container, as real starts, stops, failed starts and inits
 * that end show it, and the lines it takes for notes.
 */
#include "cli.h"

#include <gtest/gtest.h>

namespace {

// Each line goes through cli_events_seen_parse; a case passes when a note comes back exactly when
// one is expected and its name, state and exit status match. A state note carries exit status -1
// and an exit note an empty state. A trailing newline is taken, but a status of 256, -1 or
// nothing, a lower-case state, an empty or unquoted name and a missing closing bracket are all
// refused.
TEST(CliEventsSeen, ParsesLxcMonitorLinesOnly)
{
    // A case with no note is a line that must be refused.
    const struct {
        const char *line;
        std::optional<cli_lxc_note> note;
    } cases[] = {
        {"'web1' changed state to [RUNNING]", cli_lxc_note{"web1", "RUNNING", -1}},
        {"'web1' changed state to [STOPPED]\n", cli_lxc_note{"web1", "STOPPED", -1}},
        {"'web1' exited with status [1]", cli_lxc_note{"web1", "", 1}},
        // A name holding the text that follows it: the last one counts.
        {"'a' changed state to [x' changed state to [STARTING]",
         cli_lxc_note{"a' changed state to [x", "STARTING", -1}},
        {"'web1' exited with status [256]", std::nullopt},
        {"'web1' exited with status [-1]", std::nullopt},
        {"'web1' exited with status []", std::nullopt},
        {"'web1' changed state to [running]", std::nullopt},
        {"'' changed state to [RUNNING]", std::nullopt},
        {"web1 changed state to [RUNNING]", std::nullopt},
        {"'web1' changed state to [RUNNING", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases) {
        const std::optional<cli_lxc_note> got = cli_events_seen_parse(c.line);
        // ASSERT rather than EXPECT: on a mismatch the test stops here, so c.note is never
        // dereferenced while it is empty and got is not.
        ASSERT_EQ(got.has_value(), c.note.has_value()) << c.line;
        if (got) {
            EXPECT_EQ(got->name, c.note->name) << c.line;
            EXPECT_EQ(got->state, c.note->state) << c.line;
            EXPECT_EQ(got->exit_status, c.note->exit_status) << c.line;
        }
    }
}

/* The lines for notes ("STATE" or "exit N"), each with its detail. */
std::vector<std::string> lines_for(const std::vector<std::string> &notes, cli_seen_context ctx)
{
    std::vector<std::string> lines;
    // One cli_seen serves the whole list, so each step is judged against the notes before it, as
    // the second STARTING of the two-runs case shows.
    cli_seen seen;
    for (const std::string &n : notes) {
        // A note is a state note by default, with exit status -1; one written "exit N" becomes an
        // exit note instead, so "exit 1" gives name "c", an empty state and status 1.
        cli_lxc_note note{"c", n, -1};
        if (n.rfind("exit ", 0) == 0)
            note = {"c", "", std::stoi(n.substr(5))};
        std::string detail;
        // The context comes through a callback that here always returns ctx; an empty word means
        // the note prints no line.
        const std::string word = cli_events_seen_step(
            seen, note, [&] { return ctx; }, &detail);
        // A detail follows a colon, so "ended" with detail "exit status 1" reads "ended: exit
        // status 1".
        if (!word.empty())
            lines.push_back(detail.empty() ? word : word + ": " + detail);
    }
    return lines;
}

// The contexts differ in their two flags: asked sets only the first, attempts only the second,
// by_itself neither. The same run ends in "stopped" when asked and in "ended" otherwise.
TEST(CliEventsSeen, LinesFollowWhatLxcTells)
{
    // Its exit 0 adds no detail to "ended", unlike the exit 1 of a later case.
    const std::vector<std::string> run = {"STARTING", "RUNNING", "exit 0", "STOPPING", "STOPPED"};
    const cli_seen_context asked{true, false};
    const cli_seen_context by_itself{false, false};
    const cli_seen_context attempts{false, true};
    // An empty expected list means no note prints a line, as when the first note seen is a stop.
    struct {
        const char *what;
        std::vector<std::string> notes;
        cli_seen_context ctx;
        std::vector<std::string> lines;
    } cases[] = {
        {"a start and an asked stop", run, asked, {"starting", "started", "stopping", "stopped"}},
        {"an init killed from outside",
         run,
         by_itself,
         {"starting", "started", "stopping", "ended"}},
        {"an init that ended with a status",
         {"STARTING", "RUNNING", "exit 1", "STOPPING", "STOPPED"},
         by_itself,
         {"starting", "started", "stopping", "ended: exit status 1"}},
        {"a failed start from a shell",
         {"STARTING", "ABORTING", "STOPPING", "STOPPED"},
         by_itself,
         {"starting", "start failed"}},
        // The daemon tells its own attempts' failure, once, with its cause.
        {"the daemon's attempts",
         {"STARTING", "ABORTING", "STOPPING", "STOPPED", "STARTING", "ABORTING", "STOPPED"},
         attempts,
         {"starting"}},
        {"a failed attempt, then one that runs",
         {"STARTING", "ABORTING", "STOPPED", "STARTING", "RUNNING"},
         attempts,
         {"starting", "started"}},
        {"two runs",
         {"STARTING", "RUNNING", "STOPPED", "STARTING", "RUNNING", "STOPPED"},
         asked,
         {"starting", "started", "stopped", "starting", "started", "stopped"}},
        {"first told of a stop (events began during it)", {"STOPPING", "STOPPED"}, asked, {}},
        {"frozen and thawed still run",
         {"RUNNING", "FREEZING", "FROZEN", "THAWED", "RUNNING"},
         asked,
         {"started", "frozen", "thawed"}},
    };
    // lines_for builds a fresh cli_seen, so no case carries state into the next.
    for (const auto &c : cases)
        EXPECT_EQ(lines_for(c.notes, c.ctx), c.lines) << c.what;
}

TEST(CliEventsWish, ChangesReadAsWords)
{
    const struct {
        const char *leaf;
        const char *value;
        const char *word;
        const char *shown;
    } cases[] = {
        {"name", "web1", "created", ""},
        {"name", nullptr, "removed", ""},
        {"state", "1", "enabled", ""},
        {"state", "0", "disabled", ""},
        {"state", nullptr, "disabled", ""},
        {"state", "4294967297", "enabled", ""}, // the leaf is a 32-bit integer
        {"bridge-group", "2", "bridge group", "2"},
        {"bridge-group", nullptr, "bridge group", "none"},
        {"area-link", "core", "area link", "core"},
        {"simulator", "1", "simulator", "on"},
        {"simulator", "0", "simulator", "off"},
        {"description", "front", "description", "front"},
        {"other", "x", "set other", "x"},
    };
    for (const auto &c : cases) {
        const cli_wish_words w = cli_events_wish(c.leaf, c.value);
        EXPECT_EQ(w.word, c.word) << c.leaf;
        EXPECT_EQ(w.value, c.shown) << c.leaf;
    }
}

} // namespace
