// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * container_report.cpp: what the daemon tells the command about each
 * container (common/container_status.h): work under way, a pending forced
 * stop, the last failure, the last start that left LXC running it and the
 * end of that run. Only the loop writes, so a read, a change and a write of
 * a container's file need no lock.
 *
 * Every work's start and end, and a run's end, take the next number of
 * one counter for all containers. It starts above the highest number of
 * the directory, so a restarted daemon goes on where the files stand, and
 * a container removed and made again under its name never repeats one.
 * Rejected: a time (two events in one second, or a clock stepped back
 * between them, compare wrongly) and a count per file (it starts again
 * when the file of a removed container goes).
 */
#include "containerd.h"

#include <algorithm>

#include <syslog.h>
#include <unistd.h>

const char *container_report_dir = CONTAINER_STATUS_DIR;
time_t (*container_report_clock)(time_t *) = time;

namespace {

const char *const CONTAINER_WORK_NAMES[] = {"create", "remove", "start", "stop"};

container_seq container_report_last = 0;
bool container_report_counted = false; // container_report_last read from the directory

container_status container_report_load(const char *name)
{
    container_status s;
    if (!container_status_read(container_report_dir, name, &s))
        s = container_status(); // unreadable: told afresh
    return s;
}

void container_report_save(const char *name, const container_status &s)
{
    const int err = container_status_write(container_report_dir, name, s);
    if (err < 0)
        syslog(LOG_ERR, "Failed to write the status of container %s in %s: %s", name,
               container_report_dir, g_strerror(-err));
}

// The next number for container s: above every number handed out and
// every one its file holds (a file written by an earlier daemon).
container_seq container_report_next(container_status &s)
{
    if (!container_report_counted) {
        container_report_last = container_status_seq_max(container_report_dir);
        container_report_counted = true;
    }
    container_report_last = std::max(container_report_last, s.seq) + 1;
    s.seq = container_report_last;
    return s.seq;
}

void container_report_started_clear(container_status &s)
{
    s.started_seq = 0;
    s.started_at = 0;
    s.monitor_pid = 0;
    s.monitor_started = 0;
    s.ended_seq = 0;
    s.ended_at = 0;
}

void container_report_work_clear(container_status &s)
{
    s.work.clear();
    s.work_pid = 0;
    s.work_started = 0;
    s.work_since = 0;
}

} // namespace

const char *container_work_name(container_work work)
{
    return CONTAINER_WORK_NAMES[static_cast<int>(work)];
}

void container_report_work(const char *name, container_work work, pid_t pid)
{
    container_status s = container_report_load(name);
    (void)container_report_next(s);
    s.work = container_work_name(work);
    s.work_pid = pid;
    s.work_started = container_status_process_started(pid);
    s.work_since = container_report_clock(nullptr);
    // From a stop request, a forced stop or a removal on, the container
    // ends because it was asked to: the start before it no longer tells
    // that a container found stopped ended by itself.
    if (work == container_work::stop || work == container_work::remove)
        container_report_started_clear(s);
    container_report_save(name, s);
}

void container_report_work_done(const char *name, container_work work, bool ok, int attempts,
                                const std::string &cause)
{
    container_status s = container_report_load(name);
    const container_seq seq = container_report_next(s);
    container_report_work_clear(s);
    if (!ok) {
        s.failed_seq = seq;
        s.failed_at = container_report_clock(nullptr);
        s.failed_work = container_work_name(work);
        s.failed_attempts = attempts;
        s.failed_cause = cause;
    } else if (work == container_work::start) {
        // Told so that the command can tell a container that ended by
        // itself from one that never ran since the host started; the
        // monitor follows (container_report_monitor).
        container_report_started_clear(s);
        s.started_seq = seq;
        s.started_at = container_report_clock(nullptr);
    }
    if (ok && s.failed_work == container_work_name(work)) {
        // Done now: the earlier failure of the same work no longer holds.
        s.failed_seq = 0;
        s.failed_at = 0;
        s.failed_work.clear();
        s.failed_attempts = 0;
        s.failed_cause.clear();
    }
    container_report_save(name, s);
}

void container_report_monitor(const char *name, pid_t pid, unsigned long long started)
{
    container_status s = container_report_load(name);
    if (s.started_seq == 0)
        return;
    s.monitor_pid = pid;
    s.monitor_started = started;
    container_report_save(name, s);
}

void container_report_ended(const char *name, pid_t pid, unsigned long long started, bool seen)
{
    container_status s = container_report_load(name);
    // Another start since, a stop asked or the container removed: this end
    // is not the one the file tells of.
    if (s.started_seq == 0 || s.monitor_pid != pid || s.monitor_started != started ||
        s.ended_seq > s.started_seq)
        return;
    s.ended_seq = container_report_next(s);
    s.ended_at = seen ? container_report_clock(nullptr) : 0;
    container_report_save(name, s);
}

void container_report_cause_add(const char *name, const std::string &more)
{
    container_status s = container_report_load(name);
    const container_seq seq = container_report_next(s);
    container_report_work_clear(s);
    if (!container_status_has_failure(s)) {
        s.failed_seq = seq;
        s.failed_at = container_report_clock(nullptr);
        s.failed_work = container_work_name(container_work::remove);
    }
    s.failed_cause += s.failed_cause.empty() ? more : "\n" + more;
    container_report_save(name, s);
}

void container_report_stop(const char *name, time_t asked, time_t due)
{
    container_status s = container_report_load(name);
    s.stop_asked = asked;
    s.stop_due = due;
    s.stop_pid = getpid();
    s.stop_started = container_status_process_started(getpid());
    container_report_save(name, s);
}

void container_report_stop_done(const char *name)
{
    container_status s = container_report_load(name);
    if (s.stop_asked == 0)
        return;
    s.stop_asked = s.stop_due = 0;
    s.stop_pid = 0;
    s.stop_started = 0;
    container_report_save(name, s);
}

void container_report_forget(const char *name)
{
    const int err = container_status_write(container_report_dir, name, container_status());
    if (err < 0)
        syslog(LOG_ERR, "Failed to write the status of container %s in %s: %s", name,
               container_report_dir, g_strerror(-err));
}
