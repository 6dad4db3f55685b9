// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * rilo_bytes.cpp: the library's growable byte blocks (see rilo_internal.h).
 */
#include "rilo_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

// The move leaves other with null data and zero size and capacity, so its destructor frees nothing
// that this object now owns.
rilo_bytes::rilo_bytes(rilo_bytes &&other) noexcept
    : data(std::exchange(other.data, nullptr)), size(std::exchange(other.size, 0)),
      capacity(std::exchange(other.capacity, 0))
{}

rilo_bytes &rilo_bytes::operator=(rilo_bytes &&other) noexcept
{
    // Without this check, a self-move would free the very block it then takes over.
    if (this != &other) {
        std::free(data);
        data = std::exchange(other.data, nullptr);
        size = std::exchange(other.size, 0);
        capacity = std::exchange(other.capacity, 0);
    }
    return *this;
}

rilo_bytes::~rilo_bytes()
{
    std::free(data);
}

bool rilo_bytes_resize(rilo_bytes &bytes, std::size_t size)
{
    // The block only grows: a smaller size just lowers size and keeps the block. An empty block
    // starts at 64 bytes, so a request for 300 doubles through 128 and 256 to 512.
    if (size > bytes.capacity) {
        // Doubling keeps a run of appends linear.
        std::size_t capacity = bytes.capacity > 0 ? bytes.capacity : 64;
        while (capacity < size)
            capacity = capacity > SIZE_MAX / 2 ? size : capacity * 2;
        void *grown = std::realloc(bytes.data, capacity);
        if (grown == nullptr) {
            // realloc leaves the old block in place on failure, so bytes keeps its data and size.
            errno = ENOMEM;
            return false;
        }
        bytes.data = static_cast<std::uint8_t *>(grown);
        bytes.capacity = capacity;
    }
    bytes.size = size;
    return true;
}

bool rilo_bytes_append(rilo_bytes &bytes, const std::uint8_t *data, std::size_t size)
{
    const std::size_t start = bytes.size;
    // The wrap check runs first, so start + size is only computed when it fits.
    if (size > SIZE_MAX - start || !rilo_bytes_resize(bytes, start + size))
        return false;
    if (size > 0)
        std::memcpy(bytes.data + start, data, size);
    return true;
}
