// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * container_end.cpp: the end of a container that the daemon started, seen
 * as it happens. The start child tells which of LXC's monitors holds the
 * container (the process LXC's background start leaves, which ends once
 * the container has stopped, however it stopped); the loop holds a process
 * descriptor of it, which becomes readable when it ends, and tells the
 * time (container_report_ended). LXC keeps no time of a container's end,
 * so without this the command could only show when it was started.
 *
 * Rejected: the container's init, which LXC gives only by asking the
 * monitor: asked of a monitor winding up a container whose init ended at
 * once, LXC writes its failure to the container's log, where it reads as
 * the start's. The monitor is not the daemon's child, so no exit status
 * can be had; its end is what is told. A descriptor opened on a number the
 * monitor no longer holds would watch another process: the start time
 * read with the number must still be the process's once the descriptor is
 * open.
 */
#include "containerd.h"

#include <cerrno>

#include <dirent.h>
#include <glib-unix.h>
#include <sys/pidfd.h>

#include <map>
#include <string>

namespace {

struct container_end_state {
    std::string name;
    pid_t pid;
    unsigned long long started;
    unique_fd pidfd;
};

// Container name to the source watching its monitor.
std::map<std::string, guint> container_end_watches;

gboolean container_end_ready(gint, GIOCondition, gpointer data)
{
    const auto *state = static_cast<const container_end_state *>(data);
    container_report_ended(state->name.c_str(), state->pid, state->started, true);
    container_end_watches.erase(state->name);
    return G_SOURCE_REMOVE;
}

void container_end_state_free(gpointer data)
{
    delete static_cast<container_end_state *>(data);
}

// Opens a descriptor of process pid while it is the one that started
// then; empty when it has ended (or its number is another's now), and
// with *ended false when it could not be opened for another reason (out
// of descriptors): its end then goes unseen, which is told as such.
unique_fd container_end_open(pid_t pid, unsigned long long started, bool *ended)
{
    unique_fd pidfd(pidfd_open(pid, 0));
    *ended = !pidfd && errno == ESRCH;
    if (!pidfd)
        return unique_fd();
    if (started == 0 || container_status_process_started(pid) != started) {
        *ended = true;
        return unique_fd();
    }
    return pidfd;
}

} // namespace

void container_end_watch(const char *name, pid_t pid, unsigned long long started)
{
    if (auto old = container_end_watches.find(name); old != container_end_watches.end()) {
        g_source_remove(old->second);
        container_end_watches.erase(old);
    }
    bool ended = false;
    unique_fd pidfd = container_end_open(pid, started, &ended);
    if (ended)
        container_report_ended(name, pid, started, true);
    if (!pidfd)
        return;
    const int fd = pidfd.get();
    auto *state = new container_end_state{name, pid, started, std::move(pidfd)};
    container_end_watches[name] = g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, fd, G_IO_IN, container_end_ready, state, container_end_state_free);
}

void container_end_resume()
{
    DIR *dir = opendir(container_report_dir);
    if (dir == nullptr)
        return;
    while (const dirent *e = readdir(dir)) {
        container_status s;
        if (!container_status_entry_is_container(e->d_name) ||
            !container_status_read(container_report_dir, e->d_name, &s) || s.started_seq == 0 ||
            s.monitor_pid <= 0 || s.ended_seq > s.started_seq)
            continue;
        bool ended = false;
        if (container_end_open(s.monitor_pid, s.monitor_started, &ended))
            container_end_watch(e->d_name, s.monitor_pid, s.monitor_started);
        else if (ended)
            container_report_ended(e->d_name, s.monitor_pid, s.monitor_started, false);
    }
    closedir(dir);
}
