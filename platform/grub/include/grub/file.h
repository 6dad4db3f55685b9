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

/* What the caller means to do with a file. The loader chooses its checks
 * and filters (signature verification, decompression) by it. The low 16
 * bits are the purpose; the bits above are flags that may be or-ed in.
 * The numbers are those of GRUB 2.06 and go into a module's object as plain
 * integers: they must never be renumbered. */
enum grub_file_type {
    GRUB_FILE_TYPE_NONE = 0,
    GRUB_FILE_TYPE_GRUB_MODULE = 1,
    GRUB_FILE_TYPE_LOOPBACK = 2,
    GRUB_FILE_TYPE_LINUX_KERNEL = 3,
    GRUB_FILE_TYPE_LINUX_INITRD = 4,
    GRUB_FILE_TYPE_MULTIBOOT_KERNEL = 5,
    GRUB_FILE_TYPE_MULTIBOOT_MODULE = 6,
    GRUB_FILE_TYPE_XEN_HYPERVISOR = 7,
    GRUB_FILE_TYPE_XEN_MODULE = 8,
    GRUB_FILE_TYPE_BSD_KERNEL = 9,
    GRUB_FILE_TYPE_FREEBSD_ENV = 10,
    GRUB_FILE_TYPE_FREEBSD_MODULE = 11,
    GRUB_FILE_TYPE_FREEBSD_MODULE_ELF = 12,
    GRUB_FILE_TYPE_NETBSD_MODULE = 13,
    GRUB_FILE_TYPE_OPENBSD_RAMDISK = 14,
    GRUB_FILE_TYPE_XNU_INFO_PLIST = 15,
    GRUB_FILE_TYPE_XNU_MKEXT = 16,
    GRUB_FILE_TYPE_XNU_KEXT = 17,
    GRUB_FILE_TYPE_XNU_KERNEL = 18,
    GRUB_FILE_TYPE_XNU_RAMDISK = 19,
    GRUB_FILE_TYPE_XNU_HIBERNATE_IMAGE = 20,
    GRUB_FILE_XNU_DEVPROP = 21,
    GRUB_FILE_TYPE_PLAN9_KERNEL = 22,
    GRUB_FILE_TYPE_NTLDR = 23,
    GRUB_FILE_TYPE_TRUECRYPT = 24,
    GRUB_FILE_TYPE_FREEDOS = 25,
    GRUB_FILE_TYPE_PXECHAINLOADER = 26,
    GRUB_FILE_TYPE_PCCHAINLOADER = 27,
    GRUB_FILE_TYPE_COREBOOT_CHAINLOADER = 28,
    GRUB_FILE_TYPE_EFI_CHAINLOADED_IMAGE = 29,
    GRUB_FILE_TYPE_SIGNATURE = 30,
    GRUB_FILE_TYPE_PUBLIC_KEY = 31,
    GRUB_FILE_TYPE_PUBLIC_KEY_TRUST = 32,
    GRUB_FILE_TYPE_PRINT_BLOCKLIST = 33,
    GRUB_FILE_TYPE_TESTLOAD = 34,
    GRUB_FILE_TYPE_GET_SIZE = 35,
    GRUB_FILE_TYPE_FONT = 36,
    GRUB_FILE_TYPE_ZFS_ENCRYPTION_KEY = 37,
    GRUB_FILE_TYPE_FSTEST = 38,
    GRUB_FILE_TYPE_MOUNT = 39,
    GRUB_FILE_TYPE_FILE_ID = 40,
    GRUB_FILE_TYPE_ACPI_TABLE = 41,
    GRUB_FILE_TYPE_DEVICE_TREE_IMAGE = 42,
    GRUB_FILE_TYPE_CAT = 43,
    GRUB_FILE_TYPE_HEXCAT = 44,
    GRUB_FILE_TYPE_CMP = 45,
    GRUB_FILE_TYPE_HASHLIST = 46,
    GRUB_FILE_TYPE_TO_HASH = 47,
    GRUB_FILE_TYPE_KEYBOARD_LAYOUT = 48,
    GRUB_FILE_TYPE_PIXMAP = 49,
    GRUB_FILE_TYPE_GRUB_MODULE_LIST = 50,
    GRUB_FILE_TYPE_CONFIG = 51,
    GRUB_FILE_TYPE_THEME = 52,
    GRUB_FILE_TYPE_GETTEXT_CATALOG = 53,
    GRUB_FILE_TYPE_FS_SEARCH = 54,
    GRUB_FILE_TYPE_AUDIO = 55,
    GRUB_FILE_TYPE_VBE_DUMP = 56,
    GRUB_FILE_TYPE_HWMATCH = 57,
    GRUB_FILE_TYPE_LOADENV = 58,
    GRUB_FILE_TYPE_SAVEENV = 59,
    GRUB_FILE_TYPE_VERIFY_SIGNATURE = 60,
    GRUB_FILE_TYPE_MASK = 65535,
    GRUB_FILE_TYPE_SKIP_SIGNATURE = 65536,
    GRUB_FILE_TYPE_NO_DECOMPRESS = 131072
};

/* Opens the file called name for reading from its start. Returns the file,
 * or a null pointer with the current error number set to the cause
 * (GRUB_ERR_FILE_NOT_FOUND, GRUB_ERR_BAD_FILE_TYPE, ...). */
grub_file_t grub_file_open(const char *name, enum grub_file_type type);

/* Reads up to len bytes at the file's position into buf and advances the
 * position. Returns the count read, which is less than len only at the end
 * of the file (0 there), or -1 with the current error number set. */
grub_ssize_t grub_file_read(grub_file_t file, void *buf, grub_size_t len);

/* Closes file and releases it. Returns the current error number. */
grub_err_t grub_file_close(grub_file_t file);

#ifdef __cplusplus
}
#endif

#endif /* GRUB_FILE_H */
