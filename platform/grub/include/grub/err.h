/* SPDX-License-Identifier: GPL-3.0-or-later */
/*
 * grub/err.h: the boot loader's error numbers. An operation that fails sets
 * the current error number (and a message) and reports failure through its
 * own result; a command returns an error number, 0 for success.
 */
#ifndef GRUB_ERR_H
#define GRUB_ERR_H 1

#ifdef __cplusplus
extern "C" {
#endif

/* The numbers are the loader's own; a module's object carries them as
 * plain integers, so they must not be renumbered. Only those in use here
 * are listed. */
typedef enum {
    GRUB_ERR_NONE = 0,
    GRUB_ERR_OUT_OF_MEMORY = 3,
    GRUB_ERR_BAD_FILE_TYPE = 4,
    GRUB_ERR_FILE_NOT_FOUND = 5,
    GRUB_ERR_FILE_READ_ERROR = 6,
    GRUB_ERR_BAD_FILENAME = 7,
    GRUB_ERR_READ_ERROR = 14,
    GRUB_ERR_UNKNOWN_COMMAND = 16,
    GRUB_ERR_BAD_ARGUMENT = 18
} grub_err_t;

/* The number set by the last operation that failed; GRUB_ERR_NONE when
 * none has failed since it was last cleared. Modules only read it. */
extern grub_err_t grub_errno;

/* Sets the current error number to n and its message to fmt formatted with
 * the further arguments (printf conventions). Returns n, so that a handler
 * can write `return grub_error (...)`. */
grub_err_t grub_error(grub_err_t n, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif /* GRUB_ERR_H */
