// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * call.cpp: the client's call connection. One request, then its one reply,
 * on the calling thread: a call costs the server's round trip and nothing
 * more (no hand-over to a helper thread).
 *
 * Replies come back on a socket of their own: one end of a socketpair that
 * the client hands the server (REPLY_TO) right after connecting. A thread
 * blocked reading the connection it wrote on is woken as soon as the server
 * takes the request off it (room to write again), for nothing; on a busy
 * processor that wake-up displaces the server just as it tells watchers of
 * a change. Waiting on the other socket, the caller sleeps until the reply
 * is there, with no extra system call. A server that refuses REPLY_TO
 * answers on the connection itself.
 *
 * Every call has a deadline (CALL_TIMEOUT), and no lock is held while it
 * talks to the server: the process's one kept connection is taken out of
 * its slot for the call and put back after, so a fork() or a thread that
 * runs watch callbacks never waits for a server that does not answer. A
 * connection whose call failed is closed, never reused: a late reply on it
 * could be taken for the next call's.
 */
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "client.h"

namespace {

/* A call connection: requests go to fd, replies come on replies (or on fd
 * when that is empty). */
struct call_connection {
    unique_fd fd;
    unique_fd replies;
    int64_t receive_timeout_ms = 0; /* what the socket replies come on has */
};

struct call_slot {
    std::mutex mutex;                /* guards kept alone, never held during I/O */
    call_connection kept;            /* the connection between calls */
    std::atomic<bool> silent{false}; /* the last call ran out of time */
};

/* A forked child must not talk over its parent's connection: the replies
 * would go to whichever process reads first. The child drops its copy and
 * connects on its own when it first calls. */
void call_fork_prepare();
void call_fork_parent();
void call_fork_child();

/* Never destroyed: the notification thread may still make a call while the
 * process runs its exit handlers. */
call_slot &call_state()
{
    static call_slot *state = [] {
        auto *s = new call_slot;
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
    call_state().kept = call_connection();
    call_state().mutex.unlock();
}

call_connection call_take()
{
    call_slot &st = call_state();
    std::lock_guard lock(st.mutex);
    return std::move(st.kept);
}

/* Keeps conn for the next call, unless another call has put one back
 * meanwhile (then conn is closed). */
void call_keep(call_connection &&conn)
{
    call_slot &st = call_state();
    std::lock_guard lock(st.mutex);
    if (!st.kept.fd)
        st.kept = std::move(conn);
}

/* Connects and gives the server the socket for its replies. False, with
 * errno set, when the server cannot be reached in time. */
bool call_open(call_connection &conn, frame_deadline &deadline)
{
    conn = call_connection();
    conn.fd = call_connect(&deadline);
    if (!conn.fd)
        return false;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0)
        return true; /* replies on the connection, then */
    unique_fd ours(pair[0]), theirs(pair[1]);
    Veldrin__Request req = VELDRIN__REQUEST__INIT;
    req.op = VELDRIN__REQUEST__OP__REPLY_TO;
    int err = 0;
    reply_ptr reply;
    if (!frame_send_with_fd(conn.fd.get(), &req.base, theirs.get(), &deadline))
        err = errno;
    else
        reply = call_read_reply(conn.fd.get(), &err, &deadline);
    if (err && err != EBADMSG) {
        conn.fd.reset();
        call_outcome(err);
        errno = err;
        return false;
    }
    if (reply && !(reply->has_error && reply->error))
        conn.replies = std::move(ours);
    return true;
}

} // namespace

std::string call_socket_path()
{
    const char *env = getenv("VELDRIN_SOCKET");
    return env && *env ? env : DEFAULT_SOCKET;
}

frame_deadline call_deadline(void)
{
    auto now = std::chrono::steady_clock::now();
    if (call_state().silent.load(std::memory_order_relaxed))
        return frame_deadline{now + FRAME_GRACE};
    return frame_deadline{now + CALL_TIMEOUT};
}

void call_outcome(int err)
{
    if (err == ETIMEDOUT)
        call_state().silent.store(true, std::memory_order_relaxed);
    else if (err == 0)
        call_state().silent.store(false, std::memory_order_relaxed);
}

unique_fd call_connect(frame_deadline *deadline)
{
    std::string path = call_socket_path();
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return unique_fd();
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.data(), path.size());
    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (deadline ? SOCK_NONBLOCK : 0), 0));
    if (!fd)
        return unique_fd();
    for (;;) {
        if (connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
            break;
        if (errno == EINTR)
            continue;
        /* A full backlog: a local socket tells no event when it has room,
         * so look again shortly, until the deadline. */
        if (errno != EAGAIN || !deadline)
            return unique_fd();
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline->end) {
            errno = ETIMEDOUT;
            return unique_fd();
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(5), deadline->end - now));
    }
    if (deadline && fcntl(fd.get(), F_SETFL, 0) < 0)
        return unique_fd();
    return fd;
}

reply_ptr call_read_reply(int fd, int *err, frame_deadline *deadline)
{
    std::string payload;
    if ((*err = frame_read(fd, REPLY_MAX_BYTES, payload, deadline)))
        return nullptr;
    reply_ptr reply(veldrin__reply__unpack(nullptr, payload.size(),
                                           reinterpret_cast<const uint8_t *>(payload.data())));
    if (!reply)
        *err = EBADMSG;
    return reply;
}

reply_ptr call_exchange(int fd, int replies, const Veldrin__Request &request, int *err,
                        frame_deadline *deadline, bool *sent)
{
    if (sent)
        *sent = false;
    std::string out;
    if (!frame_append(out, &request.base)) {
        *err = EMSGSIZE;
        return nullptr;
    }
    if ((*err = frame_write_all(fd, out, deadline)))
        return nullptr;
    if (sent)
        *sent = true;
    return call_read_reply(replies, err, deadline);
}

void call_init(void)
{
    call_state();
}

bool call_ensure(void)
{
    call_connection conn = call_take();
    frame_deadline deadline = call_deadline();
    if (!conn.fd && !call_open(conn, deadline))
        return false;
    call_outcome(0);
    call_keep(std::move(conn));
    return true;
}

reply_ptr call_request(const Veldrin__Request &request)
{
    frame_deadline deadline = call_deadline();
    int err = 0;
    reply_ptr reply;
    /* A kept connection may belong to a server that has since gone; such a
     * connection refuses the request at once, and one fresh attempt tells
     * whether the server is back. A request the connection took is never
     * sent again: a server killed after it had journaled the write but
     * before it replied has done it, and sending it again did it twice, a
     * second revision its watchers heard. A fresh connection that fails
     * is not retried, nor is one that ran out of time. */
    for (int attempt = 0; attempt < 2 && !reply; attempt++) {
        call_connection conn = call_take();
        bool fresh = !conn.fd;
        if (fresh && !call_open(conn, deadline)) {
            err = errno;
            break;
        }
        deadline.receive_timeout_ms = &conn.receive_timeout_ms;
        bool sent = false;
        reply = call_exchange(conn.fd.get(), conn.replies ? conn.replies.get() : conn.fd.get(),
                              request, &err, &deadline, &sent);
        deadline.receive_timeout_ms = nullptr;
        if (reply) {
            call_keep(std::move(conn));
            break;
        }
        if (fresh || sent || err == ETIMEDOUT)
            break;
    }
    call_outcome(reply ? 0 : err);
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

namespace {

/* Where the page after reply starts: the reply's next, or, from a server
 * that gives none, the last item's path. False when there is no such
 * page. */
bool call_listing_next(const Veldrin__Request &request, const Veldrin__Reply &reply,
                       std::string &after)
{
    if (!reply.more)
        return false;
    if (reply.has_next) {
        after.assign(pb_view(reply.next));
        return true;
    }
    if (request.op == VELDRIN__REQUEST__OP__SEARCH && reply.n_paths) {
        after.assign(pb_view(reply.paths[reply.n_paths - 1]));
        return true;
    }
    if (request.op == VELDRIN__REQUEST__OP__DUMP && reply.n_leaves) {
        after.assign(pb_view(reply.leaves[reply.n_leaves - 1]->path));
        return true;
    }
    return false;
}

} // namespace

bool call_listing(Veldrin__Request &request,
                  const std::function<bool(const Veldrin__Reply &)> &take)
{
    /* Page by page, so that neither side holds a listing of any length at
     * once; each page starts after a key, never at a count, so that
     * changes between pages neither skip nor repeat an item. */
    std::string after;
    request.has_after = true;
    for (;;) {
        request.after = pb_bytes(after);
        reply_ptr reply = call_request(request);
        if (!reply || !take(*reply))
            return false;
        std::string next;
        if (!call_listing_next(request, *reply, next) || next == after)
            return true;
        after = std::move(next);
    }
}

reply_ptr call_path_request(Veldrin__Request__Op op, const char *path)
{
    Veldrin__Request req = VELDRIN__REQUEST__INIT;
    req.op = op;
    if (path) {
        req.has_path = true;
        req.path = pb_bytes(path);
    }
    return call_request(req);
}
