// SPDX-License-Identifier: GPL-2.0-or-later
/* vm_store_writer: one store call after another, each timed on its own,
 * for the Debian machine's tenant test: how long a single call waits on
 * the store while containers press on the machine. Timing the veldrin
 * command instead would count a process start a call, which in an emulated
 * machine under load is most of it.
 *
 *   vm_store_writer STOP_FILE     sets /tenant/writer/value to 1, 2, ...
 *                                 until STOP_FILE exists
 *
 * Prints one line a call: its time in microseconds, or "fail". Links the
 * installed libveldrin, so that the calls are the packages' own.
 */
#define _GNU_SOURCE
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include "veldrin.h"

static int64_t writer_now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: vm_store_writer STOP_FILE\n");
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    veldrin_init(true);
    for (long i = 1; access(argv[1], F_OK) != 0; i++) {
        char value[32];
        snprintf(value, sizeof value, "%ld", i);
        int64_t start = writer_now_us();
        bool stored = veldrin_set_string("/tenant/writer", "value", value);
        int64_t took = writer_now_us() - start;
        if (stored)
            printf("%lld\n", (long long)took);
        else
            printf("fail\n");
    }
    return 0;
}
