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

#include "c_ptr.h"
#include "container_name.h"
#include "orvo.h"
#include "unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
// without following a symbolic link below the container root, and empties
// it. The container can plant anything at the file's place: the open does
// not block (a FIFO without a reader fails at once, one with a reader is
// opened) and only a regular file is accepted, which is why the emptying
// is done on the open descriptor rather than by O_TRUNC. A descriptor, or
// -1 with errno (EINVAL for anything but a regular file).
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
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    how.mode = (flags & O_CREAT) ? AREA_CONFIG_MODE : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename raced the walk and the kernel could not vouch for
    // it; worth another try or two, not a loop without end.
    unique_fd fd;
    for (int attempt = 0; attempt < 3 && !fd; attempt++) {
        fd.reset(static_cast<int>(::syscall(SYS_openat2, root.get(), relative, &how, sizeof how)));
        if (!fd && errno != EAGAIN)
            return -1;
    }
    if (!fd)
        return -1;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    if (::fcntl(fd.get(), F_SETFL, 0) != 0 || ::ftruncate(fd.get(), 0) != 0)
        return -1;
    return fd.release();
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
