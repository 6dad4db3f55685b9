/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * container_status.h: what the daemon tells the command about each
 * container, beyond what LXC and the store hold. The daemon writes through
 * container_status_write, the command reads through container_status_read;
 * nothing else touches the files. The code is in container_status.cpp, the
 * static library orvo_container_status. Not installed.
 *
 * Where: one file per container, CONTAINER_STATUS_DIR/NAME, in the unit's
 * runtime directory (RuntimeDirectory=orvo_containerd with
 * RuntimeDirectoryPreserve=yes), so it outlives a restart and a kill -9 of
 * the daemon but not a reboot, which also ends whatever it described. A file
 * is replaced whole (written beside, then renamed), so a reader sees the old
 * or the new text, never a mix; a container that the daemon has not worked
 * on, or has removed, has none.
 *
 * Format: text, one "KEY VALUE" a line, unknown keys ignored, at most
 * CONTAINER_STATUS_MAX bytes:
 *
 *   seq N                        the container's sequence number: grows at
 *                                every work's start and end and when the
 *                                daemon sees a started container end
 *   work create|remove|start|stop   slow work under way (stop: the forced stop)
 *   work_pid PID                 the process doing it (group leader)
 *   work_started TICKS           its start time (/proc/PID/stat, field 22)
 *   work_since SECONDS           when it began (Unix time)
 *   stop_asked SECONDS           a stop was asked then and its forced stop
 *   stop_due SECONDS             falls due then, while the daemon that
 *   stop_pid PID                 asked (this pid, this start time) runs;
 *   stop_started TICKS           a daemon that ends cancels its forced stops
 *   failed_seq N                 the last failure: its sequence number,
 *   failed_at SECONDS            when,
 *   failed_work create|start|remove|stop   what failed,
 *   failed_attempts N            start attempts made (start only),
 *   failed_cause TEXT            its cause: the template's error output for
 *                                a creation, the first attempt's for a
 *                                start; "\\" and "\n" escaped, one line
 *   started_seq N                the last start that ended with LXC running
 *   started_at SECONDS           the container, with no stop or removal
 *   monitor_pid PID              asked since; LXC's monitor of that run
 *   monitor_started TICKS        (this pid, this start time), which ends
 *                                when the container does
 *   ended_seq N                  that run ended then, as the daemon saw it;
 *   ended_at SECONDS             with the wish still to run, the container
 *                                stopped by itself
 *
 * Sequence numbers, not times, tell one event from another and which came
 * first: two failures within a second, or a clock stepped back between a
 * start and its failure, have times that compare wrongly. The daemon takes
 * each number from one counter for all containers that is never behind any
 * file's, so a container's numbers only grow, also across its removal and a
 * new creation under the same name.
 *
 * A work whose process no longer runs was cut short (the daemon was killed
 * with it): container_status_work_alive tells. A creation cut short leaves
 * the container incomplete; so does one that LXC marks with its "partial"
 * file while no creation is under way (container_status_incomplete).
 */
#ifndef ORVO_COMMON_CONTAINER_STATUS_H
#define ORVO_COMMON_CONTAINER_STATUS_H

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include <sys/types.h>

/* The daemon's runtime directory, where the status files live. */
inline constexpr const char *CONTAINER_STATUS_DIR = "/run/orvo_containerd";

/*
 * The daemon's lock: orvo_containerd holds a POSIX write lock (fcntl
 * F_SETLK) on this file for as long as it runs. Such a lock belongs to the
 * process that took it and is not inherited by its children, so LXC's
 * monitors (forked from the daemon, and named like it) never hold it: a
 * reader learns whether the daemon runs, and its pid, with F_GETLK.
 */
inline constexpr const char *CONTAINER_DAEMON_LOCK = "/run/orvo_containerd/daemon.lock";

/* Bound of a status file, and of a failure's cause within it. */
inline constexpr size_t CONTAINER_STATUS_MAX = 16384;
inline constexpr size_t CONTAINER_STATUS_CAUSE_MAX = 4096;

using container_seq = unsigned long long;

struct container_status {
    container_seq seq = 0;                  /* the container's last sequence number; 0: none yet */
    std::string work;                       /* "create", "remove", "start", "stop"; "" for none */
    pid_t work_pid = 0;                     /* leader of the work's process group */
    unsigned long long work_started = 0;    /* its start time, clock ticks after boot */
    time_t work_since = 0;                  /* Unix time the work began */
    time_t stop_asked = 0;                  /* Unix time of the stop request; 0: none pending */
    time_t stop_due = 0;                    /* when the forced stop falls due */
    pid_t stop_pid = 0;                     /* the daemon that holds the forced stop */
    unsigned long long stop_started = 0;    /* its start time */
    container_seq failed_seq = 0;           /* the last failure's number; 0: none */
    time_t failed_at = 0;                   /* Unix time of it, for people */
    std::string failed_work;                /* "create", "start", "remove", "stop"; "": none */
    int failed_attempts = 0;                /* start attempts made */
    std::string failed_cause;               /* what went wrong, as told by the failed step */
    container_seq started_seq = 0;          /* the last start that left LXC running it; 0: none */
    time_t started_at = 0;                  /* Unix time of it */
    pid_t monitor_pid = 0;                  /* LXC's monitor of that run */
    unsigned long long monitor_started = 0; /* its start time, clock ticks after boot */
    container_seq ended_seq = 0;            /* that run's end, as the daemon saw it; 0: not seen */
    time_t ended_at = 0;                    /* Unix time of it */
};

/* Start time of process pid (clock ticks after boot), 0 when it does not run. */
unsigned long long container_status_process_started(pid_t pid);

/* True while the recorded work's process still runs (same pid, same start). */
bool container_status_work_alive(const container_status &s);

/* True while a forced stop is pending: asked, and its daemon still runs. */
bool container_status_stop_pending(const container_status &s);

/* True when s holds a failure. */
bool container_status_has_failure(const container_status &s);

/*
 * True when s holds a failure of work ("create", "start") numbered after
 * seq_before (the seq read before the work was asked for): the daemon has
 * failed the work asked for since.
 */
bool container_status_failed_since(const container_status &s, std::string_view work,
                                   container_seq seq_before);

/*
 * True when the daemon's last start left the container running after its
 * last failure, with no stop or removal asked since: if it is stopped now,
 * it stopped by itself (ended_seq tells when, if the daemon saw it).
 */
bool container_status_started_last(const container_status &s);

/* One line of text: "\\" and "\n" escaped, other control bytes as blanks. */
std::string container_status_escape(std::string_view text);

/* The reverse of container_status_escape. */
std::string container_status_unescape(std::string_view text);

/* The text of s as a status file holds it; "" when there is nothing to tell. */
std::string container_status_format(const container_status &s);

/* Reads status text; unknown keys and malformed lines are skipped. */
container_status container_status_parse(std::string_view text);

/*
 * The status of container name in dir (CONTAINER_STATUS_DIR unless a test
 * gives another). A container without a file, or a name that is not one
 * path component, has an empty status. False, errno set, when the file is
 * there and cannot be read.
 */
bool container_status_read(const char *dir, std::string_view name, container_status *out);

/*
 * Replaces the status file of container name in dir with s, or removes it
 * when s has nothing to tell; dir is made (0755) when missing. 0, or a
 * negative errno.
 */
int container_status_write(const char *dir, std::string_view name, const container_status &s);

/*
 * True when entry, a name in the status directory, can be a container's
 * status file. The daemon's own files there (its lock, a file being
 * written) have a "." in their names, which no container name has; the
 * daemon must never open its lock file, since closing any descriptor of
 * it would drop the lock.
 */
bool container_status_entry_is_container(std::string_view entry);

/*
 * The highest sequence number of any status file in dir, 0 when there is
 * none: where the daemon's counter starts after its own restart.
 */
container_seq container_status_seq_max(const char *dir);

/*
 * True when the container is incomplete: a creation was cut short (its
 * process is gone), or LXC's "partial" marker is in its directory below
 * lxcpath while no creation of it is under way.
 */
bool container_status_incomplete(const char *lxcpath, std::string_view name,
                                 const container_status &s);

#endif /* ORVO_COMMON_CONTAINER_STATUS_H */
