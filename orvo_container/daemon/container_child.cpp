// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * container_child.cpp: the processes the daemon starts, each watched on the
 * main loop through a process descriptor so that nothing it does waits on
 * one. A child leads a process group of its own, so that ending the group
 * ends what it started too (the template below LXC's create), and a job
 * child ends with the daemon: a creation whose daemon was killed is cut
 * short at once rather than run on unseen.
 *
 * The daemon has threads, so what its children run before an exec must
 * take no lock: a work is a program of its own, posix_spawn'd; a script
 * child makes only system calls before its exec; a test's fork that runs
 * its body is for objects of the test's own.
 */
#include "containerd.h"

extern char **environ;

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/pidfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The daemon went away: end the whole group, the template with it.
void container_child_orphaned(int)
{
    (void)kill(0, SIGKILL);
    _exit(EXIT_FAILURE);
}

// In the child, before its body: only calls that are safe after fork() in a
// threaded process (the store's client has threads).
void container_child_setup(pid_t daemon, bool die_with_daemon, int output)
{
    (void)setpgid(0, 0);
    // GLib's handlers would write into the daemon's wake-up pipe.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    (void)sigaction(SIGINT, &dfl, nullptr);
    (void)sigaction(SIGTERM, &dfl, nullptr);
    (void)sigaction(SIGCHLD, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
    if (die_with_daemon) {
        struct sigaction orphaned {};
        orphaned.sa_handler = container_child_orphaned;
        sigemptyset(&orphaned.sa_mask);
        (void)sigaction(SIGTERM, &orphaned, nullptr);
        (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != daemon)
            container_child_orphaned(SIGTERM);
    }
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        (void)dup2(null, STDIN_FILENO);
        (void)dup2(null, STDOUT_FILENO);
        (void)dup2(output >= 0 ? output : null, STDERR_FILENO);
    }
    // Nothing of the daemon's (store connections, other children's pipes)
    // reaches what the child runs.
    (void)close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
}

// In the child: waits for the daemon's go-ahead; false when the daemon
// closed the gate instead (or went away).
bool container_child_gate(int gate)
{
    char go = 0;
    ssize_t n;
    do {
        n = read(gate, &go, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

// Where the child's standard error goes (-1: /dev/null), and its descriptor
// and the pipe's read end for the loop, as capture says.
bool container_child_output(container_capture capture, unique_fd *out_r, unique_fd *out_w)
{
    if (capture == container_capture::pipe) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            return false;
        out_r->reset(fds[0]);
        out_w->reset(fds[1]);
    } else if (capture == container_capture::file) {
        out_w->reset(memfd_create("orvo_containerd-output", MFD_CLOEXEC));
        if (!*out_w)
            return false;
        out_r->reset(fcntl(out_w->get(), F_DUPFD_CLOEXEC, 0));
        if (!*out_r)
            return false;
    }
    return true;
}

// The child waits at this gate until the daemon watches it: a child that
// could not be watched is ended, and must not have begun its work first (a
// script half run, or run, while its failure is logged). A socket rather
// than a pipe: a child ended before it read its go-ahead must not end the
// daemon with SIGPIPE.
bool container_child_gate_make(unique_fd *gate_r, unique_fd *gate_w)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return false;
    gate_r->reset(fds[0]);
    gate_w->reset(fds[1]);
    return true;
}

// Watches the child just started through its process descriptor and lets
// it begin; false (the child ended and reaped, errno kept) when it cannot
// be watched.
bool container_child_watch(container_child *child, pid_t pid, unique_fd &gate_w, unique_fd &out_r,
                           container_capture capture)
{
    // Also here, so that a kill of the group cannot miss a child that has
    // not got to its own setpgid yet.
    (void)setpgid(pid, pid);
    unique_fd pidfd(pidfd_open(pid, 0));
    if (!pidfd) {
        // Unwatched it would be a child nobody reaps or bounds. The closed
        // gate lets it end of itself; the kill makes sure.
        const int err = errno;
        gate_w.reset();
        (void)kill(-pid, SIGKILL);
        (void)kill(pid, SIGKILL);
        (void)waitpid(pid, nullptr, 0);
        errno = err;
        return false;
    }
    const char go = 1;
    ssize_t n;
    do {
        n = send(gate_w.get(), &go, 1, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    child->pid = pid;
    child->pidfd = std::move(pidfd);
    child->output = std::move(out_r);
    child->capture = capture;
    return true;
}

// A copy of fd at 10 or above, close-on-exec: the spawn's moves to 0 to 4
// then never overwrite a descriptor that a later move reads.
unique_fd container_child_high(int fd)
{
    return unique_fd(fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 10) : -1);
}

} // namespace

bool container_child_spawn(container_child *child, container_capture capture, const char *program,
                           const std::vector<std::string> &argv, int result)
{
    unique_fd out_r, out_w, gate_r, gate_w;
    if (!container_child_output(capture, &out_r, &out_w) ||
        !container_child_gate_make(&gate_r, &gate_w))
        return false;
    const unique_fd err_high = container_child_high(out_w.get());
    const unique_fd result_high = container_child_high(result);
    const unique_fd gate_high = container_child_high(gate_r.get());
    if ((out_w && !err_high) || !result_high || !gate_high) {
        errno = result < 0 ? EBADF : errno;
        return false;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return false;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return false;
    }
    (void)posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDWR, 0);
    (void)posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_RDWR, 0);
    if (err_high)
        (void)posix_spawn_file_actions_adddup2(&actions, err_high.get(), STDERR_FILENO);
    else
        (void)posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_RDWR, 0);
    if (result_high)
        (void)posix_spawn_file_actions_adddup2(&actions, result_high.get(), 3);
    (void)posix_spawn_file_actions_adddup2(&actions, gate_high.get(), 4);
    // Nothing of the daemon's (store connections, other children's pipes)
    // reaches the program.
    (void)posix_spawn_file_actions_addclosefrom_np(&actions, 5);
    // A group of its own, every signal as a fresh program has it: GLib's
    // handlers would write into the daemon's wake-up pipe.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    (void)posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                              POSIX_SPAWN_SETSIGMASK);
    (void)posix_spawnattr_setpgroup(&attr, 0);
    (void)posix_spawnattr_setsigdefault(&attr, &all);
    (void)posix_spawnattr_setsigmask(&attr, &none);

    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program, &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return false;
    }
    gate_r.reset();
    return container_child_watch(child, pid, gate_w, out_r, capture);
}

bool container_child_start(container_child *child, container_capture capture, bool die_with_daemon,
                           const std::function<int()> &body)
{
    unique_fd out_r, out_w, gate_r, gate_w;
    if (!container_child_output(capture, &out_r, &out_w) ||
        !container_child_gate_make(&gate_r, &gate_w))
        return false;
    const pid_t daemon = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        (void)close(gate_w.get());
        if (!container_child_gate(gate_r.get()))
            _exit(EXIT_FAILURE);
        (void)close(gate_r.get());
        container_child_setup(daemon, die_with_daemon, out_w.get());
        _exit(body());
    }
    gate_r.reset();
    return container_child_watch(child, pid, gate_w, out_r, capture);
}

int container_child_reap(container_child *child)
{
    siginfo_t info{};
    if (waitid(P_PIDFD, static_cast<id_t>(child->pidfd.get()), &info, WEXITED | WNOHANG) != 0 ||
        info.si_pid == 0)
        return -1;
    child->pidfd.reset();
    if (info.si_code == CLD_EXITED)
        return W_EXITCODE(info.si_status, 0);
    return info.si_status & 0x7f; // ended by that signal
}

void container_child_kill(const container_child &child)
{
    // Its group holds what it started; while the leader is not reaped the
    // group's number cannot name anyone else's.
    if (child.pid > 0 && child.pidfd) {
        (void)kill(-child.pid, SIGKILL);
        (void)pidfd_send_signal(child.pidfd.get(), SIGKILL, nullptr, 0);
    }
}
