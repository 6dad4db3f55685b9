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

// Whether method_index names a method of service.
bool rilo_method_valid(const ProtobufCServiceDescriptor *service, unsigned method_index);

#endif /* RILO_INTERNAL_H */
