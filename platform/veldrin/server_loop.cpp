// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * server_loop.cpp: veldrind's one thread. An epoll loop over the listening
 * socket, a signalfd for SIGTERM and SIGINT, and every client; requests are
 * handled in the order they arrive, one whole frame at a time.
 *
 * What a client can make the server hold is bounded: its unhandled input by
 * one frame of at most REQUEST_MAX_BYTES bytes; its unsent replies by backpressure
 * (its input is not read while more than OUT_HIGH_BYTES bytes wait to be sent);
 * the changes queued for a notification stream by STREAM_BACKLOG_MAX_BYTES, past
 * which the stream is dropped with a log line, since blocking the writers
 * behind one slow reader would stall every client of the store.
 *
 * A stream comes with a doorbell, the write end of a pipe whose read end is
 * the client's notification descriptor. Every write of changes to a stream
 * is followed by one byte on its doorbell, so the client's own thread wakes
 * straight from the server and finds the changes already in its socket.
 *
 * Nothing leaves the server before the writes it tells of are durable: a
 * reply or a change is held on its connection until the journal holds
 * every write up to the one the reply or change was made after, and so is
 * all that was queued after it on the same connection. At the end of each
 * round the loop flushes the journal once (server_store_commit) and then
 * sends what the round held; the requests that came meanwhile are the
 * next round, and share the next flush. A write that finds the journal
 * full is put off, its request left unread in its connection, until the
 * store has room.
 */
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>

#include "server.h"

namespace {

constexpr size_t OUT_HIGH_BYTES = 1u << 20;
constexpr size_t STREAM_BACKLOG_MAX_BYTES = 16u << 20;
constexpr size_t READ_CHUNK_BYTES = 65536;
/* Out of descriptors with none to give back: how long until the listener
 * is watched again, as no connection may close to say there is room. */
constexpr time_t LISTEN_RETRY_S = 1;

/* Epoll keys: a connection's descriptor, or for its reply socket the same
 * with this bit set. */
constexpr uint64_t REPLY_SIDE = uint64_t(1) << 32;

/* Logs a failure of the loop's own set-up or wait, with errno's reason,
 * and returns it as a negative errno value: read before the log line,
 * which may change errno, so that a failure can never come back as 0. */
int server_loop_fail(const char *what)
{
    int e = errno ? errno : EIO;
    server_log("%s: %s", what, strerror(e));
    return -e;
}

/* Registers want for fd under key, if it is not what *have says. */
bool server_loop_want(server &srv, int fd, uint64_t key, uint32_t want, uint32_t *have)
{
    if (want == *have)
        return true;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = key;
    if (epoll_ctl(srv.epoll.get(), EPOLL_CTL_MOD, fd, &ev) < 0)
        return false;
    *have = want;
    return true;
}

void server_loop_interest(server &srv, server_conn &conn)
{
    /* A stream never sends after subscribing, but is still read, to see
     * it close. Other connections are not read while their replies back
     * up. */
    size_t pending = conn.out.size() - conn.out_at;
    uint32_t in = conn.token || (!conn.parked && pending + conn.held.size() <= OUT_HIGH_BYTES)
                      ? uint32_t(EPOLLIN)
                      : 0;
    uint32_t out = pending ? uint32_t(EPOLLOUT) : 0;
    int fd = conn.fd.get();
    bool ok = conn.reply ? server_loop_want(srv, fd, uint32_t(fd), in, &conn.events) &&
                               server_loop_want(srv, conn.reply.get(), REPLY_SIDE | uint32_t(fd),
                                                out, &conn.reply_events)
                         : server_loop_want(srv, fd, uint32_t(fd), in | out, &conn.events);
    if (!ok)
        conn.closing = true;
}

/* Tells a stream's client that changes wait. A full pipe already says so. */
void server_loop_ring(server_conn &conn)
{
    char b = 1;
    ssize_t r = write(conn.bell.get(), &b, 1);
    (void)r;
}

/* Sends what the socket takes now. */
void server_loop_flush(server &srv, server_conn &conn)
{
    size_t before = conn.out_at;
    int fd = conn.reply ? conn.reply.get() : conn.fd.get();
    while (conn.out_at < conn.out.size()) {
        ssize_t n = send(fd, conn.out.data() + conn.out_at, conn.out.size() - conn.out_at,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                conn.closing = true;
            break;
        }
        conn.out_at += size_t(n);
    }
    if (conn.bell && conn.out_at != before)
        server_loop_ring(conn);
    if (conn.out_at == conn.out.size()) {
        conn.out.clear();
        conn.out_at = 0;
    } else if (conn.out_at > OUT_HIGH_BYTES) {
        conn.out.erase(0, conn.out_at);
        conn.out_at = 0;
    }
    server_loop_interest(srv, conn);
}

/* Logs a refusal once per spell of them: a server out of descriptors or
 * clients is asked again on every connection attempt, and a line each
 * would fill the disk. */
void server_loop_refusal(server &srv, const char *why)
{
    if (srv.refusing)
        return;
    srv.refusing = true;
    server_log("accept client: %s; clients are refused until one goes", why);
}

/* Arms the timer that watches the listener again after a pause. */
void server_loop_listen_retry(server &srv)
{
    itimerspec when{};
    when.it_value.tv_sec = LISTEN_RETRY_S;
    if (timerfd_settime(srv.resume_timer.get(), 0, &when, nullptr) < 0)
        server_log("arm the listener's timer: %s", strerror(errno));
}

/* Out of descriptors: a pending connection would keep the listener readable
 * and the loop spinning. The spare descriptor makes room to take each one
 * and close it, so its client hears of the refusal at once; should the spare
 * not come back, the listener is not watched until a connection closes or,
 * as none may (every client long-lived), a timer runs out. */
void server_loop_refuse_pending(server &srv, int err)
{
    server_loop_refusal(srv, strerror(err));
    for (;;) {
        srv.spare.reset();
        unique_fd fd(accept4(srv.listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
        int accept_errno = errno;
        bool accepted = bool(fd);
        fd.reset(); /* refused: its client sees the end of the connection */
        srv.spare = unique_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!srv.spare) {
            epoll_event ev{};
            ev.data.u64 = uint32_t(srv.listen.get());
            if (epoll_ctl(srv.epoll.get(), EPOLL_CTL_MOD, srv.listen.get(), &ev) == 0) {
                srv.listen_paused = true;
                server_loop_listen_retry(srv);
            }
            return;
        }
        if (!accepted && accept_errno != EINTR && accept_errno != ECONNABORTED)
            return;
    }
}

/* Watches the listener again after a pause (see server_loop_refuse_pending). */
void server_loop_listen_resume(server &srv)
{
    if (!srv.listen_paused)
        return;
    if (!srv.spare)
        srv.spare = unique_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = uint32_t(srv.listen.get());
    if (epoll_ctl(srv.epoll.get(), EPOLL_CTL_MOD, srv.listen.get(), &ev) == 0)
        srv.listen_paused = false;
}

void server_loop_accept(server &srv)
{
    for (;;) {
        unique_fd fd(accept4(srv.listen.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE)
                server_loop_refuse_pending(srv, errno);
            else if (errno != EAGAIN)
                server_log("accept client: %s", strerror(errno));
            return;
        }
        if (srv.conns.size() >= CONNECTIONS_MAX) {
            char why[64];
            snprintf(why, sizeof why, "more than %zu clients", CONNECTIONS_MAX);
            server_loop_refusal(srv, why);
            continue;
        }
        auto conn = std::make_unique<server_conn>();
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
            conn->pid = cred.pid;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = uint32_t(fd.get());
        if (epoll_ctl(srv.epoll.get(), EPOLL_CTL_ADD, fd.get(), &ev) < 0) {
            server_log("accept client: %s", strerror(errno));
            continue;
        }
        srv.refusing = false;
        conn->events = EPOLLIN;
        conn->fd = std::move(fd);
        int key = conn->fd.get();
        srv.conns.emplace(key, std::move(conn));
    }
}

/* Handles every whole frame in conn.in, as long as its replies do not back
 * up. */
void server_loop_handle(server &srv, server_conn &conn)
{
    size_t at = 0;
    while (!conn.closing && !conn.parked &&
           conn.out.size() - conn.out_at + conn.held.size() <= OUT_HIGH_BYTES) {
        std::string_view rest(conn.in.data() + at, conn.in.size() - at);
        int64_t len = frame_length(rest);
        if (len < 0)
            break;
        if (size_t(len) > REQUEST_MAX_BYTES) {
            server_log(
                "read request of pid %d: frame of %lld bytes is over the limit, client dropped",
                int(conn.pid), (long long)len);
            conn.closing = true;
            break;
        }
        if (rest.size() < FRAME_HEADER_BYTES + size_t(len))
            break;
        if (conn.token) {
            server_log("read request of pid %d: request on a notification stream, client dropped",
                       int(conn.pid));
            conn.closing = true;
            break;
        }
        request_ptr req(veldrin__request__unpack(
            nullptr, size_t(len),
            reinterpret_cast<const uint8_t *>(rest.data() + FRAME_HEADER_BYTES)));
        size_t next = at + FRAME_HEADER_BYTES + size_t(len);
        if (!req) {
            at = next;
            /* The framing still holds, so the client may go on. */
            Veldrin__Reply reply = VELDRIN__REPLY__INIT;
            reply.has_error = true;
            reply.error = EBADMSG;
            server_loop_send(srv, conn, &reply.base);
            continue;
        }
        try {
            if (!server_request_handle(srv, conn, *req)) {
                /* Left where it is, to be handled again once the journal
                 * has room (server_loop_store_moved). */
                conn.parked = true;
                srv.parked.push_back(&conn);
                break;
            }
            at = next;
        } catch (const std::bad_alloc &) {
            at = next;
            /* Within the bounds this takes a machine short of memory;
             * the client hears of it and the others are served on. A
             * write may have reached the database before the failure:
             * ENOMEM does not promise that it did not. */
            Veldrin__Reply reply = VELDRIN__REPLY__INIT;
            reply.has_error = true;
            reply.error = ENOMEM;
            server_loop_send(srv, conn, &reply.base, server_store_tag(srv.store));
        }
    }
    conn.in.erase(0, at);
}

/* Keeps the first descriptor a client passes (its doorbell, claimed by
 * SUBSCRIBE) and closes any other. */
void server_loop_take_fds(server_conn &conn, msghdr &msg)
{
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < n; i++) {
            int fd;
            memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            unique_fd owned(fd);
            if (!conn.passed && !conn.token)
                conn.passed = std::move(owned);
        }
    }
}

void server_loop_read(server &srv, server_conn &conn)
{
    /* Never more than one frame's worth unhandled. The chunk is copied in
     * rather than read in place: growing the string first would clear 64
     * KiB for every request of a few dozen bytes. */
    static char chunk[READ_CHUNK_BYTES];
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    size_t cap = FRAME_HEADER_BYTES + REQUEST_MAX_BYTES;
    while (!conn.closing && conn.in.size() < cap) {
        size_t want = std::min(READ_CHUNK_BYTES, cap - conn.in.size());
        iovec iov{chunk, want};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(conn.fd.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n >= 0 && msg.msg_controllen > 0)
            server_loop_take_fds(conn, msg);
        if (n == 0) {
            conn.closing = true;
            break;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                conn.closing = true;
            break;
        }
        conn.in.append(chunk, size_t(n));
        server_loop_handle(srv, conn);
        if (size_t(n) < want)
            break;
    }
    server_loop_flush(srv, conn);
}

void server_loop_close(server &srv, int fd)
{
    auto it = srv.conns.find(fd);
    if (it == srv.conns.end())
        return;
    server_conn *conn = it->second.get();
    std::erase(srv.streams, conn);
    std::erase(srv.holding, conn);
    std::erase(srv.parked, conn);
    std::erase(srv.catching, conn);
    epoll_ctl(srv.epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    /* Explicitly: the client may hold the socket open, which would keep
     * its registration alive past the close. */
    if (conn->reply)
        epoll_ctl(srv.epoll.get(), EPOLL_CTL_DEL, conn->reply.get(), nullptr);
    srv.conns.erase(it);
    server_loop_listen_resume(srv);
}

/* Closes every connection marked in this round. Done after the round, as a
 * change sent to many streams may mark several. */
void server_loop_reap(server &srv)
{
    std::vector<int> doomed;
    for (auto &[fd, conn] : srv.conns)
        if (conn->closing)
            doomed.push_back(fd);
    for (int fd : doomed)
        server_loop_close(srv, fd);
}

/* Sends what was held for writes that are durable now: changes first, so
 * that watchers, who have further to go, hear before the writers. */
void server_loop_release(server &srv)
{
    uint64_t durable = srv.store.durable;
    for (bool streams : {true, false}) {
        for (server_conn *conn : srv.holding) {
            if (bool(conn->token) != streams || conn->held_seq > durable || conn->closing)
                continue;
            conn->out.append(conn->held);
            conn->held.clear();
            server_loop_flush(srv, *conn);
        }
    }
    std::erase_if(srv.holding, [](server_conn *c) { return c->held.empty() || c->closing; });
}

/* Feeds every stream that catches up from the window (after the round's
 * writes are in it and its held output went). */
void server_loop_feed(server &srv)
{
    srv.feeding = false;
    std::vector<server_conn *> streams = srv.catching;
    for (server_conn *stream : streams)
        if (server_resume_feed(srv, *stream))
            srv.feeding = true;
    std::erase_if(srv.catching, [](server_conn *c) {
        return c->closing || std::none_of(c->watches.begin(), c->watches.end(),
                                          [](const server_watch &w) { return w.catching; });
    });
}

/* The database moved: takes up the writes put off for room. */
void server_loop_store_moved(server &srv)
{
    server_store_settle(srv.store);
    std::vector<server_conn *> waiting;
    waiting.swap(srv.parked);
    for (server_conn *conn : waiting) {
        conn->parked = false;
        server_loop_handle(srv, *conn);
        server_loop_flush(srv, *conn);
    }
}

} // namespace

void server_loop_send(server &srv, server_conn &conn, const ProtobufCMessage *msg, uint64_t after)
{
    bool hold = !conn.held.empty() || after > srv.store.durable;
    if (!frame_append(hold ? conn.held : conn.out, msg)) {
        server_log("send to pid %d: message too long for a frame, client dropped", int(conn.pid));
        conn.closing = true;
        return;
    }
    if (hold) {
        if (conn.held_seq < after)
            conn.held_seq = after;
        if (std::find(srv.holding.begin(), srv.holding.end(), &conn) == srv.holding.end())
            srv.holding.push_back(&conn);
    }
    if (!conn.bell) {
        if (!hold)
            server_loop_flush(srv, conn);
        return;
    }
    /* Changes of one round go out together, with one ring. */
    if (conn.out.size() - conn.out_at + conn.held.size() > STREAM_BACKLOG_MAX_BYTES &&
        !conn.closing) {
        server_log(
            "notify pid %d: more than %zu bytes of changes not taken, notification stream dropped",
            int(conn.pid), STREAM_BACKLOG_MAX_BYTES);
        conn.closing = true;
        return;
    }
    conn.dirty = true;
}

void server_loop_take(server &srv, server_conn &conn, std::string_view bytes)
{
    conn.in.append(bytes);
    server_loop_handle(srv, conn);
    server_loop_flush(srv, conn);
}

void server_loop_flush_streams(server &srv)
{
    for (server_conn *stream : srv.streams) {
        if (stream->dirty && !stream->closing)
            server_loop_flush(srv, *stream);
        stream->dirty = false;
    }
}

bool server_loop_reply_to(server &srv, server_conn &conn, unique_fd &&reply)
{
    if (!reply || conn.out_at != conn.out.size())
        return false;
    epoll_event ev{};
    ev.data.u64 = REPLY_SIDE | uint32_t(conn.fd.get());
    if (epoll_ctl(srv.epoll.get(), EPOLL_CTL_ADD, reply.get(), &ev) < 0)
        return false;
    conn.reply = std::move(reply);
    conn.reply_events = 0;
    return true;
}

server_conn *server_loop_stream(server &srv, uint64_t token)
{
    for (server_conn *c : srv.streams)
        if (c->token == token && !c->closing)
            return c;
    return nullptr;
}

int server_loop_run(server &srv)
{
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = uint32_t(srv.listen.get());
    if (epoll_ctl(srv.epoll.get(), EPOLL_CTL_ADD, srv.listen.get(), &ev) < 0)
        return server_loop_fail("watch socket");
    ev.data.u64 = uint32_t(srv.signals.get());
    if (epoll_ctl(srv.epoll.get(), EPOLL_CTL_ADD, srv.signals.get(), &ev) < 0)
        return server_loop_fail("watch signals");
    srv.resume_timer = unique_fd(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    ev.data.u64 = uint32_t(srv.resume_timer.get());
    if (!srv.resume_timer ||
        epoll_ctl(srv.epoll.get(), EPOLL_CTL_ADD, srv.resume_timer.get(), &ev) < 0)
        return server_loop_fail("watch the listener's timer");
    int store_events = srv.store.events.get();
    ev.data.u64 = uint32_t(store_events);
    if (store_events >= 0 && epoll_ctl(srv.epoll.get(), EPOLL_CTL_ADD, store_events, &ev) < 0)
        return server_loop_fail("watch the store");

    /* Kept for the moment the process runs out: see
     * server_loop_refuse_pending. */
    srv.spare = unique_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));

    epoll_event ready[64];
    bool kick_again = false;
    while (!srv.quit) {
        int n = epoll_wait(srv.epoll.get(), ready, 64, srv.feeding ? 0 : kick_again ? 1 : -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return server_loop_fail("wait for clients");
        }
        for (int i = 0; i < n; i++) {
            /* A reply socket's events come under its connection's
             * descriptor, with REPLY_SIDE set. */
            int fd = int(uint32_t(ready[i].data.u64));
            bool reply_side = ready[i].data.u64 & REPLY_SIDE;
            if (fd == srv.listen.get()) {
                server_loop_accept(srv);
                continue;
            }
            if (fd == srv.signals.get()) {
                srv.quit = true;
                continue;
            }
            if (fd == store_events) {
                server_loop_store_moved(srv);
                continue;
            }
            if (fd == srv.resume_timer.get()) {
                uint64_t expirations;
                (void)!read(fd, &expirations, sizeof expirations);
                server_loop_listen_resume(srv);
                continue;
            }
            auto it = srv.conns.find(fd);
            if (it == srv.conns.end())
                continue;
            server_conn &conn = *it->second;
            if (ready[i].events & (EPOLLERR | EPOLLHUP))
                conn.closing = true;
            if (!conn.closing && (ready[i].events & EPOLLOUT)) {
                server_loop_flush(srv, conn);
                /* Replies drained: take up input held back meanwhile. */
                server_loop_handle(srv, conn);
            }
            if (!conn.closing && !reply_side && (ready[i].events & EPOLLIN)) {
                if (conn.token) {
                    /* A stream has nothing to say; whatever comes is the
                     * end of it or a fault. */
                    char b;
                    ssize_t r = recv(fd, &b, 1, MSG_DONTWAIT);
                    if (r >= 0 || errno != EAGAIN)
                        conn.closing = true;
                } else {
                    server_loop_read(srv, conn);
                }
            }
        }
        /* The round's writes are durable before any of its replies go. A
         * journal that fails ends the server: what it acknowledged is on
         * the disk, and the writes since the last flush are never
         * answered. */
        if (int e = server_store_commit(srv.store, &kick_again)) {
            server_log("write the journal: %s; the writes since its last flush were not "
                       "acknowledged, the server ends",
                       strerror(-e));
            return e;
        }
        server_loop_release(srv);
        server_loop_feed(srv);
        server_loop_flush_streams(srv);
        server_loop_reap(srv);
    }
    return 0;
}
