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
 * sending the write (or the truncation) to a host file.
 *
 * The file holds the area password: it is the container root's alone, mode
 * 0600 and owned by the host ids that the container's id map gives its
 * root (container_idmap.cpp), host root for a container without a user
 * namespace. A layout is written only into a file that already is exactly
 * that; any other file at its place (planted by a user of the container,
 * or made before the container had a user namespace) may be open in some
 * process already, and permissions are checked at open only, so it is
 * removed and the layout goes into a new file made for the root.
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

// Whether st is a file that only owner has ever been able to open: owned
// by it, mode 0600 (its group is given no access, so the group does not
// matter), and no other name, whose directory could have let others at it.
bool area_config_owned(const struct stat &st, const container_idmap_root &owner)
{
    return st.st_uid == owner.uid && (st.st_mode & 07777) == AREA_CONFIG_MODE && st.st_nlink == 1;
}

// A new file at name below the directory dir, made for owner alone.
int area_config_make(int dir, const char *name, const container_idmap_root &owner)
{
    unique_fd fd(beneath_file_openat2(dir, name, O_WRONLY | O_CREAT | O_EXCL, AREA_CONFIG_MODE));
    if (!fd)
        return -1;
    // Owner and mode are set before any byte of the layout is written.
    // Neither result is acted on: the file is host root's with at most mode
    // 0600 (the umask only takes bits away) until both succeed, which shuts
    // out everyone but host root. A container without an id map is host
    // root's already, and a file system without owners (vfat) takes its
    // file as it always did.
    if (owner.uid != 0 || owner.gid != 0)
        (void)::fchown(fd.get(), owner.uid, owner.gid);
    (void)::fchmod(fd.get(), AREA_CONFIG_MODE);
    return fd.release();
}

// Opens container's file below root (a descriptor of AREA_CONFIG_ROOT),
// emptied, for a fresh layout readable by owner alone: the file as it is
// when it is owner's already (area_config_owned), else a new one in its
// place. A link, a directory, a FIFO or a device at its place is left alone
// and nothing is opened (errno as for beneath_file_find).
int area_config_open_for(int root, const char *container, const container_idmap_root &owner)
{
    // The file's directory, CONTAINER/flashfs, reached as the file is.
    // (No substr: it can throw, and the tool does without the C++ runtime.)
    constexpr std::size_t slash = AREA_CONFIG_FILE.rfind('/');
    constexpr std::string_view file(AREA_CONFIG_FILE.data() + slash + 1,
                                    AREA_CONFIG_FILE.size() - slash - 1);
    constexpr std::string_view flashfs(AREA_CONFIG_FILE.data(), slash);
    char relative[AREA_CONFIG_PATH_SIZE];
    const int length = std::snprintf(relative, sizeof relative, "%s%.*s", container,
                                     static_cast<int>(flashfs.size()), flashfs.data());
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof relative) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const unique_fd dir(beneath_file_openat2(root, relative, O_PATH | O_DIRECTORY, 0));
    if (!dir)
        return -1;
    // file is the tail of a literal, so its data ends in a zero byte.
    const char *name = file.data();
    for (int attempt = 0; attempt < BENEATH_FILE_ATTEMPTS; attempt++) {
        const unique_fd found(beneath_file_find(dir.get(), name));
        if (!found && errno != ENOENT)
            return -1;
        if (found) {
            struct stat st {};
            if (::fstat(found.get(), &st) != 0)
                return -1;
            if (area_config_owned(st, owner))
                return beneath_file_reopen(found.get(), O_WRONLY | O_TRUNC);
            // Whatever holds the name now goes: the container's own
            // directory, and only a directory there would survive this.
            if (::unlinkat(dir.get(), name, 0) != 0 && errno != ENOENT)
                return -1;
        }
        const int made = area_config_make(dir.get(), name, owner);
        if (made >= 0 || errno != EEXIST)
            return made;
        // Something was put there meanwhile: look again, a bounded number of times.
    }
    return -1;
}

// Opens container's file for a fresh layout, readable by the container's
// root alone. A configuration that does not say who that is leaves the
// file to host root, whom no user of a container with a user namespace is.
c_file_ptr area_config_create(const char *container)
{
    const unique_fd containers(::open(AREA_CONFIG_ROOT.data(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!containers)
        return nullptr;
    container_idmap_root owner;
    if (container_idmap_read(containers.get(), container, &owner) < 0)
        owner = {};
    unique_fd fd(area_config_open_for(containers.get(), container, owner));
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
