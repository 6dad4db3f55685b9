// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * operate_test.cpp: the operator's verbs on containers with a user
 * namespace: exec, console and logs reach the container as its own root;
 * apply and autostart bring containers back after the daemon was away,
 * with the ids they had; an orphan (a container whose record went while
 * the daemon could not act) is listed and removed without a trace.
 */
#include "unprivileged_e2e.h"

#include <csignal>
#include <string>

#include <glib.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

class UnprivilegedOperate : public UnprivilegedSandbox {
protected:
    // The daemon goes away (killed: it drops what it had pending) and
    // comes back; meanwhile what LXC runs changes only by hand.
    static void daemon_away_while(const std::function<void()> &meanwhile)
    {
        ASSERT_NE(sandbox_process_stop(*daemon_, SIGKILL), -1);
        meanwhile();
        *daemon_ = sandbox_daemon_start();
    }
};

// Gives the container a console with a log of its own (the template gives
// it none).
void console_add(const std::string &name)
{
    const std::string config = sandbox_container_dir(name) + "/config";
    std::string text = sandbox_read_file(config);
    const std::string none = "lxc.console.path = none\n";
    const size_t at = text.find(none);
    ASSERT_NE(at, std::string::npos) << text;
    text.erase(at, none.size());
    text += "lxc.console.logfile = /var/log/lxc/" + name + ".console.log\n";
    ASSERT_TRUE(g_file_set_contents(config.c_str(), text.c_str(), -1, nullptr));
}

std::string map_line(uid_t host, unsigned long count)
{
    char line[64];
    std::snprintf(line, sizeof line, "%10u %10u %10lu\n", 0u, host, count);
    return line;
}

TEST_F(UnprivilegedOperate, ExecConsoleAndLogsReachTheContainersOwnRoot)
{
    const std::string name = sandbox_container_name("uox");
    ASSERT_EQ(cli({"create", name}).status, 0);
    const unpriv_ids ids = unpriv_ids_of(name);
    ASSERT_NE(ids.uid, 0u);
    console_add(name);
    ASSERT_EQ(cli({"start", name}).status, 0);

    // exec: the container's root, in its user namespace, with the
    // command's own status.
    cli_result r = cli({"exec", name, "--", "sh", "-c", "id -u; cat /proc/self/uid_map; exit 3"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, "0\n" + map_line(ids.uid, ids.count));

    // console: what the container writes to its console reaches the
    // operator's terminal, which is given back as it was.
    sandbox_process writer = sandbox_spawn(
        {"/bin/sh", "-c",
         std::string("while :; do ") + ORVO_CLI + " exec " + name +
             " -- sh -c 'echo console-marker-$(id -u) >/dev/console'; sleep 0.5; done"});
    sandbox_terminal_result t =
        sandbox_run_on_terminal({ORVO_CLI, "console", name}, 6s, {"TERM=xterm"}, 60s);
    (void)sandbox_process_stop(writer);
    EXPECT_FALSE(t.timed_out);
    EXPECT_TRUE(has(t.out, "console-marker-0")) << t.out;
    EXPECT_TRUE(WIFEXITED(t.status) && WEXITSTATUS(t.status) == 0) << t.status;
    EXPECT_TRUE(t.terminal_restored) << "raw mode left behind";

    // logs: the console's log, which LXC's monitor keeps on the host.
    r = cli({"logs", name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "console-marker-0")) << r.out;
    EXPECT_EQ(cli({"destroy", "--force", name}).status, 0);
    unpriv_expect_gone(name, ids);
}

// The init of a running container, as LXC gives it.
std::string init_of(const std::string &name)
{
    return sandbox_wait_state(name, "RUNNING", 60s) ? lxc_pid(name) : "";
}

TEST_F(UnprivilegedOperate, ApplyAndAutostartBringThemBackWithTheirIds)
{
    const std::string one = sandbox_container_name("uoa");
    const std::string two = sandbox_container_name("uob");
    ASSERT_EQ(cli({"create", one, two}).status, 0);
    ASSERT_EQ(cli({"start", one, two}).status, 0);
    const unpriv_ids ids_one = unpriv_ids_of(one), ids_two = unpriv_ids_of(two);

    daemon_away_while([&] {
        for (const std::string &n : {one, two})
            EXPECT_EQ(sandbox_run({"/usr/bin/lxc-stop", "-k", "-n", n}), 0) << n;
    });
    cli_result r = cli({"apply"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, one + ": running")) << r.out;
    EXPECT_TRUE(has(r.out, two + ": running")) << r.out;
    for (const auto &[n, ids] : {std::pair{one, ids_one}, std::pair{two, ids_two}}) {
        const std::string pid = init_of(n);
        ASSERT_FALSE(pid.empty()) << n;
        EXPECT_EQ(unpriv_process_uids(std::stoi(pid)).at(0), ids.uid) << n;
        EXPECT_EQ(unpriv_ids_of(n).uid, ids.uid) << n << ": its map changed";
    }

    daemon_away_while([&] { EXPECT_EQ(sandbox_run({"/usr/bin/lxc-stop", "-k", "-n", two}), 0); });
    r = cli({"autostart"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string pid = init_of(two);
    ASSERT_FALSE(pid.empty());
    EXPECT_EQ(unpriv_process_uids(std::stoi(pid)).at(0), ids_two.uid);

    EXPECT_EQ(cli({"destroy", "--force", one, two}).status, 0);
    unpriv_expect_gone(one, ids_one);
    unpriv_expect_gone(two, ids_two);
}

TEST_F(UnprivilegedOperate, OrphanIsListedAndRemovedWithoutATrace)
{
    const std::string name = sandbox_container_name("uoo");
    ASSERT_EQ(cli({"create", name}).status, 0);
    ASSERT_EQ(cli({"start", name}).status, 0);
    const unpriv_ids ids = unpriv_ids_of(name);
    // The record goes while the daemon is down and its place in the store's
    // changes goes too, as at a boot (/run is memory): it starts from the
    // store's revision of that moment and never hears of the removal.
    daemon_away_while([&] {
        EXPECT_EQ(run({sandbox_env("ORVO_VELDRIN"), "prune", sandbox_record(name)}).status, 0);
        EXPECT_EQ(unlink("/run/orvo_containerd/daemon.positions"), 0);
    });
    cli_result r = cli({"list", "--orphans"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, name + "\n");
    r = cli({"destroy", "--force", name});
    EXPECT_EQ(r.status, 0) << r.err;
    unpriv_expect_gone(name, ids);
    EXPECT_EQ(cli({"list", "--orphans"}).out, "");
}

} // namespace
