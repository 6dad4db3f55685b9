/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * orvo_container.h: typed access to the container records of the
 * configuration store, validators for the values a user types, and a usage
 * report of the running containers read from the kernel's control groups
 * (version 1 controllers, or the unified hierarchy where /sys/fs/cgroup is
 * one).
 *
 * The library keeps no state, takes no locks and never logs: every call may
 * be made from any thread. It makes no veldrin_init() call; the loading
 * process prepares the configuration store client if it needs to. The
 * framework queries (orvo_get_area_id_from_name, orvo_get_local_area_id,
 * orvo_get_secure_mode, orvo_get_area_password) and interface_ifindex_get
 * are taken from the loading process, which must provide them.
 *
 * Conventions:
 *  - A name is a container name, at most 16 bytes, one path component;
 *    callers check it with orvo_container_name_validate() first. Every
 *    call that takes a name refuses one that is not exactly one path
 *    component (null, "", ".", "..", or holding "/") with its failure
 *    value (-1, 0 or null as below), without a store call and without an
 *    LXC call: such a name would otherwise address records or files of
 *    other containers (destroy("") would prune them all).
 *  - Statuses are 0 on success and -1 on failure; predicates return 1 or 0.
 *  - Everything handed to the caller is the caller's: strings are freed with
 *    free(), name lists with orvo_container_list_free(), reports with
 *    orvo_container_report_free().
 *  - Validators return 1 (valid) or 0 (invalid). When msg is not null, *msg
 *    is set to null on valid and to a newly allocated message (at most 119
 *    bytes; null if it could not be allocated) on invalid.
 */
#ifndef ORVO_CONTAINER_H
#define ORVO_CONTAINER_H

#include <stdbool.h>
#include <stdint.h>
#include <time.h>

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Usage of one running container, as held in a usage report. */
typedef struct orvo_container_stats {
    float cpu_percent;          /* processor use between the two samples, in
                                   percent of all online processors together */
    uint64_t cpu_usage_ns;      /* cpuacct.usage (unified: cpu.stat
                                   usage_usec x 1000) at the last sample, ns */
    int64_t memory_bytes;       /* memory.stat total_rss* + total_swap* values
                                   greater than 0 (unified: anon + anon_thp +
                                   memory.swap.current), at the last sample,
                                   bytes */
    int64_t kmem_bytes;         /* memory.kmem.usage_in_bytes (unified:
                                   memory.stat kernel) at the last sample,
                                   bytes */
    struct timespec sampled_at; /* CLOCK_MONOTONIC time of the last sample;
                                   all zero when never sampled */
} orvo_container_stats;

/* ---- Records ---------------------------------------------------------- */

/* Names of all container records, ascending in byte order; each element a
 * malloc'd string. Null when there are none or the store cannot be read. */
GList *orvo_container_list_all(void);

/* Frees every name with free(), then the list. Accepts null. */
void orvo_container_list_free(GList *list);

/* 1 when LXC has the container defined, else 0. Asks LXC once, no waiting,
 * never consults the store. */
int32_t orvo_container_exists(const char *name);

/* Writes the record's name leaf, which makes the daemon create the
 * container, runs LXC's configuration updater on the container's config
 * file if it is already there, then polls LXC once a second for up to 30
 * counted seconds. 0 once the container is defined; -1 when the store
 * refused the write (nothing else done) or the wait ran out (the record
 * stays). The wait ends early with -1 once orvo_containerd has recorded
 * that this creation failed (its template failed, the disk is full); the
 * record stays then too, and the daemon's status file holds the template's
 * error output. Blocks the caller meanwhile. */
int32_t orvo_container_create(const char *name);

/* Removes the whole record in one store operation and returns at once; the
 * daemon stops and deletes the container afterwards. 0 when the store
 * reported success, else -1. */
int32_t orvo_container_destroy(const char *name);

/* 1 when <lxc.lxcpath>/<name>/flashfs/.area_config exists as a regular
 * file, reached without following a symbolic link below <lxc.lxcpath>;
 * else 0 (a link, a directory, a FIFO or a device there count as absent). */
int32_t orvo_container_autoconfig_exists(const char *name);

/* ---- Settings --------------------------------------------------------- */

/* 1 when the state leaf holds exactly 1, else 0. */
int32_t orvo_container_state_enabled(const char *name);

/* Writes the state leaf: 1 for enabled, 0 otherwise. 0 or -1. */
int32_t orvo_container_state_set(const char *name, bool enabled);

/* The description (malloc'd), or null when absent or on failure. An unset
 * description may come back as null or as "". */
char *orvo_container_description_get(const char *name);

/* Writes the description; null writes "". A description longer than 128
 * bytes is refused (-1) without touching the store. 0 or -1. */
int32_t orvo_container_description_set(const char *name, const char *description);

/* The area link (malloc'd), or null when absent or on failure. An unset
 * area link may come back as null or as "". */
char *orvo_container_arealink_get(const char *name);

/* Writes the area link unchecked (see orvo_container_arealink_validate);
 * null writes "". 0 or -1. */
int32_t orvo_container_arealink_set(const char *name, const char *area);

/* 1 when the simulator leaf holds exactly 1, else 0. */
int32_t orvo_container_simulator_get(const char *name);

/* Writes the simulator leaf: 1 for on, 0 otherwise. 0 or -1. */
int32_t orvo_container_simulator_set(const char *name, bool on);

/* The bridge-group number (0 or greater), or -1 when none is set or the
 * store cannot be read. */
int32_t orvo_container_bridge_get(const char *name);

/* Writes the bridge-group number unchecked (see
 * orvo_container_bridge_validate); a negative number clears it. 0 or -1. */
int32_t orvo_container_bridge_set(const char *name, int32_t group);

/* ---- Validation ------------------------------------------------------- */

/* Valid: 2 to 16 bytes, a word character then word characters, '-' or '_'.
 * Messages: "Invalid container name",
 * "Invalid container name: Maximum length is 16 characters". */
int32_t orvo_container_name_validate(const char *name, char **msg);

/* Valid: the area exists, is not the appliance's own area, and (outside
 * secure mode) has a password configured. Messages: "Area %s does not
 * exist", "Area %s is the local area", "Area %s does not have a password
 * configured". */
int32_t orvo_container_arealink_validate(const char *area, char **msg);

/* Valid: the interface br<group> exists. Message:
 * "Bridge-group %d does not exist". */
int32_t orvo_container_bridge_validate(int32_t group, char **msg);

/* ---- Usage ------------------------------------------------------------ */

/* Samples every active container, sleeps interval_ms (0 to 2147483), samples
 * them again, and returns the report: a GHashTable from name to
 * orvo_container_stats, owned by the caller. Null when LXC cannot list its
 * active containers or interval_ms is out of range (no sleep then). Blocks
 * the caller for the interval. */
GHashTable *orvo_container_report_new(int32_t interval_ms);

/* Frees the report with all its records. Accepts null. */
void orvo_container_report_free(GHashTable *report);

/* The container's record, owned by the report; null when report is null or
 * holds no such container. */
orvo_container_stats *orvo_container_stats_get(GHashTable *report, const char *name);

/* 1 when the container runs, 0 otherwise and for a null name. With version
 * 1 controllers: its pids control group has a tasks file. On a unified
 * hierarchy: LXC knows its init process and the group that process is in
 * holds processes (cgroup.events). */
int32_t orvo_container_state_running(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* ORVO_CONTAINER_H */
