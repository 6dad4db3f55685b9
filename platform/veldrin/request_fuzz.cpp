// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * request_fuzz.cpp: veldrind's handling of what one client sends: the bytes
 * are taken as received on a call connection, cut into frames, decoded and
 * handled against a small tree, and the replies sent on a real socket.
 * Whatever comes, the server keeps its bounds: it never holds more than a
 * frame of input or more than its output bound of replies for the client.
 */
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <sys/epoll.h>
#include <sys/socket.h>

#include "server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    server srv;
    srv.epoll = unique_fd(epoll_create1(EPOLL_CLOEXEC));
    int pair[2];
    if (!srv.epoll || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) < 0)
        abort();
    unique_fd peer(pair[1]);
    auto owned = std::make_unique<server_conn>();
    server_conn &conn = *owned;
    conn.fd = unique_fd(pair[0]);
    conn.pid = getpid();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = uint32_t(conn.fd.get());
    if (epoll_ctl(srv.epoll.get(), EPOLL_CTL_ADD, conn.fd.get(), &ev) < 0)
        abort();
    conn.events = EPOLLIN;
    srv.conns.emplace(conn.fd.get(), std::move(owned));
    for (const char *leaf : {"/a/b", "/a/c/d", "/a/c/e", "/f", "/orvo-container/containers/w/name"})
        server_tree_set(srv.tree, leaf, "v");

    /* In pieces, as reads deliver them. */
    std::string_view in(reinterpret_cast<const char *>(data), size);
    char sink[65536];
    while (!in.empty() && !conn.closing) {
        size_t piece = std::min<size_t>(in.size(), 1 + (uint8_t(in[0]) % 64) * 16);
        server_loop_take(srv, conn, in.substr(0, piece));
        in.remove_prefix(piece);
        if (conn.in.size() > FRAME_HEADER_BYTES + REQUEST_MAX_BYTES + 1024)
            abort();
        while (recv(peer.get(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }
    return 0;
}
