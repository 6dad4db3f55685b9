// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * lib_e2e.cpp: helpers of the liborvo_container end-to-end tests.
 */
#include "lib_e2e.h"

#include <time.h>
#include <unistd.h>

#include <fstream>

#include <glib.h>
#include <veldrin.h>

#include "orvo_container.h"

std::optional<std::string> lib_e2e_leaf(const std::string &name, const char *leaf)
{
    std::string record = sandbox_record(name);
    // The store returns a heap string that the caller frees, so it is copied into out before being
    // freed; a null result means the leaf is absent.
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
    // The record path is compared with each listed path; once found, the short-circuit skips
    // further sandbox_record calls. Every element and the list are freed.
    for (GList *p = paths; p != nullptr; p = p->next)
        found = found || sandbox_record(name) == static_cast<char *>(p->data);
    g_list_free_full(paths, free);
    return found;
}

int64_t lib_e2e_now_us()
{
    // Microseconds on a monotonic clock, so measured waits are not affected by wall-clock changes.
    return g_get_monotonic_time();
}

std::string lib_e2e_start_container(bool busy)
{
    std::string name = sandbox_container_name(busy ? "busy" : "idle");
    EXPECT_EQ(orvo_container_create(name.c_str()), 0);
    /* LXC counts a container as defined while its template still runs;
     * its root file system is complete once LXC's partial mark goes. */
    const std::string dir = sandbox_container_dir(name);
    EXPECT_TRUE(sandbox_wait_until(
        [&] {
            return access((dir + "/rootfs/etc/inittab").c_str(), F_OK) == 0 &&
                   access((dir + "/partial").c_str(), F_OK) != 0;
        },
        std::chrono::seconds(30)))
        << name;
    // The processor loop is appended only after the template has finished and before the start, so
    // init reads it at boot.
    if (busy) {
        std::ofstream inittab(dir + "/rootfs/etc/inittab", std::ios::app);
        inittab << "::respawn:/bin/sh -c 'while :; do :; done'\n";
    }
    // The start goes through the daemon, so LXC's state is polled until it reaches RUNNING.
    EXPECT_EQ(orvo_container_state_set(name.c_str(), true), 0);
    EXPECT_TRUE(sandbox_wait_state(name, "RUNNING", std::chrono::seconds(30))) << name;
    return name;
}
