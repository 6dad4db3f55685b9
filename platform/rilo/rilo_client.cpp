// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * rilo_client.cpp: the client side of a service: connect, call, tear down.
 */
#include "rilo_internal.h"
#include "rilo_frame.pb-c.h"

#include <cerrno>
#include <cstdlib>

// The client keeps service so that rilo_api_invoke can reject a descriptor of another service. The
// address is filled once at creation and reused by each connect.
struct rilo_client {
    const ProtobufCServiceDescriptor *service;
    sockaddr_un address; // the service's socket
    int fd;              // the transport; -1 once closed
};

namespace {

// A server that stops answering in the middle of a call must not hold its
// caller for ever; a call normally takes well under a millisecond.
constexpr time_t RILO_CLIENT_TIMEOUT_SECONDS = 10;

// Both callbacks ignore the allocator data, which rilo_memory_allocator leaves null.
void *rilo_client_alloc(void *, size_t size)
{
    return std::malloc(size);
}

void rilo_client_free(void *, void *pointer)
{
    std::free(pointer);
}

} // namespace

// C linkage comes from the declaration in rilo.h.
RILO_EXPORT ProtobufCAllocator rilo_memory_allocator = {rilo_client_alloc, rilo_client_free,
                                                        nullptr};

// The address is resolved before the socket is opened, so a bad service fails without creating a
// descriptor. unique_fd closes the socket on each early return, and release hands it to the client
// only after malloc succeeds.
extern "C" RILO_EXPORT rilo_client *
rilo_create_client_unix(const ProtobufCServiceDescriptor *service)
{
    sockaddr_un address;
    if (!rilo_socket_address(service, address))
        return nullptr;
    unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return nullptr;
    if (!rilo_socket_set_timeouts(fd.get(), RILO_CLIENT_TIMEOUT_SECONDS))
        return nullptr;
    auto *client = static_cast<rilo_client *>(std::malloc(sizeof(rilo_client)));
    if (client == nullptr)
        return nullptr;
    client->service = service;
    client->address = address;
    client->fd = fd.release();
    return client;
}

extern "C" RILO_EXPORT int rilo_client_unix_server_ready(const ProtobufCServiceDescriptor *service)
{
    sockaddr_un address;
    if (!rilo_socket_address(service, address))
        return -1;
    // Only a probe result of 1 counts as ready; every other result becomes -1.
    return rilo_socket_probe(address) == 1 ? 0 : -1;
}

extern "C" RILO_EXPORT int rilo_client_connect(rilo_client *client)
{
    // A closed client (fd -1) is refused with EINVAL rather than passed to connect.
    if (client == nullptr || client->fd < 0) {
        errno = EINVAL;
        return -1;
    }
    int rc;
    do {
        rc = ::connect(client->fd, reinterpret_cast<const sockaddr *>(&client->address),
                       sizeof client->address);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : -1;
}

extern "C" RILO_EXPORT int rilo_api_invoke(rilo_client *client, const rilo_api_descriptor *api,
                                           unsigned method_index, const ProtobufCMessage *request,
                                           ProtobufCMessage **reply)
{
    // Every check runs before anything is written. A wrong magic, another service, an invalid
    // method or a request of the wrong type fails with EINVAL and leaves the socket untouched.
    if (client == nullptr || client->fd < 0 || api == nullptr ||
        api->magic != RILO_API_DESCRIPTOR_MAGIC || api->service != client->service ||
        !rilo_method_valid(api->service, method_index) || request == nullptr || reply == nullptr ||
        request->descriptor != api->service->methods[method_index].input) {
        errno = EINVAL;
        return -1;
    }
    const ProtobufCMethodDescriptor &method = api->service->methods[method_index];

    // The request is packed into a block of exactly its packed size. It is wrapped with the method
    // index in a Rilo__Call, which goes out as one frame.
    rilo_bytes packed;
    if (!rilo_bytes_resize(packed, protobuf_c_message_get_packed_size(request)))
        return -1;
    protobuf_c_message_pack(request, packed.data);
    Rilo__Call call = RILO__CALL__INIT;
    call.method = method_index;
    call.request.len = packed.size;
    call.request.data = packed.data;
    if (rilo_frame_write(client->fd, &call.base) != 0)
        return -1;

    rilo_bytes frame;
    const int rc = rilo_frame_read(client->fd, frame);
    if (rc != 0) {
        // A positive read result is a frame that breaks the protocol and becomes EPROTO. A
        // negative one returns with errno as the read left it.
        if (rc > 0)
            errno = EPROTO;
        return -1;
    }
    rilo_unpacked_ptr<Rilo__Result> result(rilo__result__unpack(nullptr, frame.size, frame.data));
    // A non-zero code means the server refused the call, and a result without a reply carries
    // nothing to unpack; both are EPROTO.
    if (!result || result->code != 0 || !result->has_reply) {
        errno = EPROTO;
        return -1;
    }
    // The reply is unpacked with rilo_memory_allocator, which is why the caller frees it with that
    // allocator. *reply is set only after every step has succeeded.
    ProtobufCMessage *unpacked = protobuf_c_message_unpack(method.output, &rilo_memory_allocator,
                                                           result->reply.len, result->reply.data);
    if (unpacked == nullptr) {
        errno = EPROTO;
        return -1;
    }
    *reply = unpacked;
    return 0;
}

extern "C" RILO_EXPORT void rilo_client_close_transport(rilo_client *client)
{
    if (client == nullptr || client->fd < 0)
        return;
    ::close(client->fd);
    // Resetting fd makes a second close do nothing and makes connect or invoke fail with EINVAL.
    client->fd = -1;
}

extern "C" RILO_EXPORT void rilo_destroy_client_and_transport(rilo_client *client)
{
    // Because both the close and free accept null, a null client passes through without effect.
    rilo_client_close_transport(client);
    std::free(client);
}
