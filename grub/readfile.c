/* SPDX-License-Identifier: GPL-3.0-or-later */
/* readfile.c - the `readfile FILE ENVVAR' command.  */
/* Boot scripts keep short texts (a slot name, a serial number, a flag) in
   files; this command takes the first bytes of such a file into a variable
   so that later commands can test or pass it on.  An empty or unreadable
   file removes the variable instead.  */

#include <grub/dl.h>
#include <grub/env.h>
#include <grub/err.h>
#include <grub/extcmd.h>
#include <grub/file.h>
#include <grub/types.h>

GRUB_MOD_LICENSE ("GPLv3+");

/* The longest value taken from a file; the rest of the file is ignored.  */
#define READFILE_MAX_SIZE 512

/* Purpose of the open, which the loader checks it against: code 45, named
   GRUB_FILE_TYPE_CMP in GRUB 2.06.  The number is what counts; the names of
   the loader's file types change between its versions.  */
#define READFILE_FILE_TYPE GRUB_FILE_TYPE_CMP
_Static_assert(READFILE_FILE_TYPE == 45, "file-type code of the open");

static grub_extcmd_t readfile_command;

/* The command takes no options; the table holds only its end marker.  */
static const struct grub_arg_option readfile_options[]
    = { { 0, 0, 0, 0, 0, 0 } };

static grub_err_t
readfile_handler (grub_extcmd_context_t ctxt __attribute__ ((unused)),
                  int argc, char **args)
{
  /* One byte more than the longest value, for its terminating zero.  */
  char buf[READFILE_MAX_SIZE + 1];
  grub_file_t file;
  grub_ssize_t size;

  if (argc != 2)
    return grub_error (GRUB_ERR_BAD_ARGUMENT, "filename and varname expected");

  file = grub_file_open (args[0], READFILE_FILE_TYPE);
  if (!file)
    return grub_errno;

  size = grub_file_read (file, buf, READFILE_MAX_SIZE);
  grub_file_close (file);

  if (size <= 0)
    {
      grub_env_unset (args[1]);
      return GRUB_ERR_NONE;
    }

  /* The value is the bytes as read, a trailing newline included; a zero
     byte in them ends it early.  */
  buf[size] = '\0';
  grub_env_set (args[1], buf);
  return GRUB_ERR_NONE;
}

GRUB_MOD_INIT (readfile)
{
  readfile_command
      = grub_register_extcmd ("readfile", readfile_handler, 0, "FILE ENVVAR",
                              "Read FILE and store the content "
                              "in ENVVAR.",
                              readfile_options);
}

GRUB_MOD_FINI (readfile) { grub_unregister_extcmd (readfile_command); }
