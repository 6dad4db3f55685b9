// SPDX-License-Identifier: GPL-2.0-or-later
// Overlays one board identity file with a read-only file of our own.
//
// The overlay is a file made in /tmp and bind-mounted over the target; once
// mounted, its name in /tmp is removed, so nothing is left behind and the
// content stays reachable only through the mount.
//
// Both ends are descriptors, never names looked up again: the mount is
// cloned from the temporary file's descriptor (open_tree), made read-only
// while still detached (mount_setattr) and attached on the target's
// descriptor (move_mount). The target is the file that its caller checked
// below the container's root; whatever the container has since renamed or
// linked at that name, the overlay lands on that file and nowhere else. And
// because it is read-only before it is attached, there is no moment at which
// a writable overlay is in place.
#include "identity_hook.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "unique_fd.h"

namespace {

// Owns the temporary file from the moment mkstemp made it: the descriptor
// closes with its owner and the name is removed on every way out, success
// included.
struct override_file_temp {
    unique_fd fd;
    const char *path;

    override_file_temp(int temp_fd, const char *temp_path) : fd(temp_fd), path(temp_path) {}
    override_file_temp(const override_file_temp &) = delete;
    override_file_temp &operator=(const override_file_temp &) = delete;
    ~override_file_temp() { (void)unlink(path); }
};

} // namespace

int override_file(int target, const char *text)
{
    char temp_path[] = "/tmp/.override-XXXXXX";
    int fd = mkostemp(temp_path, O_CLOEXEC);
    if (fd < 0) {
        perror("mkstemp");
        return -1;
    }
    override_file_temp temp{fd, temp_path};

    // Read-only before any byte is in it; a failure here still leaves the
    // read-only mount below as the guard, so the result is not acted on.
    (void)fchmod(temp.fd.get(), 0444);

    std::size_t length = std::strlen(text);
    ssize_t written = write(temp.fd.get(), text, length);
    if (written <= 0) {
        perror("write");
        return -1;
    }
    // A short write would lay a cut-off identity over the board file and call
    // it success; it is a failure like any other.
    if (static_cast<std::size_t>(written) != length) {
        errno = EIO;
        perror("write");
        return -1;
    }

    const unique_fd tree(
        open_tree(temp.fd.get(), "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH));
    if (!tree) {
        perror("mount --bind");
        return -1;
    }
    mount_attr read_only{};
    read_only.attr_set = MOUNT_ATTR_RDONLY;
    if (mount_setattr(tree.get(), "", AT_EMPTY_PATH, &read_only, sizeof read_only) != 0) {
        perror("mount --bind");
        return -1;
    }
    if (move_mount(tree.get(), "", target, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) !=
        0) {
        perror("mount --bind");
        return -1;
    }
    return 0;
}
