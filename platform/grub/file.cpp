// SPDX-License-Identifier: GPL-3.0-or-later
/*
 * file.cpp: files of the host's file system behind the loader's file calls.
 * Only regular files open: the loader's file systems offer nothing else to
 * read, and a FIFO or device would block or never end.
 */
#include "host.h"

#include <grub/file.h>
#include <grub_host.h>
#include <unique_fd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

struct grub_file {
    unique_fd fd; // closed when grub_file_close deletes the file
};

namespace {

struct grub_host_file_stats file_stats {
    0, 0, 0, -1
};
grub_err_t file_read_failure = GRUB_ERR_NONE;

// The loader's error number for a host open that failed with err.
grub_err_t file_open_error(int err)
{
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return GRUB_ERR_FILE_NOT_FOUND;
    case ENAMETOOLONG:
        return GRUB_ERR_BAD_FILENAME;
    case ENOMEM:
        return GRUB_ERR_OUT_OF_MEMORY;
    default:
        return GRUB_ERR_FILE_READ_ERROR;
    }
}

} // namespace

extern "C" {

grub_file_t grub_file_open(const char *name, enum grub_file_type type)
{
    file_stats.last_type = static_cast<int>(type);
    if (name == nullptr || name[0] == '\0') {
        grub_error(GRUB_ERR_BAD_FILENAME, "filename expected");
        return nullptr;
    }
    // Non-blocking so that opening a FIFO cannot hang; it is refused below.
    unique_fd fd{open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (!fd) {
        int err = errno;
        grub_err_t n = file_open_error(err);
        if (n == GRUB_ERR_FILE_NOT_FOUND)
            grub_error(n, "file `%s' not found", name);
        else
            grub_error(n, "cannot open `%s': %s", name, std::strerror(err));
        return nullptr;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        grub_error(GRUB_ERR_BAD_FILE_TYPE, "not a regular file");
        return nullptr;
    }
    grub_file *file = new (std::nothrow) grub_file{};
    if (file == nullptr) {
        grub_error(GRUB_ERR_OUT_OF_MEMORY, "out of memory");
        return nullptr;
    }
    file->fd = std::move(fd);
    file_stats.opened++;
    return file;
}

grub_ssize_t grub_file_read(grub_file_t file, void *buf, grub_size_t len)
{
    file_stats.reads++;
    grub_err_t injected = file_take_read_failure();
    if (injected != GRUB_ERR_NONE) {
        grub_error(injected, "read error");
        return -1;
    }
    // The loader's reads return short only at the end of the file, so a
    // short read from the host is continued rather than handed on.
    auto *out = static_cast<char *>(buf);
    grub_size_t done = 0;
    while (done < len) {
        ssize_t n = read(file->fd.get(), out + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            grub_error(GRUB_ERR_READ_ERROR, "read error: %s", std::strerror(errno));
            return -1;
        }
        if (n == 0)
            break;
        done += static_cast<grub_size_t>(n);
    }
    return static_cast<grub_ssize_t>(done);
}

grub_err_t grub_file_close(grub_file_t file)
{
    if (file != nullptr) {
        delete file;
        file_stats.closed++;
    }
    return grub_errno;
}

struct grub_host_file_stats grub_host_file_stats_get(void)
{
    return file_stats;
}

void grub_host_fail_next_read(grub_err_t n)
{
    file_read_failure = n;
}

} // extern "C"

grub_err_t file_take_read_failure()
{
    grub_err_t n = file_read_failure;
    file_read_failure = GRUB_ERR_NONE;
    return n;
}

void file_reset()
{
    file_stats = {0, 0, 0, -1};
    file_read_failure = GRUB_ERR_NONE;
}
