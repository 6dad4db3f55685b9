// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * report_e2e_test.cpp: the usage report and the running test on real busy
 * and idle busybox containers, started by the daemon inside the sandbox.
 * The kernel's counters are read here directly to check the figures.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <lxc/lxccontainer.h>
#include <string>
#include <thread>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib_e2e.h"
#include "orvo_container.h"
#include "sandbox.h"

namespace {

struct report_holder {
    GHashTable *report;
    ~report_holder() { orvo_container_report_free(report); }
};

uint64_t cpuacct_usage(const std::string &name)
{
    std::ifstream in("/sys/fs/cgroup/cpuacct/lxc.payload." + name + "/cpuacct.usage");
    uint64_t ns = 0;
    in >> ns;
    return ns;
}

double timespec_us(const timespec &t)
{
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

class Report : public LibE2e {
protected:
    static std::string start_container(bool busy) { return lib_e2e_start_container(busy); }
};

/*
 * LXC finds active containers by their command sockets, which live in the
 * network namespace; the sandbox shares the host's, where other sandboxes'
 * containers run. A child with a network namespace of its own sees none.
 */
TEST_F(Report, WithNoActiveContainerIsEmptyAndStillLastsTheInterval)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNET) != 0)
            _exit(10);
        int64_t start = lib_e2e_now_us();
        GHashTable *report = orvo_container_report_new(300);
        int64_t elapsed = lib_e2e_now_us() - start;
        if (report == nullptr)
            _exit(11);
        int code = g_hash_table_size(report) != 0                        ? 12
                   : orvo_container_stats_get(report, "web1") != nullptr ? 13
                   : elapsed < 300000                                    ? 14
                                                                         : 0;
        orvo_container_report_free(report);
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    /* 10: no namespace, 11: null report, 12: not empty, 13: a record for an
     * unknown name, 14: the interval was not slept. */
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Report, BusyContainerShowsWhatItsCounterGrewBy)
{
    const std::string busy = start_container(true);
    const std::string idle = start_container(false);
    EXPECT_EQ(orvo_container_state_running(busy.c_str()), 1);
    EXPECT_EQ(orvo_container_state_running(idle.c_str()), 1);

    const long ncpu = sysconf(_SC_NPROCESSORS_ONLN);
    timespec before{}, after{};
    uint64_t used_before = cpuacct_usage(busy);
    clock_gettime(CLOCK_MONOTONIC, &before);
    report_holder r{orvo_container_report_new(1000)};
    clock_gettime(CLOCK_MONOTONIC, &after);
    uint64_t used_after = cpuacct_usage(busy);
    ASSERT_NE(r.report, nullptr);

    const orvo_container_stats *s = orvo_container_stats_get(r.report, busy.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_GE(s->cpu_usage_ns, used_before);
    EXPECT_LE(s->cpu_usage_ns, used_after);
    EXPECT_GE(timespec_us(s->sampled_at), timespec_us(before));
    EXPECT_LE(timespec_us(s->sampled_at), timespec_us(after));

    /* The report's window lies within this one and is nearly all of it. */
    double measured = (used_after - used_before) / 1e3 / ncpu /
                      (timespec_us(after) - timespec_us(before)) * 100.0;
    EXPECT_GT(measured, 20.0 / ncpu) << "the busy container hardly ran";
    EXPECT_NEAR(s->cpu_percent, measured, measured * 0.1 + 0.5);
    EXPECT_GT(s->memory_bytes, 0);
    EXPECT_GT(s->kmem_bytes, 0);

    const orvo_container_stats *i = orvo_container_stats_get(r.report, idle.c_str());
    ASSERT_NE(i, nullptr);
    EXPECT_LT(i->cpu_percent, s->cpu_percent);
    EXPECT_GT(i->memory_bytes, 0);

    /* Interval 0: both samples back to back, every figure still taken. */
    report_holder quick{orvo_container_report_new(0)};
    ASSERT_NE(quick.report, nullptr);
    const orvo_container_stats *q = orvo_container_stats_get(quick.report, busy.c_str());
    ASSERT_NE(q, nullptr);
    EXPECT_GT(q->cpu_usage_ns, 0u);
    EXPECT_GT(q->memory_bytes, 0);
    EXPECT_GE(q->cpu_percent, 0.0f);
}

TEST_F(Report, ContainerThatStopsDuringTheIntervalKeepsAZeroRecord)
{
    const std::string name = start_container(true);

    GHashTable *report = nullptr;
    std::thread reporter([&] { report = orvo_container_report_new(3000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    lxc_container *c = lxc_container_new(name.c_str(), nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->stop(c));
    lxc_container_put(c);
    reporter.join();
    report_holder r{report};

    ASSERT_NE(r.report, nullptr);
    const orvo_container_stats *s = orvo_container_stats_get(r.report, name.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->cpu_percent, 0.0f);
    EXPECT_EQ(s->cpu_usage_ns, 0u);
    EXPECT_EQ(s->memory_bytes, 0);
    EXPECT_EQ(s->kmem_bytes, 0);
    EXPECT_EQ(orvo_container_state_running(name.c_str()), 0);
}

} // namespace
