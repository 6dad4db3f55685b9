/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * container_state.h: how the state leaf of a container's record reads, the
 * same for the daemon that acts on it and the command that reports what it
 * caused. Not installed.
 */
#ifndef ORVO_COMMON_CONTAINER_STATE_H
#define ORVO_COMMON_CONTAINER_STATE_H

#include <cstdint>
#include <cstdlib>

/*
 * True when value asks the container to run: present and, read by strtol
 * base 10 and narrowed to 32 bits, equal to 1. Every other value, absent
 * included, asks it to stop. The narrowing is part of the reading: the
 * leaf holds a 32-bit integer, and a longer text wraps as that integer
 * would.
 */
inline bool container_state_is_start(const char *value)
{
    if (value == nullptr)
        return false;
    return static_cast<int32_t>(std::strtol(value, nullptr, 10)) == 1;
}

#endif
