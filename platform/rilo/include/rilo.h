/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * rilo.h: the framework's RPC library: protobuf-c messages between a client
 * and a service's server over a local UNIX stream socket, one socket per
 * service in /run/rilo (RILO_SOCKET_DIR overrides the directory), named
 * after the service's full name ("cml_orvo.Resource.sock").
 *
 * A call is one request frame and one reply frame on the connection; a
 * client makes its calls one after the other.
 */
#ifndef RILO_H
#define RILO_H

#include <protobuf-c/protobuf-c.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RILO_API_DESCRIPTOR_MAGIC 0x52494c4fu /* "RILO" */

/* Binds a service to the RPC library. Each service's message library
 * defines one as <package>_<service>_rilo_api_descriptor. */
typedef struct rilo_api_descriptor {
    unsigned magic; /* RILO_API_DESCRIPTOR_MAGIC */
    const ProtobufCServiceDescriptor *service;
} rilo_api_descriptor;

/* A client of one service, with its transport (the socket). */
typedef struct rilo_client rilo_client;

/* Allocator of every reply that rilo_api_invoke hands out; give replies back
 * with protobuf_c_message_free_unpacked(reply, &rilo_memory_allocator). */
extern ProtobufCAllocator rilo_memory_allocator;

/* Writes the socket path of service into buf (size bytes). 0 on success;
 * -1 with errno ENAMETOOLONG when it does not fit a socket address or buf,
 * EINVAL when service is null. */
int rilo_unix_socket_path(const ProtobufCServiceDescriptor *service, char *buf, size_t size);

/* A new, unconnected client of service over its local socket; null with
 * errno set on failure. */
rilo_client *rilo_create_client_unix(const ProtobufCServiceDescriptor *service);

/* 0 when a server of service accepts connections on its socket now, a
 * negative value (-1, errno set) when it does not. Costs one connection to
 * the server, closed at once. */
int rilo_client_unix_server_ready(const ProtobufCServiceDescriptor *service);

/* Connects client to its service's server. 0 on success, -1 with errno. */
int rilo_client_connect(rilo_client *client);

/* Calls method method_index of api's service with request, which must be of
 * that method's input type. 0 on success with *reply set to the unpacked
 * reply (the method's output type, the caller's to free with
 * rilo_memory_allocator); -1 with errno otherwise, *reply untouched:
 * EINVAL for a wrong argument, EPROTO for a reply that breaks the protocol
 * or a request the server refused to handle, or the socket's own error. */
int rilo_api_invoke(rilo_client *client, const rilo_api_descriptor *api, unsigned method_index,
                    const ProtobufCMessage *request, ProtobufCMessage **reply);

/* Closes client's transport and frees client. Accepts null. */
void rilo_destroy_client_and_transport(rilo_client *client);

/* Closes client's transport and frees nothing, so that it may be called from
 * a signal handler that ends the process. Accepts null. */
void rilo_client_close_transport(rilo_client *client);

/* Server side. */

/* Handles one call of method method_index with its unpacked request: packs
 * the reply (of the method's output type) into reply and returns 0, or
 * returns non-zero to refuse the call without a reply. */
typedef int (*rilo_server_handler)(void *data, unsigned method_index,
                                   const ProtobufCMessage *request, ProtobufCBuffer *reply);

/* Binds and listens on service's socket, replacing a stale socket file and
 * creating the socket directory when missing; the socket is for its owner
 * only (mode 0600). The descriptor, or -1 with errno. */
int rilo_server_unix_listen(const ProtobufCServiceDescriptor *service);

/* Serves api's service on listen_fd, one call at a time, until stop_fd
 * becomes readable. Requests that break the protocol close their
 * connection. 0 when stopped, -1 with errno on a failure of its own. */
int rilo_server_run(int listen_fd, const rilo_api_descriptor *api, rilo_server_handler handler,
                    void *data, int stop_fd);

#ifdef __cplusplus
}
#endif

#endif /* RILO_H */
