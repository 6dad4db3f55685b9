// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * host_config.cpp: orvo_container_host_config, the area-link tool. Another
 * part of the appliance runs it with one command; it brings the container's
 * area configuration file up to date and then asks the management daemon to
 * set up or remove the link on a host interface:
 *
 *   add CONTAINER IFNAME [AREA VLAN]   write the file, set the link
 *   remove CONTAINER IFNAME            empty the file, remove the link
 *   cleanup IFNAME                     remove the link
 *
 * The exit status is the request's alone: 0 when the daemon accepted it, 1
 * otherwise, and 0 when SIGTERM or SIGINT ends the run.
 */
#include "host_config.h"

#include "interface.h"
#include "resource_rilo_api.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace {

constexpr std::string_view host_config_usage_text =
    "\nUsage:\n"
    "    add <container-name> <ifname> (<area-name> <vlan-id>)\n"
    "    remove <container-name> <ifname\n"
    "    cleanup <ifname>\n";
static_assert(host_config_usage_text.size() == 123);

// A command's arguments, after the program name and the command word.
using Args = std::span<char *const>;

int host_config_add(Args args)
{
    const char *container = args[0];
    const char *ifname = args[1];
    if (args.size() == 2) {
        area_config_write_link(container);
        return orvo_container_host_client_init(ifname, true, nullptr, 0);
    }
    const char *area = args[2];
    // The number is judged as strtol gives it, before any narrowing, so that
    // 4294967298 cannot wrap round to 2.
    const long vlan_id = std::strtol(args[3], nullptr, 10);
    if (vlan_id < CML_ORVO_RESOURCE_VLAN_ID_MIN || vlan_id > CML_ORVO_RESOURCE_VLAN_ID_MAX)
        return -1;
    area_config_write_area(container, area);
    return orvo_container_host_client_init(ifname, true, area, static_cast<std::int32_t>(vlan_id));
}

int host_config_remove(Args args)
{
    area_config_truncate(args[0]);
    return orvo_container_host_client_init(args[1], false, nullptr, 0);
}

int host_config_cleanup(Args args)
{
    return orvo_container_host_client_init(args[0], false, nullptr, 0);
}

struct HostConfigCommand {
    std::string_view word;
    std::array<std::size_t, 2> counts; // accepted argument counts, 0: none
    bool names_container;              // first argument is a container name
    int (*run)(Args args);
};

// Counts include the program name and the command word.
constexpr std::array<HostConfigCommand, 3> host_config_commands{{
    {"add", {4, 6}, true, host_config_add},
    {"remove", {4, 0}, true, host_config_remove},
    {"cleanup", {3, 0}, false, host_config_cleanup},
}};

// Runs the command that argv names. 0 when the request succeeded; -1
// otherwise, with errno EINVAL when the command line is wrong.
int host_config_run(std::span<char *const> argv)
{
    const std::string_view word = argv[1];
    const HostConfigCommand *command = nullptr;
    for (const HostConfigCommand &c : host_config_commands) {
        if (c.word == word) {
            command = &c;
            break;
        }
    }
    if (command == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (argv.size() != command->counts[0] && argv.size() != command->counts[1]) {
        errno = EINVAL;
        return -1;
    }
    // The name becomes one component of a path: refuse anything that is not
    // exactly one, or whose path would not fit, before acting on it.
    if (command->names_container && !area_config_name_valid(argv[2])) {
        errno = EINVAL;
        return -1;
    }
    return command->run(argv.subspan(2));
}

} // namespace

void host_config_usage(void)
{
    std::fwrite(host_config_usage_text.data(), 1, host_config_usage_text.size(), stderr);
}

int main(int argc, char **argv)
{
    interface_init();
    std::signal(SIGTERM, host_config_signal_handler);
    std::signal(SIGINT, host_config_signal_handler);

    if (argc < 2) {
        host_config_usage();
        return 1;
    }
    if (host_config_run(std::span<char *const>(argv, static_cast<std::size_t>(argc))) == 0)
        return 0;
    if (errno == EINVAL)
        host_config_usage();
    return 1;
}
