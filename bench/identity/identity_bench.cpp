// SPDX-License-Identifier: GPL-2.0-or-later
// Times whole runs of orvo_container_identity as LXC makes them: start the
// program with the hook environment, wait for it to end. Run by hand as root:
//
//   identity_bench [RUNS [HOOK]]
//
// HOOK defaults to the hook of this build tree; another build of it can be
// given to compare the two under the same conditions.
// Each run overlays a fresh root file system's board files in the bench's own
// private mount namespace; the overlays are removed between runs, untimed.
// The same measurement of /bin/true gives the floor set by process start.
// Wall time suffers from whatever else the machine runs, so the processor
// time of the child (user + system, from wait4) is reported beside it.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bench_clock = std::chrono::steady_clock;

struct bench_stats {
    double median_us;
    double p10_us;
    double p90_us;
};

bench_stats bench_summarise(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
    return {at(0.5), at(0.1), at(0.9)};
}

struct bench_sample {
    double wall_us;
    double cpu_us;
};

// Starts program with envp and waits for it; wall_us is -1 on a failed run.
bench_sample bench_run_once(const char *program, char *const envp[])
{
    char *argv[] = {const_cast<char *>(program), nullptr};
    auto start = bench_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, envp) != 0)
        return {-1, -1};
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {-1, -1};
    double wall = std::chrono::duration<double, std::micro>(bench_clock::now() - start).count();
    auto us = [](const timeval &t) { return t.tv_sec * 1e6 + t.tv_usec; };
    return {wall, us(usage.ru_utime) + us(usage.ru_stime)};
}

} // namespace

int main(int argc, char **argv)
{
    int runs = argc > 1 ? std::atoi(argv[1]) : 1000;
    const char *hook_program = argc > 2 ? argv[2] : ORVO_IDENTITY_HOOK;
    if (runs < 1 || argc > 3) {
        std::fprintf(stderr, "usage: identity_bench [RUNS [HOOK]]\n");
        return 2;
    }
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::perror("private mount namespace (run as root)");
        return 1;
    }
    char base_template[] = "/tmp/identity-bench-XXXXXX";
    if (mkdtemp(base_template) == nullptr ||
        mount("tmpfs", base_template, "tmpfs", 0, nullptr) != 0) {
        std::perror("bench root file system");
        return 1;
    }
    const fs::path rootfs = base_template;
    const fs::path board = rootfs / "sys/devices/board00";
    fs::create_directories(board);
    std::ofstream(board / "serialnumber") << "ORV0123456789";
    std::ofstream(board / "macaddress") << "02-00-00-00-00-01";
    const std::string serial = (board / "serialnumber").string();
    const std::string mac = (board / "macaddress").string();

    std::string name_env = "LXC_NAME=web1";
    std::string rootfs_env = "LXC_ROOTFS_MOUNT=" + rootfs.string();
    char *hook_envp[] = {name_env.data(), rootfs_env.data(), nullptr};
    char *empty_envp[] = {nullptr};

    std::vector<double> hook_wall, hook_cpu, true_wall, true_cpu;
    for (int i = 0; i < runs; ++i) {
        bench_sample h = bench_run_once(hook_program, hook_envp);
        if (h.wall_us < 0) {
            std::fprintf(stderr, "run %d of the hook failed\n", i);
            return 1;
        }
        hook_wall.push_back(h.wall_us);
        hook_cpu.push_back(h.cpu_us);
        umount2(serial.c_str(), MNT_DETACH);
        umount2(mac.c_str(), MNT_DETACH);
        bench_sample t = bench_run_once("/bin/true", empty_envp);
        true_wall.push_back(t.wall_us);
        true_cpu.push_back(t.cpu_us);
    }
    umount2(base_template, MNT_DETACH);
    rmdir(base_template);

    auto report = [](const char *what, const std::vector<double> &samples) {
        bench_stats s = bench_summarise(samples);
        std::printf("%-34s median %6.0f us  p10 %6.0f us  p90 %6.0f us\n", what, s.median_us,
                    s.p10_us, s.p90_us);
        return s.median_us;
    };
    std::printf("hook: %s\nruns: %d\n", hook_program, runs);
    double hook_median = report("orvo_container_identity wall", hook_wall);
    report("orvo_container_identity cpu", hook_cpu);
    double true_median = report("/bin/true wall", true_wall);
    report("/bin/true cpu", true_cpu);
    std::printf("hook wall median / 5 ms budget: %.3f; hook / /bin/true (wall medians): %.2f\n",
                hook_median / 5000.0, hook_median / true_median);
    return 0;
}
