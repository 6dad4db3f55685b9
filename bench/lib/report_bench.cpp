// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * report_bench.cpp: a usage report of running containers next to asking
 * lxc-info about each of them in turn. Runs inside the sandbox:
 *
 *   tests/sandbox/sandbox-run -- BUILD/bench/lib/report_bench [CONTAINERS] [ROUNDS]
 *
 * Starts CONTAINERS busybox containers with LXC, times ROUNDS runs of
 * lxc-info over all of them and ROUNDS calls of orvo_container_report_new(0),
 * prints the medians and their ratio, and removes the containers. Then it
 * times the report again where /sys/fs/cgroup is a unified (cgroup2)
 * hierarchy: in a mount namespace of its own, with a cgroup2 mount there,
 * where LXC made the containers' groups too.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <lxc/lxccontainer.h>

#include "bench_stats.h"
#include "orvo_container.h"
#include "sandbox.h"

extern char **environ;

namespace {

using bench_clock = std::chrono::steady_clock;

/* Median time of rounds calls of orvo_container_report_new(0), with how
 * many of names the last report held and how many had processor time. */
double bench_report_ms(const std::vector<std::string> &names, int rounds, size_t *entries,
                       size_t *with_cpu, int *status)
{
    std::vector<double> report_ms;
    for (int r = 0; r < rounds; ++r) {
        auto start = bench_clock::now();
        GHashTable *report = orvo_container_report_new(0);
        report_ms.push_back(bench_ms_since(start));
        if (report == nullptr) {
            *status = 1;
            continue;
        }
        *entries = 0, *with_cpu = 0;
        for (const std::string &name : names) {
            const orvo_container_stats *s = orvo_container_stats_get(report, name.c_str());
            *entries += s != nullptr;
            *with_cpu += s != nullptr && s->cpu_usage_ns > 0;
        }
        orvo_container_report_free(report);
    }
    return bench_median(report_ms);
}

/* From here on this process sees a cgroup2 mount at /sys/fs/cgroup. */
bool bench_enter_unified()
{
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("cgroup2", "/sys/fs/cgroup", "cgroup2", 0, nullptr) == 0;
}

bool bench_start_container(const std::string &name)
{
    lxc_container *c = lxc_container_new(name.c_str(), nullptr);
    if (c == nullptr)
        return false;
    bool ok = c->create(c, "/usr/bin/orvo_container_template", nullptr, nullptr, LXC_CREATE_QUIET,
                        nullptr) &&
              c->start(c, 0, nullptr);
    lxc_container_put(c);
    return ok && sandbox_wait_state(name, "RUNNING", std::chrono::seconds(30));
}

void bench_remove_container(const std::string &name)
{
    lxc_container *c = lxc_container_new(name.c_str(), nullptr);
    if (c == nullptr)
        return;
    c->stop(c);
    c->destroy(c);
    lxc_container_put(c);
}

/* lxc-info -n NAME, its output discarded; true when it succeeded. */
bool bench_lxc_info(const std::string &name)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const char *argv[] = {"/usr/bin/lxc-info", "-n", name.c_str(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (!sandbox_active()) {
        fprintf(stderr, "report_bench: run it inside tests/sandbox/sandbox-run\n");
        return 2;
    }
    int count = argc > 1 ? atoi(argv[1]) : 10;
    int rounds = argc > 2 ? atoi(argv[2]) : 11;

    std::vector<std::string> names;
    int status = 0;
    for (int i = 0; i < count; ++i) {
        names.push_back(sandbox_container_name("bench"));
        if (!bench_start_container(names.back())) {
            fprintf(stderr, "report_bench: cannot start container %s\n", names.back().c_str());
            status = 1;
            break;
        }
    }

    if (status == 0) {
        std::vector<double> info_ms;
        for (int r = 0; r < rounds; ++r) {
            auto start = bench_clock::now();
            for (const std::string &name : names)
                if (!bench_lxc_info(name))
                    status = 1;
            info_ms.push_back(bench_ms_since(start));
        }

        size_t entries = 0, with_cpu = 0;
        double rep = bench_report_ms(names, rounds * 3, &entries, &with_cpu, &status);
        double info = bench_median(info_ms);
        printf("containers %d running; report holds %zu of them, %zu with processor time\n", count,
               entries, with_cpu);
        printf("lxc-info on each in turn            median %8.2f ms (%d rounds)\n", info, rounds);
        printf("orvo_container_report_new(0)        median %8.2f ms (%d rounds; target < 20)\n",
               rep, rounds * 3);
        printf("speed-up                                   %8.1fx (target >= 20)\n", info / rep);

        if (!bench_enter_unified()) {
            perror("report_bench: cannot mount cgroup2 at /sys/fs/cgroup");
            status = 1;
        } else {
            double unified = bench_report_ms(names, rounds * 3, &entries, &with_cpu, &status);
            printf("unified hierarchy: report holds %zu, %zu with processor time\n", entries,
                   with_cpu);
            printf("orvo_container_report_new(0)        median %8.2f ms (%d rounds; target < 20)\n",
                   unified, rounds * 3);
        }
    }

    for (const std::string &name : names)
        bench_remove_container(name);
    return status;
}
