// SPDX-License-Identifier: GPL-2.0-or-later
// The container checksum: the CRC-32 from which a container's serial number
// and MAC address are derived. Its value is part of every container's
// identity, so it must never change.
#include "identity_hook.h"

std::uint32_t container_checksum(std::span<const unsigned char> bytes)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}
