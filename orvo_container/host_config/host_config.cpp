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

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace {

constexpr std::string_view HOST_CONFIG_USAGE_TEXT =
    "\nUsage:\n"
    "    add <container-name> <ifname> (<area-name> <vlan-id>)\n"
    "    remove <container-name> <ifname\n"
    "    cleanup <ifname>\n";
static_assert(HOST_CONFIG_USAGE_TEXT.size() == 123);

// Carries out a checked command: the file step, then the request. 0 when
// the request succeeded, -1 otherwise.
int host_config_run(const host_config_request &request)
{
    switch (request.verb) {
    case HOST_CONFIG_ADD:
        if (request.area != nullptr)
            area_config_write_area(request.container, request.area);
        else
            area_config_write_link(request.container);
        return orvo_container_host_client_init(request.ifname, true, request.area, request.vlan_id);
    case HOST_CONFIG_REMOVE:
        area_config_truncate(request.container);
        return orvo_container_host_client_init(request.ifname, false, nullptr, 0);
    case HOST_CONFIG_CLEANUP:
        return orvo_container_host_client_init(request.ifname, false, nullptr, 0);
    }
    return -1;
}

} // namespace

void host_config_usage(void)
{
    (void)std::fwrite(HOST_CONFIG_USAGE_TEXT.data(), 1, HOST_CONFIG_USAGE_TEXT.size(), stderr);
}

int main(int argc, char **argv)
{
    (void)interface_init();
    (void)std::signal(SIGTERM, host_config_signal_handler);
    (void)std::signal(SIGINT, host_config_signal_handler);

    if (argc < 2) {
        host_config_usage();
        return 1;
    }
    host_config_request request;
    if (host_config_command_parse(std::span<char *const>(argv, static_cast<std::size_t>(argc)),
                                  &request) == 0 &&
        host_config_run(request) == 0)
        return 0;
    if (errno == EINVAL)
        host_config_usage();
    return 1;
}
