// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * frame.cpp: one protobuf-c message per frame, behind a 4-byte
 * little-endian length. The reader checks the length against the caller's
 * limit before it allocates anything for the payload.
 */
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "veldrin_shared.h"

bool frame_append(std::string &out, const ProtobufCMessage *message)
{
    size_t len = protobuf_c_message_get_packed_size(message);
    if (len > UINT32_MAX)
        return false;
    size_t at = out.size();
    out.resize(at + FRAME_HEADER_BYTES + len);
    auto *p = reinterpret_cast<uint8_t *>(out.data() + at);
    p[0] = uint8_t(len);
    p[1] = uint8_t(len >> 8);
    p[2] = uint8_t(len >> 16);
    p[3] = uint8_t(len >> 24);
    protobuf_c_message_pack(message, p + FRAME_HEADER_BYTES);
    return true;
}

int64_t frame_length(std::string_view buf)
{
    if (buf.size() < FRAME_HEADER_BYTES)
        return -1;
    auto *p = reinterpret_cast<const uint8_t *>(buf.data());
    return int64_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                   uint32_t(p[3]) << 24);
}

int frame_wait(int fd, short events, frame_deadline *deadline)
{
    if (!deadline)
        return 0;
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline->end)
            return ETIMEDOUT;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline->end - now);
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, int(std::min<int64_t>(left.count(), INT32_MAX)));
        if (r > 0)
            return 0;
        /* A signal the caller catches is its own business: the wait goes
         * on to the same deadline. */
        if (r < 0 && errno != EINTR)
            return errno;
    }
}

int frame_write_all(int fd, std::string_view data, frame_deadline *deadline)
{
    int flags = MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0);
    while (!data.empty()) {
        ssize_t n = send(fd, data.data(), data.size(), flags);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN && deadline) {
                if (int err = frame_wait(fd, POLLOUT, deadline))
                    return err;
                continue;
            }
            return errno;
        }
        data.remove_prefix(size_t(n));
    }
    return 0;
}

namespace {

/* Gives fd a receive timeout that ends near the deadline: whole seconds
 * while more than one is left, so that calls in a row find it set already
 * and a read costs one system call, as a blocking read does. 0, or an
 * errno value (ETIMEDOUT when past the deadline). */
int frame_arm(int fd, frame_deadline &deadline)
{
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.end -
                                                             std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return ETIMEDOUT;
    int64_t ms = left.count() > 1000 ? (left.count() + 999) / 1000 * 1000 : left.count();
    if (deadline.receive_timeout_ms && *deadline.receive_timeout_ms == ms)
        return 0;
    timeval tv{time_t(ms / 1000), suseconds_t(ms % 1000 * 1000)};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0)
        return errno;
    if (deadline.receive_timeout_ms)
        *deadline.receive_timeout_ms = ms;
    return 0;
}

/* Reads from fd into buf[*have, cap) until at least need bytes are there:
 * blocking, or with a deadline by the socket's receive timeout. 0, or an
 * errno value (ECONNRESET for end of file). */
int frame_recv(int fd, char *buf, size_t *have, size_t cap, size_t need, frame_deadline *deadline)
{
    while (*have < need) {
        if (deadline)
            if (int err = frame_arm(fd, *deadline))
                return err;
        ssize_t n = recv(fd, buf + *have, cap - *have, 0);
        if (n == 0)
            return ECONNRESET;
        if (n < 0) {
            /* A caught signal, as in frame_wait, goes on to the same
             * deadline; a timeout comes back to frame_arm, which tells it. */
            if (errno == EINTR || (errno == EAGAIN && deadline))
                continue;
            return errno;
        }
        *have += size_t(n);
    }
    return 0;
}

} // namespace

int frame_read(int fd, size_t limit, std::string &payload, frame_deadline *deadline)
{
    /* Most replies are small: take the header and what follows in one read,
     * since the call connection never carries more than the one reply. */
    char first[16384];
    size_t have = 0;
    if (int err = frame_recv(fd, first, &have, sizeof first, FRAME_HEADER_BYTES, deadline))
        return err;
    size_t len = size_t(frame_length(std::string_view(first, have)));
    if (len > limit)
        return EMSGSIZE;
    if (have > FRAME_HEADER_BYTES + len)
        return EPROTO; /* more than one frame where only one may be */
    std::string buf;
    buf.reserve(len);
    buf.assign(first + FRAME_HEADER_BYTES, have - FRAME_HEADER_BYTES);
    buf.resize(len);
    size_t got = have - FRAME_HEADER_BYTES;
    if (int err = frame_recv(fd, buf.data(), &got, len, len, deadline))
        return err;
    payload = std::move(buf);
    return 0;
}

bool frame_send_with_fd(int fd, const ProtobufCMessage *message, int passed,
                        frame_deadline *deadline)
{
    std::string out;
    if (!frame_append(out, message)) {
        errno = EMSGSIZE;
        return false;
    }
    iovec iov{out.data(), out.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &passed, sizeof passed);
    ssize_t n;
    for (;;) {
        n = sendmsg(fd, &msg, MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN && deadline) {
            if (int err = frame_wait(fd, POLLOUT, deadline)) {
                errno = err;
                return false;
            }
            continue;
        }
        break;
    }
    return n == ssize_t(out.size());
}
