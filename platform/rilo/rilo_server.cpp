// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * rilo_server.cpp: the server side of a service: its listening socket and a
 * single-threaded loop that answers calls.
 *
 * Connections are non-blocking and each keeps the part of a frame received
 * so far and the part of its reply not yet sent, so the loop never waits on
 * one client: a client that trickles its frame a byte at a time delays
 * nobody else. A frame must arrive whole, and a reply be taken whole,
 * within RILO_SERVER_FRAME_TIMEOUT_MS of its first byte; a connection that
 * misses it is closed. An idle connection between calls has no deadline
 * (a client makes its calls one after the other on one connection); the
 * connection limit bounds how many may wait.
 *
 * A receive timeout per read was rejected: a client that sends one byte
 * just inside each timeout held the loop for as long as it liked.
 */
#include "rilo_internal.h"
#include "rilo_frame.pb-c.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>

namespace {

// More connections than this at once are closed as soon as they are accepted.
constexpr std::size_t RILO_SERVER_MAX_CONNECTIONS = 64;
constexpr std::int64_t RILO_SERVER_FRAME_TIMEOUT_MS = 1000;

// One client connection and where it stands in its current call.
struct rilo_server_connection {
    unique_fd fd;
    rilo_bytes in;             // the call frame received so far
    rilo_bytes out;            // the reply frame
    std::size_t out_sent = 0;  // bytes of out already sent
    bool busy = false;         // a frame is arriving or a reply leaving
    std::int64_t deadline = 0; // while busy: when it is given up (rilo_server_now)
};

// The open connections; the loop's own, in the order they came.
struct rilo_server_connections {
    rilo_server_connection at[RILO_SERVER_MAX_CONNECTIONS];
    std::size_t count = 0;
};

// Grows a packed reply; protobuf-c appends through it.
struct rilo_server_buffer {
    ProtobufCBuffer base;
    rilo_bytes *bytes;
    bool failed; // memory ran out on an append
};

void rilo_server_buffer_append(ProtobufCBuffer *buffer, size_t len, const uint8_t *data)
{
    auto *self = reinterpret_cast<rilo_server_buffer *>(buffer);
    if (!self->failed && !rilo_bytes_append(*self->bytes, data, len))
        self->failed = true;
}

// Milliseconds on the monotonic clock.
std::int64_t rilo_server_now()
{
    timespec now{};
    (void)::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Replaces a socket file that no server listens on any more; refuses to
// take over one that a server still answers on.
int rilo_server_clear_stale(const sockaddr_un &address)
{
    struct stat st;
    if (::lstat(address.sun_path, &st) != 0)
        return errno == ENOENT ? 0 : -1;
    if (!S_ISSOCK(st.st_mode)) {
        errno = EEXIST;
        return -1;
    }
    const int listening = rilo_socket_probe(address);
    if (listening != 0) {
        if (listening > 0)
            errno = EADDRINUSE;
        return -1;
    }
    return ::unlink(address.sun_path) == 0 || errno == ENOENT ? 0 : -1;
}

// Accepts one connection into connections, or drops it when there are too many.
void rilo_server_accept(int listen_fd, rilo_server_connections &connections)
{
    unique_fd fd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd || connections.count >= RILO_SERVER_MAX_CONNECTIONS)
        return;
    rilo_server_connection &c = connections.at[connections.count++];
    c.fd = static_cast<unique_fd &&>(fd);
}

// Closes connection i; the last one takes its place.
void rilo_server_close(rilo_server_connections &connections, std::size_t i)
{
    rilo_server_connection &c = connections.at[i];
    rilo_server_connection &last = connections.at[--connections.count];
    if (&c != &last) {
        c.fd = static_cast<unique_fd &&>(last.fd);
        c.in = static_cast<rilo_bytes &&>(last.in);
        c.out = static_cast<rilo_bytes &&>(last.out);
        c.out_sent = last.out_sent;
        c.busy = last.busy;
        c.deadline = last.deadline;
    }
    last.fd.reset();
    last.in = rilo_bytes();
    last.out = rilo_bytes();
    last.out_sent = 0;
    last.busy = false;
}

// Sends what the connection's reply still holds. false when the connection
// is to be closed.
bool rilo_server_send(rilo_server_connection &c)
{
    while (c.out_sent < c.out.size) {
        const ssize_t n =
            ::send(c.fd.get(), c.out.data + c.out_sent, c.out.size - c.out_sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN;
        }
        c.out_sent += static_cast<std::size_t>(n);
    }
    c.out.size = 0;
    c.out_sent = 0;
    c.busy = false;
    return true;
}

// Receives what has arrived of the connection's call frame and answers the
// call once the frame is whole. false when the connection is to be closed.
bool rilo_server_receive(rilo_server_connection &c, const rilo_api_descriptor *api,
                         rilo_server_handler handler, void *data)
{
    for (;;) {
        std::size_t frame_size = 0;
        const int whole = rilo_frame_decode(c.in.data, c.in.size, &frame_size);
        if (whole < 0)
            return false;
        if (whole > 0)
            break;
        // Never more than the frame needs: what follows belongs to the next
        // call, which is read once this one is answered.
        const std::size_t start = c.in.size;
        if (!rilo_bytes_resize(c.in, frame_size))
            return false;
        const ssize_t n = ::recv(c.fd.get(), c.in.data + start, frame_size - start, 0);
        c.in.size = start + (n > 0 ? static_cast<std::size_t>(n) : 0);
        if (n == 0)
            return false;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN;
        }
        if (!c.busy) {
            c.busy = true;
            c.deadline = rilo_server_now() + RILO_SERVER_FRAME_TIMEOUT_MS;
        }
    }
    if (!rilo_server_answer(api, handler, data, c.in.data + RILO_FRAME_HEADER,
                            c.in.size - RILO_FRAME_HEADER, c.out))
        return false;
    c.in.size = 0;
    return rilo_server_send(c);
}

// Milliseconds until the nearest deadline of connections, or -1 for none.
int rilo_server_poll_timeout(const rilo_server_connections &connections)
{
    const std::int64_t now = rilo_server_now();
    std::int64_t nearest = -1;
    for (std::size_t i = 0; i < connections.count; i++) {
        const rilo_server_connection &c = connections.at[i];
        if (!c.busy)
            continue;
        // One more, so that the loop does not wake just before the deadline.
        const std::int64_t left = c.deadline - now + 1;
        const std::int64_t wait = left > 0 ? left : 0;
        if (nearest < 0 || wait < nearest)
            nearest = wait;
    }
    return static_cast<int>(nearest);
}

} // namespace

bool rilo_server_answer(const rilo_api_descriptor *api, rilo_server_handler handler, void *data,
                        const std::uint8_t *payload, std::size_t size, rilo_bytes &reply)
{
    rilo_unpacked_ptr<Rilo__Call> call(rilo__call__unpack(nullptr, size, payload));
    if (!call)
        return false;

    Rilo__Result result = RILO__RESULT__INIT;
    rilo_bytes packed;
    rilo_server_buffer buffer{{nullptr}, &packed, false};
    buffer.base.append = rilo_server_buffer_append;
    if (!rilo_method_valid(api->service, call->method)) {
        result.code = ENOSYS;
    } else {
        const ProtobufCMethodDescriptor &method = api->service->methods[call->method];
        rilo_unpacked_ptr<ProtobufCMessage> request(protobuf_c_message_unpack(
            method.input, nullptr, call->request.len, call->request.data));
        if (!request)
            result.code = EBADMSG;
        else if (handler(data, call->method, request.get(), &buffer.base) != 0)
            result.code = EPROTO;
        else if (buffer.failed)
            result.code = ENOMEM;
    }
    if (result.code == 0) {
        result.has_reply = 1;
        result.reply.len = packed.size;
        result.reply.data = packed.data;
    }
    // A reply too large for one frame is refused as the handler's failure,
    // so the client hears why instead of losing its connection.
    if (rilo_frame_pack(&result.base, reply) != 0) {
        Rilo__Result refused = RILO__RESULT__INIT;
        refused.code = EMSGSIZE;
        return rilo_frame_pack(&refused.base, reply) == 0;
    }
    return true;
}

extern "C" RILO_EXPORT int rilo_server_unix_listen(const ProtobufCServiceDescriptor *service)
{
    sockaddr_un address;
    if (!rilo_socket_address(service, address))
        return -1;
    char dir[sizeof address.sun_path];
    std::memcpy(dir, address.sun_path, sizeof dir);
    char *slash = std::strrchr(dir, '/');
    if (slash != nullptr && slash != dir) {
        *slash = '\0';
        if (::mkdir(dir, 0755) != 0 && errno != EEXIST)
            return -1;
    }
    if (rilo_server_clear_stale(address) != 0)
        return -1;
    unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return -1;
    // The socket is born owner-only: no window in which another user could
    // connect before the mode is set.
    const mode_t old_mask = ::umask(0177);
    const int rc = ::bind(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address);
    ::umask(old_mask);
    if (rc != 0)
        return -1;
    if (::chmod(address.sun_path, 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
        const int saved = errno;
        (void)::unlink(address.sun_path);
        errno = saved;
        return -1;
    }
    return fd.release();
}

extern "C" RILO_EXPORT int rilo_server_run(int listen_fd, const rilo_api_descriptor *api,
                                           rilo_server_handler handler, void *data, int stop_fd)
{
    if (listen_fd < 0 || api == nullptr || api->magic != RILO_API_DESCRIPTOR_MAGIC ||
        api->service == nullptr || handler == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // Static size: the loop allocates nothing for its bookkeeping.
    rilo_server_connections connections;
    pollfd fds[2 + RILO_SERVER_MAX_CONNECTIONS];
    for (;;) {
        fds[0] = {stop_fd, POLLIN, 0};
        fds[1] = {listen_fd, POLLIN, 0};
        for (std::size_t i = 0; i < connections.count; i++) {
            const rilo_server_connection &c = connections.at[i];
            fds[i + 2] = {c.fd.get(), static_cast<short>(c.out.size == 0 ? POLLIN : POLLOUT), 0};
        }
        if (::poll(fds, 2 + connections.count, rilo_server_poll_timeout(connections)) < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (fds[0].revents != 0)
            return 0;
        // Connections first, from the last: their indexes in fds follow
        // connections' order, which a close (the last moves into the gap)
        // or an accept would change.
        const std::int64_t now = rilo_server_now();
        for (std::size_t i = connections.count; i-- > 0;) {
            rilo_server_connection &c = connections.at[i];
            bool keep = true;
            if (fds[i + 2].revents != 0)
                keep = c.out.size == 0 ? rilo_server_receive(c, api, handler, data)
                                       : rilo_server_send(c);
            if (keep && c.busy && c.deadline <= now)
                keep = false;
            if (!keep)
                rilo_server_close(connections, i);
        }
        if (fds[1].revents & POLLIN)
            rilo_server_accept(listen_fd, connections);
    }
}
