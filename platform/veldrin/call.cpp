// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * call.cpp: the client's call connection. One request, then its one reply,
 * under one mutex, on the calling thread: a call costs the server's round
 * trip and nothing more (no hand-over to a helper thread).
 *
 * Replies come back on a socket of their own: one end of a socketpair that
 * the client hands the server (REPLY_TO) right after connecting. A thread
 * blocked reading the connection it wrote on is woken as soon as the server
 * takes the request off it (room to write again), for nothing; on a busy
 * processor that wake-up displaces the server just as it tells watchers of
 * a change. Waiting on the other socket, the caller sleeps until the reply
 * is there, with no extra system call. A server that refuses REPLY_TO
 * answers on the connection itself, as before.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "veldrin_internal.h"

namespace {

struct CallState {
    std::mutex mutex;
    Fd fd;      /* guarded by mutex; requests go here */
    Fd replies; /* guarded by mutex; replies come here, or on fd when empty */
};

/* A forked child must not talk over its parent's connection: the replies
 * would go to whichever process reads first. The child drops its copy and
 * connects on its own when it first calls. */
void call_fork_prepare();
void call_fork_parent();
void call_fork_child();

/* Never destroyed: the notification thread may still make a call while the
 * process runs its exit handlers. */
CallState &call_state()
{
    static CallState *state = [] {
        auto *s = new CallState;
        pthread_atfork(call_fork_prepare, call_fork_parent, call_fork_child);
        return s;
    }();
    return *state;
}

void call_fork_prepare()
{
    call_state().mutex.lock();
}
void call_fork_parent()
{
    call_state().mutex.unlock();
}
void call_fork_child()
{
    call_state().fd.reset();
    call_state().replies.reset();
    call_state().mutex.unlock();
}

/* Connects st and gives the server the socket for its replies. False, with
 * errno set, when the server cannot be reached. Caller holds the mutex. */
bool call_open_locked(CallState &st)
{
    st.replies.reset();
    st.fd = call_connect();
    if (!st.fd)
        return false;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0)
        return true; /* replies on the connection, then */
    Fd ours(pair[0]), theirs(pair[1]);
    Veldrin__Request req = VELDRIN__REQUEST__INIT;
    req.op = VELDRIN__REQUEST__OP__REPLY_TO;
    int err = 0;
    ReplyPtr reply;
    if (!frame_send_with_fd(st.fd.get(), &req.base, theirs.get()))
        err = errno;
    else
        reply = call_read_reply(st.fd.get(), &err);
    if (err && err != EBADMSG) {
        st.fd.reset();
        errno = err;
        return false;
    }
    if (reply && !(reply->has_error && reply->error))
        st.replies = std::move(ours);
    return true;
}

} // namespace

std::string call_socket_path()
{
    const char *env = getenv("VELDRIN_SOCKET");
    return env && *env ? env : kDefaultSocket;
}

Fd call_connect()
{
    std::string path = call_socket_path();
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return Fd();
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.data(), path.size());
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return Fd();
    int r;
    do
        r = connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    while (r < 0 && errno == EINTR);
    if (r < 0)
        return Fd();
    return fd;
}

ReplyPtr call_read_reply(int fd, int *err)
{
    std::string payload;
    if ((*err = frame_read(fd, kReplyMax, payload)))
        return nullptr;
    ReplyPtr reply(veldrin__reply__unpack(nullptr, payload.size(),
                                          reinterpret_cast<const uint8_t *>(payload.data())));
    if (!reply)
        *err = EBADMSG;
    return reply;
}

ReplyPtr call_exchange(int fd, int replies, const Veldrin__Request &request, int *err)
{
    std::string out;
    frame_append(out, &request.base);
    if ((*err = frame_write_all(fd, out)))
        return nullptr;
    return call_read_reply(replies, err);
}

void call_init(void)
{
    call_state();
}

bool call_ensure(void)
{
    CallState &st = call_state();
    std::lock_guard lock(st.mutex);
    return st.fd || call_open_locked(st);
}

ReplyPtr call_request(const Veldrin__Request &request)
{
    CallState &st = call_state();
    std::lock_guard lock(st.mutex);
    int err = 0;
    ReplyPtr reply;
    /* A kept connection may belong to a server that has since gone; such a
     * connection fails at once, and one fresh attempt tells whether the
     * server is back. A fresh connection that fails is not retried. */
    for (int attempt = 0; attempt < 2 && !reply; attempt++) {
        bool fresh = !st.fd;
        if (fresh && !call_open_locked(st)) {
            err = errno;
            break;
        }
        reply =
            call_exchange(st.fd.get(), st.replies ? st.replies.get() : st.fd.get(), request, &err);
        if (!reply) {
            st.fd.reset();
            st.replies.reset();
            if (fresh)
                break;
        }
    }
    if (!reply) {
        errno = err;
        return nullptr;
    }
    if (reply->has_error && reply->error != 0) {
        errno = reply->error;
        return nullptr;
    }
    return reply;
}

ReplyPtr call_path_request(Veldrin__Request__Op op, const char *path)
{
    Veldrin__Request req = VELDRIN__REQUEST__INIT;
    req.op = op;
    if (path) {
        req.has_path = true;
        req.path = pb_bytes(path);
    }
    return call_request(req);
}
