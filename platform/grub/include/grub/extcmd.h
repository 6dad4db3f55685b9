/* SPDX-License-Identifier: GPL-3.0-or-later */
/*
 * grub/extcmd.h: commands that carry an option table (the loader's extcmd
 * module). The loader parses a command's options against its table before
 * it calls the handler, and hands the handler the remaining arguments.
 */
#ifndef GRUB_EXTCMD_H
#define GRUB_EXTCMD_H 1

#include <grub/err.h>

#ifdef __cplusplus
extern "C" {
#endif

/* How an option takes its argument. */
enum grub_arg_type {
    ARG_TYPE_NONE = 0,
    ARG_TYPE_STRING = 1,
    ARG_TYPE_INT = 2,
    ARG_TYPE_DEVICE = 3,
    ARG_TYPE_FILE = 4,
    ARG_TYPE_DIR = 5,
    ARG_TYPE_PATHNAME = 6
};
typedef enum grub_arg_type grub_arg_type_t;

/* One entry of an option table. A table ends with an entry that is all
 * zeros; a table holding only that entry declares no options. */
struct grub_arg_option {
    const char *longarg;  /* name after "--", or null */
    int shortarg;         /* letter after "-", or 0 */
    int flags;            /* loader's option flags, 0 for none */
    const char *doc;      /* help text */
    const char *arg;      /* name of the option's argument in the help */
    grub_arg_type_t type; /* what the option takes */
};

/* Value of one option after parsing. */
struct grub_arg_list {
    int set; /* nonzero when the option was given */
    union {
        char *arg;   /* its argument, when it takes one */
        char **args; /* its arguments, when it may be repeated */
    };
};

/* Command flags, or-ed; 0 asks for none. */
enum grub_command_flags {
    GRUB_COMMAND_FLAG_EXTCMD = 0x10,
    GRUB_COMMAND_FLAG_DYNCMD = 0x20,
    GRUB_COMMAND_FLAG_BLOCKS = 0x40,
    GRUB_COMMAND_ACCEPT_DASH = 0x80,
    GRUB_COMMAND_OPTIONS_AT_START = 0x100,
    GRUB_COMMAND_FLAG_EXTRACTOR = 0x200
};
typedef enum grub_command_flags grub_command_flags_t;

/* A registered command; the handle that registration returns. */
typedef struct grub_extcmd *grub_extcmd_t;

/* The script a command runs in; opaque to modules. */
struct grub_script;

/* What the loader tells a handler beside its arguments. */
struct grub_extcmd_context {
    grub_extcmd_t extcmd;        /* the command being run */
    struct grub_arg_list *state; /* one entry per option of its table */
    struct grub_script *script;  /* the block of a block command, else null */
};
typedef struct grub_extcmd_context *grub_extcmd_context_t;

/* A command's handler: the context, the number of arguments left after the
 * options, and those arguments. Returns an error number, GRUB_ERR_NONE for
 * success. */
typedef grub_err_t (*grub_extcmd_func_t)(grub_extcmd_context_t ctxt, int argc, char **args);

/* Registers the command name, run by func, with flags, the argument
 * synopsis summary, the help text description and the option table
 * parser. The texts and the table are kept by reference and must outlive
 * the command. Returns the handle to pass to grub_unregister_extcmd, or a
 * null pointer with the current error number set. */
grub_extcmd_t grub_register_extcmd(const char *name, grub_extcmd_func_t func,
                                   grub_command_flags_t flags, const char *summary,
                                   const char *description, const struct grub_arg_option *parser);

/* Removes the command cmd and releases its handle. */
void grub_unregister_extcmd(grub_extcmd_t cmd);

#ifdef __cplusplus
}
#endif

#endif /* GRUB_EXTCMD_H */
