// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * container_lifecycle.cpp: a record's name leaf decides whether its LXC
 * container exists. Written, the container is made from the appliance's
 * template if LXC does not know it; deleted, the container is stopped at
 * once and its directory removed. LXC's own destroy is not used: a record
 * may be pruned while its container still runs or is half made, and
 * deleting the directory removes it in every such state.
 *
 * Both run in a child of their own (container_queue.cpp), so a template or
 * a removal that hangs holds up no other container; the decision whether
 * there is anything to do is taken on the loop, when the change's turn
 * comes.
 */
#include "containerd.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <syslog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "container_name.h"

namespace {

constexpr const char *CONTAINER_RM = "/bin/rm";

// Why a removal of dir did not leave it gone, or "" when it did: rm ended
// normally with 0 and nothing is left. rm reports what it could not delete
// only through its exit code and its words, which a removal must not take
// for success: the command would show the container gone while its files,
// or the part of them rm could not reach, stay.
std::string container_rm_failure(const container_job &job, int status, const char *dir)
{
    if (job.limit_reached)
        return std::string("the removal did not finish within ") +
               std::to_string(container_job_limits[static_cast<int>(job.work)]) + " s";
    if (WIFSIGNALED(status))
        return "the removal ended by signal " + std::to_string(WTERMSIG(status));
    if (!job.result)
        return "the removal ended with " + std::to_string(WEXITSTATUS(status)) +
               " and told no result";
    if (!job.result->cause.empty())
        return job.result->cause;
    std::string words = job.output_tail;
    while (!words.empty() && words.back() == '\n')
        words.pop_back();
    if (job.result->code != EXIT_SUCCESS)
        return !words.empty()
                   ? words
                   : std::string(CONTAINER_RM) + " ended with " + std::to_string(job.result->code);
    struct stat st {};
    if (dir != nullptr && lstat(dir, &st) == 0)
        return std::string(dir) + " is still there after " + CONTAINER_RM;
    return {};
}

// The container directory of name: the LXC path and name joined.
glib_str_ptr container_dir(const char *name)
{
    const char *lxcpath = lxc_get_global_config_item("lxc.lxcpath");
    return glib_str_ptr(lxcpath != nullptr ? g_build_path("/", lxcpath, name, nullptr) : nullptr);
}

void container_cleanup_done(container_job &job, int status)
{
    const std::string failure = container_rm_failure(job, status, job.made_dir.c_str());
    if (failure.empty()) {
        // The creation's failure stays what the command is told.
        container_report_work_done(job.name.c_str(), job.work, true, 0, "");
        return;
    }
    syslog(LOG_ERR, "Failed to destroy container %s ", job.name.c_str());
    container_report_cause_add(job.name.c_str(),
                               "what the creation made could not be removed: " + failure);
}

// What a failed creation made goes, nothing else: LXC leaves some failures
// half made (a template ended at its limit leaves the configuration, so
// that LXC would take the container as made), and the command is to see
// the failure, not a container. The removal is the container's next work,
// so its later changes come after it.
void container_create_cleanup(const container_job &job)
{
    if (job.made_dir.empty())
        return;
    const char *path = job.made_dir.c_str();
    container_request request;
    request.task = container_task::clean;
    request.name = job.name;
    request.dir = path;
    if (!container_job_start(job.name.c_str(), container_work::remove, request,
                             container_cleanup_done, container_capture::pipe)) {
        syslog(LOG_ERR, "Failed to destroy container %s ", job.name.c_str());
        return;
    }
    container_job_made_dir(job.name.c_str(), path);
}

std::string container_cause(const container_job &job, int status, const char *what)
{
    if (job.limit_reached)
        return std::string(what) + " did not finish within " +
               std::to_string(container_job_limits[static_cast<int>(job.work)]) + " s";
    if (WIFSIGNALED(status))
        return std::string(what) + " ended by signal " + std::to_string(WTERMSIG(status));
    return {};
}

void container_create_done(container_job &job, int status)
{
    const char *name = job.name.c_str();
    if (WIFEXITED(status) && job.result && job.result->outcome == container_outcome::done &&
        !job.limit_reached) {
        container_report_work_done(name, job.work, true, 0, "");
        return;
    }
    std::string cause = container_cause(job, status, "the template");
    if (job.limit_reached)
        syslog(LOG_ERR, "Ended the creation of container %s after %d s", name,
               container_job_limits[static_cast<int>(job.work)]);
    if (cause.empty())
        cause = job.output_tail;
    if (cause.empty() && !job.result)
        cause = "the creation ended with " + std::to_string(WEXITSTATUS(status)) +
                " and told no result";
    syslog(LOG_ERR, "Failed to create container %s", name);
    container_report_work_done(name, job.work, false, 0, cause);
    container_create_cleanup(job);
}

void container_remove_done(container_job &job, int status)
{
    const char *name = job.name.c_str();
    const glib_str_ptr dir(container_dir(name));
    const std::string failure = container_rm_failure(job, status, dir.get());
    if (failure.empty()) {
        container_report_forget(name);
        return;
    }
    if (job.limit_reached)
        syslog(LOG_ERR, "Ended the removal of container %s after %d s", name,
               container_job_limits[static_cast<int>(job.work)]);
    syslog(LOG_ERR, "Failed to destroy container %s ", name);
    container_report_work_done(name, job.work, false, 0, failure);
}

} // namespace

bool container_name_change(const char *path, const char *value)
{
    glib_str_ptr name(container_name_from_path(path));
    if (!name)
        return true;
    CONTAINER_TRACE("container_name_change", 381, "container=%s value=%s", name.get(), value);
    container_queue_push(name.get(), false, value);
    return true;
}

void container_create(const char *name)
{
    // Such a name would make LXC build the container outside its own
    // directory; refuse it rather than trust the path's origin.
    if (name == nullptr || !container_name_is_component(name)) {
        syslog(LOG_ERR, "Failed to create container %s", name != nullptr ? name : "");
        return;
    }
    CONTAINER_TRACE("container_create", 110, "container=%s", name);

    lxc_ref c(container_open(name));
    if (!c)
        return;
    if (c->is_defined(c.get()))
        return;
    const glib_str_ptr dir(container_dir(name));
    struct stat st {};
    const bool made = dir && lstat(dir.get(), &st) != 0 && errno == ENOENT;
    container_request request;
    request.task = container_task::create;
    request.name = name;
    request.object = container_object_own(c.get());
    if (!container_job_start(name, container_work::create, request, container_create_done,
                             container_capture::pipe)) {
        const int err = errno;
        syslog(LOG_ERR, "Failed to create container %s", name);
        container_report_work_done(name, container_work::create, false, 0,
                                   std::string("cannot start the creation: ") + g_strerror(err));
        return;
    }
    if (made)
        container_job_made_dir(name, dir.get());
}

void container_remove(const char *name)
{
    // The directory below is handed to "rm -rf": only a name that is one
    // plain component can be allowed to reach it.
    if (name == nullptr || !container_name_is_component(name)) {
        syslog(LOG_ERR, "Failed to destroy container %s ", name != nullptr ? name : "");
        return;
    }

    lxc_ref c(container_open(name));
    if (!c)
        return;
    const char *lxcpath = lxc_get_global_config_item("lxc.lxcpath");
    if (!c->is_defined(c.get())) {
        // A creation cut short (the daemon killed or stopped during it)
        // leaves a directory LXC does not count as a container, or clears
        // only part of it when it opens it: that directory goes too. Any
        // other directory of the name is not the daemon's to delete.
        container_status s;
        const bool incomplete = lxcpath != nullptr &&
                                container_status_read(container_report_dir, name, &s) &&
                                (container_status_incomplete(lxcpath, name, s) ||
                                 (s.failed_work == "create" && s.work.empty()));
        container_report_forget(name);
        if (!incomplete)
            return;
    }

    const glib_str_ptr dir(container_dir(name));
    if (!dir) {
        syslog(LOG_ERR, "Failed to destroy container %s ", name);
        return;
    }

    container_request request;
    request.task = container_task::remove;
    request.name = name;
    request.dir = dir.get();
    request.object = container_object_own(c.get());
    const bool started = container_job_start(name, container_work::remove, request,
                                             container_remove_done, container_capture::pipe);
    if (!started) {
        const int err = errno;
        syslog(LOG_ERR, "Failed to destroy container %s ", name);
        container_report_work_done(name, container_work::remove, false, 0,
                                   std::string("cannot start the removal: ") + g_strerror(err));
    }
}
