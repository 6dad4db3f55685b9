// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * client_events.cpp: decoding of the notification stream, the frames of
 * Events the server sends a client that watches, and the place in the
 * store's history that each tells a registration of. Apart from the
 * stream's keeping (client_watch.cpp), so that both can be tested and
 * fuzzed on bytes alone.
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

bool client_events_accept(client_position &pos, const Veldrin__Event &ev)
{
    if (ev.has_reset && ev.reset) {
        pos = client_position{true, ev.has_revision ? ev.revision : 0, CLIENT_WHOLE};
        return true;
    }
    if (!ev.has_revision)
        return true;
    uint32_t part = ev.has_part ? ev.part : 0;
    if (pos.placed &&
        (ev.revision < pos.revision ||
         (ev.revision == pos.revision && (pos.part == CLIENT_WHOLE || part <= pos.part))))
        return false;
    pos = client_position{true, ev.revision, part};
    return true;
}
