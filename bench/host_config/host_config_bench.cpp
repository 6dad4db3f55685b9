// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * host_config_bench: how long a whole run of the area-link tool takes with
 * orvod ready: fork, exec, the file step, the request and the exit, as the
 * appliance sees it. Runs inside the sandbox, which supplies /flash, the
 * framework key file and the programs' paths:
 *
 *   ORVO_BUILD_DIR=/tmp/build tests/sandbox/sandbox-run -- \
 *       /tmp/build/bench/host_config/host_config_bench [RUNS]
 *
 * Prints the median, 10th and 90th percentile of RUNS runs (default 500) for
 * each command line measured (MAPPED: a container whose configuration, as
 * the template writes it, gives it an id map that the tool reads), and each median against /bin/true's. The
 * command lines take turns run by run, so that a change of load on the
 * machine meets all of them alike.
 */
#include "resource_rilo_api.h"
#include "rilo.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bench_clock = std::chrono::steady_clock;

const char *bench_env(const char *name)
{
    const char *value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        std::fprintf(stderr, "host_config_bench: %s is not set: run it through sandbox-run\n",
                     name);
        std::exit(2);
    }
    return value;
}

// Starts argv quietly; the pid.
pid_t bench_spawn(const std::vector<std::string> &argv)
{
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> raw;
        for (const std::string &a : argv)
            raw.push_back(const_cast<char *>(a.c_str()));
        raw.push_back(nullptr);
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, 1) < 0)
            _exit(127);
        execv(raw[0], raw.data());
        _exit(127);
    }
    return pid;
}

// Wall-clock and processor microseconds of each run, sorted apart.
struct bench_times {
    std::vector<double> wall;
    std::vector<double> cpu; // the tool's own user and system time
};

// Runs argv once into times; exits on a failed run.
void bench_measure_once(const std::vector<std::string> &argv, bench_times &times)
{
    const auto start = bench_clock::now();
    const pid_t pid = bench_spawn(argv);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const auto took = bench_clock::now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "host_config_bench: run of %s %s failed\n", argv[0].c_str(),
                     argv.size() > 1 ? argv[1].c_str() : "");
        std::exit(1);
    }
    times.wall.push_back(std::chrono::duration<double, std::micro>(took).count());
    times.cpu.push_back(1e6 * static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec));
}

// Runs each command line runs times, taking turns; their times, sorted.
std::vector<bench_times> bench_measure(const std::vector<std::vector<std::string>> &commands,
                                       int runs)
{
    std::vector<bench_times> times(commands.size());
    for (int i = 0; i < runs; i++) {
        for (std::size_t c = 0; c < commands.size(); c++)
            bench_measure_once(commands[c], times[c]);
    }
    for (bench_times &t : times) {
        std::sort(t.wall.begin(), t.wall.end());
        std::sort(t.cpu.begin(), t.cpu.end());
    }
    return times;
}

double bench_median(const std::vector<double> &sorted)
{
    return sorted[sorted.size() / 2];
}

void bench_report(const char *what, const bench_times &times, const bench_times &baseline)
{
    auto at = [](const std::vector<double> &sorted, double q) {
        return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))];
    };
    std::printf("%-22s wall median %6.0f us (p10 %6.0f, p90 %6.0f) x%.2f   cpu median %5.0f us "
                "x%.2f   %zu runs\n",
                what, bench_median(times.wall), at(times.wall, 0.1), at(times.wall, 0.9),
                bench_median(times.wall) / bench_median(baseline.wall), bench_median(times.cpu),
                bench_median(times.cpu) / bench_median(baseline.cpu), times.wall.size());
}

} // namespace

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
    const std::string tool = bench_env("ORVO_HOST_CONFIG");
    const std::string orvod = bench_env("ORVOD");
    bench_env("ORVO_SANDBOX");

    const std::string name = "bench" + std::to_string(getpid());
    const std::string dir = "/flash/containers/" + name;
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/flashfs").c_str(), 0755);
    // A container with a user namespace: the tool reads its id map from a
    // configuration of the size and form the template writes.
    const std::string mapped = name + "u";
    const std::string mapped_dir = "/flash/containers/" + mapped;
    mkdir(mapped_dir.c_str(), 0755);
    mkdir((mapped_dir + "/flashfs").c_str(), 0755);
    {
        std::string config = "lxc.rootfs.path = dir:" + mapped_dir +
                             "/rootfs\n"
                             "lxc.idmap = u 0 268435456 65536\nlxc.idmap = g 0 268435456 65536\n"
                             "lxc.include = /usr/share/lxc/config/common.conf\n";
        for (const char *line : {"lxc.apparmor.profile = generated",
                                 "lxc.apparmor.allow_nesting = 0",
                                 "lxc.net.0.type = empty",
                                 "lxc.init.cmd = /sbin/init",
                                 "lxc.signal.halt = SIGUSR1",
                                 "lxc.mount.auto = proc:mixed",
                                 "lxc.autodev = 1",
                                 "lxc.tty.max = 0",
                                 "lxc.pty.max = 16",
                                 "lxc.console.path = none",
                                 "lxc.log.level = ERROR",
                                 "lxc.rootfs.options = idmap=container",
                                 "lxc.cgroup2.pids.max = 1024",
                                 "lxc.cgroup2.memory.max = 536870912",
                                 "lxc.cgroup2.memory.swap.max = 0",
                                 "lxc.cgroup2.cpu.weight = 100",
                                 "lxc.cgroup.pids.max = 1024",
                                 "lxc.cgroup.memory.limit_in_bytes = 536870912",
                                 "lxc.cgroup.cpu.shares = 1024",
                                 "lxc.hook.mount = /usr/bin/orvo_container_identity"})
            config += std::string(line) + "\n";
        FILE *f = std::fopen((mapped_dir + "/config").c_str(), "w");
        if (f == nullptr || std::fputs(config.c_str(), f) < 0 || std::fclose(f) != 0) {
            std::fprintf(stderr, "host_config_bench: cannot write %s/config\n", mapped_dir.c_str());
            return 1;
        }
    }

    const pid_t server = bench_spawn({orvod});
    while (rilo_client_unix_server_ready(&cml_orvo__resource__descriptor) < 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // What any program costs to start here, for comparison (x: the ratio).
    const std::vector<bench_times> times =
        bench_measure({{"/bin/true", "x", "y"},
                       {tool, "add", name, "lo", "core", "100"},
                       {tool, "add", name, "lo"},
                       {tool, "add", mapped, "lo", "core", "100"}},
                      runs);
    bench_report("/bin/true", times[0], times[0]);
    bench_report("add NAME lo core 100", times[1], times[0]);
    bench_report("add NAME lo", times[2], times[0]);
    bench_report("add MAPPED lo core 100", times[3], times[0]);

    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    for (const std::string &d : {dir, mapped_dir}) {
        unlink((d + "/flashfs/.area_config").c_str());
        rmdir((d + "/flashfs").c_str());
        unlink((d + "/config").c_str());
        rmdir(d.c_str());
    }
    return 0;
}
