// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * container_queue.cpp: each container's changes in the order written, and
 * the slow work they start, beside the loop.
 *
 * A change of a name or state leaf, and a forced stop that falls due, is
 * applied at once when its container has no work running, else it waits
 * behind that work: a state change that arrives during a creation sees the
 * creation finished, a removal waits for a start under way, a start waits
 * for a forced stop. Creation, removal, start and forced stop run in a
 * work program each (orvo_container_work, container_child.cpp), watched
 * through its process descriptor; its messages are logged as it tells
 * them, its one result taken as it ends; the loop goes on serving every
 * other container meanwhile. Each work has a time
 * limit, after which its process group is ended and the work counts as
 * failed, and at most CONTAINER_JOBS_MAX run at once (the others wait their
 * turn), which bounds the daemon's children and descriptors.
 *
 * Rejected: threads running the LXC calls. LXC's logging and its start
 * path are process-wide (the start also moves the caller into the
 * container's groups), and a hung thread cannot be ended; a child can.
 */
#include "containerd.h"

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <climits>

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

int container_job_limits[4] = {CONTAINER_CREATE_LIMIT_S, CONTAINER_REMOVE_LIMIT_S,
                               CONTAINER_START_LIMIT_S, CONTAINER_STOP_LIMIT_S};

namespace {

enum class container_change_kind {
    name,       // the name leaf
    state,      // the state leaf
    forced_stop // a forced stop that fell due
};

struct container_change {
    container_change_kind kind;
    std::optional<std::string> value;
};

struct container_entry {
    std::deque<container_change> changes;
    std::unique_ptr<container_job> job;
    bool waiting_slot = false; // in container_slot_queue
};

std::map<std::string, container_entry> container_entries;
std::deque<std::string> container_slot_queue;
size_t container_jobs_running = 0;
bool container_slots_full_logged = false;

constexpr size_t CONTAINER_OUTPUT_HEAD = CONTAINER_STATUS_CAUSE_MAX;
constexpr size_t CONTAINER_OUTPUT_TAIL = CONTAINER_STATUS_CAUSE_MAX;

void container_queue_run(const std::string &name);

// Keeps the start of what the child wrote (a start's first attempt) and its
// end (a template's last words), each bounded.
void container_job_take_output(container_job &job)
{
    char buf[4096];
    // A memory file is read once, from its start, after the child ended;
    // no more than the head and tail kept are read.
    off_t at = 0;
    if (job.child.capture == container_capture::file) {
        struct stat st {};
        if (fstat(job.child.output.get(), &st) == 0 &&
            st.st_size > static_cast<off_t>(CONTAINER_OUTPUT_HEAD + CONTAINER_OUTPUT_TAIL)) {
            job.output_head.resize(CONTAINER_OUTPUT_HEAD);
            const ssize_t n =
                pread(job.child.output.get(), job.output_head.data(), CONTAINER_OUTPUT_HEAD, 0);
            job.output_head.resize(n > 0 ? static_cast<size_t>(n) : 0);
            at = st.st_size - static_cast<off_t>(CONTAINER_OUTPUT_TAIL);
        }
    }
    for (;;) {
        const ssize_t n = job.child.capture == container_capture::file
                              ? pread(job.child.output.get(), buf, sizeof buf, at)
                              : read(job.child.output.get(), buf, sizeof buf);
        if (n > 0)
            at += n;
        if (n <= 0)
            return;
        const std::string_view got(buf, static_cast<size_t>(n));
        if (job.output_head.size() < CONTAINER_OUTPUT_HEAD)
            job.output_head.append(got.substr(
                0, std::min(got.size(), CONTAINER_OUTPUT_HEAD - job.output_head.size())));
        job.output_tail.append(got);
        if (job.output_tail.size() > 2 * CONTAINER_OUTPUT_TAIL)
            job.output_tail.erase(0, job.output_tail.size() - CONTAINER_OUTPUT_TAIL);
    }
}

gboolean container_job_output_ready(gint, GIOCondition condition, gpointer data)
{
    auto *job = static_cast<container_job *>(data);
    container_job_take_output(*job);
    if ((condition & (G_IO_HUP | G_IO_ERR)) != 0) {
        job->output_source = 0;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

gboolean container_job_limit_reached(gpointer data)
{
    auto *job = static_cast<container_job *>(data);
    job->limit_source = 0;
    job->limit_reached = true;
    container_child_kill(job->child);
    return G_SOURCE_REMOVE;
}

// The messages the work asked for, written as the daemon's own, in order.
void container_job_tell(const std::vector<container_message> &messages)
{
    for (const container_message &m : messages) {
        if (!m.trace)
            syslog(m.priority_or_line, "%s", m.text.c_str());
        else if (CONTAINER_TRACE_WANTED())
            _tracelog_internal_(CONTAINER_TRACE_MODULE, m.routine.c_str(), m.priority_or_line, "%s",
                                m.text.c_str());
    }
}

// Takes what the work program has told so far, and logs each message that
// came whole; a refused stream is read no further.
void container_job_take_result(container_job &job)
{
    char buf[4096];
    for (;;) {
        const ssize_t n = read(job.result_fd.get(), buf, sizeof buf);
        if (n <= 0)
            return;
        std::vector<container_message> told;
        const bool ok = container_stream_take(&job.stream, {buf, static_cast<size_t>(n)}, &told);
        container_job_tell(told);
        if (!ok)
            return;
    }
}

gboolean container_job_result_ready(gint, GIOCondition condition, gpointer data)
{
    auto *job = static_cast<container_job *>(data);
    container_job_take_result(*job);
    if ((condition & (G_IO_HUP | G_IO_ERR)) != 0 || job->stream.broken) {
        job->result_source = 0;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

void container_job_sources_remove(container_job &job)
{
    for (guint *id : {&job.pid_source, &job.output_source, &job.limit_source, &job.result_source}) {
        if (*id != 0)
            g_source_remove(*id);
        *id = 0;
    }
}

void container_slots_refill()
{
    while (container_jobs_running < CONTAINER_JOBS_MAX && !container_slot_queue.empty()) {
        const std::string name = container_slot_queue.front();
        container_slot_queue.pop_front();
        auto it = container_entries.find(name);
        if (it == container_entries.end())
            continue;
        it->second.waiting_slot = false;
        container_queue_run(name);
    }
    if (container_slot_queue.empty())
        container_slots_full_logged = false;
}

gboolean container_job_ended(gint, GIOCondition, gpointer data)
{
    auto *job = static_cast<container_job *>(data);
    const int status = container_child_reap(&job->child);
    if (status < 0)
        return G_SOURCE_CONTINUE; // not ended after all
    job->pid_source = 0;
    if (job->child.output)
        container_job_take_output(*job);
    container_job_take_result(*job);
    container_job_sources_remove(*job);
    // Written before the program ended: all of it is in the pipe now, and
    // what it told before it was cut short has been logged.
    container_result result;
    if (container_stream_result(job->stream, &result))
        job->result = std::move(result);

    const std::string name = job->name;
    auto it = container_entries.find(name);
    std::unique_ptr<container_job> owned = std::move(it->second.job);
    --container_jobs_running;
    owned->done(*owned, status);
    owned.reset();
    container_queue_run(name);
    container_slots_refill();
    return G_SOURCE_REMOVE;
}

void container_queue_run(const std::string &name)
{
    auto it = container_entries.find(name);
    if (it == container_entries.end())
        return;
    container_entry &entry = it->second;
    while (!entry.job && !entry.changes.empty()) {
        if (container_jobs_running >= CONTAINER_JOBS_MAX) {
            if (!entry.waiting_slot) {
                entry.waiting_slot = true;
                container_slot_queue.push_back(name);
            }
            if (!container_slots_full_logged) {
                container_slots_full_logged = true;
                syslog(LOG_WARNING,
                       "%zu containers are being created, removed or started; changes of "
                       "others wait their turn",
                       container_jobs_running);
            }
            return;
        }
        const container_change change = std::move(entry.changes.front());
        entry.changes.pop_front();
        const char *value = change.value ? change.value->c_str() : nullptr;
        switch (change.kind) {
        case container_change_kind::state:
            container_state_apply(name.c_str(), value);
            break;
        case container_change_kind::name:
            if (value != nullptr)
                container_create(name.c_str());
            else
                container_remove(name.c_str());
            break;
        case container_change_kind::forced_stop:
            container_forced_stop_apply(name.c_str());
            break;
        }
    }
    if (!entry.job && entry.changes.empty() && !entry.waiting_slot)
        container_entries.erase(it);
}

} // namespace

namespace {

void container_queue_push_change(const char *name, container_change change)
{
    container_entry &entry = container_entries[name];
    entry.changes.push_back(std::move(change));
    if (!entry.job && !entry.waiting_slot)
        container_queue_run(name);
}

} // namespace

void container_queue_push(const char *name, bool state, const char *value)
{
    container_queue_push_change(
        name, {state ? container_change_kind::state : container_change_kind::name,
               value != nullptr ? std::optional<std::string>(value) : std::nullopt});
}

void container_queue_push_forced_stop(const char *name)
{
    container_queue_push_change(name, {container_change_kind::forced_stop, std::nullopt});
}

bool container_job_start(const char *name, container_work work, const container_request &request,
                         void (*done)(container_job &job, int status), container_capture capture)
{
    auto job = std::make_unique<container_job>();
    job->name = name;
    job->work = work;
    job->done = done;
    job->since = time(nullptr);
    unique_fd result_w;
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        job->result_fd.reset(fds[0]);
        result_w.reset(fds[1]);
        // The loop never waits on the pipe; the work does, while it is full.
        if (fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0)
            return false;
    }
    bool started;
    if (request.object == nullptr) {
        const std::string flags =
            std::string(request.pending ? "p" : "") + (request.trace ? "t" : "") + "-";
        started =
            container_child_spawn(&job->child, capture, container_work_program(),
                                  {"orvo_container_work", container_task_name(request.task),
                                   request.name, request.dir, flags, std::to_string(getpid())},
                                  result_w.get());
    } else {
        // The caller's own object lives only in this process's memory.
        const int fd = result_w.get();
        started = container_child_start(&job->child, capture, true, [&request, fd] {
            return container_work_tell(
                       fd, container_result_encode(container_work_run(request, request.object, fd)))
                       ? EXIT_SUCCESS
                       : EXIT_FAILURE;
        });
    }
    if (!started)
        return false;
    result_w.reset();
    job->pid_source =
        g_unix_fd_add(job->child.pidfd.get(), G_IO_IN, container_job_ended, job.get());
    if (job->child.capture == container_capture::pipe)
        job->output_source = g_unix_fd_add(job->child.output.get(),
                                           static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                           container_job_output_ready, job.get());
    job->result_source = g_unix_fd_add(job->result_fd.get(),
                                       static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                       container_job_result_ready, job.get());
    // Milliseconds: GLib's whole-second timers may fire early.
    job->limit_source =
        g_timeout_add(static_cast<guint>(container_job_limits[static_cast<int>(work)]) * 1000U,
                      container_job_limit_reached, job.get());
    container_report_work(name, work, job->child.pid);
    container_entries[name].job = std::move(job);
    ++container_jobs_running;
    return true;
}

void container_job_made_dir(const char *name, const char *dir)
{
    auto it = container_entries.find(name);
    if (it != container_entries.end() && it->second.job)
        it->second.job->made_dir = dir;
}

bool container_job_running(const char *name)
{
    auto it = container_entries.find(name);
    return it != container_entries.end() && it->second.job;
}

size_t container_jobs_count()
{
    return container_jobs_running;
}

void container_jobs_settle()
{
    while (!container_entries.empty())
        g_main_context_iteration(nullptr, TRUE);
}

void container_jobs_end()
{
    // The daemon is going: each work's group is ended where it stands and
    // the container left as LXC has it; what it was doing is told as a
    // failure, so that the command shows what was cut short.
    for (auto &[name, entry] : container_entries) {
        if (!entry.job)
            continue;
        container_job &job = *entry.job;
        container_child_kill(job.child);
        container_job_sources_remove(job);
        container_report_work_done(name.c_str(), job.work, false, 0,
                                   "ended by the daemon's stop before it finished");
    }
    container_entries.clear();
    container_slot_queue.clear();
    container_jobs_running = 0;
}

const char *container_work_program()
{
    static const std::string program = [] {
        // Beside the daemon in the build tree; in a package, below the
        // daemon's own prefix (an unpacked tree too), else installed; an
        // in-process test's program lies elsewhere in the build.
        char self[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) {
            self[n] = '\0';
            const glib_str_ptr dir(g_path_get_dirname(self));
            for (const char *at : {".", "../libexec/orvo-container"}) {
                const glib_str_ptr path(
                    g_build_filename(dir.get(), at, "orvo_container_work", nullptr));
                if (access(path.get(), X_OK) == 0)
                    return std::string(path.get());
            }
        }
        if (access(ORVO_CONTAINER_WORK_PATH, X_OK) == 0)
            return std::string(ORVO_CONTAINER_WORK_PATH);
        return std::string(ORVO_CONTAINER_WORK_BUILT);
    }();
    return program.c_str();
}
