// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * cgroup_stat_fuzz.cpp: the control-group files the usage report parses,
 * as the kernel (or whoever can write below /sys/fs/cgroup in a test) might
 * hand them over: memory.stat of both versions, cpu.stat, cgroup.events and
 * a process's /proc/PID/cgroup. The first byte picks the parser.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "orvo_container_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t which = data[0];
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    std::string_view view(text);

    switch (which % 4) {
    case 0: {
        /* v1 memory.stat: the sum cuts lines in place, on a C string */
        if (cgroup_memory_sum(text.data()) < 0)
            abort();
        break;
    }
    case 1: {
        if (cgroup_unified_memory_sum(view, static_cast<int64_t>(which) - 128) < 0 ||
            cgroup_unified_kmem(view) < 0)
            abort();
        break;
    }
    case 2: {
        for (std::string_view key : {"usage_usec", "populated", "anon", "kernel", ""})
            (void)cgroup_keyed_value(view, key);
        break;
    }
    default: {
        std::optional<std::string_view> path = cgroup_unified_path(view, "web1");
        /* A path handed on is absolute, inside the text, and never climbs. */
        if (path) {
            if (path->empty() || (*path)[0] != '/' || path->data() < view.data() ||
                path->data() + path->size() > view.data() + view.size())
                abort();
            std::string p(*path);
            p += '/';
            if (p.find("/../") != std::string::npos || p.find("/./") != std::string::npos)
                abort();
        }
        break;
    }
    }
    return 0;
}
