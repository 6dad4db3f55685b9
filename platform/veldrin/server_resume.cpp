// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * server_resume.cpp: a registration that resumes catches up from the
 * window (server_window.cpp) before it hears live changes: its stream is
 * fed the window's changes after its place as the stream's output drains,
 * as a Redis master feeds a replica from its backlog, and once it reaches
 * the window's end the live changes take over; live changes skip it
 * meanwhile, as the window holds them too. A place the window no longer
 * holds (from the start, or because the writers overtook a slow reader)
 * gets one reset instead.
 */
#include <algorithm>

#include "server.h"

namespace {

/* A stream catching up is sent changes from the window while its output
 * holds less than this: enough to keep its socket busy, far below the
 * bound past which a stream is dropped, so that no resume, however far
 * back, overruns it. */
constexpr size_t FEED_MARK_BYTES = 1u << 20;
/* Changes of the window looked through for one stream in one round at
 * most, so that a resume far back does not hold up the other clients. */
constexpr size_t FEED_LOOK_MAX = 65536;

} // namespace

void server_resume_reset(server &srv, server_conn &stream, server_watch &w)
{
    Veldrin__Event ev = VELDRIN__EVENT__INIT;
    ev.path = pb_bytes(w.pattern);
    ev.has_revision = true;
    ev.revision = server_store_revision(srv.store);
    ev.has_reset = true;
    ev.reset = true;
    ev.n_watches = 1;
    ev.watches = &w.id;
    w.catching = false;
    server_loop_send(srv, stream, &ev.base, server_store_tag(srv.store));
}

bool server_resume_feed(server &srv, server_conn &stream)
{
    if (stream.closing)
        return false;
    bool any = false;
    server_position from{UINT64_MAX, SERVER_WHOLE};
    for (server_watch &w : stream.watches) {
        if (!w.catching)
            continue;
        if (!server_window_holds(srv.window, w.sent)) {
            server_resume_reset(srv, stream, w); /* the writers went faster than it read */
            continue;
        }
        any = true;
        from = std::min(from, w.sent);
    }
    if (!any)
        return false;
    std::vector<uint32_t> ids;
    size_t looked = 0;
    for (auto it = server_window_after(srv.window, from); it != srv.window.changes.end(); ++it) {
        if (stream.closing ||
            stream.out.size() - stream.out_at + stream.held.size() >= FEED_MARK_BYTES)
            return false; /* fed on once its output drains */
        if (looked++ >= FEED_LOOK_MAX)
            return true;
        server_position at{it->revision, it->part};
        ids.clear();
        for (server_watch &w : stream.watches) {
            if (!w.catching || at <= w.sent)
                continue;
            w.sent = at;
            if (path_match(w.pattern, it->path))
                ids.push_back(w.id);
        }
        if (ids.empty())
            continue;
        Veldrin__Event ev = VELDRIN__EVENT__INIT;
        ev.path = pb_bytes(it->path);
        if (!it->removed) {
            ev.has_value = true;
            ev.value = pb_bytes(it->value);
        }
        ev.has_revision = true;
        ev.revision = it->revision;
        ev.has_time = it->time != 0;
        ev.time = it->time;
        ev.has_part = it->part != 0;
        ev.part = it->part;
        ev.n_watches = ids.size();
        ev.watches = ids.data();
        server_loop_send(srv, stream, &ev.base, it->revision);
    }
    /* At the end of the window: what comes next comes live. */
    for (server_watch &w : stream.watches)
        w.catching = false;
    return false;
}
