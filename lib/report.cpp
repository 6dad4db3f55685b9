// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * report.cpp: the usage report of the running containers. Processor use is
 * a rate, so every container is sampled twice around one sleep, the sleep
 * being spent once for the whole report.
 */
#include <cstring>
#include <memory>
#include <new>
#include <unistd.h>

#include "orvo_container_internal.h"

namespace {

/* Largest interval, in milliseconds, whose microseconds fit a signed
 * 32-bit count, which is what callers have always been held to. */
constexpr int32_t REPORT_INTERVAL_MAX_MS = 2147483;

/* The active containers' objects as LXC hands them out; every object is
 * released and the array freed on every path. */
struct report_active {
    lxc_container **objects = nullptr;
    int count = 0;

    report_active() = default;
    report_active(const report_active &) = delete;
    report_active &operator=(const report_active &) = delete;
    ~report_active()
    {
        for (int i = 0; i < count; ++i)
            lxc_container_put(objects[i]);
        free(objects);
    }
};

/* A copy of the name for the report's key; null when out of memory, in
 * which case the container is left out rather than the caller aborted. */
char *report_key_new(const char *name)
{
    size_t size = strlen(name) + 1;
    auto *key = static_cast<char *>(g_try_malloc(size));
    if (key != nullptr)
        memcpy(key, name, size);
    return key;
}

} // namespace

void container_stats_sample(const cgroup_source &source, orvo_container_stats *record)
{
    struct timespec prev_at = record->sampled_at;
    uint64_t prev_ns = record->cpu_usage_ns;

    record->cpu_usage_ns = cgroup_cpu_ns(source);
    clock_gettime(CLOCK_MONOTONIC, &record->sampled_at);
    if (prev_at.tv_sec == 0 && prev_at.tv_nsec == 0)
        return; /* first sample: only the starting point of the rate */

    record->cpu_percent =
        report_cpu_percent(prev_ns, record->cpu_usage_ns, prev_at, record->sampled_at,
                           static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
    cgroup_memory(source, &record->memory_bytes, &record->kmem_bytes);
}

GHashTable *orvo_container_report_new(int32_t interval_ms)
{
    if (interval_ms < 0 || interval_ms > REPORT_INTERVAL_MAX_MS)
        return nullptr;

    GHashTable *report = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    report_active active;
    int count = list_active_containers(path_lxc(), nullptr, &active.objects);
    if (count < 0) {
        active.objects = nullptr; /* LXC hands nothing out on failure */
        g_hash_table_destroy(report);
        return nullptr;
    }
    active.count = count;

    /* On a unified hierarchy each container's group is looked up once and
     * read in both passes; a container that stops meanwhile leaves a group
     * that is gone, so its second sample reads nothing, as with v1. */
    const bool unified = cgroup_unified();
    std::unique_ptr<glib_str_ptr[]> groups;
    if (unified && count > 0)
        groups.reset(new (std::nothrow) glib_str_ptr[count]);
    auto source = [&](int i) {
        const glib_str_ptr *group = groups ? &groups[i] : nullptr;
        return cgroup_source{active.objects[i]->name, unified,
                             group != nullptr ? group->get() : nullptr};
    };

    for (int i = 0; i < count; ++i) {
        char *key = report_key_new(active.objects[i]->name);
        if (key == nullptr)
            continue;
        auto *record = g_try_new0(orvo_container_stats, 1);
        if (record == nullptr) {
            g_free(key);
            continue;
        }
        if (groups)
            groups[i] = cgroup_unified_group(active.objects[i]);
        container_stats_sample(source(i), record);
        g_hash_table_insert(report, key, record);
    }

    g_usleep(static_cast<gulong>(interval_ms) * 1000);

    for (int i = 0; i < count; ++i) {
        const char *name = active.objects[i]->name;
        auto *record = static_cast<orvo_container_stats *>(g_hash_table_lookup(report, name));
        if (record != nullptr)
            container_stats_sample(source(i), record);
    }
    return report;
}

void orvo_container_report_free(GHashTable *report)
{
    if (report != nullptr)
        g_hash_table_destroy(report);
}

orvo_container_stats *orvo_container_stats_get(GHashTable *report, const char *name)
{
    if (report == nullptr || name == nullptr)
        return nullptr;
    return static_cast<orvo_container_stats *>(g_hash_table_lookup(report, name));
}
