// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * scale_bench.cpp: how the system's costs grow with the number of busybox
 * containers, measured by hand inside the test sandbox with the real store,
 * the real daemon and real containers:
 *
 *   up       writing the name leaf and state 1 of N records through the
 *            store until LXC reports all N RUNNING (the daemon creates each
 *            from the template and starts it), beside "lxc-create" and
 *            "lxc-start -d" run in a loop over N other names, waited for
 *            with the same observer;
 *   down     state 0 for all N until all are STOPPED, beside
 *            "lxc-stop --nowait" in a loop;
 *   report   orvo_container_report_new(0) with N running;
 *   list     "orvo-container list" with N records and N running, beside
 *            "lxc-ls --fancy" over the same containers;
 *   top      "orvo-container top --once --interval=0.1" (the interval's
 *            100 ms included);
 *   rss      the daemon's resident memory once all N run.
 *
 * Medians over ROUNDS rounds (each round does every N, the store's way and
 * LXC's way back to back), and each figure's marginal cost per container
 * between neighbouring N: a cost that grows at most linearly has marginal
 * costs that do not rise with N. The last lines say how much memory and how
 * many tasks the largest N took, beside what the machine has.
 *
 * Run: ORVO_BUILD_DIR=BUILD tests/sandbox/sandbox-run -- BUILD/bench/scale/scale_bench [ROUNDS [N...]]
 * (defaults: 3 rounds; N = 1 10 50 100).
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include "orvo_container.h"
#include "bench_stats.h"
#include "sandbox.h"
#include "veldrin.h"

namespace {

using scale_clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/* Samples of the quick figures taken at each N in each round. */
constexpr int SCALE_QUICK_SAMPLES = 7;

/* The figures of one N, one vector of samples each (milliseconds, or kB
 * for the resident memory). */
struct scale_figures {
    std::vector<double> up, up_lxc, down, down_lxc, report, list, list_lxc, top, rss;
    std::vector<double> report_cpu, list_cpu; /* processor time, ms */
};

/* What the largest N took, beside what the machine has. */
struct scale_capacity {
    int containers = 0;
    double rss_mib = 0;  /* the containers' memory as their control groups count it */
    double kmem_mib = 0; /* and the kernel's memory charged to them */
    long tasks = 0;      /* processes of the containers */
    long avail_kb = 0;   /* MemAvailable with all of them running */
    long pid_max = 0;
    std::string pids_max; /* the sandbox's pids.max, "" without a pids controller */
};

/* A field of /proc/PID/status in kB ("VmRSS"), -1 when absent. */
long scale_status_kb(pid_t pid, const std::string &field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return -1;
}

long scale_meminfo_kb(const std::string &field)
{
    std::ifstream in("/proc/meminfo");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    return -1;
}

/* Processes in this PID namespace: the sandbox's own, containers included. */
long scale_tasks()
{
    long count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        count += !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
    }
    return count;
}

/* The containers' memory from one usage report. */
void scale_capacity_take(const std::vector<std::string> &names, scale_capacity &capacity)
{
    GHashTable *r = orvo_container_report_new(0);
    if (r == nullptr)
        return;
    int64_t rss = 0, kmem = 0;
    for (const std::string &name : names) {
        const orvo_container_stats *s = orvo_container_stats_get(r, name.c_str());
        if (s != nullptr) {
            rss += s->memory_bytes;
            kmem += s->kmem_bytes;
        }
    }
    orvo_container_report_free(r);
    capacity.containers = int(names.size());
    capacity.rss_mib = double(rss) / (1024 * 1024);
    capacity.kmem_mib = double(kmem) / (1024 * 1024);
    capacity.avail_kb = scale_meminfo_kb("MemAvailable");
}

/* Processor time of this thread, ms. */
double scale_thread_cpu_ms()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

/* Processor time of the children waited for so far, ms. */
double scale_children_cpu_ms()
{
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    auto ms = [](const timeval &t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

/* Runs argv with its standard output discarded; true when it exited 0. */
bool scale_run(const std::vector<std::string> &argv)
{
    std::string out;
    int status = sandbox_run(argv, &out);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* Waits for each container in turn to reach state: the daemon handles the
 * records in the order they were written, so the observer keeps pace with
 * it instead of asking LXC about every container on every poll. It looks
 * every 50 ms: each look loads the container's configuration, and looking
 * more often took enough of the processors from the daemon's side (the
 * only side observed while it works) to slow it by a third. The figure is
 * late by at most one step. */
bool scale_wait_all(const std::vector<std::string> &names, std::string_view state)
{
    for (const std::string &name : names) {
        if (!sandbox_wait_until([&] { return sandbox_lxc_state(name) == state; }, 120s, 50ms)) {
            fprintf(stderr, "scale_bench: %s did not become %.*s\n", name.c_str(),
                    int(state.size()), state.data());
            return false;
        }
    }
    return true;
}

bool scale_wait_gone(const std::vector<std::string> &names)
{
    return scale_wait_all(names, "");
}

std::vector<std::string> scale_names(int count)
{
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
        names.push_back(sandbox_container_name("sc"));
    return names;
}

bool scale_store_set(const std::string &name, const char *leaf, const char *value)
{
    if (veldrin_set_string(sandbox_record(name).c_str(), leaf, value))
        return true;
    fprintf(stderr, "scale_bench: cannot write %s/%s\n", sandbox_record(name).c_str(), leaf);
    return false;
}

/* The quick figures with all of names running: the report, list and top,
 * and lxc-ls beside list. */
bool scale_quick(const std::vector<std::string> &names, scale_figures &f)
{
    const std::string cli = sandbox_env("ORVO_CLI");
    std::vector<double> report, list, list_lxc, top, report_cpu, list_cpu;
    for (int i = 0; i < SCALE_QUICK_SAMPLES; ++i) {
        const double cpu_start = scale_thread_cpu_ms();
        auto start = scale_clock::now();
        GHashTable *r = orvo_container_report_new(0);
        report.push_back(bench_ms_since(start));
        report_cpu.push_back(scale_thread_cpu_ms() - cpu_start);
        if (r == nullptr) {
            fprintf(stderr, "scale_bench: orvo_container_report_new failed\n");
            return false;
        }
        size_t found = 0;
        for (const std::string &name : names)
            found += orvo_container_stats_get(r, name.c_str()) != nullptr;
        orvo_container_report_free(r);
        if (found != names.size()) {
            fprintf(stderr, "scale_bench: the report holds %zu of %zu containers\n", found,
                    names.size());
            return false;
        }

        const double children_start = scale_children_cpu_ms();
        start = scale_clock::now();
        bool ok = scale_run({cli, "list"});
        list.push_back(bench_ms_since(start));
        list_cpu.push_back(scale_children_cpu_ms() - children_start);
        start = scale_clock::now();
        ok = scale_run({"/usr/bin/lxc-ls", "--fancy"}) && ok;
        list_lxc.push_back(bench_ms_since(start));
        start = scale_clock::now();
        ok = scale_run({cli, "top", "--once", "--interval=0.1"}) && ok;
        top.push_back(bench_ms_since(start));
        if (!ok) {
            fprintf(stderr, "scale_bench: list, lxc-ls or top failed\n");
            return false;
        }
    }
    f.report.push_back(bench_median(report));
    f.report_cpu.push_back(bench_median(report_cpu));
    f.list_cpu.push_back(bench_median(list_cpu));
    f.list.push_back(bench_median(list));
    f.list_lxc.push_back(bench_median(list_lxc));
    f.top.push_back(bench_median(top));
    return true;
}

/* The store's way for one N: up, the quick figures and the daemon's memory
 * with all running, down, then the records pruned and the containers gone. */
bool scale_store_round(int count, pid_t daemon, scale_figures &f, scale_capacity *capacity)
{
    std::vector<std::string> names = scale_names(count);
    const long tasks_before = scale_tasks();

    auto start = scale_clock::now();
    for (const std::string &name : names)
        if (!scale_store_set(name, "name", name.c_str()) || !scale_store_set(name, "state", "1"))
            return false;
    if (!scale_wait_all(names, "RUNNING"))
        return false;
    f.up.push_back(bench_ms_since(start));

    if (capacity != nullptr) {
        scale_capacity_take(names, *capacity);
        capacity->tasks = scale_tasks() - tasks_before;
    }
    f.rss.push_back(double(scale_status_kb(daemon, "VmRSS")));
    if (!scale_quick(names, f))
        return false;

    start = scale_clock::now();
    for (const std::string &name : names)
        if (!scale_store_set(name, "state", "0"))
            return false;
    if (!scale_wait_all(names, "STOPPED"))
        return false;
    f.down.push_back(bench_ms_since(start));

    for (const std::string &name : names)
        if (!veldrin_prune(sandbox_record(name).c_str()))
            return false;
    return scale_wait_gone(names);
}

/* LXC's own tools for one N, as an operator would run them in a loop. */
bool scale_lxc_round(int count, scale_figures &f)
{
    std::vector<std::string> names = scale_names(count);
    auto start = scale_clock::now();
    for (const std::string &name : names) {
        if (!scale_run({"/usr/bin/lxc-create", "-q", "-n", name, "-t",
                        "/usr/bin/orvo_container_template"}) ||
            !scale_run({"/usr/bin/lxc-start", "-n", name, "-d"})) {
            fprintf(stderr, "scale_bench: lxc-create or lxc-start failed on %s\n", name.c_str());
            return false;
        }
    }
    if (!scale_wait_all(names, "RUNNING"))
        return false;
    f.up_lxc.push_back(bench_ms_since(start));

    start = scale_clock::now();
    for (const std::string &name : names)
        if (!scale_run({"/usr/bin/lxc-stop", "-n", name, "--nowait"}))
            return false;
    if (!scale_wait_all(names, "STOPPED"))
        return false;
    f.down_lxc.push_back(bench_ms_since(start));

    for (const std::string &name : names)
        if (!scale_run({"/usr/bin/lxc-destroy", "-n", name}))
            return false;
    return true;
}

/* One line of the marginal costs: (f(N) - f(previous N)) / (N - previous N). */
void scale_print_marginal(const char *label, const std::vector<int> &sizes,
                          const std::vector<double> &values, const char *unit)
{
    printf("  %-24s", label);
    for (size_t i = 1; i < sizes.size(); ++i)
        printf("  %4d-%-4d %8.3f", sizes[i - 1], sizes[i],
               (values[i] - values[i - 1]) / double(sizes[i] - sizes[i - 1]));
    printf("  %s per container\n", unit);
}

/* The table of every N measured so far: medians over the rounds done. */
void scale_print(const std::vector<int> &all_sizes, std::map<int, scale_figures> &all, int rounds)
{
    std::vector<int> sizes;
    for (int n : all_sizes)
        if (!all[n].up_lxc.empty())
            sizes.push_back(n);
    if (sizes.empty())
        return;
    printf("scale_bench: medians of up to %d rounds (quick figures: median of %d samples a "
           "round); cpu: processor time\n",
           rounds, SCALE_QUICK_SAMPLES);
    printf("%4s %9s %9s %5s %8s %8s %5s %7s %7s %7s %7s %7s %5s %7s %8s\n", "N", "up ms", "lxc ms",
           "ratio", "down ms", "lxc ms", "ratio", "report", "rep cpu", "list", "lst cpu", "lxc-ls",
           "ratio", "top", "rss KiB");
    std::vector<double> up, down, report, report_cpu, list, list_cpu, top, rss;
    for (int n : sizes) {
        scale_figures &f = all[n];
        double u = bench_median(f.up), ul = bench_median(f.up_lxc);
        double d = bench_median(f.down), dl = bench_median(f.down_lxc);
        double r = bench_median(f.report), rc = bench_median(f.report_cpu);
        double l = bench_median(f.list), lc = bench_median(f.list_cpu);
        double ll = bench_median(f.list_lxc), t = bench_median(f.top);
        double m = bench_median(f.rss);
        printf("%4d %9.0f %9.0f %5.2f %8.0f %8.0f %5.2f %7.2f %7.2f %7.1f %7.1f %7.0f %5.2f %7.1f "
               "%8.0f\n",
               n, u, ul, u / ul, d, dl, d / dl, r, rc, l, lc, ll, l / ll, t, m);
        up.push_back(u);
        down.push_back(d);
        report.push_back(r);
        report_cpu.push_back(rc);
        list.push_back(l);
        list_cpu.push_back(lc);
        top.push_back(t);
        rss.push_back(m);
    }
    if (sizes.size() > 1) {
        printf("marginal cost between neighbouring N (linear growth: these do not rise):\n");
        scale_print_marginal("up (store)", sizes, up, "ms");
        scale_print_marginal("down (store)", sizes, down, "ms");
        scale_print_marginal("report", sizes, report, "ms");
        scale_print_marginal("report cpu", sizes, report_cpu, "ms");
        scale_print_marginal("list", sizes, list, "ms");
        scale_print_marginal("list cpu", sizes, list_cpu, "ms");
        scale_print_marginal("top --once", sizes, top, "ms");
        scale_print_marginal("daemon rss", sizes, rss, "KiB");
    }
    printf("daemon rss in each round (KiB):");
    for (int n : sizes) {
        printf("  N=%d:", n);
        for (double v : all[n].rss)
            printf(" %.0f", v);
    }
    printf("\n");
    printf("targets at N=%d: report %.2f ms, %.2f ms cpu (< 25); list %.1f ms, %.1f ms cpu "
           "(< 50); daemon %.2f MiB (< 8)\n",
           sizes.back(), report.back(), report_cpu.back(), list.back(), list_cpu.back(),
           rss.back() / 1024);
}

} // namespace

int main(int argc, char **argv)
{
    if (!sandbox_active()) {
        fprintf(stderr, "scale_bench: run it inside tests/sandbox/sandbox-run\n");
        return 2;
    }
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    std::vector<int> sizes;
    for (int i = 2; i < argc; ++i)
        sizes.push_back(std::max(1, atoi(argv[i])));
    if (sizes.empty())
        sizes = {1, 10, 50, 100};
    std::sort(sizes.begin(), sizes.end());

    scale_capacity capacity;
    capacity.pid_max =
        std::strtol(sandbox_read_file("/proc/sys/kernel/pid_max").c_str(), nullptr, 10);
    capacity.pids_max = sandbox_read_file("/sys/fs/cgroup/pids/pids.max");
    if (!capacity.pids_max.empty() && capacity.pids_max.back() == '\n')
        capacity.pids_max.pop_back();

    try {
        sandbox_process store = sandbox_store_start(sandbox_env("ORVO_SANDBOX") + "/store.db");
        sandbox_process daemon = sandbox_daemon_start();
        if (!veldrin_init(true)) {
            fprintf(stderr, "scale_bench: cannot reach the store\n");
            return 1;
        }
        const long rss_idle = scale_status_kb(daemon.pid, "VmRSS");
        std::map<int, scale_figures> all;
        for (int r = 0; r < rounds; ++r) {
            for (int n : sizes) {
                scale_capacity *cap = r == 0 && n == sizes.back() ? &capacity : nullptr;
                if (!scale_store_round(n, daemon.pid, all[n], cap) || !scale_lxc_round(n, all[n]))
                    return 1;
                fprintf(stderr, "scale_bench: round %d, N=%d done\n", r + 1, n);
                /* A table after every N, so that a long run cut short
                 * still leaves its figures. */
                scale_print(sizes, all, r + 1);
                printf("daemon idle before any container: %ld KiB resident\n", rss_idle);
                if (capacity.containers > 0)
                    printf("capacity: %d running hold %.1f MiB (+%.1f MiB kernel) and %ld "
                           "processes (%.2f MiB, %.1f processes each); machine: %.0f MiB still "
                           "available, pid_max %ld, sandbox pids.max %s\n",
                           capacity.containers, capacity.rss_mib, capacity.kmem_mib, capacity.tasks,
                           capacity.rss_mib / capacity.containers,
                           double(capacity.tasks) / capacity.containers, capacity.avail_kb / 1024.0,
                           capacity.pid_max,
                           capacity.pids_max.empty() ? "(none)" : capacity.pids_max.c_str());
                fflush(stdout);
            }
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "scale_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
