// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_events_seen.cpp: what events makes of LXC's own notifications, the
 * lines lxc-monitor prints for every container of a path:
 *
 *   'NAME' changed state to [STATE]
 *   'NAME' exited with status [N]
 *
 * A run goes STARTING, RUNNING, then (the init's exit status) STOPPING,
 * STOPPED; a start that fails goes STARTING, ABORTING, STOPPING, STOPPED
 * without RUNNING, and an init that ends at once still shows RUNNING. So a
 * STOPPED after RUNNING ends a run: "stopped" when a stop was asked for,
 * else "ended" (it stopped by itself, or from outside); a STOPPED with no
 * RUNNING since STARTING is a failed start, told here only when the daemon
 * is not still making its attempts (it tells their failure itself, once,
 * with its cause). LXC gives the exit status as WEXITSTATUS of the init's
 * wait status: an init killed by a signal reads 0, so 0 is not printed.
 */
#include "cli.h"

#include <cerrno>
#include <cstdlib>

namespace {

constexpr std::string_view STATE_MID = "' changed state to [";
constexpr std::string_view EXIT_MID = "' exited with status [";

/* The name and bracketed text of "'NAME'MID[TEXT]", if line is one. */
bool split_note(std::string_view line, std::string_view mid, std::string_view *name,
                std::string_view *text)
{
    if (line.size() < 2 || line.front() != '\'' || line.back() != ']')
        return false;
    const size_t at = line.rfind(mid);
    if (at == std::string_view::npos || at < 2)
        return false;
    *name = line.substr(1, at - 1);
    const size_t text_at = at + mid.size();
    *text = line.substr(text_at, line.size() - 1 - text_at);
    return !name->empty() && !text->empty();
}

} // namespace

std::optional<cli_lxc_note> cli_events_seen_parse(std::string_view line)
{
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    std::string_view name, text;
    if (split_note(line, STATE_MID, &name, &text)) {
        for (const char c : text)
            if (c < 'A' || c > 'Z')
                return std::nullopt;
        return cli_lxc_note{std::string(name), std::string(text), -1};
    }
    if (split_note(line, EXIT_MID, &name, &text)) {
        if (text.size() > 3)
            return std::nullopt;
        int status = 0;
        for (const char c : text) {
            if (c < '0' || c > '9')
                return std::nullopt;
            status = status * 10 + (c - '0');
        }
        if (status > 255)
            return std::nullopt;
        return cli_lxc_note{std::string(name), "", status};
    }
    return std::nullopt;
}

std::string cli_events_seen_step(cli_seen &seen, const cli_lxc_note &note,
                                 const std::function<cli_seen_context()> &context,
                                 std::string *detail)
{
    detail->clear();
    if (note.state.empty()) {
        seen.exit_status = note.exit_status;
        return "";
    }
    std::string word;
    const std::string &state = note.state;
    if (state == "STARTING") {
        seen.starting = true;
        seen.ran = false;
        seen.exit_status = -1;
        word = "starting";
    } else if (state == "RUNNING") {
        seen.starting = false;
        if (!seen.ran)
            word = "started";
        seen.ran = true;
    } else if (state == "STOPPING") {
        if (seen.ran)
            word = "stopping";
    } else if (state == "STOPPED") {
        if (seen.ran) {
            word = context().stop_asked ? "stopped" : "ended";
        } else if (seen.starting) {
            if (!context().daemon_starting)
                word = "start failed";
        }
        if (!word.empty() && word != "stopped" && seen.exit_status > 0)
            *detail = "exit status " + std::to_string(seen.exit_status);
        seen.starting = false;
        seen.ran = false;
        seen.exit_status = -1;
    } else if (state == "FROZEN") {
        word = "frozen";
    } else if (state == "THAWED") {
        word = "thawed";
    }
    /* The daemon's attempts each show STARTING: one "starting" for them. */
    if (word.empty() || (word == "starting" && seen.last_word == "starting"))
        return "";
    seen.last_word = word;
    return word;
}
