// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * validate.cpp: checks of the values a user types before the command layer
 * writes them into a record: container name, area link, bridge group.
 *
 * The framework queries and the interface lookup are resolved from the
 * process that loads the library; the library does not link their
 * libraries, so that it follows whatever framework the process runs with.
 */
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <interface.h>
#include <orvo.h>

#include "orvo_container_internal.h"

namespace {

/* Longest container name, in bytes. */
constexpr int VALIDATE_NAME_MAX = 16;

/* Messages are formatted into this many bytes, so a message is at most one
 * byte fewer; a longer one is cut. */
constexpr size_t VALIDATE_MESSAGE_SIZE = 120;

int32_t validate_pass(char **msg)
{
    if (msg != nullptr)
        *msg = nullptr;
    return 1;
}

__attribute__((format(printf, 2, 3))) int32_t validate_fail(char **msg, const char *fmt, ...)
{
    if (msg == nullptr)
        return 0;
    std::array<char, VALIDATE_MESSAGE_SIZE> text{};
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text.data(), text.size(), fmt, ap);
    va_end(ap);
    *msg = strdup(text.data()); /* null when out of memory: still invalid */
    return 0;
}

} // namespace

int32_t orvo_container_name_validate(const char *name, char **msg)
{
    if (name == nullptr)
        return validate_fail(msg, "Invalid container name");
    if (strlen(name) > VALIDATE_NAME_MAX)
        return validate_fail(msg, "Invalid container name: Maximum length is %d characters",
                             VALIDATE_NAME_MAX);
    /* The pattern is matched as UTF-8; bytes that are not UTF-8 can never
     * match it, and GLib would complain about them rather than just fail. */
    if (!g_utf8_validate(name, -1, nullptr) ||
        !g_regex_match_simple("^\\w[\\w\\-_]+$", name, G_REGEX_DOLLAR_ENDONLY,
                              static_cast<GRegexMatchFlags>(0)))
        return validate_fail(msg, "Invalid container name");
    return validate_pass(msg);
}

int32_t orvo_container_arealink_validate(const char *area, char **msg)
{
    /* Messages quote the area exactly as passed; a null one is shown the way
     * the C library would show it, rather than left to chance. */
    const char *shown = area != nullptr ? area : "(null)";
    uint32_t id = orvo_get_area_id_from_name(area);
    if (id == 0)
        return validate_fail(msg, "Area %s does not exist", shown);
    if (id == orvo_get_local_area_id())
        return validate_fail(msg, "Area %s is the local area", shown);
    /* Only outside secure mode does the link need the area's password. */
    if (orvo_get_secure_mode() != 0)
        return validate_pass(msg);
    if (orvo_get_area_password(id) != nullptr)
        return validate_pass(msg);
    return validate_fail(msg, "Area %s does not have a password configured", shown);
}

int32_t orvo_container_bridge_validate(int32_t group, char **msg)
{
    std::array<char, 16> ifname{}; /* the kernel's interface name size */
    snprintf(ifname.data(), ifname.size(), "br%d", group);
    if (interface_ifindex_get(ifname.data()) > 0)
        return validate_pass(msg);
    return validate_fail(msg, "Bridge-group %d does not exist", group);
}
