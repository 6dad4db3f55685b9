// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * daemon_lock.cpp: the lock that says orvo_containerd runs, and makes sure
 * only one does.
 *
 * The daemon holds a POSIX write lock on CONTAINER_DAEMON_LOCK for its whole
 * life. The kernel drops it when the process ends, however it ends, and a
 * POSIX lock is never inherited: the works and LXC's monitors forked from
 * the daemon (which carry its name) do not hold it, so the command asks the
 * lock (F_GETLK) whether the daemon runs, and learns its pid.
 *
 * A second daemon would act on every change again (two creations of one
 * container, every script run twice): it refuses to start instead.
 *
 * Rejected: flock(), whose lock belongs to the open file and so is kept by
 * every forked child still holding the descriptor (a monitor would hold it
 * after the daemon died); a pid file, which outlives a killed daemon.
 *
 * A POSIX lock also ends when the process closes any descriptor of the
 * file: nothing else in the daemon opens it.
 */
#include "containerd.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char *daemon_lock_path = CONTAINER_DAEMON_LOCK;

namespace {

// Held until the process ends; never closed, since closing it would drop
// the lock.
int daemon_lock_fd = -1;

flock daemon_lock_whole(short type)
{
    flock l{};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 0; // the whole file, however long
    return l;
}

} // namespace

bool daemon_lock_take(std::string *why)
{
    const std::string path(daemon_lock_path);
    const std::string dir = path.substr(0, path.rfind('/'));
    if (!dir.empty() && mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        *why = "Failed to make " + dir + ": " + strerror(errno);
        return false;
    }
    unique_fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
        *why = "Failed to open " + path + ": " + strerror(errno);
        return false;
    }
    // The holder may end between our attempt and the question who holds it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        flock l = daemon_lock_whole(F_WRLCK);
        if (fcntl(fd.get(), F_SETLK, &l) == 0) {
            daemon_lock_fd = fd.release();
            return true;
        }
        if (errno != EAGAIN && errno != EACCES) {
            *why = "Failed to lock " + path + ": " + strerror(errno);
            return false;
        }
        flock holder = daemon_lock_whole(F_WRLCK);
        if (fcntl(fd.get(), F_GETLK, &holder) != 0) {
            *why = "Failed to lock " + path + ": " + strerror(errno);
            return false;
        }
        if (holder.l_type != F_UNLCK) {
            *why = "orvo_containerd is running already";
            // Zero when the holder is in a PID namespace we cannot see.
            if (holder.l_pid > 0)
                *why += " as process " + std::to_string(holder.l_pid);
            *why += " (it holds " + path + "); this one ends";
            return false;
        }
    }
    *why = "Failed to lock " + path + ": " + strerror(EAGAIN);
    return false;
}
