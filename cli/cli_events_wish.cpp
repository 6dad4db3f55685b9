// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_events_wish.cpp: a change of a record, as an operator says it: the
 * state leaf is the wish to run ("enabled", "disabled"), the name leaf is
 * the record itself (set when it is made, removed with it), the other
 * settings are named as `set` takes them, in words.
 */
#include "cli.h"

#include "container_state.h"

cli_wish_words cli_events_wish(std::string_view leaf, const char *value)
{
    if (leaf == "name")
        return {value ? "created" : "removed", "", false};
    if (leaf == "state")
        return {container_state_is_start(value) ? "enabled" : "disabled", "", false};
    if (leaf == "simulator")
        return {"simulator", container_state_is_start(value) ? "on" : "off", true};
    const struct {
        std::string_view leaf;
        const char *word;
    } named[] = {
        {"bridge-group", "bridge group"},
        {"area-link", "area link"},
        {"description", "description"},
    };
    for (const auto &n : named)
        if (leaf == n.leaf)
            return {n.word, value ? value : "none", true};
    return {"set " + std::string(leaf), value ? value : "", value != nullptr};
}
