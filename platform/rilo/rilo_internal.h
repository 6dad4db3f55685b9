/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * rilo_internal.h: what the RPC library's files and the orvod stand-in share
 * and do not export: descriptor ownership, the frame codec and socket
 * addresses. orvod's own declarations are in orvod.h.
 */
#ifndef RILO_INTERNAL_H
#define RILO_INTERNAL_H

#include "rilo.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#define RILO_EXPORT __attribute__((visibility("default")))

// Owns one file descriptor; closes it when it goes.
struct UniqueFd {
    int fd = -1;

    UniqueFd() = default;
    explicit UniqueFd(int f) : fd(f) {}
    UniqueFd(UniqueFd &&other) noexcept : fd(std::exchange(other.fd, -1)) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other) {
            reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    explicit operator bool() const { return fd >= 0; }
    int get() const { return fd; }
    int release() { return std::exchange(fd, -1); }
    void reset()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

// Frees a message that protobuf-c unpacked with its default allocator;
// Message is ProtobufCMessage or a generated message type, which begins
// with one.
struct RiloUnpackedFree {
    template <typename Message>
    void operator()(Message *message) const
    {
        protobuf_c_message_free_unpacked(reinterpret_cast<ProtobufCMessage *>(message), nullptr);
    }
};
template <typename Message>
using RiloUnpackedPtr = std::unique_ptr<Message, RiloUnpackedFree>;

/* rilo_frame.cpp: a frame is a 4-byte big-endian payload length, then the
 * payload. Lengths above rilo_frame_max are refused on both sides, before
 * anything is allocated for them. */
inline constexpr std::size_t rilo_frame_max = 1u << 20;

// Packs message into one frame and writes it whole. 0, or -1 with errno
// (EMSGSIZE when the packed message exceeds rilo_frame_max).
int rilo_frame_write(int fd, const ProtobufCMessage *message);

// Reads one whole frame's payload into payload. 0 on success; 1 when the peer
// closed the connection before the frame began; -1 with errno otherwise
// (EPROTO for a length above rilo_frame_max or a frame cut short).
int rilo_frame_read(int fd, std::vector<std::uint8_t> &payload);

/* rilo_socket.cpp */

// Socket address of service; false with errno when it cannot be built.
bool rilo_socket_address(const ProtobufCServiceDescriptor *service, sockaddr_un &addr);

// Gives fd's sends and receives each a timeout of seconds. false with errno.
bool rilo_socket_set_timeouts(int fd, time_t seconds);

// Whether a server listens on address, which only a connection proves (a
// socket file alone may be left over from a server that has gone): 1 when a
// new socket connects, 0 when it does not (errno from the connect), -1 with
// errno when no socket could be made to try.
int rilo_socket_probe(const sockaddr_un &address);

// Whether method_index names a method of service.
bool rilo_method_valid(const ProtobufCServiceDescriptor *service, unsigned method_index);

#endif /* RILO_INTERNAL_H */
