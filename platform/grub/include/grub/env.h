/* SPDX-License-Identifier: GPL-3.0-or-later */
/*
 * grub/env.h: the boot loader's environment variables, which scripts read
 * as $NAME and commands set.
 */
#ifndef GRUB_ENV_H
#define GRUB_ENV_H 1

#include <grub/err.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the variable name to a copy of val. Returns GRUB_ERR_NONE, or the
 * cause (also set as the current error number) when the value could not be
 * stored; the variable then keeps what it had. */
grub_err_t grub_env_set(const char *name, const char *val);

/* The value of the variable name, or a null pointer when it is not set. The
 * text belongs to the environment and lasts until the variable changes. */
const char *grub_env_get(const char *name);

/* Removes the variable name; nothing happens when it is not set. */
void grub_env_unset(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* GRUB_ENV_H */
