/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * host_config.h: what the area-link tool's files share: the area
 * configuration file (area_config.cpp), the link configuration client and
 * the signal handler (host_client.cpp), and the command line
 * (host_config.cpp).
 */
#ifndef HOST_CONFIG_H
#define HOST_CONFIG_H

#include <cstddef>
#include <cstdint>
#include <string_view>

/* area_config.cpp */

// Directory that holds one directory per container.
inline constexpr std::string_view area_config_root = "/flash/containers/";

// Size of the buffer that holds the file's path, terminator included.
inline constexpr std::size_t area_config_path_size = 512;

// Whether container is usable as the one path component that names its
// directory, and its file's path fits area_config_path_size. The file
// operations below act only on names that pass.
bool area_config_name_valid(std::string_view container);

// Writes the area layout of container for area, unless the area or the
// appliance's own area name is unknown. Failures are not reported: the
// request is made whatever happens to the file.
void area_config_write_area(const char *container, const char *area);

// Writes the link layout (no area) of container. Failures are not reported.
void area_config_write_link(const char *container);

// Empties container's file in place; a missing file stays missing. Failures
// are not reported.
void area_config_truncate(const char *container);

/* host_client.cpp */

// Asks the management daemon to set (add true) or remove the link on
// ifname; with add and an area, into that area with vlan_id. 0 when the
// daemon accepted, -1 otherwise (after printing the daemon's refusal on
// standard output). The client never outlives the call.
int orvo_container_host_client_init(const char *ifname, bool add, const char *area,
                                    std::int32_t vlan_id);

// SIGTERM and SIGINT: closes the client's socket and ends the process with
// status 0.
void host_config_signal_handler(int signo);

/* host_config.cpp */

// Writes the usage text to standard error.
void host_config_usage(void);

#endif /* HOST_CONFIG_H */
