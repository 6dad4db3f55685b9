/* SPDX-License-Identifier: GPL-2.0-or-later */
// Internal interface of orvo_container_identity, the LXC mount hook that gives
// every container a serial number and a MAC address of its own, derived from
// its name, by laying read-only files over the board identity files that the
// container's root file system shows below sys/devices/board00/.
#ifndef ORVO_IDENTITY_HOOK_H
#define ORVO_IDENTITY_HOOK_H

#include <cstdint>
#include <span>

// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, initial value
// 0xFFFFFFFF, result complemented) over bytes. Computed bit by bit: the input
// is at most 127 bytes once per container start, so a lookup table would buy
// nothing.
std::uint32_t container_checksum(std::span<const unsigned char> bytes);

// Lays the container serial number and MAC address derived from name over
// rootfs/sys/devices/board00/serialnumber and .../macaddress, each a read-only
// bind mount. Returns 0 when both overlays are in place, -1 otherwise, after a
// message on standard error. A name longer than 126 bytes or a rootfs longer
// than 94 bytes is refused before anything is opened. Both files are reached
// beneath rootfs without following links, and anything there but a regular
// file is refused with a message naming it (beneath_file.h). An overlay made
// before a later failure stays in place: nothing is ever unmounted.
int container_identity_set(const char *name, const char *rootfs);

// Lays a read-only file holding the characters of text over the file that the
// descriptor target holds (an O_PATH descriptor will do): a bind mount that is
// read-only before it is attached. Returns 0 on success, -1 after its own
// message. The temporary file's name in /tmp is removed on every path; the
// mounted file lives on at target.
int override_file(int target, const char *text);

#endif // ORVO_IDENTITY_HOOK_H
