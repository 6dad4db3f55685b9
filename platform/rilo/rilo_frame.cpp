// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * rilo_frame.cpp: length-prefixed frames of packed protobuf-c messages on a
 * stream socket: packing and decoding in memory (the server's non-blocking
 * connections) and whole-frame writes and reads on a blocking socket (the
 * client).
 */
#include "rilo_internal.h"

#include <cerrno>
#include <sys/socket.h>

namespace {

// Sends all of data; MSG_NOSIGNAL so that a vanished peer is an EPIPE error
// rather than a signal that kills the caller.
int rilo_frame_send_all(int fd, const std::uint8_t *data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Receives exactly size bytes. Returns the number received before the peer
// closed (less than size), or -1 with errno.
ssize_t rilo_frame_recv_all(int fd, std::uint8_t *data, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::recv(fd, data + got, size - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

std::uint32_t rilo_frame_length(const std::uint8_t *header)
{
    return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
           (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
}

} // namespace

int rilo_frame_pack(const ProtobufCMessage *message, rilo_bytes &frame)
{
    const std::size_t size = protobuf_c_message_get_packed_size(message);
    if (size > RILO_FRAME_MAX) {
        errno = EMSGSIZE;
        return -1;
    }
    const std::size_t start = frame.size;
    if (!rilo_bytes_resize(frame, start + RILO_FRAME_HEADER + size))
        return -1;
    std::uint8_t *header = frame.data + start;
    header[0] = static_cast<std::uint8_t>(size >> 24);
    header[1] = static_cast<std::uint8_t>(size >> 16);
    header[2] = static_cast<std::uint8_t>(size >> 8);
    header[3] = static_cast<std::uint8_t>(size);
    protobuf_c_message_pack(message, header + RILO_FRAME_HEADER);
    return 0;
}

int rilo_frame_decode(const std::uint8_t *data, std::size_t size, std::size_t *frame_size)
{
    if (size < RILO_FRAME_HEADER) {
        *frame_size = RILO_FRAME_HEADER;
        return 0;
    }
    const std::uint32_t length = rilo_frame_length(data);
    if (length > RILO_FRAME_MAX) {
        errno = EPROTO;
        return -1;
    }
    *frame_size = RILO_FRAME_HEADER + length;
    return size >= *frame_size ? 1 : 0;
}

int rilo_frame_write(int fd, const ProtobufCMessage *message)
{
    rilo_bytes frame;
    if (rilo_frame_pack(message, frame) != 0)
        return -1;
    return rilo_frame_send_all(fd, frame.data, frame.size);
}

int rilo_frame_read(int fd, rilo_bytes &payload)
{
    std::uint8_t header[RILO_FRAME_HEADER];
    ssize_t got = rilo_frame_recv_all(fd, header, sizeof header);
    if (got < 0)
        return -1;
    if (got == 0)
        return 1;
    std::size_t frame_size = 0;
    if (static_cast<std::size_t>(got) < sizeof header ||
        rilo_frame_decode(header, sizeof header, &frame_size) < 0) {
        errno = EPROTO;
        return -1;
    }
    const std::size_t size = frame_size - RILO_FRAME_HEADER;
    if (!rilo_bytes_resize(payload, size))
        return -1;
    got = rilo_frame_recv_all(fd, payload.data, size);
    if (got < 0)
        return -1;
    if (static_cast<std::size_t>(got) < size) {
        errno = EPROTO;
        return -1;
    }
    return 0;
}
