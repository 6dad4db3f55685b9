// SPDX-License-Identifier: GPL-3.0-or-later
/*
 * env.cpp: the loader's environment as a table of names and values.
 */
#include "host.h"

#include <grub/env.h>
#include <grub_host.h>

#include <functional>
#include <map>
#include <new>
#include <string>
#include <string_view>

namespace {

// Function-local so that the table exists before any caller, whatever the
// order in which static objects are made.
std::map<std::string, std::string, std::less<>> &env_table()
{
    static std::map<std::string, std::string, std::less<>> table;
    return table;
}

grub_err_t env_set_failure = GRUB_ERR_NONE;

} // namespace

extern "C" {

grub_err_t grub_env_set(const char *name, const char *val)
{
    if (name == nullptr || val == nullptr)
        return grub_error(GRUB_ERR_BAD_ARGUMENT, "variable name and value expected");
    grub_err_t injected = env_take_set_failure();
    if (injected != GRUB_ERR_NONE)
        return grub_error(injected, "cannot set variable `%s'", name);
    // The loader's C callers cannot take an exception: out of memory is an
    // error number here.
    try {
        env_table().insert_or_assign(std::string(name), std::string(val));
    } catch (const std::bad_alloc &) {
        return grub_error(GRUB_ERR_OUT_OF_MEMORY, "out of memory");
    }
    return GRUB_ERR_NONE;
}

const char *grub_env_get(const char *name)
{
    if (name == nullptr)
        return nullptr;
    auto &table = env_table();
    auto it = table.find(std::string_view(name));
    return it == table.end() ? nullptr : it->second.c_str();
}

void grub_env_unset(const char *name)
{
    if (name == nullptr)
        return;
    auto &table = env_table();
    auto it = table.find(std::string_view(name));
    if (it != table.end())
        table.erase(it);
}

void grub_host_fail_next_env_set(grub_err_t n)
{
    env_set_failure = n;
}

} // extern "C"

grub_err_t env_take_set_failure()
{
    grub_err_t n = env_set_failure;
    env_set_failure = GRUB_ERR_NONE;
    return n;
}

void env_reset()
{
    env_table().clear();
    env_set_failure = GRUB_ERR_NONE;
}
