// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * host_config_command.cpp: the tool's command line, checked before anything
 * is written or sent: the command word, the argument count, the container
 * name and the VLAN id.
 */
#include "host_config.h"

#include "container_name.h"
#include "resource_rilo_api.h"

#include <array>
#include <cerrno>
#include <cstdlib>

namespace {

struct host_config_command {
    std::string_view word;
    host_config_verb verb;
    std::array<std::size_t, 2> counts; // accepted argument counts, 0: none
    bool names_container;              // first argument is a container name
};

// Compared in this order, exactly, case included. Counts include the
// program name and the command word.
constexpr std::array<host_config_command, 3> HOST_CONFIG_COMMANDS{{
    {"add", HOST_CONFIG_ADD, {4, 6}, true},
    {"remove", HOST_CONFIG_REMOVE, {4, 0}, true},
    {"cleanup", HOST_CONFIG_CLEANUP, {3, 0}, false},
}};

const host_config_command *host_config_command_find(std::string_view word)
{
    for (const host_config_command &c : HOST_CONFIG_COMMANDS) {
        if (c.word == word)
            return &c;
    }
    return nullptr;
}

} // namespace

int host_config_command_parse(std::span<char *const> argv, host_config_request *request)
{
    if (argv.size() < 2) {
        errno = EINVAL;
        return -1;
    }
    const host_config_command *command = host_config_command_find(argv[1]);
    if (command == nullptr ||
        (argv.size() != command->counts[0] && argv.size() != command->counts[1])) {
        errno = EINVAL;
        return -1;
    }
    const std::span<char *const> args = argv.subspan(2);
    host_config_request parsed;
    parsed.verb = command->verb;
    if (command->names_container) {
        // The name becomes one component of a path: refuse anything that is
        // not exactly one, or whose path would not fit, before acting on it.
        parsed.container = args[0];
        if (!container_name_is_component(parsed.container) ||
            !area_config_path_fits(parsed.container)) {
            errno = EINVAL;
            return -1;
        }
        parsed.ifname = args[1];
    } else {
        parsed.ifname = args[0];
    }
    if (args.size() == 4) {
        // The number is judged as strtol gives it, before any narrowing, so
        // that 4294967298 cannot wrap round to 2.
        const long vlan_id = std::strtol(args[3], nullptr, 10);
        if (vlan_id < CML_ORVO_RESOURCE_VLAN_ID_MIN || vlan_id > CML_ORVO_RESOURCE_VLAN_ID_MAX)
            return -1;
        parsed.area = args[2];
        parsed.vlan_id = static_cast<std::int32_t>(vlan_id);
    }
    *request = parsed;
    return 0;
}
