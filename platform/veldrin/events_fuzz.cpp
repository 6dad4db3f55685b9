// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * events_fuzz.cpp: the client's decoding of its notification stream, the
 * bytes a server sends it, taken in pieces as reads deliver them. Frames
 * are taken whole or not at all, and a refused stream is never read on;
 * the place each event tells a registration of only moves on.
 */
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string in;
    std::string_view rest(reinterpret_cast<const char *>(data), size);
    size_t events = 0;
    client_position pos{};
    while (!rest.empty()) {
        size_t piece = std::min<size_t>(rest.size(), 1 + uint8_t(rest[0]) % 37);
        in.append(rest.substr(0, piece));
        rest.remove_prefix(piece);
        bool ok = client_events_decode(in, [&](const Veldrin__Event &ev) {
            if (ev.path.len > EVENT_MAX || (ev.has_value && ev.value.len > EVENT_MAX))
                abort();
            events++;
            /* A change taken moves the registration's place on, never
             * back; only a reset may place it anywhere. */
            client_position before = pos;
            bool reset = ev.has_reset && ev.reset;
            if (client_events_accept(pos, ev) && !reset && ev.has_revision && before.placed &&
                (pos.revision < before.revision ||
                 (pos.revision == before.revision &&
                  (before.part == CLIENT_WHOLE || pos.part <= before.part))))
                abort();
        });
        if (!ok)
            return 0;
        /* What is left is less than a whole frame. */
        int64_t len = frame_length(in);
        if (len >= 0 && in.size() >= FRAME_HEADER_BYTES + size_t(len))
            abort();
    }
    (void)events;
    return 0;
}
