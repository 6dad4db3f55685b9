// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * container_report.cpp: what the daemon tells the command about each
 * container (common/container_status.h): work under way, a pending forced
 * stop, the last failure. Only the loop writes, so a read, a change and a
 * write of a container's file need no lock.
 */
#include "containerd.h"

#include <syslog.h>
#include <unistd.h>

const char *container_report_dir = CONTAINER_STATUS_DIR;

namespace {

const char *const CONTAINER_WORK_NAMES[] = {"create", "remove", "start", "stop"};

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

} // namespace

const char *container_work_name(container_work work)
{
    return CONTAINER_WORK_NAMES[static_cast<int>(work)];
}

void container_report_work(const char *name, container_work work, pid_t pid)
{
    container_status s = container_report_load(name);
    s.work = container_work_name(work);
    s.work_pid = pid;
    s.work_started = container_status_process_started(pid);
    s.work_since = time(nullptr);
    container_report_save(name, s);
}

void container_report_work_done(const char *name, container_work work, bool ok, int attempts,
                                const std::string &cause)
{
    container_status s = container_report_load(name);
    s.work.clear();
    s.work_pid = 0;
    s.work_started = 0;
    s.work_since = 0;
    if (!ok) {
        s.failed_at = time(nullptr);
        s.failed_work = container_work_name(work);
        s.failed_attempts = attempts;
        s.failed_cause = cause;
    } else if (work == container_work::start) {
        // Told so that the command can tell a container that ended by
        // itself from one that never ran since the host started.
        s.started_at = time(nullptr);
    }
    if (ok && s.failed_work == container_work_name(work)) {
        // Done now: the earlier failure of the same work no longer holds.
        s.failed_at = 0;
        s.failed_work.clear();
        s.failed_attempts = 0;
        s.failed_cause.clear();
    }
    container_report_save(name, s);
}

void container_report_cause_add(const char *name, const std::string &more)
{
    container_status s = container_report_load(name);
    s.work.clear();
    s.work_pid = 0;
    s.work_started = 0;
    s.work_since = 0;
    if (s.failed_at == 0) {
        s.failed_at = time(nullptr);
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
    container_report_save(name, container_status());
}
