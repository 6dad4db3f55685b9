// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * cgroup.cpp: reading a running container's figures from the kernel's
 * control groups (version 1), where LXC places each container under
 * lxc.payload.<name> in every controller.
 */
#include <climits>
#include <cstring>
#include <unistd.h>

#include "orvo_container_internal.h"

namespace {

lib_str cgroup_path(const char *name, const char *controller, const char *file)
{
    if (!path_name_is_component(name))
        return nullptr;
    return path_printf("/sys/fs/cgroup/%s/lxc.payload.%s/%s", controller, name, file);
}

/* True when line begins with key: a prefix test, so total_rss_huge counts
 * as total_rss. */
bool cgroup_line_has_key(std::string_view line, std::string_view key)
{
    return line.size() >= key.size() && memcmp(line.data(), key.data(), key.size()) == 0;
}

} // namespace

lib_gstr cgroup_read_file(const char *name, const char *controller, const char *file)
{
    lib_str path = cgroup_path(name, controller, file);
    if (!path)
        return nullptr;
    char *text = nullptr;
    if (!g_file_get_contents(path.get(), &text, nullptr, nullptr))
        return nullptr;
    return lib_gstr(text);
}

int64_t cgroup_read_int(const char *name, const char *controller, const char *file)
{
    lib_gstr text = cgroup_read_file(name, controller, file);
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

int32_t orvo_container_state_running(const char *name)
{
    lib_str path = cgroup_path(name, "pids", "tasks");
    if (!path)
        return 0;
    return access(path.get(), F_OK) == 0 ? 1 : 0;
}
