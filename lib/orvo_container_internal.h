/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * orvo_container_internal.h: what the files of liborvo_container share:
 * ownership holders, path building, and the pieces of the usage report that
 * are plain computations (kept apart so that they can be tested alone).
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

#include "container_name.h"

#pragma GCC visibility push(default)
#include "orvo_container.h"
#pragma GCC visibility pop

/* ---- Ownership -------------------------------------------------------- */

struct lib_free_deleter {
    void operator()(void *p) const noexcept { free(p); }
};
struct lib_gfree_deleter {
    void operator()(void *p) const noexcept { g_free(p); }
};
struct lib_lxc_deleter {
    void operator()(lxc_container *c) const noexcept { lxc_container_put(c); }
};

/* A string from malloc (handed to callers, who free() it). */
using lib_str = std::unique_ptr<char, lib_free_deleter>;
/* A string from GLib. */
using lib_gstr = std::unique_ptr<char, lib_gfree_deleter>;
/* A reference to an LXC container object. */
using lib_lxc = std::unique_ptr<lxc_container, lib_lxc_deleter>;

/* ---- Paths (path.cpp) ------------------------------------------------- */

/* The containers root, which listing searches. */
inline constexpr const char *path_containers_root = "/orvo-container/containers/";

/* printf into a new malloc'd string; null when out of memory. */
lib_str path_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/*
 * True when name can stand as one path component: not null, not empty, not
 * "." or "..", no "/". Every name goes into store paths, LXC's directory and
 * the control-group tree unchanged, so anything else would let a caller's
 * input address a node or file outside its own container.
 */
bool path_name_is_component(const char *name);

/* "/orvo-container/containers/<name>"; null when name is not one path
 * component or out of memory. */
lib_str path_record(const char *name);

/* LXC's container directory ("lxc.lxcpath"), owned by LXC; may be null. */
const char *path_lxc(void);

/*
 * "<lxcpath>/<name>/<rest>", joined as g_build_filename joins (rest may hold
 * "/" of its own); null when LXC has no container directory or name is not
 * one path component.
 */
lib_gstr path_lxc_file(const char *name, const char *rest);

/* ---- Records (records.cpp) -------------------------------------------- */

/*
 * True once LXC has name defined. Asks at once, then, while seconds is not
 * yet reached, sleeps one second and asks again; only sleeps that ran their
 * full second are counted.
 */
bool container_wait_defined(const char *name, int seconds);

/*
 * The container name held in a full store path: the piece between the third
 * and fourth "/" (the empty piece before the leading "/" being the first).
 * None when the path has three pieces or fewer.
 */
std::optional<std::string_view> records_name_from_path(std::string_view path);

/* ---- Control groups (cgroup.cpp) -------------------------------------- */

/* Whole content of /sys/fs/cgroup/<controller>/lxc.payload.<name>/<file>
 * (g_free it), or null when it cannot be read. */
lib_gstr cgroup_read_file(const char *name, const char *controller, const char *file);

/* The file's content as a decimal number; 0 when it cannot be read. */
int64_t cgroup_read_int(const char *name, const char *controller, const char *file);

/* Sum of the positive values of the memory.stat lines whose key begins with
 * total_rss or total_swap, saturating at INT64_MAX. Cuts text into lines in
 * place. */
int64_t cgroup_memory_sum(char *text);

/* ---- Usage report (report.cpp) ---------------------------------------- */

/*
 * Processor use between two samples, in percent of all ncpu processors.
 * 0 when the counter did not grow or no time passed.
 */
float report_cpu_percent(uint64_t prev_ns, uint64_t now_ns, struct timespec prev_at,
                         struct timespec now_at, int32_t ncpu);

/* Takes one sample of the container into record (see the record's fields). */
void container_stats_sample(const char *name, orvo_container_stats *record);

#endif /* ORVO_CONTAINER_INTERNAL_H */
