// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * cgroup.cpp: reading a running container's figures from the kernel's
 * control groups.
 *
 * Where the version 1 controllers are mounted (the appliance), LXC places
 * each container under lxc.payload.<name> in every controller and the files
 * are read by name. Where /sys/fs/cgroup is the unified (version 2)
 * hierarchy, the group is the one that LXC put the container's init process
 * in, as /proc/<init>/cgroup tells, and the version 2 files are read there;
 * their figures are converted to what the version 1 files would have said.
 */
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "orvo_container_internal.h"

namespace {

c_str_ptr cgroup_path(const char *name, const char *controller, const char *file)
{
    if (name == nullptr || !container_name_is_component(name))
        return nullptr;
    return path_printf("/sys/fs/cgroup/%s/lxc.payload.%s/%s", controller, name, file);
}

/* True when line begins with key: a prefix test, so total_rss_huge counts
 * as total_rss. */
bool cgroup_line_has_key(std::string_view line, std::string_view key)
{
    return line.size() >= key.size() && memcmp(line.data(), key.data(), key.size()) == 0;
}

/* a + b for two figures that are never negative, saturating. */
int64_t cgroup_add(int64_t a, int64_t b)
{
    int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? INT64_MAX : sum;
}

/* The value of key in a flat-keyed text when it is greater than 0, else 0. */
int64_t cgroup_positive(std::string_view text, std::string_view key)
{
    std::optional<int64_t> value = cgroup_keyed_value(text, key);
    return value && *value > 0 ? *value : 0;
}

/* The file below a unified group's directory, whole; null when unread. */
glib_str_ptr cgroup_unified_read(const char *group, const char *file)
{
    glib_str_ptr path(g_build_filename(group, file, nullptr));
    char *text = nullptr;
    if (!g_file_get_contents(path.get(), &text, nullptr, nullptr))
        return nullptr;
    return glib_str_ptr(text);
}

/* True when name is a payload group LXC made for the container: either
 * lxc.payload.<name> or, where that was taken, lxc.payload.<name>-<n>. */
bool cgroup_is_payload(std::string_view component, std::string_view name)
{
    constexpr std::string_view prefix = "lxc.payload.";
    if (component.substr(0, prefix.size()) != prefix)
        return false;
    component.remove_prefix(prefix.size());
    if (component.substr(0, name.size()) != name)
        return false;
    component.remove_prefix(name.size());
    if (component.empty())
        return true;
    if (component.size() < 2 || component[0] != '-')
        return false;
    return component.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

} // namespace

glib_str_ptr cgroup_read_file(const char *name, const char *controller, const char *file)
{
    c_str_ptr path = cgroup_path(name, controller, file);
    if (!path)
        return nullptr;
    char *text = nullptr;
    if (!g_file_get_contents(path.get(), &text, nullptr, nullptr))
        return nullptr;
    return glib_str_ptr(text);
}

int64_t cgroup_read_int(const char *name, const char *controller, const char *file)
{
    glib_str_ptr text = cgroup_read_file(name, controller, file);
    if (!text)
        return 0;
    return g_ascii_strtoll(text.get(), nullptr, 10);
}

int64_t cgroup_memory_sum(char *text)
{
    int64_t sum = 0;
    /* Lines are cut in place so that each number's conversion stops at its
     * own line's end even when the line holds no digits. */
    for (char *line = text; line != nullptr;) {
        char *next = strchr(line, '\n');
        if (next != nullptr)
            *next++ = '\0';
        std::string_view view(line);
        const char *blank = strchr(line, ' ');
        line = next;
        if (!cgroup_line_has_key(view, "total_rss") && !cgroup_line_has_key(view, "total_swap"))
            continue;
        if (blank == nullptr)
            continue;
        int64_t value = g_ascii_strtoll(blank, nullptr, 10);
        if (value <= 0)
            continue;
        if (__builtin_add_overflow(sum, value, &sum))
            return INT64_MAX;
    }
    return sum;
}

bool cgroup_unified(void)
{
    struct statfs fs {};
    return statfs("/sys/fs/cgroup", &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC;
}

std::optional<int64_t> cgroup_keyed_value(std::string_view text, std::string_view key)
{
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.size() <= key.size() || line.substr(0, key.size()) != key ||
            line[key.size()] != ' ')
            continue;
        std::string_view value = line.substr(key.size() + 1);
        bool negative = !value.empty() && value[0] == '-';
        if (negative)
            value.remove_prefix(1);
        if (value.empty() || value[0] < '0' || value[0] > '9')
            return std::nullopt;
        int64_t number = 0;
        for (char c : value) {
            if (c < '0' || c > '9')
                break;
            /* Counters never come near the limit; a number that passes it
             * is held at it rather than wrapped into nonsense. */
            if (__builtin_mul_overflow(number, 10, &number) ||
                __builtin_add_overflow(number, c - '0', &number)) {
                number = INT64_MAX;
                break;
            }
        }
        return negative ? -number : number;
    }
    return std::nullopt;
}

std::optional<std::string_view> cgroup_unified_path(std::string_view proc_cgroup,
                                                    std::string_view name)
{
    std::optional<std::string_view> path;
    while (!proc_cgroup.empty()) {
        size_t end = proc_cgroup.find('\n');
        std::string_view line = proc_cgroup.substr(0, end);
        proc_cgroup.remove_prefix(end == std::string_view::npos ? proc_cgroup.size() : end + 1);
        if (line.substr(0, 3) == "0::" && line.size() > 3 && line[3] == '/') {
            path = line.substr(3);
            break;
        }
    }
    if (!path)
        return std::nullopt;
    /* A "/.." or "/." piece cannot come from the kernel; refuse it rather
     * than let it lead out of the hierarchy. */
    for (size_t start = 1; start <= path->size();) {
        size_t slash = path->find('/', start);
        size_t stop = slash == std::string_view::npos ? path->size() : slash;
        std::string_view component = path->substr(start, stop - start);
        if (component == "." || component == "..")
            return std::nullopt;
        /* The container's own init may have moved itself into a group of
         * its own below the one LXC made (systemd does); the figures are
         * those of the whole container. */
        if (cgroup_is_payload(component, name))
            return path->substr(0, stop);
        start = stop + 1;
    }
    return path;
}

glib_str_ptr cgroup_unified_group(lxc_container *c)
{
    pid_t init = c->init_pid(c);
    if (init <= 0)
        return nullptr;
    char proc[64];
    (void)snprintf(proc, sizeof proc, "/proc/%d/cgroup", static_cast<int>(init));
    char *text = nullptr;
    if (!g_file_get_contents(proc, &text, nullptr, nullptr))
        return nullptr;
    glib_str_ptr owned(text);
    std::optional<std::string_view> path = cgroup_unified_path(owned.get(), c->name);
    if (!path)
        return nullptr;
    return glib_str_ptr(
        g_strdup_printf("/sys/fs/cgroup%.*s", static_cast<int>(path->size()), path->data()));
}

int64_t cgroup_unified_memory_sum(std::string_view stat, int64_t swap_bytes)
{
    /* The container's anonymous memory and its swap: anon (v1's total_rss)
     * plus memory.swap.current (total_swap). anon_thp is not added: on v2
     * anon already counts the transparent huge pages, and adding them again
     * showed twice the memory of a container backed by huge pages (v1's
     * prefix rule does add total_rss_huge, but v1's figures stay as they
     * always were). */
    int64_t sum = cgroup_positive(stat, "anon");
    return swap_bytes > 0 ? cgroup_add(sum, swap_bytes) : sum;
}

int64_t cgroup_unified_kmem(std::string_view stat)
{
    if (std::optional<int64_t> kernel = cgroup_keyed_value(stat, "kernel"))
        return *kernel > 0 ? *kernel : 0;
    /* Kernels before the "kernel" key: its parts. slab is the sum of the
     * two slab keys and is not added again. */
    int64_t sum = 0;
    for (std::string_view key : {"kernel_stack", "pagetables", "sec_pagetables", "percpu",
                                 "vmalloc", "slab_reclaimable", "slab_unreclaimable"})
        sum = cgroup_add(sum, cgroup_positive(stat, key));
    return sum;
}

bool cgroup_unified_populated(const char *group)
{
    if (glib_str_ptr events = cgroup_unified_read(group, "cgroup.events"))
        return cgroup_keyed_value(events.get(), "populated").value_or(0) == 1;
    /* A group without cgroup.events (only the root has none): its own
     * processes are all there is to see. */
    glib_str_ptr procs = cgroup_unified_read(group, "cgroup.procs");
    return procs && procs.get()[0] != '\0';
}

uint64_t cgroup_cpu_ns(const cgroup_source &source)
{
    if (!source.unified)
        return static_cast<uint64_t>(cgroup_read_int(source.name, "cpuacct", "cpuacct.usage"));
    if (source.group == nullptr)
        return 0;
    glib_str_ptr stat = cgroup_unified_read(source.group, "cpu.stat");
    if (!stat)
        return 0;
    int64_t usec = cgroup_positive(stat.get(), "usage_usec");
    uint64_t ns = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(usec), 1000u, &ns))
        return UINT64_MAX;
    return ns;
}

void cgroup_memory(const cgroup_source &source, int64_t *memory_bytes, int64_t *kmem_bytes)
{
    if (!source.unified) {
        glib_str_ptr stat = cgroup_read_file(source.name, "memory", "memory.stat");
        *memory_bytes = stat ? cgroup_memory_sum(stat.get()) : 0;
        *kmem_bytes = cgroup_read_int(source.name, "memory", "memory.kmem.usage_in_bytes");
        return;
    }
    *memory_bytes = 0;
    *kmem_bytes = 0;
    if (source.group == nullptr)
        return;
    glib_str_ptr stat = cgroup_unified_read(source.group, "memory.stat");
    if (!stat)
        return;
    /* Without swap accounting the file is absent: no swap is counted. */
    glib_str_ptr swap = cgroup_unified_read(source.group, "memory.swap.current");
    int64_t swap_bytes = swap ? g_ascii_strtoll(swap.get(), nullptr, 10) : 0;
    *memory_bytes = cgroup_unified_memory_sum(stat.get(), swap_bytes);
    *kmem_bytes = cgroup_unified_kmem(stat.get());
}

int32_t orvo_container_state_running(const char *name)
{
    if (!cgroup_unified()) {
        c_str_ptr path = cgroup_path(name, "pids", "tasks");
        if (!path)
            return 0;
        return access(path.get(), F_OK) == 0 ? 1 : 0;
    }
    if (name == nullptr || !container_name_is_component(name))
        return 0;
    lxc_ref c(lxc_container_new(name, nullptr));
    if (!c)
        return 0;
    glib_str_ptr group = cgroup_unified_group(c.get());
    return group && cgroup_unified_populated(group.get()) ? 1 : 0;
}
