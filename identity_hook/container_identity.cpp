// SPDX-License-Identifier: GPL-2.0-or-later
// Derives a container's serial number and MAC address from its name and lays
// them over the board identity files of its root file system.
//
// The MAC address depends on the name alone and the serial number on the name
// and bytes 1 to 7 of the board serial, so a container keeps its identity
// across restarts. The fixed buffer widths are part of that contract: they
// bound the inputs, and input that does not fit is refused, never cut.
#include "identity_hook.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "beneath_file.h"
#include "unique_fd.h"

namespace {

// Serial and MAC texts: the board serial read into serial text is at most 32
// bytes; the container texts are at most 16 and 17 characters.
constexpr std::size_t CONTAINER_IDENTITY_TEXT_WIDTH = 32;
// Checksum input and both paths.
constexpr std::size_t CONTAINER_IDENTITY_PATH_WIDTH = 128;
// Board serial bytes that must be there: byte 0 is replaced, 1 to 7 are kept.
constexpr std::size_t CONTAINER_IDENTITY_SERIAL_MIN = 8;
// The board identity files below the root file system.
constexpr const char *CONTAINER_IDENTITY_SERIAL_FILE = "sys/devices/board00/serialnumber";
constexpr const char *CONTAINER_IDENTITY_MAC_FILE = "sys/devices/board00/macaddress";

using container_identity_text = std::array<char, CONTAINER_IDENTITY_TEXT_WIDTH>;
using container_identity_path = std::array<char, CONTAINER_IDENTITY_PATH_WIDTH>;

// True when value, formatted with format, fits buffer with its terminator.
template <std::size_t N>
bool container_identity_fits(std::array<char, N> &buffer, const char *format, const char *value)
{
    int length = std::snprintf(buffer.data(), buffer.size(), format, value);
    return length >= 0 && static_cast<std::size_t>(length) < buffer.size();
}

// Lays text over the regular file at relative below root; path names it in
// messages. The overlay goes on the descriptor that was checked, so nothing
// swapped in under the name afterwards can receive it.
int container_identity_override(int root, const char *relative, const char *path, const char *text)
{
    const unique_fd target(beneath_file_find(root, relative));
    if (!target) {
        // A target that is simply missing keeps the message it always had:
        // the bind mount is what found it missing.
        perror(beneath_file_refused(errno) ? path : "mount --bind");
        return -1;
    }
    return override_file(target.get(), text);
}

} // namespace

int container_identity_set(const char *name, const char *rootfs)
{
    container_identity_text serial{};
    container_identity_text mac{};
    container_identity_path checksum_input{};
    container_identity_path serial_path{};
    container_identity_path mac_path{};

    // Checked before anything is opened: a truncated path would overlay some
    // other file, a truncated name would give another container's identity.
    if (!container_identity_fits(checksum_input, "%s\n", name)) {
        errno = ENAMETOOLONG;
        perror("LXC_NAME longer than 126 bytes");
        return -1;
    }
    if (!container_identity_fits(serial_path, "%s/sys/devices/board00/serialnumber", rootfs) ||
        !container_identity_fits(mac_path, "%s/sys/devices/board00/macaddress", rootfs)) {
        errno = ENAMETOOLONG;
        perror("LXC_ROOTFS_MOUNT longer than 94 bytes");
        return -1;
    }

    // The newline is part of the checksum input: every identity ever handed
    // out was derived with it.
    std::uint32_t checksum =
        container_checksum({reinterpret_cast<const unsigned char *>(checksum_input.data()),
                            std::strlen(checksum_input.data())});

    // The root file system is the container owner's: everything below it is
    // reached beneath it, without following any link, and only a regular
    // file is read or overlaid (beneath_file.h). The root itself is LXC's
    // mount point and is opened as named.
    const unique_fd root(open(rootfs, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) {
        perror("Failed to read serial number");
        return -1;
    }
    const ssize_t got = beneath_file_read(root.get(), CONTAINER_IDENTITY_SERIAL_FILE,
                                          {serial.data(), serial.size()});
    if (got < 0) {
        perror(beneath_file_refused(errno) ? serial_path.data() : "Failed to read serial number");
        return -1;
    }
    if (static_cast<std::size_t>(got) < CONTAINER_IDENTITY_SERIAL_MIN) {
        perror("Failed to read serial number");
        return -1;
    }

    // "C" marks a container serial; the checksum digits end the text at
    // byte 8, dropping whatever the board serial had beyond.
    serial[0] = 'C';
    std::snprintf(serial.data() + CONTAINER_IDENTITY_SERIAL_MIN,
                  serial.size() - CONTAINER_IDENTITY_SERIAL_MIN, "%X", checksum);

    // d6: locally administered, unicast.
    std::snprintf(mac.data(), mac.size(), "%02x-%02x-%02x-%02x-%02x-%02x", 0xd6u, 0x00u,
                  (checksum >> 24) & 0xffu, (checksum >> 16) & 0xffu, (checksum >> 8) & 0xffu,
                  checksum & 0xffu);

    if (container_identity_override(root.get(), CONTAINER_IDENTITY_SERIAL_FILE, serial_path.data(),
                                    serial.data()) != 0)
        return -1;
    return container_identity_override(root.get(), CONTAINER_IDENTITY_MAC_FILE, mac_path.data(),
                                       mac.data());
}
