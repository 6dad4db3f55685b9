// SPDX-License-Identifier: GPL-2.0-or-later
// Frames read from a socket: a length over the limit is refused before its
// payload is read; a frame cut short is an end of stream, not a message.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "veldrin_shared.h"

namespace {

// Pair is a connected pair of UNIX stream sockets: what is written to a is read from b, and
// resetting a gives b end of file.
struct Pair {
    unique_fd a, b;
    Pair()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        a = unique_fd(sv[0]);
        b = unique_fd(sv[1]);
    }
};

TEST(Frame, RoundTripAndBadLengths)
{
    Veldrin__Request req = VELDRIN__REQUEST__INIT;
    req.op = VELDRIN__REQUEST__OP__GET;
    req.has_path = true;
    req.path = pb_bytes("/a");
    std::string frame;
    frame_append(frame, &req.base);

    {
        Pair p;
        ASSERT_EQ(frame_write_all(p.a.get(), frame), 0);
        std::string payload;
        ASSERT_EQ(frame_read(p.b.get(), REQUEST_MAX_BYTES, payload), 0);
        request_ptr back(veldrin__request__unpack(
            nullptr, payload.size(), reinterpret_cast<const uint8_t *>(payload.data())));
        ASSERT_TRUE(back);
        EXPECT_EQ(std::string_view(reinterpret_cast<char *>(back->path.data), back->path.len),
                  "/a");
    }
    {
        Pair p;
        // The header alone gives a length of about 2^31, over REQUEST_MAX_BYTES, so frame_read
        // returns EMSGSIZE before it reads or allocates any payload.
        const char huge[] = {'\xff', '\xff', '\xff', '\x7f'};
        ASSERT_EQ(frame_write_all(p.a.get(), std::string_view(huge, 4)), 0);
        std::string payload;
        EXPECT_EQ(frame_read(p.b.get(), REQUEST_MAX_BYTES, payload), EMSGSIZE);
    }
    {
        Pair p;
        // The last payload byte is held back; once a is closed, the payload read gets recv
        // returning 0, which frame_recv reports as ECONNRESET.
        ASSERT_EQ(frame_write_all(p.a.get(), std::string_view(frame).substr(0, frame.size() - 1)),
                  0);
        p.a.reset();
        std::string payload;
        EXPECT_EQ(frame_read(p.b.get(), REQUEST_MAX_BYTES, payload), ECONNRESET);
    }
    {
        Pair p;
        // One byte is less than the 4-byte header, so end of file comes while the header itself is
        // still being read.
        ASSERT_EQ(frame_write_all(p.a.get(), "\x02"), 0);
        p.a.reset();
        std::string payload;
        EXPECT_EQ(frame_read(p.b.get(), REQUEST_MAX_BYTES, payload), ECONNRESET);
    }
}

} // namespace
