// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * sandbox_run.cpp: starting programs from a test, and running them to
 * their end with a deadline, on pipes or on a terminal of their own.
 */
#include "sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace {

// The char* array points into argv's strings, so it is valid only while argv lives unchanged. The
// exec functions take non-const pointers but do not write through them, hence the const_cast; the
// trailing null ends the array.
std::vector<char *> sandbox_make_argv(const std::vector<std::string> &argv)
{
    std::vector<char *> out;
    for (const auto &arg : argv)
        out.push_back(const_cast<char *>(arg.c_str()));
    out.push_back(nullptr);
    return out;
}

/* The current environment with extra_env laid over it: "NAME=value" sets,
 * a bare "NAME" removes. */
std::vector<std::string> sandbox_make_env(const std::vector<std::string> &extra_env)
{
    // An inherited entry is dropped when any extra entry has its name, bare or assigned; then the
    // extras with '=' are appended. Example: environ {A=1, B=2} with {"A=9", "B"} gives {A=9}.
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        bool overridden = false;
        for (const auto &extra : extra_env)
            if (std::string_view(extra).substr(0, extra.find('=')) == name)
                overridden = true;
        if (!overridden)
            env.emplace_back(entry);
    }
    // Bare names are never appended, which is how they remove a variable.
    for (const auto &extra : extra_env)
        if (extra.find('=') != std::string::npos)
            env.push_back(extra);
    return env;
}

/* One line a process of the session or process group id: what it is and
 * where it waits, so that a run killed at its deadline says why it hung. */
std::string sandbox_group_report(pid_t id)
{
    std::string report;
    DIR *proc = opendir("/proc");
    if (!proc)
        return report;
    // Only all-digit /proc entries are processes; strtol's end pointer rejects the rest.
    while (dirent *d = readdir(proc)) {
        char *end = nullptr;
        const long pid = strtol(d->d_name, &end, 10);
        if (pid <= 0 || *end)
            continue;
        const std::string dir = std::string("/proc/") + d->d_name;
        // Searching from the end for ')' copes with a comm that itself holds parentheses. A
        // process that has gone in the meantime reads as empty and is skipped.
        std::string stat = sandbox_read_file(dir + "/stat");
        /* pid (comm) state ppid pgrp session ... ; comm may hold spaces */
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long ppid = 0, pgrp = 0, session = 0;
        // Matching either pgrp or session covers both callers: a run on pipes leads a process
        // group, and a run on a terminal leads a session.
        if (!(rest >> state >> ppid >> pgrp >> session) || (pgrp != id && session != id))
            continue;
        std::string cmdline = sandbox_read_file(dir + "/cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        std::string syscall = sandbox_read_file(dir + "/syscall");
        syscall = syscall.substr(0, syscall.find(' '));
        report += "  pid " + std::to_string(pid) + " ppid " + std::to_string(ppid) + " group " +
                  std::to_string(pgrp) + " state " + state + " in " +
                  sandbox_read_file(dir + "/wchan") + " (system call " + syscall + "): " +
                  cmdline + "\n";
    }
    closedir(proc);
    return report;
}

/* Kills every process of the session or process group id. */
void sandbox_group_kill(pid_t id)
{
    // The group kill reaches processes still in group id; the /proc scan then reaches those of
    // session id that moved to other groups, as a shell's jobs do.
    kill(-id, SIGKILL);
    DIR *proc = opendir("/proc");
    if (!proc)
        return;
    while (dirent *d = readdir(proc)) {
        char *end = nullptr;
        const long pid = strtol(d->d_name, &end, 10);
        if (pid <= 0 || *end)
            continue;
        if (getsid(static_cast<pid_t>(pid)) == id)
            kill(static_cast<pid_t>(pid), SIGKILL);
    }
    closedir(proc);
}

pid_t sandbox_spawn_pid(const std::vector<std::string> &argv,
                        const std::vector<std::string> &extra_env, int stdout_fd,
                        int stderr_fd = -1, bool own_group = false)
{
    // posix_spawn does not search PATH, so argv[0] must be a path.
    if (argv.empty())
        throw std::runtime_error("sandbox_spawn: empty argument vector");
    std::vector<std::string> env = sandbox_make_env(extra_env);
    std::vector<char *> cargv = sandbox_make_argv(argv);
    std::vector<char *> cenv = sandbox_make_argv(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe ends carry O_CLOEXEC but their dup2 copies on descriptors 1 and 2 do not, so only
    // the copies survive exec. A negative descriptor leaves that output inherited.
    if (stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    if (stderr_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
    /* A run: a process group of its own, so that a run past its deadline
     * is killed with everything it started, and nothing to read, as from
     * a terminal the tests were started from. */
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_group) {
        // Group 0 makes the child's pid its group id, which is what lets callers use kill(-pid).
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    pid_t pid = -1;
    int err = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, cargv.data(), cenv.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // Attributes and actions are destroyed before any throw, so neither leaks.
    if (err != 0)
        throw std::runtime_error("cannot start " + argv[0] + ": " + strerror(err));
    return pid;
}

/* A pipe whose ends are closed when the holder goes. */
struct sandbox_pipe {
    int fds[2] = {-1, -1};
    sandbox_pipe()
    {
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("sandbox: pipe: ") + strerror(errno));
    }
    sandbox_pipe(const sandbox_pipe &) = delete;
    sandbox_pipe &operator=(const sandbox_pipe &) = delete;
    ~sandbox_pipe()
    {
        close_end(0);
        close_end(1);
    }
    // Setting the end to -1 makes a second close a no-op and makes poll skip that end.
    void close_end(int end)
    {
        if (fds[end] >= 0)
            close(fds[end]);
        fds[end] = -1;
    }
};

std::string sandbox_words(const std::vector<std::string> &argv)
{
    std::string words;
    for (const std::string &arg : argv)
        words += (words.empty() ? "" : " ") + arg;
    return words;
}

} // namespace

sandbox_process sandbox_spawn(const std::vector<std::string> &argv,
                              const std::vector<std::string> &extra_env)
{
    return sandbox_process(sandbox_spawn_pid(argv, extra_env, -1));
}

namespace {

/* Runs argv with a deadline; each output is captured or inherited. */
sandbox_result sandbox_run_until(const std::vector<std::string> &argv,
                                 std::chrono::milliseconds timeout,
                                 const std::vector<std::string> &extra_env, bool capture_out,
                                 bool capture_err)
{
    using clock = std::chrono::steady_clock;
    // Both pipes are made even when unused; the unused ones are closed straight after the spawn.
    sandbox_pipe out_pipe, err_pipe;
    const pid_t pid = sandbox_spawn_pid(argv, extra_env, capture_out ? out_pipe.fds[1] : -1,
                                        capture_err ? err_pipe.fds[1] : -1, true);
    // The parent's write ends must be closed, or read would never see end of file. End of file
    // comes only when the child and everything that inherited the ends have closed them.
    out_pipe.close_end(1);
    err_pipe.close_end(1);
    if (!capture_out)
        out_pipe.close_end(0);
    if (!capture_err)
        err_pipe.close_end(0);

    sandbox_result result;
    const clock::time_point deadline = clock::now() + timeout;
    struct {
        sandbox_pipe &pipe;
        std::string &text;
    } streams[] = {{out_pipe, result.out}, {err_pipe, result.err}};
    for (;;) {
        // Rebuilt on every pass, because poll ignores a negative descriptor, so an end closed at
        // end of file drops out.
        pollfd fds[2] = {{out_pipe.fds[0], POLLIN, 0}, {err_pipe.fds[0], POLLIN, 0}};
        // Both ends closed means every writer is gone, not that the program has ended; the wait
        // below settles that.
        if (fds[0].fd < 0 && fds[1].fd < 0)
            break;
        // Milliseconds are truncated, so 0.7 ms left counts as 0 and ends the run as timed out.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) {
            result.timed_out = true;
            break;
        }
        // A poll failure other than EINTR stops reading; the wait below still gets whatever time
        // is left.
        if (poll(fds, 2, static_cast<int>(left)) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            // End of file, or a read error other than EINTR, closes that end.
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0)
                streams[i].text.append(buf, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                streams[i].pipe.close_end(0);
        }
    }
    /* Both outputs closed: the program ends now, or is killed at the
     * deadline like one that kept them open. */
    const auto left = std::max(std::chrono::milliseconds(0),
                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline - clock::now()));
    // With left clamped at 0, the wait still checks once; a run that has already timed out skips
    // the wait.
    if (result.timed_out || !sandbox_wait_pid(pid, &result.status, left)) {
        result.timed_out = true;
        // The report is gathered before the kill, while the processes still exist.
        const std::string report = sandbox_group_report(pid);
        kill(-pid, SIGKILL);
        // The pid itself is killed too, in case it left the group it was started in. The blocking
        // waitpid then reaps it, retrying on EINTR.
        kill(pid, SIGKILL);
        while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
        }
        fprintf(stderr, "sandbox: %s did not end within %lld ms; killed. Its processes were:\n%s",
                sandbox_words(argv).c_str(), static_cast<long long>(timeout.count()),
                report.c_str());
    }
    return result;
}

} // namespace

sandbox_result sandbox_run_captured(const std::vector<std::string> &argv,
                                    std::chrono::milliseconds timeout,
                                    const std::vector<std::string> &extra_env)
{
    return sandbox_run_until(argv, timeout, extra_env, true, true);
}

int sandbox_run(const std::vector<std::string> &argv, std::string *out,
                const std::vector<std::string> &extra_env)
{
    // Standard error is always inherited. timed_out is dropped, so only a status showing SIGKILL
    // marks a killed run.
    sandbox_result result =
        sandbox_run_until(argv, sandbox_run_timeout, extra_env, out != nullptr, false);
    if (out)
        *out = std::move(result.out);
    return result.status;
}

sandbox_terminal_result sandbox_run_on_terminal(
    const std::vector<std::string> &argv, std::optional<std::chrono::milliseconds> interrupt_after,
    const std::vector<std::string> &extra_env, std::chrono::milliseconds timeout)
{
    using clock = std::chrono::steady_clock;
    if (argv.empty())
        throw std::runtime_error("sandbox_run_on_terminal: empty argument vector");
    // Everything the child needs is built before fork, so the child only makes system calls before
    // exec.
    const std::vector<std::string> env = sandbox_make_env(extra_env);
    std::vector<char *> cargv = sandbox_make_argv(argv);
    std::vector<char *> cenv = sandbox_make_argv(env);

    int master = -1, slave = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0)
        throw std::runtime_error(std::string("sandbox: openpty: ") + strerror(errno));
    termios before{};
    // The modes are read from the slave before any program touches them and serve as the baseline
    // for terminal_restored.
    tcgetattr(slave, &before);

    const pid_t pid = fork();
    if (pid < 0) {
        const int err = errno;
        close(master);
        close(slave);
        throw std::runtime_error(std::string("sandbox: fork: ") + strerror(err));
    }
    if (pid == 0) {
        /* As a terminal's login session: the leader of a session whose
         * controlling terminal is the new one, in its foreground group,
         * with no signal blocked or ignored. */
        setsid();
        // TIOCSCTTY needs a session leader without a controlling terminal, hence the call comes
        // after setsid. As leader, the child's pid is also its group, which becomes the terminal's
        // first foreground group.
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, STDIN_FILENO);
        dup2(slave, STDOUT_FILENO);
        dup2(slave, STDERR_FILENO);
        // Closes every descriptor from 3 up, so the program keeps only the terminal on 0 to 2.
        close_range(3, ~0U, 0);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        // Ignored dispositions survive exec, so each signal is reset to its default; SIGKILL and
        // SIGSTOP cannot be changed.
        for (int sig = 1; sig < NSIG; sig++)
            if (sig != SIGKILL && sig != SIGSTOP)
                sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(cargv[0], cargv.data(), cenv.data());
        // Exits with 127 if execve fails, as shells do for a command they could not run.
        _exit(127);
    }
    // With the parent's slave closed, reading master fails with EIO once every process holding the
    // terminal has closed it.
    close(slave);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

    sandbox_terminal_result result;
    const clock::time_point start = clock::now();
    const clock::time_point deadline = start + timeout;
    bool interrupt = interrupt_after.has_value();
    const clock::time_point interrupt_at = start + interrupt_after.value_or(timeout);
    bool reading = true; /* until no process holds the terminal */
    bool ended = false;
    clock::time_point drained_by{};
    for (;;) {
        clock::time_point now = clock::now();
        // drained_by keeps moving while the program runs and stops when it ends. Output is
        // therefore read for at most 500 ms after the end, unless the terminal closes sooner.
        if (!ended) {
            const pid_t r = waitpid(pid, &result.status, WNOHANG);
            ended = r == pid || (r < 0 && errno != EINTR);
            /* What the program wrote last may still be on its way; what a
             * process it left behind writes is not waited for. */
            drained_by = now + std::chrono::milliseconds(500);
        }
        if (ended && (!reading || now >= drained_by))
            break;
        // Tested after the end check, so a program found ended at the deadline is not counted as
        // timed out.
        if (now >= deadline) {
            result.timed_out = true;
            break;
        }
        // kill(-pid) reaches the foreground group only while the program's own group holds the
        // foreground; the interrupt is sent once.
        if (interrupt && now >= interrupt_at) {
            /* What ^C does: SIGINT to the terminal's foreground group. */
            kill(-pid, SIGINT);
            interrupt = false;
        }
        // Wakes at least every 20 ms to call waitpid again, and no later than the interrupt or the
        // deadline.
        clock::time_point wake = std::min(deadline, now + std::chrono::milliseconds(20));
        if (interrupt)
            wake = std::min(wake, interrupt_at);
        const int wait = static_cast<int>(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count()));
        // When no longer reading, poll gets a negative descriptor and simply sleeps for wait.
        pollfd fd = {reading ? master : -1, POLLIN, 0};
        poll(&fd, 1, wait);
        // The master is non-blocking, so this loop drains everything available and stops on
        // EAGAIN.
        while (reading) {
            char buf[4096];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0)
                result.out.append(buf, static_cast<size_t>(n));
            else if (n < 0 && (errno == EAGAIN || errno == EINTR))
                break;
            else
                reading = false; /* EIO: every holder closed the terminal */
        }
    }
    if (result.timed_out) {
        const std::string report = sandbox_group_report(pid);
        // Killing by session as well reaches jobs the program put in groups of their own.
        sandbox_group_kill(pid);
        while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
        }
        fprintf(stderr,
                "sandbox: %s did not end on its terminal within %lld ms; killed. Its "
                "processes were:\n%s",
                sandbox_words(argv).c_str(), static_cast<long long>(timeout.count()),
                report.c_str());
    }
    termios after{};
    // Compares the local, input and output flags and every control character, read through the
    // master. Control flags and speeds are not compared, and a failed tcgetattr counts as not
    // restored.
    result.terminal_restored =
        tcgetattr(master, &after) == 0 && after.c_lflag == before.c_lflag &&
        after.c_iflag == before.c_iflag && after.c_oflag == before.c_oflag &&
        std::equal(std::begin(after.c_cc), std::end(after.c_cc), std::begin(before.c_cc));
    close(master);
    return result;
}
