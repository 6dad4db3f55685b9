// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_daemon.cpp: whether orvo_containerd runs, asked of the lock it holds
 * for its whole life (CONTAINER_DAEMON_LOCK).
 *
 * A process name does not tell: LXC's monitors are forked from the daemon
 * and keep its name, so with the daemon killed and a container running a
 * search by name found "the daemon", and a stop waited out its 90 s for
 * nothing. A POSIX lock belongs to the process that took it alone and the
 * kernel drops it however that process ends; F_GETLK names the holder.
 */
#include "cli.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "container_status.h"
#include "unique_fd.h"

cli_daemon_state cli_daemon_find(pid_t *pid)
{
    *pid = 0;
    unique_fd fd(open(CONTAINER_DAEMON_LOCK, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return errno == ENOENT ? cli_daemon_state::stopped : cli_daemon_state::unknown;
    flock l{};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 0;
    if (fcntl(fd.get(), F_GETLK, &l) != 0)
        return cli_daemon_state::unknown;
    if (l.l_type == F_UNLCK)
        return cli_daemon_state::stopped;
    /* 0 when the holder is in a PID namespace this process cannot see. */
    *pid = l.l_pid > 0 ? l.l_pid : 0;
    return cli_daemon_state::running;
}

bool cli_daemon_running()
{
    pid_t pid = 0;
    return cli_daemon_find(&pid) != cli_daemon_state::stopped;
}

bool cli_daemon_wait(int timeout_ms)
{
    /* A lock taken offers no event to wait on; the daemon takes it first
     * thing, so a few looks cover it. */
    constexpr int step_ms = 50;
    for (int waited = 0;; waited += step_ms) {
        if (cli_daemon_running())
            return true;
        if (waited >= timeout_ms)
            return false;
        (void)poll(nullptr, 0, step_ms);
    }
}
