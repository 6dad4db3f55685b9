/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * orvo_container_internal.h: what the files of liborvo_container share:
 * path building, and the pieces of the usage report that are plain
 * computations (kept apart so that they can be tested alone). The owners of
 * what C, GLib and LXC hand out come from the tree's common headers.
 *
 * The library is C to its callers and must never let an exception or a C++
 * runtime symbol out; it is built without exceptions, and only the public
 * header's declarations have default visibility.
 */
#ifndef ORVO_CONTAINER_INTERNAL_H
#define ORVO_CONTAINER_INTERNAL_H

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>

#include <glib.h>
#include <lxc/lxccontainer.h>

#include "c_ptr.h"
#include "container_name.h"
#include "glib_ptr.h"
#include "lxc_ref.h"
#include "report_cpu.h"

#pragma GCC visibility push(default)
#include "orvo_container.h"
#pragma GCC visibility pop

/* ---- Paths (path.cpp) ------------------------------------------------- */

/* The containers root, which listing searches. */
inline constexpr const char *PATH_CONTAINERS_ROOT = "/orvo-container/containers/";

/* printf into a new malloc'd string; null when out of memory. */
c_str_ptr path_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* "/orvo-container/containers/<name>"; null when name is not one path
 * component or out of memory. */
c_str_ptr path_record(const char *name);

/* LXC's container directory ("lxc.lxcpath"), owned by LXC; may be null. */
const char *path_lxc(void);

/*
 * "<lxcpath>/<name>/<rest>", joined as g_build_filename joins (rest may hold
 * "/" of its own); null when LXC has no container directory or name is not
 * one path component.
 */
glib_str_ptr path_lxc_file(const char *name, const char *rest);

/* ---- Records (records.cpp) -------------------------------------------- */

/*
 * True once LXC has name defined. Asks at once, then, while seconds is not
 * yet reached, sleeps one second and asks again; only sleeps that ran their
 * full second are counted. With seq_before (the sequence number of the
 * daemon's status file before the creation was asked for), false at once
 * when that file tells of a failed creation since.
 */
bool container_wait_defined(const char *name, int seconds, const unsigned long long *seq_before);

/* ---- Control groups (cgroup.cpp) -------------------------------------- */

/* Whole content of /sys/fs/cgroup/<controller>/lxc.payload.<name>/<file>
 * (g_free it), or null when it cannot be read. */
glib_str_ptr cgroup_read_file(const char *name, const char *controller, const char *file);

/* The file's content as a decimal number; 0 when it cannot be read. */
int64_t cgroup_read_int(const char *name, const char *controller, const char *file);

/* Sum of the positive values of the memory.stat lines whose key begins with
 * total_rss or total_swap, saturating at INT64_MAX. Cuts text into lines in
 * place. */
int64_t cgroup_memory_sum(char *text);

/* True when /sys/fs/cgroup is a unified (version 2) hierarchy rather than
 * the directory of the version 1 controllers. Asked afresh on every call. */
bool cgroup_unified(void);

/*
 * The number of the line "<key> <number>" of a flat-keyed file (cpu.stat,
 * the unified memory.stat, cgroup.events); the key must match whole, so
 * "kernel" is not "kernel_stack". Digits after an optional '-' up to the
 * first other character; a number past INT64_MAX is held there. None when no
 * line has the key or its value starts with no digit.
 */
std::optional<int64_t> cgroup_keyed_value(std::string_view text, std::string_view key);

/*
 * The unified group of a /proc/<pid>/cgroup text (its "0::" line), from the
 * hierarchy's root with a leading "/". When a piece of it is the container
 * name's payload group (lxc.payload.<name>, or lxc.payload.<name>-<n> where
 * the first was taken), the path ends there: below it lie groups that the
 * container made for itself. None without such a line, or for a path with a
 * "." or ".." piece.
 */
std::optional<std::string_view> cgroup_unified_path(std::string_view proc_cgroup,
                                                    std::string_view name);

/* The directory of the unified group that the running container c is in,
 * found through its init process; null when it does not run or the group
 * cannot be told. */
glib_str_ptr cgroup_unified_group(lxc_container *c);

/* What v1's memory.stat sum would be, from a unified memory.stat and the
 * group's memory.swap.current (0 when it has none); saturating. */
int64_t cgroup_unified_memory_sum(std::string_view stat, int64_t swap_bytes);

/* The kernel memory of a unified memory.stat: its "kernel" key, or on older
 * kernels the sum of the parts it stands for. */
int64_t cgroup_unified_kmem(std::string_view stat);

/* True when the unified group at path holds processes (in it or below). */
bool cgroup_unified_populated(const char *group);

/* Where one container's figures are read. */
struct cgroup_source {
    const char *name;  /* the container: version 1 files are found by it */
    bool unified;      /* cgroup_unified() was true when the report began */
    const char *group; /* unified only: the group's directory; null when not found */
};

/* The container's processor time in nanoseconds: cpuacct.usage, or
 * usage_usec of cpu.stat times 1000; 0 when unread. */
uint64_t cgroup_cpu_ns(const cgroup_source &source);

/* The container's memory and kernel memory, in bytes; 0 for what is
 * unread. */
void cgroup_memory(const cgroup_source &source, int64_t *memory_bytes, int64_t *kmem_bytes);

/* ---- Usage report (report.cpp) ---------------------------------------- */

/* Processor use between two samples: report_cpu.h, shared with the
 * command's top view. */

/* Takes one sample of the container into record (see the record's fields). */
void container_stats_sample(const cgroup_source &source, orvo_container_stats *record);

#endif /* ORVO_CONTAINER_INTERNAL_H */
