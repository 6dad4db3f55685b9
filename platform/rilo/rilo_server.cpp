// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * rilo_server.cpp: the server side of a service: its listening socket and a
 * single-threaded loop that answers calls one at a time.
 *
 * The loop polls the listening socket, the stop descriptor and every open
 * connection. A readable connection is read one whole frame at a time with a
 * short receive timeout, so a client that stalls in the middle of a frame
 * holds the others up for at most that long and then loses its connection;
 * the services here are local and their calls tiny, which is why the loop
 * does not keep partial frames per connection instead.
 */
#include "rilo_internal.h"
#include "rilo_frame.pb-c.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>

namespace {

// More connections than this at once are closed as soon as they are accepted.
constexpr std::size_t rilo_server_max_connections = 64;
constexpr time_t rilo_server_frame_timeout_seconds = 1;

struct SimpleBuffer {
    std::uint8_t scratch[256];
    ProtobufCBufferSimple buffer = PROTOBUF_C_BUFFER_SIMPLE_INIT(scratch);
    SimpleBuffer() = default;
    SimpleBuffer(const SimpleBuffer &) = delete;
    SimpleBuffer &operator=(const SimpleBuffer &) = delete;
    ~SimpleBuffer() { PROTOBUF_C_BUFFER_SIMPLE_CLEAR(&buffer); }
};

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

// Answers one call read from fd. false when the connection is to be closed.
bool rilo_server_answer(int fd, const rilo_api_descriptor *api, rilo_server_handler handler,
                        void *data)
{
    std::vector<std::uint8_t> frame;
    if (rilo_frame_read(fd, frame) != 0)
        return false;
    RiloUnpackedPtr<Rilo__Call> call(rilo__call__unpack(nullptr, frame.size(), frame.data()));
    if (!call)
        return false;

    Rilo__Result result = RILO__RESULT__INIT;
    SimpleBuffer reply;
    if (!rilo_method_valid(api->service, call->method)) {
        result.code = ENOSYS;
    } else {
        const ProtobufCMethodDescriptor &method = api->service->methods[call->method];
        RiloUnpackedPtr<ProtobufCMessage> request(protobuf_c_message_unpack(
            method.input, nullptr, call->request.len, call->request.data));
        if (!request)
            result.code = EBADMSG;
        else if (handler(data, call->method, request.get(), &reply.buffer.base) != 0)
            result.code = EPROTO;
    }
    if (result.code == 0) {
        result.has_reply = 1;
        result.reply.len = reply.buffer.len;
        result.reply.data = reply.buffer.data;
    }
    return rilo_frame_write(fd, &result.base) == 0;
}

// Accepts one connection into connections, or drops it when there are too many.
void rilo_server_accept(int listen_fd, std::vector<UniqueFd> &connections)
{
    UniqueFd fd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd || connections.size() >= rilo_server_max_connections)
        return;
    if (!rilo_socket_set_timeouts(fd.get(), rilo_server_frame_timeout_seconds))
        return;
    connections.push_back(std::move(fd));
}

} // namespace

extern "C" RILO_EXPORT int rilo_server_unix_listen(const ProtobufCServiceDescriptor *service)
{
    sockaddr_un address;
    if (!rilo_socket_address(service, address))
        return -1;
    std::string dir(address.sun_path, std::strrchr(address.sun_path, '/') - address.sun_path);
    if (!dir.empty() && ::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return -1;
    if (rilo_server_clear_stale(address) != 0)
        return -1;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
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
        ::unlink(address.sun_path);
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
    std::vector<UniqueFd> connections;
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back({stop_fd, POLLIN, 0});
        fds.push_back({listen_fd, POLLIN, 0});
        for (const UniqueFd &c : connections)
            fds.push_back({c.get(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (fds[0].revents != 0)
            return 0;
        // Connections first: their indexes in fds follow connections' order,
        // which an accept would change.
        for (std::size_t i = connections.size(); i-- > 0;) {
            if (fds[i + 2].revents == 0)
                continue;
            if (!rilo_server_answer(connections[i].get(), api, handler, data))
                connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
        }
        if (fds[1].revents & POLLIN)
            rilo_server_accept(listen_fd, connections);
    }
}
