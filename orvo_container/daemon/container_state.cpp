// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * container_state.cpp: a record's state leaf says whether its container
 * should run. A start cancels a pending forced stop and starts the
 * container in the background; a stop asks the container to shut down
 * cleanly and forces it off 60 seconds after the latest stop request.
 *
 * The start, the stop request and the forced stop each run in a child
 * (container_queue.cpp): the attempts, the wait for a container still
 * shutting down or slow to die, and LXC's questions to a monitor that does
 * not answer hold up no other container.
 */
#include "containerd.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <climits>
#include <string>
#include <vector>

#include <fcntl.h>
#include <syslog.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "container_groups.h"

namespace {

// Milliseconds a container gets to honour its clean shutdown request. A
// millisecond timer: GLib's whole-second timers may fire up to a quarter of
// a second early, and the forced stop must never come before the minute.
constexpr guint CONTAINER_STOP_GRACE_MS = 60 * 1000;
// The forced stop's own reference, dropped when its timer source goes,
// whether it fired, was cancelled, replaced or dropped at shutdown.
void container_stop_release(gpointer data)
{
    lxc_container_put(static_cast<lxc_container *>(data));
}

// Whether a container runs, and its shutdown request, are asked of its
// LXC monitor, which may be slow to answer or not answer at all: the stop
// request and the start ask in the work program, beside the loop.

void container_stop_request_done(container_job &job, int status)
{
    const char *name = job.name.c_str();
    const bool told = WIFEXITED(status) && job.result && !job.limit_reached;
    const bool not_running = told && job.result->outcome == container_outcome::not_needed;
    const bool asked = told && job.result->outcome == container_outcome::done;
    if (not_running) {
        container_report_work_done(name, job.work, true, 0, "");
        return;
    }
    // Asked, or not known to be: a container still running is forced off
    // in a minute, one that is not is left alone then.
    lxc_ref c(container_open(name));
    if (c)
        container_stop_schedule(c.get(), name);
    if (asked) {
        container_report_work_done(name, job.work, true, 0, "");
        return;
    }
    const int limit = container_job_limits[static_cast<int>(job.work)];
    std::string cause;
    if (job.limit_reached) {
        syslog(LOG_ERR, "Ended the stop request of container %s after %d s", name, limit);
        cause = "LXC did not answer whether it runs within " + std::to_string(limit) + " s";
    } else if (WIFSIGNALED(status)) {
        cause = "the stop request ended by signal " + std::to_string(WTERMSIG(status));
    } else {
        cause = "the stop request ended with " + std::to_string(WEXITSTATUS(status)) +
                " and told no result";
    }
    container_report_work_done(name, job.work, false, 0, cause);
}

void container_start_done(container_job &job, int status)
{
    const char *name = job.name.c_str();
    const container_result *r = WIFEXITED(status) && job.result ? &*job.result : nullptr;
    if (r != nullptr && !job.limit_reached &&
        (r->outcome == container_outcome::done || r->outcome == container_outcome::not_needed)) {
        container_report_work_done(name, job.work, true, 0, "");
        if (r->monitor > 0) {
            container_report_monitor(name, r->monitor, r->monitor_started);
            container_end_watch(name, r->monitor, r->monitor_started);
        }
        return;
    }
    std::string cause;
    int attempts = 0;
    if (job.limit_reached) {
        syslog(LOG_ERR, "Ended the start of container %s after %d s", name,
               container_job_limits[static_cast<int>(job.work)]);
        cause = "the start did not finish within " +
                std::to_string(container_job_limits[static_cast<int>(job.work)]) + " s";
    } else if (r != nullptr && r->outcome == container_outcome::failed && r->attempts >= 1) {
        attempts = r->attempts;
        cause = r->cause;
        if (cause.empty())
            cause = "LXC gave no reason (with tracing on, LXC logs each start to "
                    "/var/log/lxc/" +
                    job.name + ".log)";
    } else if (r != nullptr && r->outcome == container_outcome::not_stopped) {
        cause = r->cause;
    } else {
        cause = WIFSIGNALED(status)
                    ? "the start ended by signal " + std::to_string(WTERMSIG(status))
                    : "the start ended with " + std::to_string(WEXITSTATUS(status)) +
                          " and told no result";
    }
    syslog(LOG_ERR, "Failed to start container %s", name);
    container_report_work_done(name, job.work, false, attempts, cause);
}

void container_forced_stop_done(container_job &job, int status)
{
    const char *name = job.name.c_str();
    if (WIFEXITED(status) && job.result && job.result->outcome == container_outcome::done &&
        !job.limit_reached) {
        container_report_work_done(name, job.work, true, 0, "");
        return;
    }
    std::string cause = "LXC could not stop it";
    if (job.limit_reached) {
        syslog(LOG_ERR, "Ended the forced stop of container %s after %d s", name,
               container_job_limits[static_cast<int>(job.work)]);
        cause = "the forced stop did not finish within " +
                std::to_string(container_job_limits[static_cast<int>(job.work)]) + " s";
    } else if (WIFSIGNALED(status)) {
        cause = "the forced stop ended by signal " + std::to_string(WTERMSIG(status));
    }
    syslog(LOG_ERR, "Failed to stop container %s", name);
    container_report_work_done(name, job.work, false, 0, cause);
}

void container_state_start(lxc_container *c, const char *name)
{
    // A start cancels the pending forced stop; the child finishes the
    // shutdown it was waiting for first.
    const bool pending = g_hash_table_contains(stop_timers, name);
    if (pending) {
        g_hash_table_remove(stop_timers, name);
        container_report_stop_done(name);
    }
    container_request request;
    request.task = container_task::start;
    request.name = name;
    request.pending = pending;
    request.trace = CONTAINER_TRACE_WANTED();
    request.object = container_object_own(c);
    if (!container_job_start(name, container_work::start, request, container_start_done,
                             container_capture::file)) {
        const int err = errno;
        syslog(LOG_ERR, "Failed to start container %s", name);
        container_report_work_done(name, container_work::start, false, 0,
                                   std::string("cannot start the start: ") + g_strerror(err));
    }
}

} // namespace

bool container_state_change(const char *path, const char *value)
{
    glib_str_ptr name(container_name_from_path(path));
    if (!name)
        return true;
    CONTAINER_TRACE("container_state_change", 458, "container=%s value=%s", name.get(), value);
    container_queue_push(name.get(), true, value);
    return true;
}

void container_state_apply(const char *name, const char *value)
{
    const bool start = container_state_is_start(value);
    lxc_ref c(container_open(name));
    if (!c || !c->is_defined(c.get()))
        return;
    if (start) {
        container_state_start(c.get(), name);
        return;
    }
    container_request request;
    request.task = container_task::stop_request;
    request.name = name;
    request.object = container_object_own(c.get());
    if (!container_job_start(name, container_work::stop, request, container_stop_request_done,
                             container_capture::none)) {
        const int err = errno;
        syslog(LOG_ERR, "Failed to stop container %s", name);
        container_report_work_done(name, container_work::stop, false, 0,
                                   std::string("cannot start the stop request: ") +
                                       g_strerror(err));
    }
}

void container_stop_schedule(lxc_container *c, const char *name)
{
    if (lxc_container_get(c) != 1)
        return;
    const guint id = g_timeout_add_full(G_PRIORITY_DEFAULT, CONTAINER_STOP_GRACE_MS,
                                        container_stop_timeout, c, container_stop_release);
    // An entry already there keeps its key and gets the new id; dropping
    // the old id cancels the older timer, so the grace counts from now.
    g_hash_table_insert(stop_timers, g_strdup(name), GUINT_TO_POINTER(id));
    const time_t now = time(nullptr);
    container_report_stop(name, now, now + CONTAINER_STOP_GRACE_MS / 1000);
}

gboolean container_stop_timeout(gpointer data)
{
    auto *c = static_cast<lxc_container *>(data);
    container_report_stop_done(c->name);
    // LXC's stop returns only once the container has ended, which takes
    // as long as it takes to die: it runs beside the loop, in the
    // container's turn, so that a start asked meanwhile follows it.
    container_queue_push_forced_stop(c->name);
    // Removing the entry removes this very source; GLib holds the callback
    // data until the dispatch returns, so c stays valid to the end and its
    // reference is dropped once, by container_stop_release.
    g_hash_table_remove(stop_timers, c->name);
    return G_SOURCE_REMOVE;
}

void container_forced_stop_apply(const char *name)
{
    lxc_ref c(container_open(name));
    if (!c)
        return;
    container_request request;
    request.task = container_task::forced_stop;
    request.name = name;
    request.object = container_object_own(c.get());
    if (!container_job_start(name, container_work::stop, request, container_forced_stop_done,
                             container_capture::none)) {
        const int err = errno;
        syslog(LOG_ERR, "Failed to stop container %s", name);
        container_report_work_done(name, container_work::stop, false, 0,
                                   std::string("cannot start the forced stop: ") + g_strerror(err));
    }
}
