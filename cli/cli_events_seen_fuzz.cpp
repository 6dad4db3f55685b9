// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_events_seen_fuzz.cpp: lines as lxc-monitor may print them (a
 * container's name is any directory name of LXC's path), each parsed and
 * played through one container's run: a parsed note holds a name and a
 * state of capitals or an exit status of a byte.
 */
#include "cli.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    cli_seen seen;
    size_t from = 0;
    while (from <= text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos)
            end = text.size();
        const std::optional<cli_lxc_note> note =
            cli_events_seen_parse(std::string_view(text).substr(from, end - from));
        if (note) {
            if (note->name.empty() || note->exit_status > 255 ||
                (note->state.empty() && note->exit_status < 0))
                __builtin_trap();
            std::string detail;
            (void)cli_events_seen_step(
                seen, *note,
                [&] {
                    return cli_seen_context{text.size() % 2 == 0, false};
                },
                &detail);
        }
        from = end + 1;
    }
    return 0;
}
