/*
 * call.cpp: the client's call connection. One request, then its one reply,
 * under one mutex, on the calling thread: a call costs the server's round
 * trip and nothing more (no hand-over to a helper thread).
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "veldrin_internal.h"

namespace {

struct CallState {
    std::mutex mutex;
    Fd fd; /* guarded by mutex */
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

void call_fork_prepare() { call_state().mutex.lock(); }
void call_fork_parent() { call_state().mutex.unlock(); }
void call_fork_child()
{
    call_state().fd.reset();
    call_state().mutex.unlock();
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

ReplyPtr call_exchange(int fd, const Veldrin__Request &request, int *err)
{
    std::string out;
    frame_append(out, &request.base);
    if ((*err = frame_write_all(fd, out)))
        return nullptr;
    /* A write's reply is awaited in poll, not in recv: a thread blocked in
     * recv is woken as soon as the server takes the request off the socket
     * (room to write again), and on a busy processor that needless wake-up
     * displaces the server just as it tells the watchers of the change.
     * poll asks for input only and sleeps through it. A read, answered at
     * once, is cheaper without the extra call. */
    if (request.op == VELDRIN__REQUEST__OP__SET || request.op == VELDRIN__REQUEST__OP__PRUNE) {
        pollfd pfd{fd, POLLIN, 0};
        while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
        }
    }
    std::string payload;
    if ((*err = frame_read(fd, kReplyMax, payload)))
        return nullptr;
    ReplyPtr reply(veldrin__reply__unpack(nullptr, payload.size(),
                                          reinterpret_cast<const uint8_t *>(payload.data())));
    if (!reply)
        *err = EBADMSG;
    return reply;
}

void call_init(void)
{
    call_state();
}

bool call_ensure(void)
{
    CallState &st = call_state();
    std::lock_guard lock(st.mutex);
    if (!st.fd)
        st.fd = call_connect();
    return bool(st.fd);
}

ReplyPtr call_request(const Veldrin__Request &request)
{
    CallState &st = call_state();
    std::lock_guard lock(st.mutex);
    Fd &call_fd = st.fd;
    int err = 0;
    ReplyPtr reply;
    /* A kept connection may belong to a server that has since gone; such a
     * connection fails at once, and one fresh attempt tells whether the
     * server is back. A fresh connection that fails is not retried. */
    for (int attempt = 0; attempt < 2 && !reply; attempt++) {
        bool fresh = !call_fd;
        if (fresh && !(call_fd = call_connect())) {
            err = errno;
            break;
        }
        reply = call_exchange(call_fd.get(), request, &err);
        if (!reply) {
            call_fd.reset();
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
