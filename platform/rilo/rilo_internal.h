/*
 * rilo_internal.h: what the RPC library's files and the orvod stand-in share
 * and do not export: descriptor ownership, the frame codec, socket
 * addresses, and orvod's link table and request record.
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

/* The orvod stand-in (orvod*.cpp), which is no part of the library. */
#ifdef RILO_ORVOD

#include <map>

// One link that orvod holds, as it arrived.
struct OrvodLink {
    std::int32_t link_type = 0;
    bool has_area = false;
    std::string area_name;
    std::int32_t vlan_id = 0;
    bool has_vlan_id = false;
    bool has_mtu = false;
    std::uint32_t mtu = 0;
};

struct OrvodState {
    std::map<std::string, OrvodLink, std::less<>> links;  // by interface name
    int record_fd = -1;  // where each request is recorded, or -1
};

// rilo_server_handler of the resource service; data is an OrvodState.
int orvod_links_handle(void *data, unsigned method_index, const ProtobufCMessage *request,
                       ProtobufCBuffer *reply);

// One line telling exactly what arrived: the method's index and name, then
// every field present in request in declaration order, strings quoted with
// their quotes, backslashes and unprintable bytes escaped:
//   5 SetLink ifname="eth1" link_type=3 area_link={area_name="core" vlan_id=7}
std::string orvod_record_line(unsigned method_index, std::string_view method_name,
                              const ProtobufCMessage *request);

#endif /* RILO_ORVOD */
