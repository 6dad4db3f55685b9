// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * unique_fd.h: the one owner of a file descriptor in the tree. Move-only;
 * closes what it holds when it goes or is reset. Hand the descriptor on with
 * release().
 */
#ifndef ORVO_COMMON_UNIQUE_FD_H
#define ORVO_COMMON_UNIQUE_FD_H

#include <utility>

#include <unistd.h>

struct unique_fd {
    int fd = -1;

    unique_fd() = default;
    explicit unique_fd(int f) : fd(f) {}
    unique_fd(unique_fd &&other) noexcept : fd(std::exchange(other.fd, -1)) {}
    unique_fd &operator=(unique_fd &&other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.fd, -1));
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd() { reset(); }

    explicit operator bool() const { return fd >= 0; }
    int get() const { return fd; }
    int release() { return std::exchange(fd, -1); }
    /* Closes what is held (a close error cannot be acted on: the descriptor
     * is gone either way) and holds f instead. */
    void reset(int f = -1)
    {
        if (fd >= 0)
            (void)::close(fd);
        fd = f;
    }
};

#endif /* ORVO_COMMON_UNIQUE_FD_H */
