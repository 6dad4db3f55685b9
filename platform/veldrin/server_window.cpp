// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * server_window.cpp: the window of recent changes, from which a watch that
 * lost its stream (a restart of the server, a stream dropped for backing
 * up, a client that reconnects) resumes after the last change it received,
 * as a Redis replica resumes from its master's backlog and an etcd watch
 * from a revision.
 *
 * The window holds whole revisions only, so that "every change after a
 * place is held" is one comparison with its first revision: a revision
 * that alone exceeds the window is dropped whole as soon as it is in.
 * What the window holds is also kept in the database (server_db.cpp), so
 * that a restart of the server resumes from the same place.
 *
 * Each change carries the time its write was taken, so that a reader can
 * ask for the history since a time (server_window_since), as docker's and
 * incus' event streams are asked; changes kept by a build without times
 * have none, and are told apart rather than guessed.
 */
#include <algorithm>

#include "server.h"

namespace {

size_t server_window_cost(const server_change &c)
{
    return c.path.size() + c.value.size() + WINDOW_CHANGE_OVERHEAD;
}

} // namespace

void server_window_add(server_window &w, server_change &&c)
{
    bool follows =
        w.changes.empty() ? c.revision == w.first : c.revision <= w.changes.back().revision + 1;
    if (!follows)
        server_window_reset(w, c.revision - 1);
    w.bytes += server_window_cost(c);
    w.changes.push_back(std::move(c));
}

void server_window_trim(server_window &w)
{
    while (w.bytes > w.max_bytes && !w.changes.empty()) {
        uint64_t oldest = w.changes.front().revision;
        while (!w.changes.empty() && w.changes.front().revision == oldest) {
            w.bytes -= server_window_cost(w.changes.front());
            w.changes.pop_front();
        }
        w.first = oldest + 1;
    }
}

void server_window_reset(server_window &w, uint64_t revision)
{
    w.changes.clear();
    w.bytes = 0;
    w.first = revision + 1;
}

bool server_window_holds(const server_window &w, server_position pos)
{
    return pos.part == SERVER_WHOLE ? pos.revision + 1 >= w.first : pos.revision >= w.first;
}

std::deque<server_change>::const_iterator server_window_after(const server_window &w,
                                                              server_position pos)
{
    return std::upper_bound(w.changes.begin(), w.changes.end(), pos,
                            [](server_position p, const server_change &c) {
                                return p < server_position{c.revision, c.part};
                            });
}

server_history server_window_since(const server_window &w, std::string_view pattern, int64_t since,
                                   uint64_t now)
{
    server_history h;
    /* Whether a change before since was seen: then nothing since was let
     * go of; the untimed that match since that change may be after since. */
    bool older = false;
    uint32_t untimed = 0;
    auto found = w.changes.end();
    for (auto it = w.changes.begin(); it != w.changes.end(); ++it) {
        if (it->time != 0 && !h.held_from)
            h.held_from = it->time;
        if (it->time == 0) {
            untimed += path_match(pattern, it->path);
        } else if (it->time < since) {
            older = true;
            untimed = 0;
        } else {
            found = it;
            break;
        }
    }
    h.untimed = untimed;
    h.complete = (older || w.first <= 1) && untimed == 0;
    if (found == w.changes.end()) {
        h.after = now;
        return h;
    }
    h.after = found->revision - 1;
    for (auto it = w.changes.end(); it != found;) {
        --it;
        if (path_match(pattern, it->path)) {
            h.last = it->revision;
            break;
        }
    }
    return h;
}
