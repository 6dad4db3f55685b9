// SPDX-License-Identifier: GPL-2.0-or-later
/* tenant_press: a container pressing on the host, run inside one. Static,
 * as tenant_attack is.
 *
 *   tenant_press fork SECONDS   forks without end for SECONDS: every child
 *                               waits for its parent's end; a refused fork
 *                               is tried again. Prints "held at N
 *                               processes (CAUSE)" at the first refusal.
 *   tenant_press memory MIB     allocates and touches MIB mebibytes, 4 at a
 *                               time, printing "allocated N MiB" every 64;
 *                               "allocated all" if it got them, then waits.
 *
 * Exit status 0 when the time is up (fork) or everything was allocated
 * (memory, after SIGTERM); 2 on bad usage.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

static double press_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int press_fork(double seconds)
{
    const double end = press_now() + seconds;
    long made = 0;
    int held = 0;
    /* The children end with this process, however it ends. */
    setpgid(0, 0);
    while (press_now() < end) {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            pause();
            _exit(0);
        }
        if (pid > 0) {
            made++;
            continue;
        }
        if (!held) {
            printf("held at %ld processes (fork: %s)\n", made + 1, strerror(errno));
            fflush(stdout);
            held = 1;
        }
        /* A flood keeps trying; a millisecond apart, so that the machine's
         * processors are not all it takes. */
        struct timespec pause_for = {0, 1000000};
        nanosleep(&pause_for, NULL);
    }
    signal(SIGTERM, SIG_IGN);
    kill(0, SIGTERM);
    printf("forked %ld\n", made);
    return 0;
}

static int press_memory(long mib)
{
    const size_t chunk = 4 << 20;
    for (long got = 0; got < mib; got += 4) {
        char *p = malloc(chunk);
        if (!p) {
            printf("malloc refused after %ld MiB\n", got);
            fflush(stdout);
            pause();
            return 1;
        }
        memset(p, 0x5a, chunk);
        if ((got + 4) % 64 == 0) {
            printf("allocated %ld MiB\n", got + 4);
            fflush(stdout);
        }
    }
    printf("allocated all\n");
    fflush(stdout);
    pause();
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "fork") == 0)
        return press_fork(atof(argv[2]));
    if (argc == 3 && strcmp(argv[1], "memory") == 0)
        return press_memory(atol(argv[2]));
    fprintf(stderr, "usage: tenant_press fork SECONDS | memory MIB\n");
    return 2;
}
