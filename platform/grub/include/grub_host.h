/* SPDX-License-Identifier: GPL-3.0-or-later */
/*
 * grub_host.h: controls of the host stand-in for the boot loader, for
 * tests. Modules never include it: they see only the loader's own headers.
 *
 * The stand-in runs the loader's module interface in an ordinary process:
 * files come from the host's file system (a name is a host path), the
 * environment is a table in memory, errors set the current error number
 * and message as the loader does, and registered commands are kept in a
 * list that tests run by name as the loader's script engine would.
 * Modules are compiled with GRUB_HOST_BUILD defined (grub_host's users get
 * it), which makes each module hand its file-local entry points to the
 * stand-in; tests load and unload modules by name, as insmod and rmmod do.
 * Single-threaded, like the loader.
 */
#ifndef GRUB_HOST_H
#define GRUB_HOST_H

#include <grub/dl.h>
#include <grub/err.h>
#include <grub/extcmd.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A registered command as registration recorded it. */
struct grub_extcmd {
    const char *name;
    grub_extcmd_func_t func;
    grub_command_flags_t flags;
    const char *summary;
    const char *description;
    const struct grub_arg_option *options;
};

/* Loads the module called name, which must be linked into the program, by
 * calling its init entry. Loading a loaded module only counts another
 * reference, as insmod does. GRUB_ERR_FILE_NOT_FOUND when the program holds
 * no such module. */
grub_err_t grub_host_module_load(const char *name);

/* Unloads the module called name by calling its fini entry.
 * GRUB_ERR_BAD_ARGUMENT when it is not loaded, or when it was loaded more
 * than once: like rmmod, this refuses "cannot unload referenced module" and
 * the module stays loaded for good. */
grub_err_t grub_host_module_unload(const char *name);

/* The registered command called name, or null. */
const struct grub_extcmd *grub_host_command_find(const char *name);

/* Runs the command called name with args[0..argc-1] as the loader's script
 * engine would: clears the current error, calls the handler with a context
 * for the command (no script: it is no block command), and returns the
 * handler's result. Option parsing is not modelled: args reach the handler
 * as given. When no such command is registered it raises
 * GRUB_ERR_UNKNOWN_COMMAND with the loader's message "can't find command
 * `NAME'" and returns it. */
grub_err_t grub_host_command_run(const char *name, int argc, char **args);

/* The message of the last error raised ("" after a reset). */
const char *grub_host_errmsg(void);

/* What the file layer has seen since the last reset. */
struct grub_host_file_stats {
    unsigned opened; /* files handed out by grub_file_open */
    unsigned closed; /* files released by grub_file_close */
    unsigned reads;  /* calls of grub_file_read */
    int last_type;   /* type code of the last open, -1 before any */
};

struct grub_host_file_stats grub_host_file_stats_get(void);

/* The loader fails a read on a device error and a variable's store on
 * memory exhaustion, neither of which a test can bring about on the host:
 * these make the next such call fail with the error n (GRUB_ERR_NONE
 * cancels). A failed read returns -1; a failed store leaves the variable
 * as it was. */
void grub_host_fail_next_read(grub_err_t n);
void grub_host_fail_next_env_set(grub_err_t n);

/* Clears the environment, the current error and its message, the file
 * statistics and any pending failure. Registered commands stay. */
void grub_host_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* GRUB_HOST_H */
