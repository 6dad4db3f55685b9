// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_test_run.h: what the end-to-end tests of orvo-container share: the
 * command run to its end with both outputs captured, LXC's own word on a
 * container's init, and a sandbox with the store and the daemon that a
 * test group starts once and may restart.
 */
#ifndef ORVO_TESTS_CLI_TEST_RUN_H
#define ORVO_TESTS_CLI_TEST_RUN_H

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "sandbox.h"

struct cli_result {
    int status = -1; /* exit status, -1 when the command did not end normally */
    std::string out;
    std::string err;
};

/* The words of a command line, for a failure's message. */
inline std::string all_words(const std::vector<std::string> &args)
{
    std::string s;
    for (const std::string &a : args)
        s += a + " ";
    return s;
}

/* Runs argv (argv[0] absolute) to its end, with both outputs captured. A
 * command that hangs is killed and fails the test with its words. */
inline cli_result run(const std::vector<std::string> &argv)
{
    sandbox_result result = sandbox_run_captured(argv);
    cli_result r;
    if (result.timed_out)
        ADD_FAILURE() << "did not end: " << all_words(argv) << "\n" << result.out << result.err;
    if (WIFEXITED(result.status))
        r.status = WEXITSTATUS(result.status);
    r.out = std::move(result.out);
    r.err = std::move(result.err);
    return r;
}

/* orvo-container with args. */
inline cli_result cli(std::vector<std::string> args)
{
    args.insert(args.begin(), ORVO_CLI);
    return run(args);
}

/* The process id of the container's init as LXC's own tool gives it. */
inline std::string lxc_pid(const std::string &name)
{
    std::string out;
    (void)sandbox_run({"/usr/bin/lxc-info", "-n", name, "-p", "-H"}, &out);
    return out;
}

/* A template of the test's own laid over the sample one while the holder
 * lives: a shell script body, run with the sample template's arguments
 * ("$@"); $REAL is the sample template. */
struct template_over {
    std::string dir = sandbox_env("ORVO_SANDBOX");
    explicit template_over(const std::string &body)
    {
        const std::string real = dir + "/template-real";
        const std::string script = dir + "/template-test";
        if (!g_file_test(real.c_str(), G_FILE_TEST_EXISTS)) {
            EXPECT_EQ(run({"/bin/cp", "/usr/bin/orvo_container_template", real}).status, 0);
        }
        const std::string text = "#!/bin/sh\nREAL=" + real + "\n" + body + "\n";
        EXPECT_TRUE(g_file_set_contents(script.c_str(), text.c_str(), -1, nullptr));
        EXPECT_EQ(chmod(script.c_str(), 0755), 0);
        EXPECT_EQ(
            mount(script.c_str(), "/usr/bin/orvo_container_template", nullptr, MS_BIND, nullptr),
            0);
    }
    ~template_over() { (void)umount("/usr/bin/orvo_container_template"); }
    template_over(const template_over &) = delete;
    template_over &operator=(const template_over &) = delete;
};

/* A sandbox with the store and, unless a group asks otherwise, the daemon,
 * started once for the group; a test may stop and restart either. */
class CliSandbox : public ::testing::Test {
protected:
    /* own_network: a network namespace of the group's own, where it may
     * make the bridges a bridge group names. */
    static void start(bool with_daemon, bool own_network)
    {
        ASSERT_TRUE(sandbox_active()) << "run inside tests/sandbox/sandbox-run";
        if (own_network) {
            ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "cannot make a network namespace";
        }
        /* LXC's monitor FIFO is /run/lxc/LXCPATH/monitor-fifo, the same path
         * in every sandbox, and the host's /run/lxc is bound in: each
         * monitor daemon of sandboxes running at once read a share of all
         * their containers' state changes. */
        (void)mkdir("/run/lxc", 0755);
        ASSERT_EQ(mount("orvo-sandbox-lxc", "/run/lxc", "tmpfs", 0, "mode=0755"), 0)
            << "cannot mount a tmpfs on /run/lxc: " << strerror(errno);
        store_ = std::make_unique<sandbox_process>(sandbox_store_start());
        if (with_daemon)
            daemon_ = std::make_unique<sandbox_process>(sandbox_daemon_start());
    }
    static void TearDownTestSuite()
    {
        daemon_.reset();
        store_.reset();
    }
    static inline std::unique_ptr<sandbox_process> store_;
    static inline std::unique_ptr<sandbox_process> daemon_;
};

#endif /* ORVO_TESTS_CLI_TEST_RUN_H */
