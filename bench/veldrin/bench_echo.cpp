// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * bench_echo.cpp: the echo peer and its round trips (see bench_echo.h).
 */
#include "bench_echo.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Size of each round-trip message; bench_echo_trip fills it with a 31-character literal plus its
// terminating zero, so exactly 32 bytes go each way.
constexpr size_t BENCH_ECHO_MESSAGE = 32;

// Prints strerror(errno), so it must be called straight after the failing call, before anything
// else can change errno.
[[noreturn]] void bench_echo_die(const char *what)
{
    fprintf(stderr, "bench: %s: %s\n", what, strerror(errno));
    exit(1);
}

sockaddr_un bench_echo_addr(const std::string &path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // snprintf stops at the size of sun_path, so a longer path is cut short rather than written
    // past the array.
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
}

} // namespace

void bench_pin_to(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    (void)sched_setaffinity(0, sizeof set, &set);
}

pid_t bench_echo_start(const std::string &path, int cpu)
{
    int ls = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = bench_echo_addr(path);
    // The socket is bound and listening before the fork, so a client that connects as soon as this
    // returns is queued by the kernel even if the child has not reached accept yet.
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 || listen(ls, 4) < 0)
        bench_echo_die("echo listen");
    pid_t pid = fork();
    if (pid < 0)
        bench_echo_die("fork");
    if (pid == 0) {
        /* Ends with the benchmark, also when that exits on a failure. */
        (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (cpu >= 0)
            bench_pin_to(cpu);
        // Serves one connection at a time; another client waits in the backlog of 4 until the
        // current one closes.
        for (;;) {
            int c = accept(ls, nullptr, nullptr);
            if (c < 0)
                _exit(0);
            char buf[256];
            ssize_t n;
            // Echoes each chunk as read returned it; a short write ends that connection and the
            // loop goes back to accept.
            while ((n = read(c, buf, sizeof buf)) > 0)
                if (write(c, buf, size_t(n)) != n)
                    break;
            close(c);
        }
    }
    // The parent closes its copy of the listening socket, so only the child still holds it.
    close(ls);
    return pid;
}

int bench_echo_connect(const std::string &path)
{
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = bench_echo_addr(path);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0)
        bench_echo_die("echo connect");
    return s;
}

void bench_echo_trip(int s)
{
    char msg[BENCH_ECHO_MESSAGE] = "0123456789abcdef0123456789abcde";
    if (write(s, msg, sizeof msg) != ssize_t(sizeof msg))
        bench_echo_die("echo write");
    size_t got = 0;
    // A stream socket may return the 32 bytes in several pieces, so reads repeat until all arrive;
    // end of file or an error exits the program.
    while (got < sizeof msg) {
        ssize_t n = read(s, msg + got, sizeof msg - got);
        if (n <= 0)
            bench_echo_die("echo read");
        got += size_t(n);
    }
}

double bench_echo_rate(const std::string &path, int calls)
{
    int s = bench_echo_connect(path);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; i++)
        bench_echo_trip(s);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    close(s);
    // The connect happens before the clock starts, so only the trips are timed; for example, 4000
    // calls taking 0.1 s give 40000 round trips a second.
    return calls / took.count();
}
