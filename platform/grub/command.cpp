// SPDX-License-Identifier: GPL-3.0-or-later
/*
 * command.cpp: registration of commands and running them by name. The
 * newest registration of a name wins, as in the loader, so a module can
 * stand in for a command of the same name until it is unloaded.
 */
#include "host.h"

#include <grub/extcmd.h>
#include <grub_host.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Newest first. The records are the handles given to modules.
std::vector<grub_extcmd *> &command_list()
{
    static std::vector<grub_extcmd *> list;
    return list;
}

// Entries of an option table before its all-zero end.
size_t command_option_count(const grub_arg_option *options)
{
    size_t n = 0;
    while (options != nullptr && (options[n].longarg != nullptr || options[n].shortarg != 0))
        n++;
    return n;
}

} // namespace

extern "C" {

grub_extcmd_t grub_register_extcmd(const char *name, grub_extcmd_func_t func,
                                   grub_command_flags_t flags, const char *summary,
                                   const char *description, const struct grub_arg_option *parser)
{
    if (name == nullptr || func == nullptr) {
        grub_error(GRUB_ERR_BAD_ARGUMENT, "command name and handler expected");
        return nullptr;
    }
    auto *cmd = new (std::nothrow) grub_extcmd{name, func, flags, summary, description, parser};
    if (cmd == nullptr) {
        grub_error(GRUB_ERR_OUT_OF_MEMORY, "out of memory");
        return nullptr;
    }
    try {
        auto &list = command_list();
        list.insert(list.begin(), cmd);
    } catch (const std::bad_alloc &) {
        delete cmd;
        grub_error(GRUB_ERR_OUT_OF_MEMORY, "out of memory");
        return nullptr;
    }
    return cmd;
}

void grub_unregister_extcmd(grub_extcmd_t cmd)
{
    if (cmd == nullptr)
        return;
    auto &list = command_list();
    auto it = std::find(list.begin(), list.end(), cmd);
    if (it == list.end())
        return;
    list.erase(it);
    delete cmd;
}

const struct grub_extcmd *grub_host_command_find(const char *name)
{
    if (name == nullptr)
        return nullptr;
    for (const grub_extcmd *cmd : command_list())
        if (std::strcmp(cmd->name, name) == 0)
            return cmd;
    return nullptr;
}

grub_err_t grub_host_command_run(const char *name, int argc, char **args)
{
    grub_errno = GRUB_ERR_NONE;
    const grub_extcmd *found = grub_host_command_find(name);
    if (found == nullptr)
        return grub_error(GRUB_ERR_UNKNOWN_COMMAND, "can't find command `%s'",
                          name != nullptr ? name : "");
    auto *cmd = const_cast<grub_extcmd *>(found);
    // One state entry per option, none set, since options are not parsed;
    // never an empty array, so the handler always gets a valid pointer.
    std::vector<grub_arg_list> state;
    try {
        state.assign(command_option_count(cmd->options) + 1, grub_arg_list{});
    } catch (const std::bad_alloc &) {
        return grub_error(GRUB_ERR_OUT_OF_MEMORY, "out of memory");
    }
    grub_extcmd_context ctxt{cmd, state.data(), nullptr};
    return cmd->func(&ctxt, argc, args);
}

} // extern "C"
