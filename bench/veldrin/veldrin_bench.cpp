// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * veldrin_bench.cpp: the store against the cost it cannot beat, a bare
 * echo over a UNIX stream socket between two processes, measured in the
 * same run. On these machines waking another process costs far more than
 * the store's own work, so each figure is printed beside the echo's:
 *
 *   synchronous veldrin_set_string (persisted) and veldrin_get_string rates,
 *   against the echo's round-trip rate (target: at least 80% of it);
 *   the delay from a set in one process to the callback in another, at
 *   under 1,000 changes a second, in echo round trips (target: median at
 *   most 2, 99th percentile at most 5);
 *   a search over 10,000 children (target: under 20 ms);
 *   a watch that resumes 10,000 changes back, sent from the server's
 *   window (no target: the rate a watcher catches up at).
 *
 * The delay is also given in round trips of the echo paced like the
 * changes, one every 1.5 ms: a tight echo loop keeps both processors awake,
 * while each change, like each paced trip, starts from idle ones.
 *
 * Usage: veldrin_bench [--pin] [--memory] [--rounds N]
 *   --pin     run this process on CPU 0 and the echo peer and the server on
 *             CPU 1, the two-core case the targets are stated for
 *   --memory  the server keeps no database: shows what persistence costs
 *   --rounds  repetitions of each rate measurement (default 15); each round
 *             runs the echo, the sets and the gets back to back, and the
 *             median of the rounds' ratios is printed, so that a drift of
 *             the machine's speed during the run hits both sides alike
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "bench_stats.h"
#include "bench_echo.h"
#include "sandbox.h"
#include "veldrin.h"

namespace {

constexpr int BENCH_CALLS = 4000;         /* round trips per rate measurement */
constexpr int BENCH_CHANGES = 3000;       /* changes timed for the delay */
constexpr int BENCH_CHANGE_GAP_US = 1500; /* between changes: about 650 a second */
constexpr int BENCH_CHILDREN = 10000;

bool pin = false;
bool memory = false; /* --memory: the server keeps no database */

int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void pin_to(int cpu)
{
    if (pin)
        bench_pin_to(cpu);
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "veldrin_bench: %s: %s\n", what, strerror(errno));
    exit(1);
}

/* ---- echo baseline (bench_echo.h) ---- */

/* Round trips of the echo paced like the changes below, one every
 * BENCH_CHANGE_GAP_US: each starts from idle processors, as a change does. */
std::vector<double> echo_paced(const std::string &path)
{
    int s = bench_echo_connect(path);
    std::vector<double> trips;
    for (int i = 0; i < BENCH_CHANGES; i++) {
        int64_t t0 = now_ns();
        bench_echo_trip(s);
        trips.push_back(double(now_ns() - t0) / 1000.0);
        usleep(BENCH_CHANGE_GAP_US);
    }
    close(s);
    return trips;
}

/* ---- the store ---- */

/* The server, on CPU 1 with --pin: it inherits the affinity this process
 * has while it starts it. Returns once it accepts connections. */
sandbox_process server_start(const std::string &sock, const std::string &db)
{
    pin_to(1);
    sandbox_process server = sandbox_store_start_at(VELDRIND_PATH, sock, memory ? "" : db);
    pin_to(0);
    return server;
}

double set_rate(int round)
{
    char value[32];
    int64_t t0 = now_ns();
    for (int i = 0; i < BENCH_CALLS; i++) {
        snprintf(value, sizeof value, "%d-%d", round, i);
        if (!veldrin_set_string("/bench/rate", "leaf", value))
            die("set");
    }
    return BENCH_CALLS / (double(now_ns() - t0) / 1e9);
}

double get_rate()
{
    int64_t t0 = now_ns();
    for (int i = 0; i < BENCH_CALLS; i++) {
        char *v = veldrin_get_string("/bench/rate", "leaf");
        if (!v)
            die("get");
        free(v);
    }
    return BENCH_CALLS / (double(now_ns() - t0) / 1e9);
}

/* ---- delay of a change to another process's callback ---- */

std::vector<double> *delays;

bool watcher_record(const char *, const char *value)
{
    if (value)
        delays->push_back(double(now_ns() - strtoll(value, nullptr, 10)) / 1000.0);
    return true;
}

/* In a child process: watches, runs callbacks as the daemon does, and
 * writes the delays (microseconds, as doubles) to out when stop is set. */
[[noreturn]] void watcher_main(int ready, int out)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    pin_to(0);
    std::vector<double> got;
    got.reserve(BENCH_CHANGES);
    delays = &got;
    int fd = veldrin_process(true);
    if (fd < 0 || !veldrin_watch("/bench/notify/*", watcher_record))
        _exit(1);
    char b = 1;
    if (write(ready, &b, 1) != 1)
        _exit(1);
    while (got.size() < size_t(BENCH_CHANGES)) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, -1) <= 0)
            break;
        if (read(fd, &b, 1) < 0 && errno != EAGAIN)
            break;
        veldrin_process(true);
    }
    size_t n = got.size();
    if (write(out, &n, sizeof n) != sizeof n ||
        write(out, got.data(), n * sizeof(double)) != ssize_t(n * sizeof(double)))
        _exit(1);
    _exit(0);
}

/* ---- a watch resuming from the window ---- */

size_t resumed; /* changes the resuming watch heard */

bool resume_count(const char *, const char *, uint64_t)
{
    resumed++;
    return true;
}

/* Milliseconds until a watch registered after revision after has heard
 * the n changes since, sent from the server's window. */
double resume_ms(uint64_t after, size_t n)
{
    int fd = veldrin_process(true);
    resumed = 0;
    int64_t t0 = now_ns();
    if (!veldrin_watch_after("/bench/search/*", resume_count, nullptr, after))
        die("watch after");
    while (resumed < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            die("resume");
        char b;
        (void)!read(fd, &b, 1);
        veldrin_process(true);
    }
    double ms = double(now_ns() - t0) / 1e6;
    if (!veldrin_unwatch_rev("/bench/search/*", resume_count))
        die("unwatch");
    veldrin_process(true);
    return ms;
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 15;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--pin"))
            pin = true;
        else if (!strcmp(argv[i], "--memory"))
            memory = true;
        else if (!strcmp(argv[i], "--rounds") && i + 1 < argc)
            rounds = std::max(1, atoi(argv[++i]));
        else {
            fprintf(stderr, "usage: veldrin_bench [--pin] [--memory] [--rounds N]\n");
            return 1;
        }
    }
    char tmpl[] = "/tmp/veldrin-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        die("mkdtemp");
    std::string dir = tmpl, sock = dir + "/veldrin.sock";
    setenv("VELDRIN_SOCKET", sock.c_str(), 1);

    pid_t echo = bench_echo_start(dir + "/echo.sock", pin ? 1 : -1);
    sandbox_process server;
    try {
        server = server_start(sock, dir + "/store.db");
    } catch (const std::exception &e) {
        fprintf(stderr, "veldrin_bench: %s\n", e.what());
        return 1;
    }
    if (!veldrin_init(true))
        die("connect");

    /* The watcher is forked before this process starts any thread. */
    int ready[2], result[2];
    if (pipe(ready) < 0 || pipe(result) < 0)
        die("pipe");
    pid_t watcher = fork();
    if (watcher == 0)
        watcher_main(ready[1], result[1]);
    /* Only the watcher writes these: its end shows as end of file. */
    close(ready[1]);
    close(result[1]);
    pin_to(0);

    std::vector<double> echo_rates, set_rates, get_rates, set_ratios, get_ratios;
    for (int r = 0; r < rounds; r++) {
        echo_rates.push_back(bench_echo_rate(dir + "/echo.sock", BENCH_CALLS));
        set_rates.push_back(set_rate(r));
        get_rates.push_back(get_rate());
        set_ratios.push_back(set_rates.back() / echo_rates.back());
        get_ratios.push_back(get_rates.back() / echo_rates.back());
    }
    double echo_med = bench_median(echo_rates), rtt_us = 1e6 / echo_med;

    std::vector<double> paced = echo_paced(dir + "/echo.sock");
    char b;
    if (read(ready[0], &b, 1) != 1)
        die("watcher start");
    char value[32];
    std::vector<double> set_paced;
    for (int i = 0; i < BENCH_CHANGES; i++) {
        int64_t t0 = now_ns();
        snprintf(value, sizeof value, "%lld", (long long)t0);
        if (!veldrin_set_string("/bench/notify", "x", value))
            die("set for watcher");
        set_paced.push_back(double(now_ns() - t0) / 1000.0);
        usleep(BENCH_CHANGE_GAP_US);
    }
    size_t n = 0;
    std::vector<double> lat;
    if (read(result[0], &n, sizeof n) == sizeof n) {
        lat.resize(n);
        size_t want = n * sizeof(double), got = 0;
        while (got < want) {
            ssize_t k = read(result[0], reinterpret_cast<char *>(lat.data()) + got, want - got);
            if (k <= 0)
                break;
            got += size_t(k);
        }
    }
    waitpid(watcher, nullptr, 0);

    uint64_t before_children = veldrin_revision();
    for (int i = 0; i < BENCH_CHILDREN; i++) {
        char leaf[16];
        snprintf(leaf, sizeof leaf, "c%05d", i);
        if (!veldrin_set_string("/bench/search", leaf, "v"))
            die("populate");
    }
    std::vector<double> search_ms;
    size_t children = 0;
    for (int r = 0; r < 21; r++) {
        int64_t t0 = now_ns();
        GList *list = veldrin_search("/bench/search/");
        search_ms.push_back(double(now_ns() - t0) / 1e6);
        children = g_list_length(list);
        g_list_free_full(list, free);
    }

    std::vector<double> resume;
    for (int r = 0; r < 5; r++)
        resume.push_back(resume_ms(before_children, BENCH_CHILDREN));

    double lat_med = bench_median(lat), lat_p99 = percentile(lat, 0.99);
    printf("veldrin_bench: %d rounds of %d calls, persistence %s%s\n", rounds, BENCH_CALLS,
           memory ? "off" : "on", pin ? ", pinned" : "");
    printf("  echo round trips         %9.0f /s   (one trip %.1f us)\n", echo_med, rtt_us);
    printf("  veldrin_set_string       %9.0f /s   %5.1f%% of echo   (target >= 80%%)\n",
           bench_median(set_rates), 100 * bench_median(set_ratios));
    printf("  veldrin_get_string       %9.0f /s   %5.1f%% of echo   (target >= 80%%)\n",
           bench_median(get_rates), 100 * bench_median(get_ratios));
    double paced_med = bench_median(paced), paced_p99 = percentile(paced, 0.99);
    printf("  change to callback       median %6.1f us = %.2f echo trips (target <= 2)\n", lat_med,
           lat_med / rtt_us);
    printf("    (%zu changes at ~%d/s) p99    %6.1f us = %.2f echo trips (target <= 5)\n",
           lat.size(), 1000000 / (BENCH_CHANGE_GAP_US + 60), lat_p99, lat_p99 / rtt_us);
    printf(
        "  echo paced the same way  median %6.1f us, p99 %6.1f us; change to callback in these:\n",
        paced_med, paced_p99);
    printf("                           median %.2f paced trips, p99 %.2f paced trips\n",
           lat_med / paced_med, lat_p99 / paced_p99);
    printf("  the writer's set meanwhile median %6.1f us, p99 %6.1f us\n", bench_median(set_paced),
           percentile(set_paced, 0.99));
    printf("  search, %zu children  median %6.2f ms   (target < 20 ms)\n", children,
           bench_median(search_ms));
    printf("  a watch resuming %d changes back  median %6.2f ms (%.0f changes/s from the window)\n",
           BENCH_CHILDREN, bench_median(resume), BENCH_CHILDREN / bench_median(resume) * 1000);

    (void)sandbox_process_stop(server);
    kill(echo, SIGTERM);
    waitpid(echo, nullptr, 0);
    std::filesystem::remove_all(dir);
    return 0;
}
