/* SPDX-License-Identifier: GPL-3.0-or-later */
/*
 * grub/file.h: opening, reading and closing files through the boot loader.
 */
#ifndef GRUB_FILE_H
#define GRUB_FILE_H 1

#include <grub/err.h>
#include <grub/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An open file; owned by whoever opened it until grub_file_close. */
typedef struct grub_file *grub_file_t;

/* What the caller means to do with a file. The loader uses the code to
 * choose its checks and filters (verification, decompression); the
 * numbering is the loader's, and modules may pass a bare number built for
 * the loader they ship with. */
enum grub_file_type {
    GRUB_FILE_TYPE_NONE = 0
};

/* Opens the file called name for reading from its start. Returns the file,
 * or a null pointer with the current error number set to the cause
 * (GRUB_ERR_FILE_NOT_FOUND, GRUB_ERR_BAD_FILE_TYPE, ...). */
grub_file_t grub_file_open(const char *name, enum grub_file_type type);

/* Reads up to len bytes at the file's position into buf and advances the
 * position. Returns the count read, which is less than len only at the end
 * of the file (0 there), or -1 with the current error number set. */
grub_ssize_t grub_file_read(grub_file_t file, void *buf, grub_size_t len);

/* Closes file and releases it. A null file is accepted. Returns the
 * current error number. */
grub_err_t grub_file_close(grub_file_t file);

#ifdef __cplusplus
}
#endif

#endif /* GRUB_FILE_H */
