// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * area_config.cpp: the container's area configuration file,
 * flashfs/.area_config in its directory under /flash/containers/: the
 * container's auto-configuration for the framework (host name, network,
 * the area it joins and the area of its controller).
 *
 * The directory belongs to the container, which can plant symbolic links
 * in it, so the file is reached from the container root with openat2 and
 * RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS: no link anywhere below the root is
 * followed, and a planted one makes the open fail instead of sending the
 * write (or the truncation) to a host file. The file holds the area
 * password, so it is created for its owner only.
 */
#include "host_config.h"

#include "orvo.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <memory>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr std::string_view area_config_file = "/flashfs/.area_config";
constexpr mode_t area_config_mode = 0600;

struct FileClose {
    void operator()(std::FILE *file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

// Opens container's file with flags (O_WRONLY, O_CREAT, O_TRUNC) without
// following a symbolic link below the container root. A descriptor, or -1.
int area_config_open(const char *container, int flags)
{
    const std::string root(area_config_root);
    const int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0)
        return -1;
    const std::string relative = std::string(container) + std::string(area_config_file);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOCTTY);
    how.mode = (flags & O_CREAT) ? area_config_mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename raced the walk and the kernel could not vouch for
    // it; worth another try or two, not a loop without end.
    int fd = -1;
    for (int attempt = 0; attempt < 3; attempt++) {
        fd = static_cast<int>(::syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof how));
        if (fd >= 0 || errno != EAGAIN)
            break;
    }
    const int saved = errno;
    ::close(root_fd);
    errno = saved;
    return fd;
}

// Opens container's file for a fresh layout, created when missing.
File area_config_create(const char *container)
{
    const int fd = area_config_open(container, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0)
        return nullptr;
    File file(::fdopen(fd, "w"));
    if (!file)
        ::close(fd);
    return file;
}

// The framework network's name; empty when the framework cannot name it.
const char *area_config_network_name()
{
    const char *name = orvo_get_my_network_name();
    return name != nullptr ? name : "";
}

} // namespace

bool area_config_name_valid(std::string_view container)
{
    if (container.empty() || container == "." || container == ".." ||
        container.find('/') != std::string_view::npos)
        return false;
    // The path is "<root>/<name>/flashfs/.area_config"; the root already ends
    // in a slash, so the path carries two there, as it always has.
    const std::size_t length =
        area_config_root.size() + 1 + container.size() + area_config_file.size();
    return length < area_config_path_size;
}

void area_config_write_area(const char *container, const char *area)
{
    if (!area_config_name_valid(container))
        return;
    const std::uint32_t area_id = orvo_get_area_id_from_name(area);
    const char *password = orvo_get_area_password(area_id);
    const std::uint32_t local_id = orvo_get_local_area_id();
    const char *local_name = orvo_get_area_name(local_id);
    if (local_name == nullptr || area_id == 0)
        return;

    File file = area_config_create(container);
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
    if (!area_config_name_valid(container))
        return;
    File file = area_config_create(container);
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
    if (!area_config_name_valid(container))
        return;
    // Opening with O_TRUNC and without O_CREAT empties the file in place and
    // leaves a missing one missing.
    const int fd = area_config_open(container, O_WRONLY | O_TRUNC);
    if (fd >= 0)
        ::close(fd);
}
