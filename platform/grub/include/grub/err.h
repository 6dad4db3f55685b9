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

/* The numbers of GRUB 2.06, as its i386-pc binaries carry them. A module's
 * object holds them as plain integers, so they must never be renumbered. */
typedef enum {
    GRUB_ERR_NONE = 0,
    GRUB_ERR_TEST_FAILURE = 1,
    GRUB_ERR_BAD_MODULE = 2,
    GRUB_ERR_OUT_OF_MEMORY = 3,
    GRUB_ERR_BAD_FILE_TYPE = 4,
    GRUB_ERR_FILE_NOT_FOUND = 5,
    GRUB_ERR_FILE_READ_ERROR = 6,
    GRUB_ERR_BAD_FILENAME = 7,
    GRUB_ERR_UNKNOWN_FS = 8,
    GRUB_ERR_BAD_FS = 9,
    GRUB_ERR_BAD_NUMBER = 10,
    GRUB_ERR_OUT_OF_RANGE = 11,
    GRUB_ERR_UNKNOWN_DEVICE = 12,
    GRUB_ERR_BAD_DEVICE = 13,
    GRUB_ERR_READ_ERROR = 14,
    GRUB_ERR_WRITE_ERROR = 15,
    GRUB_ERR_UNKNOWN_COMMAND = 16,
    GRUB_ERR_INVALID_COMMAND = 17,
    GRUB_ERR_BAD_ARGUMENT = 18,
    GRUB_ERR_BAD_PART_TABLE = 19,
    GRUB_ERR_UNKNOWN_OS = 20,
    GRUB_ERR_BAD_OS = 21,
    GRUB_ERR_NO_KERNEL = 22,
    GRUB_ERR_BAD_FONT = 23,
    GRUB_ERR_NOT_IMPLEMENTED_YET = 24,
    GRUB_ERR_SYMLINK_LOOP = 25,
    GRUB_ERR_BAD_COMPRESSED_DATA = 26,
    GRUB_ERR_MENU = 27,
    GRUB_ERR_TIMEOUT = 28,
    GRUB_ERR_IO = 29,
    GRUB_ERR_ACCESS_DENIED = 30,
    GRUB_ERR_EXTRACTOR = 31,
    GRUB_ERR_NET_BAD_ADDRESS = 32,
    GRUB_ERR_NET_ROUTE_LOOP = 33,
    GRUB_ERR_NET_NO_ROUTE = 34,
    GRUB_ERR_NET_NO_ANSWER = 35,
    GRUB_ERR_NET_NO_CARD = 36,
    GRUB_ERR_WAIT = 37,
    GRUB_ERR_BUG = 38,
    GRUB_ERR_NET_PORT_CLOSED = 39,
    GRUB_ERR_NET_INVALID_RESPONSE = 40,
    GRUB_ERR_NET_UNKNOWN_ERROR = 41,
    GRUB_ERR_NET_PACKET_TOO_BIG = 42,
    GRUB_ERR_NET_NO_DOMAIN = 43,
    GRUB_ERR_EOF = 44,
    GRUB_ERR_BAD_SIGNATURE = 45,
    GRUB_ERR_STILL_REFERENCED = 46,
    GRUB_ERR_RECURSION_DEPTH = 47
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
