// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * work_main.cpp: orvo_container_work, the program in which the daemon's
 * works drive LXC (creation, removal, start, stop request, forced stop).
 * The daemon has threads; a process forked from it could find a lock
 * (syslog's, stdio's, LXC's own) held for good by a thread that does not
 * exist in the copy. This program starts from nothing of the daemon's and
 * tells it, on descriptor 3, each message as it happens and one result.
 *
 *   orvo_container_work TASK NAME DIR FLAGS DAEMON_PID
 *
 * DIR is the directory a removal deletes ("" for the others); FLAGS holds
 * 'p' (start: a forced stop was pending) and 't' (start: traced), or "-".
 * Descriptor 4 is the gate: the work begins once the daemon sent a byte on
 * it, that is once it watches this process; a closed gate ends it.
 */
#include "containerd.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

constexpr int WORK_RESULT_FD = 3;
constexpr int WORK_GATE_FD = 4;

// The daemon went away: end the whole group, the template with it.
void work_orphaned(int)
{
    (void)kill(0, SIGKILL);
    _exit(EXIT_FAILURE);
}

bool work_gate()
{
    char go = 0;
    ssize_t n;
    do {
        n = read(WORK_GATE_FD, &go, 1);
    } while (n < 0 && errno == EINTR);
    (void)close(WORK_GATE_FD);
    return n == 1;
}

} // namespace

int main(int argc, char **argv)
{
    container_request q;
    if (argc != 6 || !container_task_parse(argv[1], &q.task))
        return 2;
    q.name = argv[2];
    q.dir = argv[3];
    const std::string_view flags = argv[4];
    q.pending = flags.find('p') != std::string_view::npos;
    q.trace = flags.find('t') != std::string_view::npos;
    const long daemon = strtol(argv[5], nullptr, 10);
    if (!work_gate())
        return EXIT_FAILURE;

    // Ends with the daemon however it ends, also when it ended before this.
    struct sigaction orphaned {};
    orphaned.sa_handler = work_orphaned;
    sigemptyset(&orphaned.sa_mask);
    (void)sigaction(SIGTERM, &orphaned, nullptr);
    (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != static_cast<pid_t>(daemon))
        work_orphaned(SIGTERM);
    // What LXC and the template start must not write the daemon's result.
    (void)fcntl(WORK_RESULT_FD, F_SETFD, FD_CLOEXEC);

    lxc_ref c;
    if (q.task != container_task::clean) {
        c.reset(container_open(q.name.c_str()));
        if (!c)
            return EXIT_FAILURE;
    }
    const container_result r = container_work_run(q, c.get(), WORK_RESULT_FD);
    return container_work_tell(WORK_RESULT_FD, container_result_encode(r)) ? EXIT_SUCCESS
                                                                           : EXIT_FAILURE;
}
