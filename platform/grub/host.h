/* SPDX-License-Identifier: GPL-3.0-or-later */
/*
 * host.h: what the pieces of the boot-loader stand-in share among
 * themselves. Each piece keeps its own state and clears it on reset.
 */
#ifndef GRUB_HOST_INTERNAL_H
#define GRUB_HOST_INTERNAL_H

#include <grub/err.h>

/* Reset of each piece, called by grub_host_reset. */
void error_reset();
void file_reset();
void env_reset();

/* Takes the pending injected failure of a piece, leaving none pending;
 * GRUB_ERR_NONE when none was pending. */
grub_err_t file_take_read_failure();
grub_err_t env_take_set_failure();

#endif /* GRUB_HOST_INTERNAL_H */
