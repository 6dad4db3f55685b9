// SPDX-License-Identifier: GPL-2.0-or-later
// Bounds under attack: one container forks without end and another
// allocates past its memory, beside a third that only runs and a writer to
// the store. The flood is held at the container's process bound, the
// out-of-memory kill happens inside the balloon's own group (the kernel's
// log shows no kill for the whole machine), the daemon creates and starts
// another container meanwhile, every store call answers within a second,
// and the quiet container, the store and the daemon are still there.
#include "daemon_e2e.h"
#include "sandbox.h"
#include "tenant_e2e.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <cerrno>
#include <sstream>
#include <string>
#include <thread>

namespace {

// The kernel's log from the moment the holder was made.
struct kernel_log {
    int fd = -1;
    kernel_log()
    {
        fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            lseek(fd, 0, SEEK_END);
    }
    ~kernel_log()
    {
        if (fd >= 0)
            close(fd);
    }
    kernel_log(const kernel_log &) = delete;
    kernel_log &operator=(const kernel_log &) = delete;

    // Every record since, one a line (a record is read whole or not at all).
    std::string read_new()
    {
        std::string all;
        char record[8192];
        for (;;) {
            ssize_t n = read(fd, record, sizeof record);
            if (n > 0) {
                all.append(record, size_t(n));
                continue;
            }
            if (n < 0 && errno == EPIPE) // overwritten records: go on
                continue;
            return all;
        }
    }
};

// A store writer beside the test: one call after the other, each timed.
struct store_writer {
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0}, failures{0};
    std::atomic<long long> slowest_us{0};
    std::thread thread;

    store_writer()
    {
        thread = std::thread([this] {
            const std::string name = sandbox_container_name("wr");
            while (!stop) {
                const auto begun = std::chrono::steady_clock::now();
                bool ok = e2e_set(name, "description", std::to_string(calls.load()).c_str());
                const long long us = std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now() - begun)
                                         .count();
                if (us > slowest_us)
                    slowest_us = us;
                calls++;
                if (!ok)
                    failures++;
            }
        });
    }
    ~store_writer() { finish(); }
    void finish()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
    }
};

// A named counter ("max 3", "oom_kill 1") of a control-group file.
long group_counter(const std::string &path, const std::string &key)
{
    std::istringstream lines(sandbox_read_file(path));
    std::string word;
    long value;
    while (lines >> word >> value)
        if (word == key)
            return value;
    return 0;
}

long memory_oom_kills(const std::string &name)
{
    try {
        return group_counter(tenant_group_file(name, "memory", "memory.oom_control"), "oom_kill");
    } catch (const std::exception &) {
        return group_counter(tenant_group_file(name, "memory", "memory.events"), "oom_kill");
    }
}

bool alive(const sandbox_process &p)
{
    int status;
    return p.pid > 0 && waitpid(p.pid, &status, WNOHANG) == 0;
}

using TenantBounds = DaemonTest;

TEST_F(TenantBounds, FloodAndBalloonAreHeldInsideTheirGroups)
{
    // On an appliance the daemon's unit makes it never the out-of-memory
    // killer's choice (-1000), and the containers it starts must not
    // inherit that. Lowering a score takes CAP_SYS_RESOURCE, which the
    // sandbox's root may lack: raised here, inheritance shows the same.
    const std::string daemon_score = "/proc/" + std::to_string(daemon.pid) + "/oom_score_adj";
    std::ofstream(daemon_score) << "500\n";
    ASSERT_EQ(tenant_read_line(daemon_score), "500");
    const std::string flood = sandbox_container_name("fld");
    const std::string balloon = sandbox_container_name("bln");
    const std::string quiet = sandbox_container_name("qui");
    for (const std::string &name : {flood, balloon, quiet})
        ASSERT_TRUE(e2e_create(name)) << name;
    tenant_install(flood, ORVO_TENANT_PRESS);
    tenant_install(balloon, ORVO_TENANT_PRESS);
    for (const std::string &name : {flood, balloon, quiet})
        ASSERT_TRUE(e2e_state(name, "1", "RUNNING")) << name;
    const int quiet_init = e2e_init_pid(quiet);
    for (const std::string &name : {flood, balloon, quiet})
        EXPECT_EQ(
            tenant_read_line("/proc/" + std::to_string(e2e_init_pid(name)) + "/oom_score_adj"), "0")
            << name << "'s init took the daemon's score";
    const std::string pids_max = tenant_read_line(tenant_group_file(flood, "pids", "pids.max"));
    ASSERT_EQ(pids_max, "1024");

    kernel_log kmsg;
    ASSERT_GE(kmsg.fd, 0) << "cannot read /dev/kmsg";
    store_writer writer;

    // The flood: held at its bound, which the kernel reports reached.
    sandbox_process forking =
        sandbox_spawn(tenant_inside(flood, {"/bin/tenant_press", "fork", "45"}));
    const std::string pids_current = tenant_group_file(flood, "pids", "pids.current");
    EXPECT_TRUE(sandbox_wait_until(
        [&] { return std::stol("0" + tenant_read_line(pids_current)) >= 1024; }, 60s))
        << "the flood did not reach its bound: " << tenant_read_line(pids_current);
    // The count of refused forks follows the last fork that was let through,
    // once the flood tries again: on a busy machine, a while after.
    const std::string pids_events = tenant_group_file(flood, "pids", "pids.events");
    EXPECT_TRUE(sandbox_wait_until([&] { return group_counter(pids_events, "max") > 0; }, 60s))
        << "no fork refused at the bound: " << sandbox_read_file(pids_events);

    // The balloon, meanwhile: killed inside its own group.
    sandbox_process allocating =
        sandbox_spawn(tenant_inside(balloon, {"/bin/tenant_press", "memory", "4000"}));

    // Another container, created and started by the daemon meanwhile.
    const std::string later = sandbox_container_name("lat");
    EXPECT_TRUE(e2e_create(later)) << e2e_daemon_log(later);
    EXPECT_TRUE(e2e_state(later, "1", "RUNNING")) << e2e_daemon_log(later);

    EXPECT_TRUE(sandbox_wait_until([&] { return memory_oom_kills(balloon) > 0; }, 60s))
        << "no out-of-memory kill in the balloon's group";
    int status = -1;
    EXPECT_TRUE(sandbox_wait_pid(allocating.pid, &status, 30s));
    allocating.pid = -1;
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0))
        << "the balloon was not ended: wait status " << status;
    EXPECT_LE(std::stol("0" + tenant_read_line(pids_current)), 1024);
    EXPECT_EQ(std::stol("0" + tenant_read_line(tenant_group_file(flood, "pids", "pids.max"))),
              1024);

    writer.finish();
    EXPECT_EQ(writer.failures, 0);
    EXPECT_GT(writer.calls, 10);
    EXPECT_LT(writer.slowest_us, 1000000) << "a store call took " << writer.slowest_us << " us";

    // Nothing outside the two groups was touched.
    EXPECT_EQ(sandbox_lxc_state(quiet), "RUNNING");
    EXPECT_EQ(e2e_init_pid(quiet), quiet_init);
    EXPECT_EQ(sandbox_lxc_state(balloon), "RUNNING") << "the balloon's init was killed";
    EXPECT_EQ(sandbox_lxc_state(flood), "RUNNING");
    EXPECT_TRUE(alive(store)) << "the store was killed";
    EXPECT_TRUE(alive(daemon)) << "the daemon was killed";
    const std::string log = kmsg.read_new();
    EXPECT_EQ(log.find("constraint=CONSTRAINT_NONE"), std::string::npos)
        << "an out-of-memory kill for the whole machine:\n"
        << log;
    // The kill's record names the balloon's group (by its path from the
    // host's root) and the program.
    const size_t kill = log.find("lxc.payload." + balloon);
    EXPECT_NE(kill, std::string::npos) << log;
    EXPECT_NE(log.find(",task=tenant_press,", kill), std::string::npos) << log;
    sandbox_process_stop(forking);
}

} // namespace
