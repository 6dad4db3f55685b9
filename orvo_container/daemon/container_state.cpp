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
// Seconds a restart waits for a container being forced off, and then,
// when it still runs (it takes longer to die), how long more at most.
constexpr int CONTAINER_RESTART_STOP_WAIT = 1;
constexpr int CONTAINER_RESTART_STOP_MORE = 60;
constexpr int CONTAINER_START_ATTEMPTS = 5;
// Seconds a retry waits for LXC to let go of the attempt before it.
constexpr int CONTAINER_RETRY_WAIT_S = 30;

// Exit codes of a start child.
constexpr int CONTAINER_START_NOT_STOPPED = 2; // the container did not stop first
constexpr int CONTAINER_START_RUNNING = 3;     // it ran already: nothing done
// Every attempt failed: this plus the attempts made (1 to 5).
constexpr int CONTAINER_START_FAILED_AFTER = 10;
// Exit code of a stop request's child when the container did not run; 0:
// it was asked to shut down.
constexpr int CONTAINER_STOP_NOT_RUNNING = 3;

// Written by a start child between attempts, so that the first attempt's
// words can be told from the others'.
constexpr char CONTAINER_ATTEMPT_MARK = '\x1e';
// Begins the start child's last line once LXC runs the container:
// "monitor PID TICKS", LXC's monitor of the run and its start time.
constexpr char CONTAINER_MONITOR_MARK = '\x1f';

// Where the container's own log file ended before a start, so that what
// LXC wrote to it during the first attempt can be told from what was there.
struct container_log_mark {
    std::string path;
    off_t size = -1;
};

// Opens the container's log file as LXC's directory keeps it: no link
// followed at its last step, nothing but a regular file read.
int container_log_open(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        (void)close(fd);
        return -1;
    }
    return fd;
}

container_log_mark container_log_mark_take(lxc_container *c)
{
    container_log_mark mark;
    char path[PATH_MAX];
    const int n = c->get_config_item(c, "lxc.log.file", path, sizeof path);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path)
        return mark;
    mark.path.assign(path, static_cast<size_t>(n));
    const unique_fd fd(container_log_open(mark.path));
    struct stat st;
    mark.size = fd.get() >= 0 && fstat(fd.get(), &st) == 0 ? st.st_size : 0;
    return mark;
}

// Copies what LXC added to the container's log file since the mark (at
// most a cause's bound) to fd.
void container_log_mark_copy(const container_log_mark &mark, int fd)
{
    if (mark.path.empty())
        return;
    const unique_fd log(container_log_open(mark.path));
    if (log.get() < 0)
        return;
    std::string text(CONTAINER_STATUS_CAUSE_MAX, '\0');
    const ssize_t n = pread(log.get(), text.data(), text.size(), mark.size);
    if (n > 0)
        (void)!write(fd, text.data(), static_cast<size_t>(n));
}

// The forced stop's own reference, dropped when its timer source goes,
// whether it fired, was cancelled, replaced or dropped at shutdown.
void container_stop_release(gpointer data)
{
    lxc_container_put(static_cast<lxc_container *>(data));
}

// Whether a container runs, and its shutdown request, are asked of its
// LXC monitor, which may be slow to answer or not answer at all: the stop
// request and the start ask in a child, beside the loop. The child logs
// what it decided itself, so that the message comes before what it does,
// as it would on the loop: the child is forked from the loop's thread,
// the only one that logs, so the log's lock is free in it.

// Stop request child: a container that already stopped keeps whatever
// forced stop is pending; it finds the container stopped and only clears
// its entry.
int container_stop_request_child(lxc_container *c, const char *name)
{
    if (!c->is_running(c))
        return CONTAINER_STOP_NOT_RUNNING;
    syslog(LOG_NOTICE, "Stopping container %s", name);
    (void)c->shutdown(c, 0);
    return EXIT_SUCCESS;
}

void container_stop_request_done(container_job &job, int status)
{
    const char *name = job.name.c_str();
    const bool not_running = WIFEXITED(status) &&
                             WEXITSTATUS(status) == CONTAINER_STOP_NOT_RUNNING &&
                             !job.limit_reached;
    const bool asked =
        WIFEXITED(status) && WEXITSTATUS(status) == EXIT_SUCCESS && !job.limit_reached;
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
        cause = "the stop request ended with " + std::to_string(WEXITSTATUS(status));
    }
    container_report_work_done(name, job.work, false, 0, cause);
}

// After a failed attempt, until LXC has let go of it: every process the
// attempt left (the monitor LXC's background start forks, which still
// holds the container's command socket while it winds up) has ended. A
// retry begun earlier fails at once with "appears to be already running",
// which is no attempt at all. The start child is their subreaper, so they
// are its children once the process between has ended; their ends come as
// SIGCHLD, waited for with a bound. False when some still run then.
bool container_start_let_go(int seconds)
{
    sigset_t chld, old;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    // Blocked only for the wait: the container's processes inherit the
    // mask of the attempt.
    (void)sigprocmask(SIG_BLOCK, &chld, &old);
    timespec deadline{};
    (void)clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += seconds;
    bool gone = false;
    for (;;) {
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0) {
            gone = errno == ECHILD;
            if (errno != EINTR)
                break;
            continue;
        }
        if (info.si_pid != 0)
            continue; // reaped one; others may have ended too
        timespec now{};
        (void)clock_gettime(CLOCK_MONOTONIC, &now);
        timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_nsec += 1000000000L;
            --left.tv_sec;
        }
        if (left.tv_sec < 0)
            break;
        (void)sigtimedwait(&chld, nullptr, &left);
    }
    (void)sigprocmask(SIG_SETMASK, &old, nullptr);
    return gone;
}

// A failed background start leaves this child in the monitor groups LXC
// made for the attempt and put it in. The monitor removes them as it ends,
// but only after it has told the failure, and not while this child is
// still inside: every failed start left them behind. This child goes back
// to its own groups at once and gives the monitor groups it was in, to be
// removed once the monitor has gone, whether or not it won that race.
std::vector<std::string> container_start_leave(const std::vector<std::string> &own,
                                               const char *name)
{
    std::vector<std::string> monitor;
    for (std::string &dir : container_groups_own())
        if (container_groups_is_monitor(dir, name))
            monitor.push_back(std::move(dir));
    if (!monitor.empty())
        container_groups_enter(own);
    return monitor;
}

// Removes the groups a failed attempt left, once its monitor has ended. The
// kernel removes none that holds a process or a group: what is left of the
// attempt is never taken from under it.
void container_start_groups_remove(const std::vector<std::string> &groups)
{
    for (const std::string &dir : groups)
        (void)rmdir(dir.c_str());
}

// Tells the daemon which process is LXC's monitor of the run just begun
// (for the run's end to be seen), on the last line of the child's standard
// error. The start child is the subreaper of what LXC's start forks, so the
// monitor is its child now; LXC names it "[lxc monitor] LXCPATH NAME".
// Found without asking LXC, whose questions go to that very monitor.
void container_start_monitor_tell()
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(getpid()));
    FILE *children = fopen(path, "re");
    if (children == nullptr)
        return;
    int pid = 0;
    while (fscanf(children, "%d", &pid) == 1) {
        char cmdline[64] = "";
        snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
        const unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
        const ssize_t n = fd ? read(fd.get(), cmdline, sizeof cmdline - 1) : -1;
        if (n > 0 && strncmp(cmdline, "[lxc monitor]", 13) == 0) {
            fprintf(stderr, "%cmonitor %d %llu\n", CONTAINER_MONITOR_MARK, pid,
                    container_status_process_started(pid));
            break;
        }
    }
    fclose(children);
}

// The monitor a start child told, from the end of its output.
bool container_start_monitor_read(const container_job &job, pid_t *pid, unsigned long long *started)
{
    const size_t at = job.output_tail.rfind(CONTAINER_MONITOR_MARK);
    int monitor = 0;
    unsigned long long ticks = 0;
    if (at == std::string::npos ||
        sscanf(job.output_tail.c_str() + at + 1, "monitor %d %llu", &monitor, &ticks) != 2 ||
        monitor <= 0)
        return false;
    *pid = monitor;
    *started = ticks;
    return true;
}

// Start child: with a forced stop pending, a container still shutting down
// from an earlier stop is forced off now, so that it comes back fresh; the
// start follows once it has stopped, however long it takes to die.
// Without, a container that runs already is left as it is, silently.
int container_start_child(lxc_container *c, const char *name, bool pending)
{
    bool stop_first = false;
    if (pending)
        stop_first = c->is_running(c);
    else if (c->is_running(c))
        return CONTAINER_START_RUNNING;
    syslog(LOG_NOTICE, "Starting container %s", name);
    if (stop_first) {
        const bool stopped = c->stop(c);
        (void)c->wait(c, "STOPPED", CONTAINER_RESTART_STOP_WAIT);
        if (c->is_running(c) && stopped)
            (void)c->wait(c, "STOPPED", CONTAINER_RESTART_STOP_MORE);
        if (c->is_running(c)) {
            fprintf(stderr, "%s still runs after it was asked to stop%s\n", name,
                    stopped ? "" : " (the stop failed)");
            return CONTAINER_START_NOT_STOPPED;
        }
    }
    (void)c->want_daemonize(c, true);
    (void)c->want_close_all_fds(c, true);
    // LXC's own log stays closed, so that the container's lxc.log.file gets
    // the errors of the whole start, the monitor's among them (the monitor
    // writes the real cause: a missing root, a refused profile); the
    // command shows them from there, and the daemon's account copies them.
    container_log_init(name);
    const container_log_mark mark = container_log_mark_take(c);
    // LXC's background start moves the process that asks for it into the
    // container's monitor groups (lxc.monitor.NAME) beside the monitor.
    // Asked by the daemon itself, that would take the daemon out of its
    // service's groups for good; this child asks instead and ends, as
    // lxc-start -d does.
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
    const std::vector<std::string> own_groups = container_groups_own();
    int made = 0;
    while (made < CONTAINER_START_ATTEMPTS) {
        if (made > 0)
            fprintf(stderr, "%c\n", CONTAINER_ATTEMPT_MARK);
        ++made;
        if (c->start(c, 0, nullptr)) {
            container_start_monitor_tell();
            return EXIT_SUCCESS;
        }
        if (made == 1)
            container_log_mark_copy(mark, STDERR_FILENO);
        if (c->error_string != nullptr)
            fprintf(stderr, "%s\n", c->error_string);
        const std::vector<std::string> monitor_groups = container_start_leave(own_groups, name);
        // After the last attempt too: its groups can go only once its
        // monitor has.
        const bool let_go = container_start_let_go(CONTAINER_RETRY_WAIT_S);
        if (let_go)
            container_start_groups_remove(monitor_groups);
        if (made < CONTAINER_START_ATTEMPTS && !let_go) {
            fprintf(stderr, "LXC still held the attempt %d s after it failed: no further attempt\n",
                    CONTAINER_RETRY_WAIT_S);
            break;
        }
    }
    return CONTAINER_START_FAILED_AFTER + made;
}

void container_start_done(container_job &job, int status)
{
    const char *name = job.name.c_str();
    if (WIFEXITED(status) &&
        (WEXITSTATUS(status) == EXIT_SUCCESS || WEXITSTATUS(status) == CONTAINER_START_RUNNING) &&
        !job.limit_reached) {
        container_report_work_done(name, job.work, true, 0, "");
        pid_t monitor = 0;
        unsigned long long started = 0;
        if (container_start_monitor_read(job, &monitor, &started)) {
            container_report_monitor(name, monitor, started);
            container_end_watch(name, monitor, started);
        }
        return;
    }
    const int failed_after =
        WIFEXITED(status) ? WEXITSTATUS(status) - CONTAINER_START_FAILED_AFTER : 0;
    std::string cause;
    int attempts = 0;
    if (job.limit_reached) {
        syslog(LOG_ERR, "Ended the start of container %s after %d s", name,
               container_job_limits[static_cast<int>(job.work)]);
        cause = "the start did not finish within " +
                std::to_string(container_job_limits[static_cast<int>(job.work)]) + " s";
    } else if (failed_after >= 1 && failed_after <= CONTAINER_START_ATTEMPTS) {
        attempts = failed_after;
        cause = job.output_head.substr(0, job.output_head.find(CONTAINER_ATTEMPT_MARK));
        if (cause.empty())
            cause = "LXC gave no reason (with tracing on, LXC logs each start to "
                    "/var/log/lxc/" +
                    job.name + ".log)";
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == CONTAINER_START_NOT_STOPPED) {
        cause = job.output_head;
    } else {
        cause = WIFSIGNALED(status)
                    ? "the start ended by signal " + std::to_string(WTERMSIG(status))
                    : "the start ended with " + std::to_string(WEXITSTATUS(status));
    }
    syslog(LOG_ERR, "Failed to start container %s", name);
    container_report_work_done(name, job.work, false, attempts, cause);
}

void container_forced_stop_done(container_job &job, int status)
{
    const char *name = job.name.c_str();
    if (WIFEXITED(status) && WEXITSTATUS(status) == EXIT_SUCCESS && !job.limit_reached) {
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
    const std::string own(name);
    if (!container_job_start(
            name, container_work::start,
            [c, own, pending] { return container_start_child(c, own.c_str(), pending); },
            container_start_done, container_capture::file)) {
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
    lxc_container *object = c.get();
    const std::string own(name);
    if (!container_job_start(
            name, container_work::stop,
            [object, own] { return container_stop_request_child(object, own.c_str()); },
            container_stop_request_done, container_capture::none)) {
        const int err = errno;
        syslog(LOG_ERR, "Failed to stop container %s", name);
        container_report_work_done(name, container_work::stop, false, 0,
                                   std::string("cannot start the stop request: ") +
                                       g_strerror(err));
    }
}

void container_log_init(const char *name)
{
    const char *lxcpath = lxc_get_global_config_item("lxc.lxcpath");
    glib_str_ptr file(g_strdup_printf("/var/log/lxc/%s.log", name));
    if (!file)
        return;

    // LXC's log is process-wide: close whatever an earlier start left open,
    // set the monitor's settings, then open this container's own file only
    // while someone is tracing.
    lxc_log_close();
    lxc_log monitor = {name, lxcpath, "none", "INFO", "lxc-monitord", true};
    if (lxc_log_init(&monitor) != 0)
        CONTAINER_TRACE("container_log_init", 251,
                        "Failed to stop lxc-monitor logging for container %s", name);
    lxc_log_close();

    if (!CONTAINER_TRACE_WANTED())
        return;
    lxc_log own = {name, lxcpath, file.get(), "INFO", nullptr, false};
    if (lxc_log_init(&own) != 0)
        CONTAINER_TRACE("container_log_init", 261, "Failed to setup logging for container %s",
                        name);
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
    lxc_container *object = c.get();
    if (!container_job_start(
            name, container_work::stop,
            [object] {
                return !object->is_running(object) || object->stop(object) ? EXIT_SUCCESS
                                                                           : EXIT_FAILURE;
            },
            container_forced_stop_done, container_capture::none)) {
        const int err = errno;
        syslog(LOG_ERR, "Failed to stop container %s", name);
        container_report_work_done(name, container_work::stop, false, 0,
                                   std::string("cannot start the forced stop: ") + g_strerror(err));
    }
}
