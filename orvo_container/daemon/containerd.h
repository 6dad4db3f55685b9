/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * containerd.h: internal interface of orvo_containerd, the daemon that turns
 * the container records of the configuration store into LXC containers.
 *
 * The daemon keeps no container list: every store change arrives as (leaf
 * path, new value) at one of the watch handlers below, which derive the
 * container name from the path and act on LXC's container of that name.
 * Everything runs on the one GLib main loop of the default context.
 */
#ifndef ORVO_CONTAINERD_H
#define ORVO_CONTAINERD_H

#include <glib.h>
#include <lxc/lxccontainer.h>

#include "container_state.h"
#include "glib_ptr.h"
#include "lxc_ref.h"
#include "nestra.h"

/* Module name under which the daemon's traces are chosen and written. */
inline constexpr const char *CONTAINER_TRACE_MODULE = "orvo-container";

/*
 * True when tracing of the module is wanted. A macro so that the trace
 * facility is told the calling file.
 */
#define CONTAINER_TRACE_WANTED() (tracelog_is_wanted(CONTAINER_TRACE_MODULE, __FILE__) == 1)

/*
 * Emits one trace point when tracing of the module is wanted. routine and
 * line are the values the trace consumers know this point by, not where it
 * sits in the source.
 */
#define CONTAINER_TRACE(routine, line, ...)                                                        \
    do {                                                                                           \
        if (CONTAINER_TRACE_WANTED())                                                              \
            _tracelog_internal_(CONTAINER_TRACE_MODULE, (routine), (line), __VA_ARGS__);           \
    } while (0)

/*
 * The one place the daemon obtains an LXC container object for a name:
 * lxc_container_new(name, NULL), that is in LXC's default container
 * directory. Every handler and the forced stop go through it, so tests can
 * hand the decisions an object of their own and see what was asked of it.
 */
extern lxc_container *(*container_open)(const char *name);

/* --- container_name.cpp --------------------------------------------------- */

/*
 * The container name of a leaf path: a new copy of the piece at index 3 when
 * the path is split at every "/" (the empty piece before the leading "/" is
 * index 0); null for a null path or one of three pieces or fewer. The caller
 * frees the result with g_free.
 */
char *container_name_from_path(const char *path);

/* --- stop_timers.cpp ------------------------------------------------------ */

/*
 * Pending forced stops: container name (owned copy) to the source id of its
 * 60-second timer, kept with GUINT_TO_POINTER. Every way an entry leaves the
 * table (removal, replacement, destruction) cancels its timer.
 * Null outside the daemon's running phase.
 */
extern GHashTable *stop_timers;

/* Creates an empty table of pending forced stops with the release functions above. */
GHashTable *stop_timers_new();

/* Value-release function of stop_timers: removes the timer source whose id is value. */
void stop_timer_cancel(gpointer value);

/* --- container_lifecycle.cpp ---------------------------------------------- */

/* Watch handler of the name leaf: value present creates, absent removes. Always true. */
bool container_name_change(const char *path, const char *value);

/*
 * Makes sure LXC knows the container, creating it quietly from the template.
 * A name that is not one path component (container_name_is_component) is
 * only logged.
 */
void container_create(const char *name);

/* Stops the container at once and deletes its directory below the LXC path. */
void container_remove(const char *name);

/* --- container_state.cpp -------------------------------------------------- */

/* Watch handler of the state leaf: start or clean stop with a forced stop later. Always true. */
bool container_state_change(const char *path, const char *value);

/*
 * Up to five start attempts of c, none after the first that succeeds, made
 * in a child process that ends once LXC runs the container in the
 * background. True when an attempt succeeded.
 */
bool container_start_detached(lxc_container *c);

/* Sets LXC's process-wide logging afresh for the start of container name. */
void container_log_init(const char *name);

/*
 * Schedules the forced stop of c 60 seconds from now under name,
 * replacing (and so cancelling) a pending one. The timer holds its own
 * reference to c, released exactly once when the timer ends in any way.
 */
void container_stop_schedule(lxc_container *c, const char *name);

/* Timer callback of a forced stop: stops c if it still runs; always false. */
gboolean container_stop_timeout(gpointer data);

/* --- container_network.cpp ------------------------------------------------ */

/* Watch handler of the bridge-group leaf: runs the management script with "bridge". Always true. */
bool container_bridge_change(const char *path, const char *value);

/* Watch handler of the area-link and simulator leaves: script with "arealink". Always true. */
bool container_link_change(const char *path, const char *value);

/* Starts the management script with word and name without waiting for it. */
void container_update(const char *word, const char *name);

#endif /* ORVO_CONTAINERD_H */
