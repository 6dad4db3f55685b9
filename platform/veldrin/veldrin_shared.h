/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * veldrin_shared.h: what the store's server, client library and command
 * share: the limits every side enforces, the messages' owners, the path
 * rules and the framing of the protobuf-c messages.
 */
#ifndef VELDRIN_SHARED_H
#define VELDRIN_SHARED_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "unique_fd.h"
#include "veldrin.pb-c.h"

/* Limits. A client can make the server hold no more than these. */
inline constexpr size_t PATH_MAX_BYTES = 4096;      /* bytes of a path or pattern */
inline constexpr size_t VALUE_MAX_BYTES = 1u << 20; /* bytes of a value */
inline constexpr size_t REQUEST_MAX_BYTES =
    VALUE_MAX_BYTES + PATH_MAX_BYTES + 256;          /* bytes of a request frame */
inline constexpr size_t REPLY_PAGE_BYTES = 1u << 20; /* items of one listing reply */
/* bytes of a reply frame, as the client reads it: a page and one more item */
inline constexpr size_t REPLY_MAX_BYTES = 2 * REPLY_PAGE_BYTES + REQUEST_MAX_BYTES;
inline constexpr size_t STORE_LEAVES_MAX = 1u << 20;  /* leaves in the tree */
inline constexpr size_t STORE_BYTES_MAX = 256u << 20; /* bytes of all paths and values together */
inline constexpr size_t WATCHES_MAX = 1024;           /* registrations on one stream */
inline constexpr size_t CONNECTIONS_MAX = 1024;       /* clients at a time */
inline constexpr size_t FRAME_HEADER_BYTES = 4;       /* length prefix */

inline constexpr const char *DEFAULT_SOCKET = "/run/veldrin/veldrin.sock";
inline constexpr const char *DEFAULT_DB = "/var/lib/veldrin/store.db";

/* Owns one unpacked protobuf-c message. */
struct pb_free {
    void operator()(ProtobufCMessage *m) const { protobuf_c_message_free_unpacked(m, nullptr); }
    void operator()(Veldrin__Request *m) const { operator()(&m->base); }
    void operator()(Veldrin__Reply *m) const { operator()(&m->base); }
    void operator()(Veldrin__Event *m) const { operator()(&m->base); }
};
using request_ptr = std::unique_ptr<Veldrin__Request, pb_free>;
using reply_ptr = std::unique_ptr<Veldrin__Reply, pb_free>;
using event_ptr = std::unique_ptr<Veldrin__Event, pb_free>;

/* A bytes field pointing at s, which must outlive the message's packing. */
inline ProtobufCBinaryData pb_bytes(std::string_view s)
{
    return ProtobufCBinaryData{s.size(), reinterpret_cast<uint8_t *>(const_cast<char *>(s.data()))};
}

/* The operation of a request as the number that came: protobuf-c keeps an
 * unknown number in the enum field as it is, and C++ may not read a value
 * outside the enum's range as the enum. */
inline int32_t pb_request_op(const Veldrin__Request &req)
{
    int32_t op;
    static_assert(sizeof req.op == sizeof op);
    memcpy(&op, &req.op, sizeof op);
    return op;
}

/* A bytes field as text. */
inline std::string_view pb_view(const ProtobufCBinaryData &b)
{
    return std::string_view(reinterpret_cast<const char *>(b.data), b.len);
}

/* ---- path.cpp: which paths and patterns exist ---- */

/* True when path names a leaf: absolute, at most PATH_MAX_BYTES bytes, no NUL and
 * no empty, "." or ".." component (so no trailing "/"). */
bool path_leaf_valid(std::string_view path);

/* True when path names a node: "/" (the root) or a leaf path, optionally
 * followed by one "/". */
bool path_node_valid(std::string_view path);

/* A valid node path without its trailing "/" ("" for the root), so that
 * node + "/" + component is a child. */
std::string_view path_node_trim(std::string_view node);

/* True when pattern is a valid watch pattern: a leaf path in which a
 * component "*" stands for exactly one component of any name. */
bool path_pattern_valid(std::string_view pattern);

/* True when the leaf path matches the pattern, component by component. */
bool path_match(std::string_view pattern, std::string_view path);

/* ---- frame.cpp: length-prefixed protobuf-c messages ---- */

/* Appends the frame of message to out. False, with nothing appended, when
 * the message is too long for the frame's length. */
bool frame_append(std::string &out, const ProtobufCMessage *message);

/* Length of the frame payload at the start of buf: -1 when fewer than the
 * header's bytes are there, else the announced length (not yet checked
 * against any limit). */
int64_t frame_length(std::string_view buf);

/* How long calls wait once one has run out of time, until the server
 * answers again (see call.cpp). */
inline constexpr auto FRAME_GRACE = std::chrono::milliseconds(100);

/* When a client's wait for the server ends. Signals the caller catches
 * change neither the end nor the outcome. */
struct frame_deadline {
    std::chrono::steady_clock::time_point end;
    /* The receive timeout (SO_RCVTIMEO, ms; 0: none) the socket being read
     * has now, as its owner remembers it, so that it is set only when it
     * must change; null: not known, set on every read. */
    int64_t *receive_timeout_ms = nullptr;
};

/* Waits until fd is ready for events or the deadline passes (null: no
 * wait at all). 0, ETIMEDOUT, or another errno value. */
int frame_wait(int fd, short events, frame_deadline *deadline);

/* Writes all of data to the descriptor fd: blocking, or by the deadline
 * when one is given. 0, or an errno value. */
int frame_write_all(int fd, std::string_view data, frame_deadline *deadline = nullptr);

/* Sends the frame of message on the socket fd with the descriptor passed
 * attached (SCM_RIGHTS). True when the whole frame went: it is a few bytes,
 * so a socket takes it whole or not at all. False with errno set. */
bool frame_send_with_fd(int fd, const ProtobufCMessage *message, int passed,
                        frame_deadline *deadline = nullptr);

/* Reads one whole frame from the descriptor fd into payload, which holds
 * its payload afterwards; frames over limit are refused with EMSGSIZE
 * before anything of them is allocated. Blocking, or by the deadline when
 * one is given. 0, or an errno value (ECONNRESET for end of file). */
int frame_read(int fd, size_t limit, std::string &payload, frame_deadline *deadline = nullptr);

/* ---- call.cpp, also for the server ---- */

/* The server's socket path: VELDRIN_SOCKET, else the default. */
std::string call_socket_path();

#endif /* VELDRIN_SHARED_H */
