// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * server_notify.cpp: the service manager's readiness protocol, one datagram
 * on a UNIX socket, without a library for it.
 */
#include "server_notify.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>

#include "unique_fd.h"

int server_notify_ready()
{
    const char *name = std::getenv("NOTIFY_SOCKET");
    // An unset or empty variable means no manager is listening, so there is nothing to send and
    // nothing fails.
    if (!name || !*name)
        return 0;
    sockaddr_un addr{};
    const size_t len = std::strlen(name);
    // Only a '/' path or an '@' abstract name passes; len < 2 rejects a lone "@" or "/", and len
    // must stay below sun_path's size.
    if ((name[0] != '/' && name[0] != '@') || len < 2 || len >= sizeof addr.sun_path) {
        errno = EINVAL;
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name, len);
    // An abstract address starts with a NUL byte in place of the '@'.
    if (name[0] == '@')
        addr.sun_path[0] = '\0';
    unique_fd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock)
        return -1;
    static const char ready[] = "READY=1";
    // The length counts the name's bytes without a terminator, so "@ab" (len 3) gives offsetof +
    // 3, matching the abstract name exactly.
    const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    // The message excludes ready's trailing NUL.
    if (sendto(sock.get(), ready, sizeof ready - 1, MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr *>(&addr), addr_len) < 0)
        return -1;
    return 0;
}
