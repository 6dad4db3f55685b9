// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_store.cpp: whether the configuration store answers, asked of the
 * store client itself.
 *
 * The library reads an unreachable store as an empty one (no records, no
 * values), which would make list print an empty table and show say "no
 * such container". So every verb on records asks first, and says which
 * socket it tried and why that failed.
 */
#include "cli.h"

#include <cerrno>

#include <veldrin.h>

namespace {

/* Where the store client connects when VELDRIN_SOCKET does not say. */
constexpr const char *store_default_socket = "/run/veldrin/veldrin.sock";

} // namespace

std::string cli_store_socket()
{
    const char *env = getenv("VELDRIN_SOCKET");
    return env && *env ? env : store_default_socket;
}

bool cli_store_answers()
{
    return veldrin_init(false);
}

bool cli_store_reachable()
{
    errno = 0;
    if (veldrin_init(false))
        return true;
    const int err = errno;
    cli_output_error("cannot reach the configuration store at %s: %s", cli_store_socket().c_str(),
                     err ? g_strerror(err) : "it does not answer");
    cli_hint_store();
    return false;
}

std::string cli_store_record(const std::string &name)
{
    return "/orvo-container/containers/" + name;
}

std::string cli_store_leaf(const std::string &name, const char *leaf)
{
    const std::string record = cli_store_record(name);
    char *text = veldrin_get_string(record.c_str(), leaf);
    std::string out = text ? text : "";
    free(text);
    return out;
}

bool cli_store_leaf_gone(const std::string &name, const char *leaf)
{
    const std::string record = cli_store_record(name);
    char *text = veldrin_get_string(record.c_str(), leaf);
    if (text) {
        free(text);
        return false;
    }
    /* The client reads an unreachable store as an absent leaf too. */
    return veldrin_init(false);
}

std::string cli_store_bridge_invalid(const std::string &name, int32_t group)
{
    if (group >= 0)
        return "";
    return cli_store_leaf(name, "bridge-group");
}
