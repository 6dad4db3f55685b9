// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * settings.cpp: getters and setters of the leaves of one container record.
 * Each is exactly one store call; the daemon reacts to the writes, so
 * nothing here reads a leaf back or touches LXC.
 */
#include <cerrno>
#include <cstring>

#include <veldrin.h>

#include "orvo_container_internal.h"

namespace {

/* The description is the only leaf with a length limit, in bytes. */
constexpr size_t SETTINGS_DESCRIPTION_MAX = 128;

int32_t settings_set_int(const char *name, const char *leaf, int32_t value)
{
    c_str_ptr record = path_record(name);
    if (!record)
        return -1;
    return veldrin_set_int(record.get(), leaf, value) ? 0 : -1;
}

int32_t settings_set_string(const char *name, const char *leaf, const char *value)
{
    c_str_ptr record = path_record(name);
    if (!record)
        return -1;
    return veldrin_set_string(record.get(), leaf, value != nullptr ? value : "") ? 0 : -1;
}

/* Only 1 counts as true: 0, other numbers, no leaf and no number are false. */
int32_t settings_get_flag(const char *name, const char *leaf)
{
    c_str_ptr record = path_record(name);
    if (!record)
        return 0;
    return veldrin_get_int(record.get(), leaf) == 1 ? 1 : 0;
}

char *settings_get_string(const char *name, const char *leaf)
{
    c_str_ptr record = path_record(name);
    if (!record)
        return nullptr;
    return veldrin_get_string(record.get(), leaf);
}

} // namespace

int32_t orvo_container_state_enabled(const char *name)
{
    return settings_get_flag(name, "state");
}

int32_t orvo_container_state_set(const char *name, bool enabled)
{
    return settings_set_int(name, "state", enabled ? 1 : 0);
}

char *orvo_container_description_get(const char *name)
{
    return settings_get_string(name, "description");
}

int32_t orvo_container_description_set(const char *name, const char *description)
{
    if (description != nullptr && strlen(description) > SETTINGS_DESCRIPTION_MAX)
        return -1;
    return settings_set_string(name, "description", description);
}

char *orvo_container_arealink_get(const char *name)
{
    return settings_get_string(name, "area-link");
}

int32_t orvo_container_arealink_set(const char *name, const char *area)
{
    return settings_set_string(name, "area-link", area);
}

int32_t orvo_container_simulator_get(const char *name)
{
    return settings_get_flag(name, "simulator");
}

int32_t orvo_container_simulator_set(const char *name, bool on)
{
    return settings_set_int(name, "simulator", on ? 1 : 0);
}

int32_t orvo_container_bridge_get(const char *name)
{
    c_str_ptr record = path_record(name);
    if (!record)
        return -1;
    /* The store reports an absent, empty or unreadable leaf only through
     * errno, so a stale ERANGE must not survive from an earlier call. */
    errno = 0;
    int32_t group = veldrin_get_int(record.get(), "bridge-group");
    return errno == ERANGE ? -1 : group;
}

int32_t orvo_container_bridge_set(const char *name, int32_t group)
{
    /* Bridge group 0 is br0, a real bridge; only a negative number clears. */
    if (group < 0)
        return settings_set_string(name, "bridge-group", "");
    return settings_set_int(name, "bridge-group", group);
}
