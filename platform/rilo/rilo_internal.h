/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * rilo_internal.h: what the RPC library's files share and do not export:
 * message ownership, the frame codec, socket addresses and the server's
 * answer to one call. orvod's own declarations are in orvod.h.
 */
#ifndef RILO_INTERNAL_H
#define RILO_INTERNAL_H

#include "rilo.h"
#include "unique_fd.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>

#define RILO_EXPORT __attribute__((visibility("default")))

// Frees a message that protobuf-c unpacked with its default allocator;
// Message is ProtobufCMessage or a generated message type, which begins
// with one.
struct rilo_unpacked_free {
    template <typename Message>
    void operator()(Message *message) const
    {
        protobuf_c_message_free_unpacked(reinterpret_cast<ProtobufCMessage *>(message), nullptr);
    }
};
template <typename Message>
using rilo_unpacked_ptr = std::unique_ptr<Message, rilo_unpacked_free>;

/* rilo_bytes.cpp: a growable block of bytes from malloc. The library keeps
 * to what the C library offers, so that a program loading it does not load
 * the C++ runtime too (most of a short-lived client's start). */
struct rilo_bytes {
    std::uint8_t *data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;

    rilo_bytes() = default;
    rilo_bytes(rilo_bytes &&other) noexcept;
    rilo_bytes &operator=(rilo_bytes &&other) noexcept;
    rilo_bytes(const rilo_bytes &) = delete;
    rilo_bytes &operator=(const rilo_bytes &) = delete;
    ~rilo_bytes();
};

// Makes bytes size long, keeping what it held up to there (new bytes are
// not set). false with errno ENOMEM, bytes unchanged.
bool rilo_bytes_resize(rilo_bytes &bytes, std::size_t size);

// Appends size bytes of data. false with errno ENOMEM, bytes unchanged.
bool rilo_bytes_append(rilo_bytes &bytes, const std::uint8_t *data, std::size_t size);

/* rilo_frame.cpp: a frame is a 4-byte big-endian payload length, then the
 * payload. Lengths above RILO_FRAME_MAX are refused on both sides, before
 * anything is allocated for them. */
inline constexpr std::size_t RILO_FRAME_HEADER = 4;
inline constexpr std::size_t RILO_FRAME_MAX = 1u << 20;

// Packs message into one frame, header included, appended to frame.
// 0, or -1 with errno EMSGSIZE when the packed message exceeds
// RILO_FRAME_MAX, ENOMEM (frame is then unchanged).
int rilo_frame_pack(const ProtobufCMessage *message, rilo_bytes &frame);

// Looks at the size bytes received so far of a frame. 1 when a whole frame
// is there, with *frame_size its size, header included; 0 when more bytes
// are needed, with *frame_size what the frame needs at least (the header
// alone until the header is whole); -1 with errno EPROTO when the header
// announces more than RILO_FRAME_MAX.
int rilo_frame_decode(const std::uint8_t *data, std::size_t size, std::size_t *frame_size);

// Packs message into one frame and writes it whole on a blocking socket.
// 0, or -1 with errno (EMSGSIZE as rilo_frame_pack).
int rilo_frame_write(int fd, const ProtobufCMessage *message);

// Reads one whole frame's payload into payload from a blocking socket. 0 on
// success; 1 when the peer closed the connection before the frame began;
// -1 with errno otherwise (EPROTO for a length above RILO_FRAME_MAX or a
// frame cut short).
int rilo_frame_read(int fd, rilo_bytes &payload);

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

/* rilo_server.cpp */

// The server's answer to one call frame's payload (a packed rilo.Call):
// the whole reply frame (a packed rilo.Result) appended to reply. false
// when the payload breaks the protocol and the connection is to be closed.
bool rilo_server_answer(const rilo_api_descriptor *api, rilo_server_handler handler, void *data,
                        const std::uint8_t *payload, std::size_t size, rilo_bytes &reply);

#endif /* RILO_INTERNAL_H */
