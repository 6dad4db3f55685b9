// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * client_events.cpp: decoding of the notification stream, the frames of
 * Events the server sends a client that watches. Apart from the stream's
 * keeping (client_watch.cpp), so that the decoder can be tested and fuzzed
 * on bytes alone.
 */
#include "client.h"

bool client_events_decode(std::string &in, const std::function<void(const Veldrin__Event &)> &take)
{
    size_t at = 0;
    bool ok = true;
    for (;;) {
        std::string_view rest(in.data() + at, in.size() - at);
        int64_t len = frame_length(rest);
        if (len < 0)
            break;
        if (size_t(len) > EVENT_MAX) {
            ok = false;
            break;
        }
        if (rest.size() < FRAME_HEADER_BYTES + size_t(len))
            break;
        event_ptr ev(veldrin__event__unpack(
            nullptr, size_t(len),
            reinterpret_cast<const uint8_t *>(rest.data() + FRAME_HEADER_BYTES)));
        if (!ev) {
            ok = false;
            break;
        }
        take(*ev);
        at += FRAME_HEADER_BYTES + size_t(len);
    }
    in.erase(0, at);
    return ok;
}
