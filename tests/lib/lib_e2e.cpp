// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * lib_e2e.cpp: helpers of the liborvo_container end-to-end tests.
 */
#include "lib_e2e.h"

#include <time.h>

#include <glib.h>
#include <veldrin.h>

std::optional<std::string> lib_e2e_leaf(const std::string &name, const char *leaf)
{
    std::string record = sandbox_record(name);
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
        found = found || sandbox_record(name) == static_cast<char *>(p->data);
    g_list_free_full(paths, free);
    return found;
}

int64_t lib_e2e_now_us()
{
    return g_get_monotonic_time();
}
