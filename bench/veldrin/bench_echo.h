/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * bench_echo.h: the baseline the store's benchmarks measure against, a bare
 * echo over a UNIX stream socket between two processes. A call to the
 * store cannot cost less than one of its round trips.
 */
#ifndef BENCH_ECHO_H
#define BENCH_ECHO_H

#include <sys/types.h>

#include <string>

/* Forks the echo peer listening at path (bound before the fork, so it
 * accepts at once); it runs on cpu when cpu >= 0 and ends with SIGTERM or
 * with this process. Exits the program when the socket cannot be made. */
pid_t bench_echo_start(const std::string &path, int cpu);

/* A connection to the echo peer; exits the program on failure. */
int bench_echo_connect(const std::string &path);

/* One round trip of a 32-byte message over s; exits the program on
 * failure. */
void bench_echo_trip(int s);

/* Round trips a second over a fresh connection, calls trips timed. */
double bench_echo_rate(const std::string &path, int calls);

/* Runs this process (and what it starts afterwards) on cpu. */
void bench_pin_to(int cpu);

#endif /* BENCH_ECHO_H */
