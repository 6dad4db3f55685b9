// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * area_config.cpp: the container's area configuration file,
 * flashfs/.area_config in its directory under /flash/containers/: the
 * container's auto-configuration for the framework (host name, network,
 * the area it joins and the area of its controller).
 *
 * The directory belongs to the container, which can plant symbolic links
 * in it, so the file is reached from the container root the way every
 * file a container can change is (beneath_file.h): no link anywhere below
 * the root is followed, and a planted one makes the open fail instead of
 * sending the write (or the truncation) to a host file. The file holds the
 * area password, so it is created for its owner only.
 */
#include "host_config.h"

#include "beneath_file.h"
#include "c_ptr.h"
#include "container_name.h"
#include "orvo.h"
#include "unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t AREA_CONFIG_MODE = 0600;

// Whether the file operations may act on container: one path component
// whose file path fits. The command line refuses other names before this.
bool area_config_name_usable(const char *container)
{
    return container_name_is_component(container) && area_config_path_fits(container);
}

// Opens container's file for writing (with O_CREAT: created when missing)
// and empties it, without following a symbolic link below the container
// root. The container can plant anything at the file's place: only a
// regular file is opened at all (a FIFO or a device node is refused before
// it is opened, so nothing blocks and no driver runs), and it is emptied
// only once it has been checked. A descriptor, or -1 with errno (EINVAL for
// anything but a regular file or a directory, EISDIR for a directory).
int area_config_open(const char *container, int flags)
{
    // AREA_CONFIG_ROOT is a literal, so its data ends in a zero byte.
    const unique_fd root(::open(AREA_CONFIG_ROOT.data(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root)
        return -1;
    char relative[AREA_CONFIG_PATH_SIZE];
    const int length =
        std::snprintf(relative, sizeof relative, "%s%.*s", container,
                      static_cast<int>(AREA_CONFIG_FILE.size()), AREA_CONFIG_FILE.data());
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof relative) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return beneath_file_open(root.get(), relative, flags | O_WRONLY | O_TRUNC, AREA_CONFIG_MODE);
}

// Opens container's file for a fresh layout, created when missing.
c_file_ptr area_config_create(const char *container)
{
    unique_fd fd(area_config_open(container, O_CREAT));
    if (!fd)
        return nullptr;
    c_file_ptr file(::fdopen(fd.get(), "w"));
    if (file)
        (void)fd.release();
    return file;
}

// The framework network's name; empty when the framework cannot name it.
const char *area_config_network_name()
{
    const char *name = orvo_get_my_network_name();
    return name != nullptr ? name : "";
}

} // namespace

void area_config_write_area(const char *container, const char *area)
{
    if (!area_config_name_usable(container))
        return;
    const std::uint32_t area_id = orvo_get_area_id_from_name(area);
    const char *password = orvo_get_area_password(area_id);
    const std::uint32_t local_id = orvo_get_local_area_id();
    const char *local_name = orvo_get_area_name(local_id);
    if (local_name == nullptr || area_id == 0)
        return;

    c_file_ptr file = area_config_create(container);
    if (!file)
        return;
    std::FILE *f = file.get();
    std::fprintf(f, "CONTAINER_HOSTNAME=%s\n", container);
    std::fprintf(f, "NETWORK_NAME=%s\n", area_config_network_name());
    std::fprintf(f, "CONTROLLER_AREA_NAME=%s\n", local_name);
    std::fprintf(f, "CONTROLLER_AREA_ID=%d\n", static_cast<std::int32_t>(local_id));
    std::fprintf(f, "CONTAINER_AREA_NAME=%s\n", area);
    std::fprintf(f, "CONTAINER_AREA_ID=%d\n", static_cast<std::int32_t>(area_id));
    std::fprintf(f, "SECURE_MODE=%d\n", orvo_get_secure_mode());
    if (password != nullptr)
        std::fprintf(f, "AREA_PASSWORD=\"%d %s\"\n", 8, password);
}

void area_config_write_link(const char *container)
{
    if (!area_config_name_usable(container))
        return;
    c_file_ptr file = area_config_create(container);
    if (!file)
        return;
    std::FILE *f = file.get();
    std::fprintf(f, "CONTAINER_HOSTNAME=%s\n", container);
    std::fprintf(f, "NETWORK_NAME=%s\n", area_config_network_name());
    std::fputs("CONTAINER_LINK=y\n", f);
    std::fprintf(f, "SECURE_MODE=%d\n", orvo_get_secure_mode());
}

void area_config_truncate(const char *container)
{
    if (!area_config_name_usable(container))
        return;
    // Without O_CREAT a missing file stays missing.
    const unique_fd fd(area_config_open(container, 0));
}
