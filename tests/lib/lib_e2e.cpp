/*
 * lib_e2e.cpp: helpers of the liborvo_container end-to-end tests.
 */
#include "lib_e2e.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sched.h>
#include <sys/mount.h>
#include <time.h>

#include <glib.h>
#include <veldrin.h>

std::optional<std::string> lib_e2e_leaf(const std::string &name, const char *leaf)
{
    std::string record = "/orvo-container/containers/" + name;
    char *value = veldrin_get_string(record.c_str(), leaf);
    if (value == nullptr)
        return std::nullopt;
    std::string out(value);
    free(value);
    return out;
}

bool lib_e2e_listed(const std::string &name)
{
    GList *paths = veldrin_search("/orvo-container/containers/");
    bool found = false;
    for (GList *p = paths; p != nullptr; p = p->next)
        found = found || ("/orvo-container/containers/" + name) == static_cast<char *>(p->data);
    g_list_free_full(paths, free);
    return found;
}

int64_t lib_e2e_now_us()
{
    return g_get_monotonic_time();
}

std::string lib_e2e_own_cgroup_view()
{
    std::ifstream groups("/proc/self/cgroup");
    std::string line, memory_group;
    while (std::getline(groups, line)) {
        size_t colon = line.find(':');
        if (colon != std::string::npos && line.compare(colon, 8, ":memory:") == 0)
            memory_group = line.substr(colon + 8);
    }
    /* A process that starts containers through LXC itself is moved into a
     * group of LXC's (lxc.pivot, lxc.monitor.NAME) beside the containers'. */
    size_t last = memory_group.rfind('/');
    if (last != std::string::npos && memory_group.compare(last, 5, "/lxc.") == 0)
        memory_group.resize(last == 0 ? 1 : last);
    if (memory_group.empty() || memory_group == "/")
        return {};
    if (unshare(CLONE_NEWNS) != 0)
        return std::string("unshare mount namespace: ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("make mounts private: ") + strerror(errno);
    std::string source = "/sys/fs/cgroup/memory" + memory_group;
    if (mount(source.c_str(), "/sys/fs/cgroup/memory", nullptr, MS_BIND, nullptr) != 0)
        return "bind " + source + ": " + strerror(errno);
    return {};
}
