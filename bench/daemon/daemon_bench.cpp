// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * daemon_bench.cpp: what orvo_containerd costs, measured by hand inside the
 * test sandbox with the real store and real containers:
 *
 *   idle     wake-ups (context switches) of an idle daemon over a quiet
 *            spell, and its resident memory;
 *   start    time from writing state 1 to LXC reporting the container
 *            RUNNING, beside the time of "lxc-start -d" on the same
 *            container, in alternating rounds (each stopped by
 *            "lxc-stop -k" in between); with DAEMON_BENCH_OTHER set to
 *            another build of the daemon, that one too, in turn;
 *   bridge   1,000 bridge-group changes written back to back, until the
 *            management script has run 1,000 times;
 *   spawn    one run of the management script as the daemon starts it
 *            (container_update, then the main loop until the daemon has
 *            reaped it), beside a bare posix_spawn and wait of the same
 *            script, 200 runs each; and, for comparison, GLib's reaping
 *            double-fork spawn of the same script (start only);
 *   soak     ROUNDS rounds of create, start, clean stop and destroy of
 *            CONTAINERS (default 3) containers through the store: the daemon's resident memory
 *            and descriptors every ten rounds, then what is left behind
 *            (LXC processes, control groups, container directories,
 *            records).
 *
 * Run: tests/sandbox/sandbox-run -- BUILD/bench/daemon/daemon_bench [ROUNDS [PART [CONTAINERS]]]
 * PART is idle, start, bridge, spawn or soak; all but soak when it is not
 * given. The machine should be otherwise quiet: process starts dominate
 * the bridge figure and suffer most from other load.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>

#include <glib.h>
#include <lxc/lxccontainer.h>
#include <spawn.h>
#include <sys/wait.h>

#include "bench_stats.h"
#include "containerd.h"
#include "daemon_e2e.h"
#include "lxc_ref.h"
#include "sandbox.h"
#include "veldrin.h"

extern char **environ;

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

double bench_ms(clock_type::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// A field of /proc/PID/status as a number ("VmRSS", in kB; the switch counts).
long bench_status_field(pid_t pid, const std::string &field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0)
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
}

bool bench_running(lxc_container *c)
{
    return c->is_running(c);
}

// Polls LXC's view every millisecond: the same observer for both paths.
bool bench_wait_running(lxc_container *c, bool running, std::chrono::seconds timeout)
{
    return sandbox_wait_until([&] { return bench_running(c) == running; }, timeout, 1ms);
}

void bench_idle(pid_t daemon)
{
    // Let the start-up settle, then count over a quiet spell.
    std::this_thread::sleep_for(1s);
    const long v0 = bench_status_field(daemon, "voluntary_ctxt_switches");
    const long n0 = bench_status_field(daemon, "nonvoluntary_ctxt_switches");
    std::this_thread::sleep_for(10s);
    const long v1 = bench_status_field(daemon, "voluntary_ctxt_switches");
    const long n1 = bench_status_field(daemon, "nonvoluntary_ctxt_switches");
    printf("idle: %ld wake-ups in 10 s; VmRSS %ld kB (limit 8192 kB)\n", (v1 - v0) + (n1 - n0),
           bench_status_field(daemon, "VmRSS"));
}

// Stops the container at once, whoever started it; true once STOPPED.
bool bench_kill(const std::string &name)
{
    (void)sandbox_run({"/usr/bin/lxc-stop", "-k", "-n", name});
    return sandbox_wait_state(name, "STOPPED", 30s);
}

// Time from writing state 1 to RUNNING with the daemon that runs now.
bool bench_start_daemon(lxc_container *c, const std::string &name, std::vector<double> &ms)
{
    const auto t0 = clock_type::now();
    veldrin_set_int(sandbox_record(name).c_str(), "state", 1);
    if (!bench_wait_running(c, true, 30s))
        return false;
    ms.push_back(bench_ms(clock_type::now() - t0));
    return bench_kill(name);
}

// With DAEMON_BENCH_OTHER naming another build of orvo_containerd, each round
// also measures that one, started in place of the first for its turn.
void bench_start(sandbox_process &daemon, int rounds)
{
    const std::string name = sandbox_container_name("bs");
    veldrin_set_string(sandbox_record(name).c_str(), "name", name.c_str());
    e2e_barrier();
    if (sandbox_lxc_state(name) != "STOPPED") {
        printf("start: the container was not created\n");
        return;
    }
    const char *other_env = getenv("DAEMON_BENCH_OTHER");
    const std::string mine = sandbox_env("ORVO_CONTAINERD");
    const std::string other = other_env != nullptr ? other_env : "";
    lxc_ref owner(lxc_container_new(name.c_str(), nullptr));
    lxc_container *c = owner.get();
    std::vector<double> daemon_ms, other_ms, lxc_ms;
    for (int i = 0; i < rounds; ++i) {
        if (!bench_start_daemon(c, name, daemon_ms)) {
            printf("start: round %d: the daemon did not start it\n", i);
            break;
        }
        if (!other.empty()) {
            sandbox_process_stop(daemon);
            setenv("ORVO_CONTAINERD", other.c_str(), 1);
            daemon = sandbox_daemon_start();
            const bool ok = bench_start_daemon(c, name, other_ms);
            sandbox_process_stop(daemon);
            setenv("ORVO_CONTAINERD", mine.c_str(), 1);
            daemon = sandbox_daemon_start();
            if (!ok) {
                printf("start: round %d: %s did not start it\n", i, other.c_str());
                break;
            }
        }

        const auto t0 = clock_type::now();
        const int status = sandbox_run({"/usr/bin/lxc-start", "-d", "-n", name});
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !bench_wait_running(c, true, 30s)) {
            printf("start: round %d: lxc-start -d failed\n", i);
            break;
        }
        lxc_ms.push_back(bench_ms(clock_type::now() - t0));
        if (!bench_kill(name)) {
            printf("start: round %d: not stopped\n", i);
            break;
        }
    }
    if (daemon_ms.empty() || lxc_ms.empty())
        return;
    const double d = bench_median(daemon_ms), l = bench_median(lxc_ms);
    printf("start: state 1 to RUNNING median %.1f ms, lxc-start -d median %.1f ms, "
           "ratio %.2f (limit 1.00), %zu rounds\n",
           d, l, d / l, daemon_ms.size());
    if (!other_ms.empty()) {
        const double o = bench_median(other_ms);
        printf("start: %s: median %.1f ms, ratio %.2f to lxc-start -d; this daemon / it %.2f\n",
               other.c_str(), o, o / l, d / o);
    }
}

size_t bench_runs_of(const std::string &name)
{
    const std::string want = "bridge " + name;
    size_t n = 0;
    for (const std::string &line : sandbox_manage_runs())
        n += line == want;
    return n;
}

void bench_bridge(int rounds)
{
    constexpr int changes = 1000;
    std::vector<double> ms;
    for (int r = 0; r < rounds; ++r) {
        const std::string name = sandbox_container_name("bb");
        const std::string record = sandbox_record(name);
        const auto t0 = clock_type::now();
        for (int i = 0; i < changes; ++i)
            veldrin_set_int(record.c_str(), "bridge-group", i);
        if (!sandbox_wait_until([&] { return bench_runs_of(name) >= changes; }, 60s, 5ms)) {
            printf("bridge: round %d: only %zu of %d script runs\n", r, bench_runs_of(name),
                   changes);
            return;
        }
        ms.push_back(bench_ms(clock_type::now() - t0));
    }
    printf("bridge: %d changes to %d script runs, median %.0f ms (limit 3000 ms), %d rounds\n",
           changes, changes, bench_median(ms), rounds);
}

void bench_spawn(int rounds)
{
    constexpr int runs = 200;
    const std::string manage = "/usr/bin/orvo_container_manage";
    const std::string name = sandbox_container_name("sp");
    std::vector<double> daemon_ms, posix_ms, glib_ms;
    for (int r = 0; r < rounds; ++r) {
        // The daemon's own start; its reaping source is the only one on
        // this thread's default context, so one blocking iteration returns
        // once the script has ended and been reaped.
        auto t0 = clock_type::now();
        for (int i = 0; i < runs; ++i) {
            container_update("bridge", name.c_str());
            g_main_context_iteration(nullptr, TRUE);
        }
        daemon_ms.push_back(bench_ms(clock_type::now() - t0) / runs);

        t0 = clock_type::now();
        for (int i = 0; i < runs; ++i) {
            char *argv[] = {const_cast<char *>(manage.c_str()), const_cast<char *>("bridge"),
                            const_cast<char *>(name.c_str()), nullptr};
            pid_t pid;
            if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) == 0)
                waitpid(pid, nullptr, 0);
        }
        posix_ms.push_back(bench_ms(clock_type::now() - t0) / runs);

        t0 = clock_type::now();
        for (int i = 0; i < runs; ++i) {
            const char *argv[] = {manage.c_str(), "bridge", name.c_str(), nullptr};
            g_spawn_async(
                nullptr, const_cast<gchar **>(argv), nullptr,
                static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                nullptr, nullptr, nullptr, nullptr);
        }
        glib_ms.push_back(bench_ms(clock_type::now() - t0) / runs);
    }
    const double d = bench_median(daemon_ms), p = bench_median(posix_ms);
    printf("spawn: one run of %s, median %.2f ms as the daemon starts and reaps it, "
           "%.2f ms by posix_spawn and wait, ratio %.2f (limit 1.20); "
           "GLib's double-fork spawn %.2f ms (start only), %d rounds of %d\n",
           manage.c_str(), d, p, d / p, bench_median(glib_ms), rounds, runs);
}

// What a container round may leave behind.
struct bench_leftovers {
    int monitors = 0; // LXC monitor processes
    int groups = 0;   // lxc.payload.* and lxc.monitor.* groups
    int dirs = 0;     // container directories
    int records = 0;  // container records in the store
};

bench_leftovers bench_left()
{
    namespace fs = std::filesystem;
    bench_leftovers left;
    std::error_code ec;
    for (const fs::directory_entry &e : fs::directory_iterator("/proc", ec)) {
        const std::string cmd = sandbox_read_file(e.path().string() + "/cmdline");
        left.monitors += cmd.rfind("[lxc monitor]", 0) == 0;
    }
    for (const fs::directory_entry &h : fs::directory_iterator("/sys/fs/cgroup", ec)) {
        std::error_code inner;
        for (const fs::directory_entry &g : fs::directory_iterator(h.path(), inner)) {
            const std::string n = g.path().filename();
            // lxc.pivot is where each monitor moves before it removes its
            // own group: one per hierarchy, shared by every container.
            left.groups += g.is_directory() && n.rfind("lxc.", 0) == 0 && n != "lxc.pivot";
        }
    }
    for (const fs::directory_entry &d : fs::directory_iterator(sandbox_lxcpath(), ec))
        left.dirs += d.is_directory();
    GList *children = veldrin_search("/orvo-container/containers/");
    for (GList *l = children; l != nullptr; l = l->next)
        free(l->data);
    left.records = static_cast<int>(g_list_length(children));
    g_list_free(children);
    return left;
}

int bench_fd_count(pid_t pid)
{
    int n = 0;
    std::error_code ec;
    for (const auto &e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        (void)e;
        ++n;
    }
    return n;
}

void bench_soak(pid_t daemon, int rounds, int containers)
{
    std::vector<std::string> names;
    for (int i = 0; i < containers; ++i)
        names.push_back(sandbox_container_name("sk"));
    printf("soak: %d rounds of create, start, stop, destroy of %d containers\n", rounds,
           containers);
    printf("soak: round  VmRSS kB  descriptors  s/round\n");
    auto t0 = clock_type::now();
    for (int r = 1; r <= rounds; ++r) {
        for (const std::string &name : names) {
            if (!e2e_create(name) || !e2e_state(name, "1", "RUNNING") ||
                !e2e_state(name, "0", "STOPPED")) {
                printf("soak: round %d: %s did not get through (%s)\n", r, name.c_str(),
                       sandbox_lxc_state(name).c_str());
                return;
            }
        }
        for (const std::string &name : names) {
            e2e_prune(name);
            if (!sandbox_wait_until(
                    [&] { return !std::filesystem::exists(sandbox_container_dir(name)); }, 30s)) {
                printf("soak: round %d: %s was not removed\n", r, name.c_str());
                return;
            }
        }
        if (r == 1 || r % 10 == 0) {
            printf("soak: %5d  %8ld  %11d  %7.2f\n", r, bench_status_field(daemon, "VmRSS"),
                   bench_fd_count(daemon), bench_ms(clock_type::now() - t0) / 1000 / r);
            fflush(stdout);
        }
    }
    // The monitors tidy up after their containers stop; give them a moment.
    e2e_barrier();
    sandbox_wait_until(
        [] {
            const bench_leftovers l = bench_left();
            return l.monitors == 0 && l.groups == 0;
        },
        10s);
    const bench_leftovers left = bench_left();
    printf("soak: left behind: %d LXC monitors, %d lxc.* groups, %d container directories, "
           "%d records\n",
           left.monitors, left.groups, left.dirs, left.records);
}

} // namespace

int main(int argc, char **argv)
{
    if (!sandbox_active()) {
        fprintf(stderr, "daemon_bench: run it inside tests/sandbox/sandbox-run\n");
        return 2;
    }
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
    const std::string part = argc > 2 ? argv[2] : "";
    try {
        sandbox_process store = sandbox_store_start();
        sandbox_process daemon = sandbox_daemon_start();
        if (part.empty() || part == "idle")
            bench_idle(daemon.pid);
        if (part.empty() || part == "start")
            bench_start(daemon, rounds);
        if (part.empty() || part == "bridge")
            bench_bridge(std::max(1, rounds / 2));
        if (part.empty() || part == "spawn")
            bench_spawn(rounds);
        if (part == "soak")
            bench_soak(daemon.pid, rounds, argc > 3 ? std::max(1, atoi(argv[3])) : 3);
    } catch (const std::exception &e) {
        fprintf(stderr, "daemon_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
