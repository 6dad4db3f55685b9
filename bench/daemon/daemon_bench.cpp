// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * daemon_bench.cpp: what orvo_containerd costs, measured by hand inside the
 * test sandbox with the real store and real containers:
 *
 *   idle     wake-ups (context switches) of an idle daemon over a quiet
 *            spell, and its resident memory;
 *   start    time from writing state 1 to LXC reporting the container
 *            RUNNING, beside the time of "lxc-start -d" on the same
 *            container, in alternating rounds;
 *   bridge   1,000 bridge-group changes written back to back, until the
 *            management script has run 1,000 times;
 *   spawn    what one process start costs on this machine: GLib's reaping
 *            spawn as the daemon makes it, beside a bare posix_spawn and
 *            wait, 200 starts of /bin/true each. The bridge figure cannot
 *            be lower than 1,000 of the first.
 *
 * Run: tests/sandbox/sandbox-run -- BUILD/bench/daemon/daemon_bench [ROUNDS [PART]]
 * PART is idle, start, bridge or spawn; all four when it is not given. The
 * machine should be otherwise quiet: process starts dominate the bridge
 * figure and suffer most from other load.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <lxc/lxccontainer.h>
#include <spawn.h>
#include <sys/wait.h>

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

double bench_median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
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

void bench_start(int rounds)
{
    const std::string name = sandbox_container_name("bs");
    const std::string record = sandbox_record(name);
    veldrin_set_string(record.c_str(), "name", name.c_str());
    if (!sandbox_wait_state(name, "STOPPED", 60s)) {
        printf("start: the container was not created\n");
        return;
    }
    lxc_container *c = lxc_container_new(name.c_str(), nullptr);
    std::vector<double> daemon_ms, lxc_ms;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = clock_type::now();
        veldrin_set_int(record.c_str(), "state", 1);
        if (!bench_wait_running(c, true, 30s)) {
            printf("start: round %d: not running after state 1\n", i);
            break;
        }
        daemon_ms.push_back(bench_ms(clock_type::now() - t0));
        veldrin_set_int(record.c_str(), "state", 0);
        sandbox_wait_state(name, "STOPPED", 30s);

        t0 = clock_type::now();
        const int status = sandbox_run({"/usr/bin/lxc-start", "-d", "-n", name});
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !bench_wait_running(c, true, 30s)) {
            printf("start: round %d: lxc-start -d failed\n", i);
            break;
        }
        lxc_ms.push_back(bench_ms(clock_type::now() - t0));
        sandbox_run({"/usr/bin/lxc-stop", "-n", name});
        sandbox_wait_state(name, "STOPPED", 30s);
    }
    lxc_container_put(c);
    if (daemon_ms.empty() || lxc_ms.empty())
        return;
    const double d = bench_median(daemon_ms), l = bench_median(lxc_ms);
    printf("start: state 1 to RUNNING median %.1f ms, lxc-start -d median %.1f ms, "
           "ratio %.2f (limit 1.20), %zu rounds\n",
           d, l, d / l, daemon_ms.size());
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
    constexpr int starts = 200;
    std::vector<double> glib_ms, posix_ms;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = clock_type::now();
        for (int i = 0; i < starts; ++i) {
            const char *argv[] = {"/bin/true", "bridge", "x", nullptr};
            g_spawn_async(
                nullptr, const_cast<gchar **>(argv), nullptr,
                static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                nullptr, nullptr, nullptr, nullptr);
        }
        glib_ms.push_back(bench_ms(clock_type::now() - t0) / starts);

        t0 = clock_type::now();
        for (int i = 0; i < starts; ++i) {
            char *argv[] = {const_cast<char *>("/bin/true"), nullptr};
            pid_t pid;
            if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) == 0)
                waitpid(pid, nullptr, 0);
        }
        posix_ms.push_back(bench_ms(clock_type::now() - t0) / starts);
    }
    printf("spawn: one start of /bin/true, median %.2f ms as the daemon spawns, "
           "%.2f ms by posix_spawn and wait\n",
           bench_median(glib_ms), bench_median(posix_ms));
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
            bench_start(rounds);
        if (part.empty() || part == "bridge")
            bench_bridge(std::max(1, rounds / 2));
        if (part.empty() || part == "spawn")
            bench_spawn(rounds);
    } catch (const std::exception &e) {
        fprintf(stderr, "daemon_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
