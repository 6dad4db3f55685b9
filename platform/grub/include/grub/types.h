/* SPDX-License-Identifier: GPL-3.0-or-later */
/*
 * grub/types.h: the boot loader's basic types, as far as its modules here
 * use them. Sizes follow the platform the module is built for, so the same
 * source serves the loader's 32-bit build and the host's 64-bit one.
 * Freestanding: only the compiler's own headers are included.
 */
#ifndef GRUB_TYPES_H
#define GRUB_TYPES_H 1

#include <stddef.h>
#include <stdint.h>

typedef uint8_t grub_uint8_t;
typedef uint16_t grub_uint16_t;
typedef uint32_t grub_uint32_t;
typedef uint64_t grub_uint64_t;
typedef int32_t grub_int32_t;
typedef int64_t grub_int64_t;

/* Byte counts; grub_ssize_t is negative only for a failure. */
typedef size_t grub_size_t;
typedef ptrdiff_t grub_ssize_t;

/* Offsets inside files, which may exceed the address space. */
typedef grub_uint64_t grub_off_t;

#endif /* GRUB_TYPES_H */
