/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * beneath_file.h: a file below a directory that someone else controls (a
 * container's root file system, its directory under /flash/containers/),
 * reached without leaving that directory, and used through the descriptor
 * that was checked rather than by its name again.
 *
 * Every component is walked by openat2 with RESOLVE_BENEATH |
 * RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS below a descriptor of the
 * directory: no link is followed at all, so neither an absolute link nor one
 * climbing with ".." takes the walk out, and a ".." that would climb above
 * the directory fails. RESOLVE_IN_ROOT was the other choice and is not
 * taken: it follows links that stay inside, and inside a container's root
 * that includes its /proc and /sys, whose files the host kernel shows to
 * the reader with the reader's rights (host root's), not the container's.
 * The files reached this way (the board identity files of a template's
 * root or of sysfs, the area configuration file) have no link on their
 * path, so refusing every link costs an ordinary container nothing.
 *
 * The file is first opened O_PATH, which opens nothing: a FIFO cannot
 * block, no device driver's open runs (opening some devices is an act:
 * a watchdog starts counting). Only once fstat shows a regular file is it
 * opened for reading or writing, through /proc/self/fd: the same inode,
 * whatever has been renamed or swapped around it since the check.
 *
 * Results as the system calls give them: a descriptor (close-on-exec) or a
 * count, else -1 with errno. Besides the calls' own, errno is ELOOP for a
 * link on the way or at the end, EXDEV for a path that would leave the
 * directory, EISDIR for a directory and EINVAL for any other file that is
 * not a regular one (FIFO, device, socket).
 */
#ifndef ORVO_COMMON_BENEATH_FILE_H
#define ORVO_COMMON_BENEATH_FILE_H

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <span>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "unique_fd.h"

inline constexpr std::uint64_t BENEATH_FILE_RESOLVE =
    RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

/* openat2 gives EAGAIN when a rename elsewhere raced the walk and it cannot
 * vouch for the result; a few more tries, never a loop without end. The same
 * bound covers a file that appears between "missing" and "create". */
inline constexpr int BENEATH_FILE_ATTEMPTS = 3;

/* openat2 of path below root with flags (O_CLOEXEC added) and mode. */
inline int beneath_file_openat2(int root, const char *path, int flags, mode_t mode)
{
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = mode;
    how.resolve = BENEATH_FILE_RESOLVE;
    for (int attempt = 1;; attempt++) {
        const int fd = static_cast<int>(::syscall(SYS_openat2, root, path, &how, sizeof how));
        if (fd >= 0 || errno != EAGAIN || attempt == BENEATH_FILE_ATTEMPTS)
            return fd;
    }
}

/* 0 when st is a regular file; else -1 with errno as the header says. */
inline int beneath_file_check(const struct stat &st)
{
    if (S_ISREG(st.st_mode))
        return 0;
    errno = S_ISDIR(st.st_mode) ? EISDIR : S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
    return -1;
}

/* Whether error is one of the refusals above rather than a failure of the
 * file system: the caller's cue to name the file it refused. */
inline bool beneath_file_refused(int error)
{
    return error == ELOOP || error == EXDEV || error == EISDIR || error == EINVAL;
}

/* An O_PATH descriptor of the regular file at path below root. */
inline int beneath_file_find(int root, const char *path)
{
    unique_fd fd(beneath_file_openat2(root, path, O_PATH, 0));
    if (!fd)
        return -1;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || beneath_file_check(st) != 0)
        return -1;
    return fd.release();
}

/* Opens the regular file that the O_PATH descriptor found holds (from
 * beneath_file_find) with flags: O_RDONLY, O_WRONLY or O_RDWR, O_TRUNC.
 * Refused with EXDEV if what opens is not that inode (a /proc that is not
 * the kernel's). */
inline int beneath_file_reopen(int found, int flags)
{
    struct stat want {};
    if (::fstat(found, &want) != 0 || beneath_file_check(want) != 0)
        return -1;
    char proc_path[32];
    (void)std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", found);
    unique_fd fd(::open(proc_path, flags | O_CLOEXEC | O_NOCTTY));
    if (!fd)
        return -1;
    struct stat got {};
    if (::fstat(fd.get(), &got) != 0)
        return -1;
    if (got.st_dev != want.st_dev || got.st_ino != want.st_ino) {
        errno = EXDEV;
        return -1;
    }
    return fd.release();
}

/* Opens the regular file at path below root with flags as for
 * beneath_file_reopen; with O_CREAT a missing file is made (mode, then the
 * umask) by an exclusive create, so that what is opened is either the file
 * that was checked or the one just made, never a link or a FIFO planted
 * between the two. */
inline int beneath_file_open(int root, const char *path, int flags, mode_t mode = 0)
{
    const bool create = (flags & O_CREAT) != 0;
    const int open_flags = flags & ~(O_CREAT | O_EXCL);
    for (int attempt = 0; attempt < BENEATH_FILE_ATTEMPTS; attempt++) {
        const unique_fd found(beneath_file_find(root, path));
        if (found)
            return beneath_file_reopen(found.get(), open_flags);
        if (errno != ENOENT || !create)
            return -1;
        const int made = beneath_file_openat2(root, path, open_flags | O_CREAT | O_EXCL, mode);
        if (made >= 0 || errno != EEXIST)
            return made;
    }
    return -1;
}

/* Reads the start of the regular file at path below root into buffer: at
 * most its size, however large the file. The count, or -1. */
inline ssize_t beneath_file_read(int root, const char *path, std::span<char> buffer)
{
    const unique_fd fd(beneath_file_open(root, path, O_RDONLY));
    if (!fd)
        return -1;
    std::size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t n = ::read(fd.get(), buffer.data() + got, buffer.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

#endif /* ORVO_COMMON_BENEATH_FILE_H */
