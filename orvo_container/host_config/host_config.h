/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * host_config.h: what the area-link tool's files share: the command line
 * (host_config_command.cpp), the area configuration file
 * (area_config.cpp), the link configuration client and the signal handler
 * (host_client.cpp), and the program (host_config.cpp).
 */
#ifndef HOST_CONFIG_H
#define HOST_CONFIG_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <sys/types.h>

/* area_config.cpp */

// Directory that holds one directory per container.
inline constexpr std::string_view AREA_CONFIG_ROOT = "/flash/containers/";

// The file below a container's directory.
inline constexpr std::string_view AREA_CONFIG_FILE = "/flashfs/.area_config";

// Size of the buffer that holds the file's path, terminator included.
inline constexpr std::size_t AREA_CONFIG_PATH_SIZE = 512;

// Whether the file's path for container fits AREA_CONFIG_PATH_SIZE. The
// path is "<root>/<name>/flashfs/.area_config"; the root already ends in a
// slash, so the path carries two there.
inline bool area_config_path_fits(std::string_view container)
{
    return AREA_CONFIG_ROOT.size() + 1 + container.size() + AREA_CONFIG_FILE.size() <
           AREA_CONFIG_PATH_SIZE;
}

// Writes the area layout of container for area, unless the area or the
// appliance's own area name is unknown. Failures are not reported: the
// request is made whatever happens to the file.
void area_config_write_area(const char *container, const char *area);

// Writes the link layout (no area) of container. Failures are not reported.
void area_config_write_link(const char *container);

// Empties container's file in place; a missing file stays missing. Failures
// are not reported.
void area_config_truncate(const char *container);

/* container_idmap.cpp */

// The host ids of a container's root: what its LXC configuration maps
// container user id 0 and group id 0 to. Host root for a container without
// a user namespace.
struct container_idmap_root {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Reads the lxc.idmap entries of config (the text of an LXC configuration
// file). 1 with *root set when they map container root's user and group id;
// 0 with *root host root when there are none in force; -1 when an entry is
// not one LXC would take, maps container id 0 twice, or the entries leave
// container root unmapped. *root changes only on 0 or 1.
int container_idmap_parse(std::string_view config, container_idmap_root *root);

// The same for the configuration file CONTAINER/config below the
// directory containers (a descriptor of AREA_CONFIG_ROOT), read beneath it
// without following links. A missing file counts as one without entries
// (0); a file that cannot be read, is larger than any LXC configuration or
// is refused by container_idmap_parse gives -1 with errno.
int container_idmap_read(int containers, const char *container, container_idmap_root *root);

/* host_config_command.cpp */

enum host_config_verb {
    HOST_CONFIG_ADD,
    HOST_CONFIG_REMOVE,
    HOST_CONFIG_CLEANUP,
};

// One command line, checked: what to do and with what. The texts point into
// the command line.
struct host_config_request {
    host_config_verb verb = HOST_CONFIG_CLEANUP;
    const char *container = nullptr; // null for cleanup
    const char *ifname = nullptr;
    const char *area = nullptr; // null unless add names an area
    std::int32_t vlan_id = 0;   // 0 unless add names an area
};

// Checks argv (program name, command word, arguments) and fills *request.
// 0 on success; -1 with errno EINVAL for a wrong command line (unknown word,
// wrong count, a container name that is not one path component or whose
// file path would not fit); -1 with errno as the conversion left it for a
// VLAN id outside 2..4094. *request changes only on success.
int host_config_command_parse(std::span<char *const> argv, host_config_request *request);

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
