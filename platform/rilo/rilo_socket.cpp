// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * rilo_socket.cpp: where a service's socket lives, and what the client and
 * the server do alike with their sockets.
 */
#include "rilo_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>

namespace {

// Directory for the socket files when RILO_SOCKET_DIR is unset or empty.
constexpr const char *RILO_SOCKET_DEFAULT_DIR = "/run/rilo";

} // namespace

// Writes dir/name.sock into buf: with the default directory and a service named cml_orvo.Resource,
// that is /run/rilo/cml_orvo.Resource.sock. Returns 0, or -1 with errno EINVAL or ENAMETOOLONG.
extern "C" RILO_EXPORT int rilo_unix_socket_path(const ProtobufCServiceDescriptor *service,
                                                 char *buf, size_t size)
{
    if (service == nullptr || service->name == nullptr || buf == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const char *dir = std::getenv("RILO_SOCKET_DIR");
    if (dir == nullptr || *dir == '\0')
        dir = RILO_SOCKET_DEFAULT_DIR;
    const int n = std::snprintf(buf, size, "%s/%s.sock", dir, service->name);
    // snprintf returns the length it wanted to write, so n >= size means buf cut the path short.
    // The second test holds the path to what sun_path can take with its terminating NUL, even when
    // buf is larger.
    if (n < 0 || static_cast<size_t>(n) >= size ||
        static_cast<size_t>(n) >= sizeof(sockaddr_un::sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

bool rilo_socket_address(const ProtobufCServiceDescriptor *service, sockaddr_un &addr)
{
    // Zeroed whole, so the bytes after the path are zero; callers pass sizeof addr to bind and
    // connect.
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    return rilo_unix_socket_path(service, addr.sun_path, sizeof addr.sun_path) == 0;
}

bool rilo_socket_set_timeouts(int fd, time_t seconds)
{
    const timeval timeout{seconds, 0};
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0;
}

int rilo_socket_probe(const sockaddr_un &address)
{
    unique_fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe)
        return -1;
    // A blocking connect gives 1 when it succeeds and 0 otherwise; the probe socket is closed
    // either way.
    return ::connect(probe.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) ==
           0;
}

bool rilo_method_valid(const ProtobufCServiceDescriptor *service, unsigned method_index)
{
    return service != nullptr && method_index < service->n_methods;
}
