/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * client.h: the client side of the store, inside libveldrin and the
 * veldrin command: the call connection and the notification stream's
 * decoder.
 */
#ifndef VELDRIN_CLIENT_H
#define VELDRIN_CLIENT_H

#include <cerrno>
#include <functional>
#include <new>
#include <string>

#include "veldrin_shared.h"

/* The errno value for the exception being handled: ENOMEM when memory ran
 * out. libveldrin's functions end in a handler that calls this, since no
 * exception may reach their C callers. */
inline int client_exception_errno()
{
    try {
        throw;
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    } catch (...) {
        return EIO;
    }
}

/* ---- call.cpp: the client's call connection ---- */

/* How long a call waits for the server at most: connecting, sending and
 * its reply together, whatever signals the caller catches meanwhile. Once
 * a call has run out of it, calls wait only FRAME_GRACE until the server
 * answers one again, so that a server that stopped answering costs a
 * caller one deadline, not one a call. */
inline constexpr auto CALL_TIMEOUT = std::chrono::seconds(15);

/* The deadline of a call starting now. */
frame_deadline call_deadline(void);

/* Notes how a call ended (0 or an errno value), for call_deadline. */
void call_outcome(int err);

/* A new blocking, close-on-exec connection to the server, or an empty
 * unique_fd with errno set. With a deadline, a server whose backlog is full
 * is waited for until then; without, connect blocks. */
unique_fd call_connect(frame_deadline *deadline = nullptr);

/* Reads one frame from fd and unpacks its Reply, by the deadline when one
 * is given. On failure null, with *err an errno value. */
reply_ptr call_read_reply(int fd, int *err, frame_deadline *deadline = nullptr);

/* Sends request on the connection fd and reads the one reply from replies
 * (fd itself, or the socket given with REPLY_TO), by the deadline. On
 * failure null, with *err an errno value and *sent (when given) telling
 * whether the connection took the whole request, which the server may
 * then have carried out. */
reply_ptr call_exchange(int fd, int replies, const Veldrin__Request &request, int *err,
                        frame_deadline *deadline, bool *sent = nullptr);

/* Sends request over a call connection of the process and waits for its
 * reply by call_deadline. The process keeps one connection; a call takes
 * it while it runs (a call in another thread meanwhile opens one of its
 * own), so no lock is held during the exchange. Connects first when there
 * is none and once more when a kept connection turns out to be stale.
 * Thread-safe. Null with errno set on failure of transport (ETIMEDOUT when
 * the server did not answer in time) or when the server answers with an
 * error. */
reply_ptr call_request(const Veldrin__Request &request);

/* Asks for the listing of request (SEARCH, DUMP or WATCHES) page by page,
 * each page after the key the previous one ended with, and hands each
 * reply to take, which returns false (errno set) to stop. True once the
 * last page was taken; false with errno set. The one paging loop of the
 * library and the command. */
bool call_listing(Veldrin__Request &request,
                  const std::function<bool(const Veldrin__Reply &)> &take);

/* call_request of a request of op with path, or with no path when it is
 * null. */
reply_ptr call_path_request(Veldrin__Request__Op op, const char *path);

/* Sets up the call connection's state, so that its fork handlers are
 * registered before those of any caller that locks around it. */
void call_init(void);

/* Connects the kept call connection now if there is none. True when
 * connected. */
bool call_ensure(void);

/* ---- client_events.cpp: the notification stream's frames ---- */

/* Where a registration is in the store's history: after every change up
 * to part of revision (CLIENT_WHOLE: all of that revision). */
inline constexpr uint32_t CLIENT_WHOLE = UINT32_MAX;
struct client_position {
    bool placed = false; /* false: not known yet (a registration from now on, not yet answered) */
    uint64_t revision = 0;
    uint32_t part = CLIENT_WHOLE;
};

/* Decides whether an Event is new to a registration at pos, and moves pos
 * past it when it is: a change at or before pos came twice (a resume that
 * overlapped what had arrived) and is dropped; a reset places it at the
 * reset's revision. An Event without a revision is taken as it is. */
bool client_events_accept(client_position &pos, const Veldrin__Event &ev);

/* Bytes of one Event frame's payload at most: a path, a value and the
 * numbers of every registration of a stream. */
inline constexpr size_t EVENT_MAX = REQUEST_MAX_BYTES + 8 * WATCHES_MAX;

/* Takes every whole frame off the front of in, handing each Event to take.
 * False, with the frames before it taken, when the stream carries what no
 * server sends (a frame over EVENT_MAX, or one that is no Event). */
bool client_events_decode(std::string &in, const std::function<void(const Veldrin__Event &)> &take);

#endif /* VELDRIN_CLIENT_H */
