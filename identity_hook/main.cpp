// SPDX-License-Identifier: GPL-2.0-or-later
// orvo_container_identity: run by LXC as a container's mount hook. Takes the
// container name and root-fs mount point from the hook environment and gives
// the container its own serial number and MAC address. Arguments are ignored.
// Exit status 0 when both overlays are in place, 1 otherwise.
#include "identity_hook.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

int main()
{
    // Both are read before either is tested. Empty counts as set.
    const char *name = std::getenv("LXC_NAME");
    const char *rootfs = std::getenv("LXC_ROOTFS_MOUNT");
    if (name == nullptr) {
        errno = EINVAL;
        perror("LXC_NAME not set");
        return EXIT_FAILURE;
    }
    if (rootfs == nullptr) {
        errno = EINVAL;
        perror("LXC_ROOTFS_MOUNT not set");
        return EXIT_FAILURE;
    }
    return container_identity_set(name, rootfs) == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
