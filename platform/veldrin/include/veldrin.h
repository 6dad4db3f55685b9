/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * veldrin.h: client of the configuration store.
 *
 * The store is a tree of leaves, each a full path ("/a/b/c") holding a text
 * value, served by veldrind over a UNIX stream socket (VELDRIN_SOCKET, else
 * /run/veldrin/veldrin.sock). Every call is synchronous. The client connects
 * on first use and again after the server has gone away; its watches are
 * registered anew on every reconnection, so the caller does nothing.
 *
 * Every write the store acknowledges has a revision: one more than the
 * write before it, kept across restarts of the server (in its journal and
 * its database). Revision 0 is "before the first write". Every leaf that
 * one prune removes has that prune's revision. Each watch resumes after a
 * reconnection (the server restarted, or dropped the connection) after the
 * last change it received: no change is lost, none comes twice, and they
 * come in the order written. The server holds a bounded window of recent
 * changes to resume from (veldrind(8)); a watch whose changes fell out of
 * it is reset instead (veldrin_watch_after).
 *
 * Paths are absolute and "/"-separated, at most 4096 bytes of UTF-8 text
 * without control characters; a path with an empty component, ".", ".." or
 * "*" (the wildcard of a watch pattern) names no leaf and every call on it
 * fails with EINVAL. Values are text of at most 1 MiB, kept byte for byte.
 *
 * The calls may be made from any thread; callbacks run on the thread that
 * calls veldrin_process(). A failed call sets errno: EINVAL for a path that
 * names no leaf, ENOENT for an absent leaf, a socket error (ECONNREFUSED,
 * ENOENT, ECONNRESET) when the server cannot be reached, or the server's
 * refusal (E2BIG, ENOSPC when the store or its disk is full, EIO when it
 * could not be written to disk). A request is sent to the server once: a
 * write whose server went away after taking it and before answering fails
 * with the socket's error, and may have been stored.
 *
 * Every call that talks to the server waits for it 15 seconds at most and
 * then fails with ETIMEDOUT (a write that timed out may still have been
 * stored). Once a call has timed out, later calls wait 100 ms at most
 * until the server answers one again, so a server that is stopped costs a
 * program one wait, not one a call. A signal that the program catches
 * while a call waits changes neither the call's outcome nor its deadline:
 * the call goes on waiting. No lock is held while a call waits: a
 * fork() or veldrin_process() in another thread never waits for the
 * server.
 *
 * A child made by fork() starts afresh: its own connection on first use,
 * no watches and a notification descriptor of its own.
 */
#ifndef VELDRIN_H
#define VELDRIN_H

#include <stdbool.h>
#include <stdint.h>

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Watch callback: the full path of the changed leaf and its new value, null
 * when the leaf was removed (set to "" or pruned). The result is the
 * callback's own verdict; the store does nothing with it.
 */
typedef bool (*veldrin_watch_cb)(const char *path, const char *value);

/*
 * Prepares the client. With wait true the call blocks until the server
 * answers, trying again every 200 ms at most; with false it only tries
 * once. True when connected. Optional: every other call connects on its
 * own.
 */
bool veldrin_init(bool wait);

/*
 * Runs pending watch callbacks on the calling thread: all of them when all
 * is true, at most one when false. Returns the notification descriptor,
 * readable while notifications are pending (read one byte from it, then
 * call veldrin_process), or -1 when there is none. The descriptor stays the
 * same for the life of the process, across reconnections, and is not
 * readable while nothing is pending, also while the server is gone.
 *
 * Notifications wait in a queue of at most 65536 callbacks. At that bound
 * the client stops reading and the server holds the rest; once the server
 * holds more than 16 MiB of them for this process, it logs that, drops
 * them and the connection, and the client connects again and resumes its
 * watches after the last change each received, from the server's window.
 * Changes made while a client had no connection reach it the same way.
 */
int veldrin_process(bool all);

/*
 * Registers cb for every leaf whose full path matches pattern, in which a
 * component "*" stands for exactly one path component (any other component,
 * also one holding a "*", matches itself only). Every set of a matching
 * leaf and every removal of one, by a prune too, from any process, then
 * reaches cb once, in the order of the writes. Registering the same pair
 * twice makes two registrations. True when the server holds the
 * registration, or, when the server cannot be reached or does not answer
 * in time, when the client has kept it to register as soon as it can;
 * false (errno EINVAL) for an invalid pattern, or when the server refuses
 * it (ENOSPC past 1024 registrations). Should the store no longer hold the
 * changes a reconnection would resume from (a reset, see
 * veldrin_watch_after), those are not reported and cb goes on with the
 * changes after the reset.
 */
bool veldrin_watch(const char *pattern, veldrin_watch_cb cb);

/* Removes one registration (pattern, cb): no callback runs for it after
 * this returns, not even for changes already queued. True when it was
 * there. The server is told within a call's deadline; one that does not
 * answer forgets the registration with the client's connection. */
bool veldrin_unwatch(const char *pattern, veldrin_watch_cb cb);

/* Watch callback with the revision of the write that made the change. */
typedef bool (*veldrin_watch_rev_cb)(const char *path, const char *value, uint64_t revision);

/*
 * Called on the veldrin_process() thread when the changes after the
 * registration's last delivered revision are no longer held by the server
 * (they fell out of its window, or the store is not the one the revision
 * came from): the caller lists what it watches and reconciles, as after
 * an etcd compaction. revision is the store's revision at the reset; the
 * changes after it keep coming to the registration's callback, in order.
 * It runs once per registration reset, in its place among the callbacks,
 * so a caller with several registrations hears it from each, mostly with
 * one revision.
 */
typedef void (*veldrin_reset_cb)(const char *pattern, uint64_t revision);

/*
 * As veldrin_watch, with delivery of the changes after revision after (0:
 * from now on, no history), each with its revision. reset may be null:
 * then a reset runs nothing and the watch just continues from the server's
 * revision at the reset. A revision after the store's own (the store was
 * replaced since) is reset too. Same registration limits and errors as
 * veldrin_watch; removed with veldrin_unwatch_rev(pattern, cb).
 */
bool veldrin_watch_after(const char *pattern, veldrin_watch_rev_cb cb, veldrin_reset_cb reset,
                         uint64_t after);

/* Removes one registration made with veldrin_watch_after or
 * veldrin_watch_since, as veldrin_unwatch does. */
bool veldrin_unwatch_rev(const char *pattern, veldrin_watch_rev_cb cb);

/* Where the store's history of a pattern's changes since a time begins
 * (veldrin_watch_since). Times are microseconds since the epoch, from the
 * server's clock, taken when it took each write. */
struct veldrin_history {
    uint64_t after;    /* the watch resumes after this revision */
    uint64_t last;     /* the revision of the last change held that matches, as the watch began;
                          after it, or once a reset came, the changes are live (0: none held) */
    bool complete;     /* every change since the time is held, with its time */
    int64_t held_from; /* the time of the earliest change the store holds (0: none) */
    uint32_t untimed;  /* matching changes held without a time (kept by an older build) that
                          may be after the time: not delivered */
};

/*
 * As veldrin_watch_after, from the first change the store holds that it
 * took at or after since (microseconds since the epoch): cb hears the
 * changes since then, then the live ones, none twice. history, when not
 * null, says where that history begins and ends. A clock stepped back
 * makes later changes' times fall: those after the first change since
 * are delivered whatever their times. Removed with veldrin_unwatch_rev.
 */
bool veldrin_watch_since(const char *pattern, veldrin_watch_rev_cb cb, veldrin_reset_cb reset,
                         int64_t since, struct veldrin_history *history);

/*
 * Inside a watch callback: when the server took the write of the change
 * being delivered, in microseconds since the epoch (the server's clock);
 * 0 when not known (kept by an older build) and outside a callback.
 */
int64_t veldrin_change_time(void);

/*
 * The store's current revision, the last write it acknowledged (one round
 * trip): 0 with errno set on failure, 0 with errno 0 when the store has
 * had no write yet.
 */
uint64_t veldrin_revision(void);

/*
 * Children of the node path (which ends in "/"): a list of the full paths of
 * its direct children, leaves and inner nodes alike, each allocated with
 * malloc (free each with free(), then the list with g_list_free). Null when
 * there are none (errno 0) or on failure. A path without the trailing "/"
 * names the same node.
 */
GList *veldrin_search(const char *path);

/*
 * Sets the leaf record + "/" + leaf to value, creating it as needed; the
 * empty string (or null) removes the leaf. True once the server has stored
 * the value, in its database when it keeps one: a kill of the server
 * afterwards does not lose it.
 */
bool veldrin_set_string(const char *record, const char *leaf, const char *value);

/* The leaf's value, allocated with malloc; null when absent or on failure. */
char *veldrin_get_string(const char *record, const char *leaf);

/* As veldrin_set_string, with the value written as decimal text. */
bool veldrin_set_int(const char *record, const char *leaf, int32_t value);

/*
 * The leaf's value as a decimal 32-bit integer: the whole value, an optional
 * sign and digits. An absent or empty leaf, one that does not hold a number
 * in range, or a failure: errno is set to ERANGE and the result is 0. On
 * success errno is set to 0, so a stored 0 can be told from a failure.
 */
int32_t veldrin_get_int(const char *record, const char *leaf);

/* Removes the node path and everything below it in one step. True when done
 * (also when there was nothing to remove). */
bool veldrin_prune(const char *path);

#ifdef __cplusplus
}
#endif

#endif /* VELDRIN_H */
