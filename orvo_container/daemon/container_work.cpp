// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * container_work.cpp: the works that drive LXC, as the work program (or a
 * test's fork) carries them out. Each tells its messages instead of
 * logging them, at once, and returns its result: the daemon writes every
 * message itself as it comes, so what is logged, and in which order, does
 * not depend on where the work ran, and a work that hangs or is ended has
 * told what it began. The decision
 * whether there is anything to do was taken on the loop; what LXC says
 * only here is told in the result's outcome.
 */
#include "containerd.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "container_groups.h"

extern char **environ;

namespace {

constexpr const char *CONTAINER_TEMPLATE = "/usr/bin/orvo_container_template";
constexpr const char *CONTAINER_RM = "/bin/rm";

// Seconds a removal waits for the container to be reported stopped before
// its directory is deleted all the same.
constexpr int CONTAINER_REMOVE_STOP_WAIT = 1;
// Seconds a restart waits for a container being forced off, and then,
// when it still runs (it takes longer to die), how long more at most.
constexpr int CONTAINER_RESTART_STOP_WAIT = 1;
constexpr int CONTAINER_RESTART_STOP_MORE = 60;
constexpr int CONTAINER_START_ATTEMPTS = 5;
// Seconds a retry waits for LXC to let go of the attempt before it.
constexpr int CONTAINER_RETRY_WAIT_S = 30;

// Where this process tells its messages, and how many it told: beyond the
// bound the daemon would refuse the rest of what it tells.
int container_work_teller = -1;
size_t container_work_told = 0;

void container_work_say(const container_message &m)
{
    if (container_work_teller < 0 || container_work_told >= CONTAINER_RESULT_MESSAGES_MAX)
        return;
    ++container_work_told;
    (void)container_work_tell(container_work_teller, container_message_encode(m));
}

void container_work_log(container_result &, int priority, std::string text)
{
    container_work_say({false, priority, {}, std::move(text)});
}

void container_work_trace(container_result &, const char *routine, int line, std::string text)
{
    container_work_say({true, line, routine, std::move(text)});
}

// The first bytes, at most a cause's bound, of what this process wrote to
// its standard error before offset end (-1: up to now), when that is a
// file the daemon reads once the work has ended.
std::string container_work_written(off_t end)
{
    struct stat st {};
    if (fstat(STDERR_FILENO, &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    if (end < 0)
        end = st.st_size;
    std::string text(std::min(static_cast<size_t>(end), CONTAINER_STATUS_CAUSE_MAX), '\0');
    const ssize_t n = pread(STDERR_FILENO, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

// rm -rf dir, its words on this process's standard error: its exit status
// in code, or the failure to run it in the cause.
void container_work_rm(const std::string &dir, container_result &r)
{
    const char *argv[] = {CONTAINER_RM, "-rf", dir.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, CONTAINER_RM, nullptr, nullptr, const_cast<char **>(argv), environ) !=
        0) {
        r.cause = std::string(CONTAINER_RM) + " could not be run";
        return;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        r.cause = "the removal ended by signal " + std::to_string(WTERMSIG(status));
        return;
    }
    r.code = WEXITSTATUS(status);
    r.outcome = r.code == EXIT_SUCCESS ? container_outcome::done : container_outcome::failed;
}

// LXC's quiet flag would send the template's output to /dev/null; without
// it the output goes where this process's does (its standard error is the
// daemon's pipe), so a failure can tell the command its cause.
void container_work_create(lxc_container *c, const char *name, container_result &r)
{
    const char *lxcpath = lxc_get_global_config_item("lxc.lxcpath");
    // A fresh appliance may not have the LXC path yet; create decides
    // whether what follows was enough, so neither result is checked here.
    if (lxcpath != nullptr)
        (void)g_mkdir_with_parents(lxcpath, 0755);
    (void)c->load_config(c, nullptr);
    // LXC's own errors go with the template's output, so that a failure
    // says why; LXC's log in this process is this creation's alone.
    lxc_log_close();
    lxc_log errors = {name, lxcpath, "/proc/self/fd/2", "ERROR", "lxc", true};
    (void)lxc_log_init(&errors);

    if (c->create(c, CONTAINER_TEMPLATE, nullptr, nullptr, 0, nullptr)) {
        r.outcome = container_outcome::done;
        return;
    }
    container_work_trace(r, "container_create", 119,
                         std::string("lxc: ") +
                             (c->error_string != nullptr ? c->error_string : "(null)"));
    if (c->error_string != nullptr)
        fprintf(stderr, "%s\n", c->error_string);
}

// The directory goes whether or not the container stopped in time. rm's
// words are the cause the command is told when something stays, so only
// they reach the captured standard error (LXC's stop may write its own).
void container_work_remove(lxc_container *c, const std::string &dir, container_result &r)
{
    const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0)
        (void)dup2(null, STDERR_FILENO);
    (void)c->stop(c);
    (void)c->wait(c, "STOPPED", CONTAINER_REMOVE_STOP_WAIT);
    if (saved >= 0)
        (void)dup2(saved, STDERR_FILENO);
    container_work_rm(dir, r);
}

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

// Where the container's own log file ended before a start, so that what
// LXC wrote to it during the first attempt can be told from what was there.
struct container_log_mark {
    std::string path;
    off_t size = -1;
};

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

// Sets LXC's process-wide logging afresh for the start of container name.
void container_log_init(const char *name, bool trace, container_result &r)
{
    const char *lxcpath = lxc_get_global_config_item("lxc.lxcpath");
    glib_str_ptr file(g_strdup_printf("/var/log/lxc/%s.log", name));
    if (!file)
        return;

    // Close whatever was open, set the monitor's settings, then open this
    // container's own file only while someone is tracing.
    lxc_log_close();
    lxc_log monitor = {name, lxcpath, "none", "INFO", "lxc-monitord", true};
    if (lxc_log_init(&monitor) != 0 && trace)
        container_work_trace(r, "container_log_init", 251,
                             std::string("Failed to stop lxc-monitor logging for container ") +
                                 name);
    lxc_log_close();

    if (!trace)
        return;
    lxc_log own = {name, lxcpath, file.get(), "INFO", nullptr, false};
    if (lxc_log_init(&own) != 0)
        container_work_trace(r, "container_log_init", 261,
                             std::string("Failed to setup logging for container ") + name);
}

// After a failed attempt, until LXC has let go of it: every process the
// attempt left (the monitor LXC's background start forks, which still
// holds the container's command socket while it winds up) has ended. A
// retry begun earlier fails at once with "appears to be already running",
// which is no attempt at all. This process is their subreaper, so they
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

// A failed background start leaves this process in the monitor groups LXC
// made for the attempt and put it in. The monitor removes them as it ends,
// but only after it has told the failure, and not while this process is
// still inside: every failed start left them behind. This process goes
// back to its own groups at once and gives the monitor groups it was in,
// to be removed once the monitor has gone, whether or not it won that race.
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

// LXC's monitor of the run just begun, for the run's end to be seen. This
// process is the subreaper of what LXC's start forks, so the monitor is its
// child now; LXC names it "[lxc monitor] LXCPATH NAME". Found without
// asking LXC, whose questions go to that very monitor.
void container_start_monitor_find(container_result &r)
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
            r.monitor = pid;
            r.monitor_started = container_status_process_started(pid);
            break;
        }
    }
    fclose(children);
}

// With a forced stop pending, a container still shutting down from an
// earlier stop is forced off now, so that it comes back fresh; the start
// follows once it has stopped, however long it takes to die. Without, a
// container that runs already is left as it is, silently.
void container_work_start(lxc_container *c, const container_request &q, container_result &r)
{
    const char *name = q.name.c_str();
    bool stop_first = false;
    if (q.pending) {
        stop_first = c->is_running(c);
    } else if (c->is_running(c)) {
        r.outcome = container_outcome::not_needed;
        return;
    }
    container_work_log(r, LOG_NOTICE, "Starting container " + q.name);
    if (stop_first) {
        const bool stopped = c->stop(c);
        (void)c->wait(c, "STOPPED", CONTAINER_RESTART_STOP_WAIT);
        if (c->is_running(c) && stopped)
            (void)c->wait(c, "STOPPED", CONTAINER_RESTART_STOP_MORE);
        if (c->is_running(c)) {
            fprintf(stderr, "%s still runs after it was asked to stop%s\n", name,
                    stopped ? "" : " (the stop failed)");
            r.outcome = container_outcome::not_stopped;
            r.cause = container_work_written(-1);
            return;
        }
    }
    (void)c->want_daemonize(c, true);
    (void)c->want_close_all_fds(c, true);
    // LXC's own log stays closed, so that the container's lxc.log.file gets
    // the errors of the whole start, the monitor's among them (the monitor
    // writes the real cause: a missing root, a refused profile); the
    // command shows them from there, and the daemon's account copies them.
    container_log_init(name, q.trace, r);
    const container_log_mark mark = container_log_mark_take(c);
    // LXC's background start moves the process that asks for it into the
    // container's monitor groups (lxc.monitor.NAME) beside the monitor.
    // Asked by the daemon itself, that would take the daemon out of its
    // service's groups for good; this process asks instead and ends, as
    // lxc-start -d does.
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
    const std::vector<std::string> own_groups = container_groups_own();
    // Where the first attempt's words end in the captured error output.
    off_t first_end = -1;
    int made = 0;
    while (made < CONTAINER_START_ATTEMPTS) {
        ++made;
        if (c->start(c, 0, nullptr)) {
            container_start_monitor_find(r);
            r.outcome = container_outcome::done;
            return;
        }
        if (made == 1)
            container_log_mark_copy(mark, STDERR_FILENO);
        if (c->error_string != nullptr)
            fprintf(stderr, "%s\n", c->error_string);
        if (made == 1)
            first_end = lseek(STDERR_FILENO, 0, SEEK_CUR);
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
    r.attempts = made;
    r.cause = first_end > 0 ? container_work_written(first_end) : std::string();
}

// A container that already stopped keeps whatever forced stop is pending;
// the daemon finds it not running and only clears its entry.
void container_work_stop_request(lxc_container *c, const char *name, container_result &r)
{
    if (!c->is_running(c)) {
        r.outcome = container_outcome::not_needed;
        return;
    }
    container_work_log(r, LOG_NOTICE, std::string("Stopping container ") + name);
    (void)c->shutdown(c, 0);
    r.outcome = container_outcome::done;
}

} // namespace

bool container_work_tell(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EAGAIN) {
            pollfd ready = {fd, POLLOUT, 0};
            (void)poll(&ready, 1, -1);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

container_result container_work_run(const container_request &q, lxc_container *c, int tell)
{
    container_work_teller = tell;
    container_work_told = 0;
    container_result r;
    r.task = q.task;
    switch (q.task) {
    case container_task::create:
        container_work_create(c, q.name.c_str(), r);
        break;
    case container_task::remove:
        container_work_remove(c, q.dir, r);
        break;
    case container_task::clean:
        container_work_rm(q.dir, r);
        break;
    case container_task::start:
        container_work_start(c, q, r);
        break;
    case container_task::stop_request:
        container_work_stop_request(c, q.name.c_str(), r);
        break;
    case container_task::forced_stop:
        r.outcome =
            !c->is_running(c) || c->stop(c) ? container_outcome::done : container_outcome::failed;
        break;
    }
    return r;
}
