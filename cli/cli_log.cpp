// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_log.cpp: what the lines LXC wrote for a failed start tell the
 * operator, without the library or a file, so that it can be tested on
 * real logs alone.
 *
 * The daemon makes its start attempts in a row. The first one fails on the
 * real cause; the next one often fails on what the first left behind (its
 * monitor's command socket: "appears to be already running", "Address
 * already in use"), which reads as a cause of its own and is not. So the
 * first attempt's lines are shown, and the rest is counted.
 */
#include "cli.h"

#include <algorithm>

namespace {

/* Text of LXC's messages that end one daemonized start attempt: the
 * asking side saw the start abort, or the start gave up on its command
 * socket. */
constexpr std::string_view attempt_ends[] = {
    "wait_on_daemonized_start",
    "Failed to set up command socket",
};

bool attempt_ends_at(std::string_view line)
{
    return std::any_of(std::begin(attempt_ends), std::end(attempt_ends),
                       [&](std::string_view end) { return line.find(end) != line.npos; });
}

/* A message of LXC's that names what the operator must do, and the
 * advice. */
struct log_hint {
    std::string_view message;
    std::string_view hint;
};

constexpr log_hint hints[] = {
    {"Failed to write AppArmor profile",
     "the kernel's AppArmor is on but LXC cannot load its profile: install the apparmor "
     "package (apt install apparmor) and start the container again"},
    /* A container with LXC's generated profile meets this one instead. */
    {"apparmor_parser not available",
     "the kernel's AppArmor is on but LXC cannot load its profile: install the apparmor "
     "package (apt install apparmor) and start the container again"},
};

} // namespace

std::string_view cli_log_message(std::string_view line)
{
    for (int field = 0; field < 3; field++) {
        const size_t blank = line.find(' ');
        if (blank == std::string_view::npos)
            return line;
        line.remove_prefix(blank + 1);
    }
    return line;
}

cli_log_attempts cli_log_split(const std::vector<std::string> &lines)
{
    cli_log_attempts out;
    if (lines.empty())
        return out;
    out.count = 1;
    bool first_done = false;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string_view message = cli_log_message(lines[i]);
        /* Without an end marker, a message the first attempt already
         * wrote begins the next one. */
        if (!first_done && std::any_of(out.first.begin(), out.first.end(), [&](const auto &l) {
                return cli_log_message(l) == message;
            }))
            first_done = true;
        if (!first_done)
            out.first.push_back(lines[i]);
        if (attempt_ends_at(message)) {
            first_done = true;
            if (i + 1 < lines.size())
                out.count++;
        }
    }
    return out;
}

std::string cli_log_hint(const std::vector<std::string> &lines)
{
    for (const log_hint &h : hints)
        for (const std::string &line : lines)
            if (line.find(h.message) != std::string::npos)
                return std::string(h.hint);
    return "";
}
