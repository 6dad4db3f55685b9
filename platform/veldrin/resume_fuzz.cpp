// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * resume_fuzz.cpp: resumed watches end to end in one process. The input is
 * request frames as a client sends them (sets, prunes, and watches that
 * resume from any revision, part and store, on the notification stream
 * whose token is 1), handled as the server handles them, each followed by
 * the end of a round; the stream's bytes are decoded and filtered as the
 * client does. Whatever comes, every registration hears each change at
 * most once and in order (the client's filter never has to drop one), a
 * reset only moves it on, and the stream is never dropped for backing up.
 */
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client.h"
#include "server.h"

namespace {

server_conn *resume_fuzz_conn(server &srv, unique_fd &peer)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) < 0)
        abort();
    peer = unique_fd(pair[1]);
    auto conn = std::make_unique<server_conn>();
    conn->fd = unique_fd(pair[0]);
    conn->pid = getpid();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = uint32_t(pair[0]);
    if (epoll_ctl(srv.epoll.get(), EPOLL_CTL_ADD, pair[0], &ev) < 0)
        abort();
    conn->events = EPOLLIN;
    server_conn *raw = conn.get();
    srv.conns.emplace(pair[0], std::move(conn));
    return raw;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    server srv;
    srv.epoll = unique_fd(epoll_create1(EPOLL_CLOEXEC));
    srv.store.id = 2;
    srv.window.max_bytes = 4096; /* small, so that resumes fall out of it */
    if (!srv.epoll)
        abort();
    unique_fd stream_peer, call_peer, bell_r;
    server_conn *stream = resume_fuzz_conn(srv, stream_peer);
    server_conn *call = resume_fuzz_conn(srv, call_peer);
    int bell[2];
    if (pipe2(bell, O_CLOEXEC | O_NONBLOCK) < 0)
        abort();
    bell_r = unique_fd(bell[0]);
    stream->bell = unique_fd(bell[1]);
    stream->token = 1;
    srv.streams.push_back(stream);

    std::map<uint32_t, client_position> places; /* the client's, by registration */
    std::string in;
    char chunk[65536];
    std::string_view rest(reinterpret_cast<const char *>(data), size);
    while (!rest.empty()) {
        int64_t len = frame_length(rest);
        if (len < 0 || size_t(len) > rest.size() - FRAME_HEADER_BYTES)
            break;
        std::string_view payload = rest.substr(FRAME_HEADER_BYTES, size_t(len));
        rest.remove_prefix(FRAME_HEADER_BYTES + size_t(len));
        request_ptr req(veldrin__request__unpack(
            nullptr, payload.size(), reinterpret_cast<const uint8_t *>(payload.data())));
        if (!req)
            continue;
        int32_t op = pb_request_op(*req);
        bool new_watch = op == VELDRIN__REQUEST__OP__WATCH && req->has_watch &&
                         !places.count(req->watch) && stream->watches.size() < WATCHES_MAX;
        size_t before = stream->watches.size();
        (void)server_request_handle(srv, *call, *req);
        if (new_watch && stream->watches.size() > before) {
            client_position &p = places[req->watch];
            if (req->has_resume)
                p = client_position{true, req->resume,
                                    req->has_resume_part ? req->resume_part : CLIENT_WHOLE};
        }
        if (op == VELDRIN__REQUEST__OP__UNWATCH && req->has_watch)
            places.erase(req->watch);
        /* The end of a round, with the stream's socket drained as the
         * client reads it. */
        for (int turn = 0; turn < 64; turn++) {
            stream->dirty = true;
            server_loop_flush_streams(srv);
            bool more = server_resume_feed(srv, *stream);
            server_loop_flush_streams(srv);
            if (stream->closing)
                abort(); /* a resume overran the stream's bound */
            ssize_t n;
            bool got = false;
            while ((n = recv(stream_peer.get(), chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
                in.append(chunk, size_t(n));
                got = true;
            }
            while (recv(call_peer.get(), chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
            }
            bool decoded = client_events_decode(in, [&](const Veldrin__Event &ev) {
                for (size_t i = 0; i < ev.n_watches; i++) {
                    auto it = places.find(ev.watches[i]);
                    if (it != places.end() && !client_events_accept(it->second, ev))
                        abort(); /* heard twice, or out of order */
                }
            });
            if (!decoded)
                abort(); /* the server sent what no client takes */
            if (!more && !got && stream->out.size() == stream->out_at)
                break;
        }
    }
    return 0;
}
