// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_operate_e2e_test.cpp: the verbs an operator uses on containers that
 * exist (apply, restart, stop --force, exec, console, logs), against the
 * real store, daemon and busybox containers in the test sandbox.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "cli_test_run.h"
#include "sandbox.h"

namespace {

using namespace std::chrono_literals;

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

/* Appends lines to the container's LXC configuration. */
void config_add(const std::string &name, const std::string &lines)
{
    const std::string config = sandbox_container_dir(name) + "/config";
    ASSERT_TRUE(g_file_set_contents(config.c_str(), (sandbox_read_file(config) + lines).c_str(), -1,
                                    nullptr));
}

/* A container that ignores its clean shutdown request: busybox init
 * rereads its inittab on SIGHUP and keeps running. */
void make_deaf(const std::string &name)
{
    config_add(name, "lxc.signal.halt = SIGHUP\n");
}

/* Gives the container a console (the sample template gives none) with a
 * log of its own, and with shell a shell on it. */
void console_add(const std::string &name, bool shell)
{
    const std::string config = sandbox_container_dir(name) + "/config";
    std::string text = sandbox_read_file(config);
    const std::string none = "lxc.console.path = none\n";
    const size_t at = text.find(none);
    ASSERT_NE(at, std::string::npos) << text;
    text.erase(at, none.size());
    text += "lxc.console.logfile = /var/log/lxc/" + name + ".console.log\n";
    ASSERT_TRUE(g_file_set_contents(config.c_str(), text.c_str(), -1, nullptr));
    if (!shell)
        return;
    const std::string inittab = sandbox_container_dir(name) + "/rootfs/etc/inittab";
    ASSERT_TRUE(g_file_set_contents(inittab.c_str(),
                                    (sandbox_read_file(inittab) + "::respawn:/bin/sh\n").c_str(),
                                    -1, nullptr));
}

/* Writes text to the container's console from inside it. */
void console_write(const std::string &name, const std::string &text)
{
    cli_result r =
        cli({"exec", name, "--", "sh", "-c", "printf '%b' \"$1\" >/dev/console", "x", text});
    ASSERT_EQ(r.status, 0) << r.err;
}

/* A sandbox with the store and the daemon, which a test may restart. */
class CliOperate : public CliSandbox {
protected:
    static void SetUpTestSuite() { start(true, false); }
};

class CliApply : public CliOperate {};
class CliApplyForcedStop : public CliOperate {};
class CliRestart : public CliOperate {};
class CliExec : public CliOperate {};
class CliStoreDown : public CliOperate {};

/* After the daemon was away (killed, and a stop asked meanwhile; an
 * enabled container gone down with it), apply brings each container to its
 * wish in both directions and leaves those already there alone. */
TEST_F(CliApply, BringsEachContainerToItsWish)
{
    const std::string want_up = sandbox_container_name("wup");
    const std::string want_down = sandbox_container_name("wdn");
    const std::string is_up = sandbox_container_name("iup");
    const std::string is_down = sandbox_container_name("idn");
    ASSERT_EQ(cli({"create", want_up, want_down, is_up, is_down}).status, 0);
    ASSERT_EQ(cli({"start", want_up, want_down, is_up}).status, 0);
    const std::string is_up_pid = lxc_pid(is_up);

    ASSERT_NE(sandbox_process_stop(*daemon_, SIGKILL), -1);
    ASSERT_EQ(sandbox_run({"/usr/bin/lxc-stop", "-k", "-n", want_up}), 0);
    cli_result r = cli({"stop", "--no-wait", want_down});
    ASSERT_EQ(r.status, 0) << r.err;
    /* As after a boot: a daemon that resumes from where it stopped would
     * carry out the stop itself (daemon.Resume). */
    (void)unlink("/run/orvo_containerd/daemon.positions");
    *daemon_ = sandbox_daemon_start();
    /* The daemon makes no pass over the records: nothing happens alone. */
    EXPECT_EQ(sandbox_lxc_state(want_down), "RUNNING");

    r = cli({"apply"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, want_up + ": running")) << r.out;
    EXPECT_TRUE(has(r.out, want_down + ": stopped")) << r.out;
    EXPECT_FALSE(has(r.out, is_up)) << r.out;
    EXPECT_FALSE(has(r.out, is_down)) << r.out;
    EXPECT_EQ(sandbox_lxc_state(want_up), "RUNNING");
    EXPECT_EQ(sandbox_lxc_state(want_down), "STOPPED");
    EXPECT_EQ(sandbox_lxc_state(is_down), "STOPPED");
    EXPECT_EQ(lxc_pid(is_up), is_up_pid) << "a container as wished is left alone";

    /* Everything as wished: nothing to say, nothing written. */
    r = cli({"apply"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(cli({"destroy", "--force", want_up, want_down, is_up, is_down}).status, 0);
}

/* Run before the daemon watches (as a unit may start it), apply writes its
 * wishes again until the daemon acts on them, stops included. */
TEST_F(CliApply, WaitsForADaemonThatIsNotYetWatching)
{
    const std::string up = sandbox_container_name("lup");
    const std::string down = sandbox_container_name("ldn");
    ASSERT_EQ(cli({"create", up, down}).status, 0);
    ASSERT_EQ(cli({"start", up, down}).status, 0);
    ASSERT_NE(sandbox_process_stop(*daemon_, SIGKILL), -1);
    ASSERT_EQ(sandbox_run({"/usr/bin/lxc-stop", "-k", "-n", up}), 0);
    ASSERT_EQ(cli({"stop", "--no-wait", down}).status, 0);

    const std::string out_file = sandbox_env("ORVO_SANDBOX") + "/apply-" + up;
    sandbox_process apply = sandbox_spawn(
        {"/bin/sh", "-c", std::string("exec ") + ORVO_CLI + " apply >" + out_file + " 2>&1"});
    /* The first writes go unheard (apply waits for the daemon's lock as
     * long as a service manager takes to start it). */
    std::this_thread::sleep_for(300ms);
    *daemon_ = sandbox_daemon_start();
    int status = -1;
    ASSERT_TRUE(sandbox_wait_pid(apply.pid, &status, 60s)) << sandbox_read_file(out_file);
    apply.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sandbox_read_file(out_file);
    EXPECT_EQ(sandbox_lxc_state(up), "RUNNING");
    EXPECT_EQ(sandbox_lxc_state(down), "STOPPED");
    EXPECT_EQ(cli({"destroy", "--force", up, down}).status, 0);
}

/* A stop whose forced stop was pending when the daemon ended (it drops
 * those): apply asks again, and the daemon forces the container off. */
TEST_F(CliApplyForcedStop, APendingForcedStopSurvivesADaemonRestart)
{
    const std::string name = sandbox_container_name("deaf");
    ASSERT_EQ(cli({"create", name}).status, 0);
    make_deaf(name);
    ASSERT_EQ(cli({"start", name}).status, 0);
    ASSERT_EQ(cli({"stop", "--no-wait", name}).status, 0);
    ASSERT_NE(sandbox_process_stop(*daemon_), -1);
    *daemon_ = sandbox_daemon_start();

    cli_result r = cli({"apply"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, name + ": stopped after ")) << r.out;
    EXPECT_EQ(sandbox_lxc_state(name), "STOPPED");
    EXPECT_EQ(cli({"destroy", name}).status, 0);
}

/* restart gives a new instance, also of a stopped container, and leaves the
 * record enabled. */
TEST_F(CliRestart, RestartStopsThenStarts)
{
    const std::string name = sandbox_container_name("rst");
    ASSERT_EQ(cli({"create", name}).status, 0);
    ASSERT_EQ(cli({"start", name}).status, 0);
    const std::string before = lxc_pid(name);

    cli_result r = cli({"restart", name});
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t stopped_at = r.out.find(name + ": stopped");
    const size_t running_at = r.out.find(name + ": running");
    EXPECT_NE(stopped_at, std::string::npos) << r.out;
    EXPECT_NE(running_at, std::string::npos) << r.out;
    EXPECT_LT(stopped_at, running_at) << r.out;
    EXPECT_EQ(sandbox_lxc_state(name), "RUNNING");
    EXPECT_NE(lxc_pid(name), before);

    ASSERT_EQ(cli({"stop", name}).status, 0);
    r = cli({"restart", name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sandbox_lxc_state(name), "RUNNING");
    EXPECT_EQ(cli({"get", name, "description"}).status, 0);
    r = cli({"show", name, "--json"});
    EXPECT_TRUE(has(r.out, "\"enabled\" : true")) << r.out;
    EXPECT_EQ(cli({"destroy", "--force", name}).status, 0);
}

/* A container deaf to its halt signal: stop --force and restart --force do
 * not wait out the daemon's 60 s grace; the record follows. */
TEST_F(CliRestart, ForceDoesNotWaitForAHungContainer)
{
    const std::string name = sandbox_container_name("hung");
    ASSERT_EQ(cli({"create", name}).status, 0);
    make_deaf(name);
    ASSERT_EQ(cli({"start", name}).status, 0);
    const std::string before = lxc_pid(name);

    auto begin = std::chrono::steady_clock::now();
    cli_result r = cli({"restart", "--force", name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 45s) << "well before the grace ends";
    EXPECT_EQ(sandbox_lxc_state(name), "RUNNING");
    EXPECT_NE(lxc_pid(name), before);

    begin = std::chrono::steady_clock::now();
    r = cli({"stop", "-f", name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 45s);
    EXPECT_TRUE(has(r.out, name + ": stopped")) << r.out;
    EXPECT_EQ(sandbox_lxc_state(name), "STOPPED");
    r = cli({"show", name, "--json"});
    EXPECT_TRUE(has(r.out, "\"enabled\" : false")) << r.out;
    /* The daemon heard the wish, and nothing of the first run is pending:
     * it stays down. */
    EXPECT_FALSE(sandbox_wait_until([&] { return sandbox_lxc_state(name) != "STOPPED"; }, 3s));
    EXPECT_EQ(cli({"destroy", name}).status, 0);
}

/* What restart and stop --force refuse, with the name and the cause. */
TEST_F(CliRestart, RefusesWhatItCannotRestart)
{
    const std::string ghost = sandbox_container_name("gh");
    const std::string bare = sandbox_container_name("bare");
    ASSERT_EQ(sandbox_run({sandbox_env("ORVO_VELDRIN"), "set",
                           sandbox_record(bare) + "/description", "by hand"}),
              0);
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"restart", ghost}, "cannot restart container " + ghost + ": no such container"},
        {{"stop", "--force", ghost}, "cannot stop container " + ghost + ": no such container"},
        {{"restart", bare},
         "cannot restart container " + bare +
             ": it has not been created (LXC does not know it)\n    Hint: make it with "
             "'orvo-container create " +
             bare + "'"},
    };
    for (const auto &c : cases) {
        cli_result r = cli(c.args);
        EXPECT_EQ(r.status, 1) << all_words(c.args);
        EXPECT_EQ(r.err, "orvo-container: " + c.message + "\n") << all_words(c.args);
    }
    EXPECT_EQ(cli({"restart", "--no-wait", bare}).status, 2);
    EXPECT_EQ(cli({"destroy", bare}).status, 0);
}

/* exec runs the command inside with a cleared environment and ends with
 * its status; what follows the name is the command's, options included. */
TEST_F(CliExec, RunsACommandInside)
{
    const std::string name = sandbox_container_name("exe");
    ASSERT_EQ(cli({"create", name}).status, 0);
    cli_result r = cli({"exec", name, "--", "true"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "orvo-container: cannot exec in container " + name + ": it is not running\n");
    ASSERT_EQ(cli({"start", name}).status, 0);

    const struct {
        std::vector<std::string> command;
        int status;
        std::string out;
    } cases[] = {
        {{"hostname"}, 0, name + "\n"},
        {{"sh", "-c", "echo out; echo err >&2; exit 7"}, 7, "out\n"},
        {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, ""},
        {{"sh", "-c", "echo \"$@\"", "x", "--json", "--", "-f"}, 0, "--json -- -f\n"},
        {{"env"},
         0,
         "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"
         "container=lxc\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"exec", name};
        args.insert(args.end(), c.command.begin(), c.command.end());
        r = cli(args);
        EXPECT_EQ(r.status, c.status) << all_words(args) << r.err;
        EXPECT_EQ(r.out, c.out) << all_words(args);
    }
    r = cli({"exec", name, "--", "sh", "-c", "echo err >&2"});
    EXPECT_EQ(r.err, "err\n");

    /* A command that cannot be run says why, with the shells' statuses;
     * a command's own 127 is left as it is. */
    const std::string cannot = "orvo-container: cannot exec in container " + name + ": ";
    const struct {
        std::string program;
        int status;
        std::string err;
    } unrunnable[] = {
        {"nosuchcmd", 127, cannot + "nosuchcmd: executable file not found in $PATH\n"},
        {"/nonexistent", 127, cannot + "/nonexistent: no such file or directory\n"},
        {"/etc", 126, cannot + "/etc: permission denied\n"},
    };
    for (const auto &c : unrunnable) {
        r = cli({"exec", name, c.program});
        EXPECT_EQ(r.status, c.status) << c.program;
        EXPECT_EQ(r.err, c.err) << c.program;
        EXPECT_EQ(r.out, "") << c.program;
    }
    r = cli({"exec", name, "--", "sh", "-c", "exit 127"});
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.err, "");

    /* On a terminal the command has one of its own, TERM is kept, and the
     * operator's terminal is given back as it was. */
    sandbox_terminal_result t = sandbox_run_on_terminal(
        {ORVO_CLI, "exec", name, "--", "sh", "-c", "tty; echo \"term=$TERM\"; exit 3"},
        std::nullopt, {"TERM=xterm"}, 30s);
    EXPECT_FALSE(t.timed_out);
    EXPECT_TRUE(WIFEXITED(t.status) && WEXITSTATUS(t.status) == 3) << t.out;
    EXPECT_TRUE(has(t.out, "/dev/pts/")) << t.out;
    EXPECT_TRUE(has(t.out, "term=xterm")) << t.out;
    EXPECT_TRUE(t.terminal_restored);
    EXPECT_EQ(cli({"destroy", "--force", name}).status, 0);
}

/* console joins the terminal to the container's console, states its
 * escape key, and gives the terminal back when a signal ends it. */
TEST_F(CliExec, ConsoleOnATerminal)
{
    const std::string name = sandbox_container_name("con");
    ASSERT_EQ(cli({"create", name}).status, 0);
    ASSERT_EQ(cli({"start", name}).status, 0);
    sandbox_terminal_result t =
        sandbox_run_on_terminal({ORVO_CLI, "console", name}, std::nullopt, {}, 30s);
    EXPECT_TRUE(WIFEXITED(t.status) && WEXITSTATUS(t.status) == 1) << t.out;
    EXPECT_TRUE(has(t.out, "cannot attach to container " + name +
                               ": it has no console (its configuration sets lxc.console.path = "
                               "none)"))
        << t.out;
    ASSERT_EQ(cli({"stop", name}).status, 0);
    console_add(name, true);
    ASSERT_EQ(cli({"start", name}).status, 0);
    cli_result r = cli({"console", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "orvo-container: cannot attach to container " + name +
                         ": standard input is not a terminal\n");
    /* Written to the console again and again while the operator is
     * attached, so that a slow machine still shows one of them. */
    sandbox_process writer =
        sandbox_spawn({"/bin/sh", "-c",
                       std::string("while :; do ") + ORVO_CLI + " exec " + name +
                           " -- sh -c 'echo console-marker >/dev/console'; sleep 0.5; done"});
    t = sandbox_run_on_terminal({ORVO_CLI, "console", name}, 6s, {"TERM=xterm"}, 60s);
    EXPECT_FALSE(t.timed_out);
    EXPECT_TRUE(has(t.out, "Type <Ctrl+a q> to exit the console")) << t.out;
    EXPECT_TRUE(has(t.out, "console-marker")) << t.out;
    EXPECT_TRUE(WIFEXITED(t.status) && WEXITSTATUS(t.status) == 0) << t.status;
    EXPECT_TRUE(t.terminal_restored) << "raw mode left behind";
    (void)sandbox_process_stop(writer);
    EXPECT_EQ(cli({"destroy", "--force", name}).status, 0);
}

/* A container that has logged nothing says so rather than printing
 * nothing, whether its files are empty or absent. */
TEST_F(CliExec, LogsSaysThereIsNothingYet)
{
    const std::string name = sandbox_container_name("nol");
    ASSERT_EQ(cli({"create", name}).status, 0);
    const std::string lxc_log = "/var/log/lxc/" + name + ".error.log";
    const std::string console_log = "/var/log/lxc/" + name + ".console.log";
    console_add(name, false);
    (void)unlink(lxc_log.c_str());
    cli_result r = cli({"logs", name});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    /* Loading the configuration makes LXC's own file, empty. */
    EXPECT_EQ(r.err, "orvo-container: container " + name + " has logged nothing yet: " + lxc_log +
                         " is empty, " + console_log + " does not exist\n");
    ASSERT_TRUE(g_file_set_contents(console_log.c_str(), "one\n", -1, nullptr));
    r = cli({"logs", name});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "<==\none\n")) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(cli({"destroy", name}).status, 0);
}

/* logs shows the LXC log and the console log, the last lines on request,
 * what is appended with --follow, and escapes on a terminal. */
TEST_F(CliExec, LogsShowsBothLogs)
{
    const std::string name = sandbox_container_name("log");
    ASSERT_EQ(cli({"create", name}).status, 0);
    console_add(name, false);
    ASSERT_EQ(cli({"start", name}).status, 0);
    console_write(name, "first-line\\nsecond-line\\n");
    const std::string console_log = "/var/log/lxc/" + name + ".console.log";
    ASSERT_TRUE(sandbox_wait_until(
        [&] { return has(sandbox_read_file(console_log), "second-line"); }, 30s));
    /* Something in the LXC log too, as a failed command line would leave. */
    const std::string lxc_log = "/var/log/lxc/" + name + ".error.log";
    ASSERT_TRUE(g_file_set_contents(lxc_log.c_str(), "lxc-line-1\nlxc-line-2\n", -1, nullptr));

    cli_result r = cli({"logs", name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "==> " + lxc_log + " <==\nlxc-line-1\nlxc-line-2\n")) << r.out;
    EXPECT_TRUE(has(r.out, "==> " + console_log + " <==\n")) << r.out;
    EXPECT_TRUE(has(r.out, "first-line")) << r.out;

    r = cli({"logs", name, "--lines=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(has(r.out, "lxc-line-1")) << r.out;
    EXPECT_TRUE(has(r.out, "lxc-line-2")) << r.out;
    EXPECT_FALSE(has(r.out, "first-line")) << r.out;
    EXPECT_TRUE(has(r.out, "second-line")) << r.out;

    /* --follow: what the container writes afterwards arrives; the last
     * line shown first says that the command has read to the end. */
    const std::string followed = sandbox_env("ORVO_SANDBOX") + "/follow-" + name;
    sandbox_process follow = sandbox_spawn(
        {"/bin/sh", "-c",
         std::string("exec ") + ORVO_CLI + " logs -f --lines=1 " + name + " >" + followed});
    ASSERT_TRUE(
        sandbox_wait_until([&] { return has(sandbox_read_file(followed), "second-line"); }, 30s));
    console_write(name, "later-line\\n");
    EXPECT_TRUE(
        sandbox_wait_until([&] { return has(sandbox_read_file(followed), "later-line"); }, 30s))
        << sandbox_read_file(followed);
    EXPECT_FALSE(has(sandbox_read_file(followed), "first-line"));
    /* Interrupted, it ends as top and events do. */
    const int status = sandbox_process_stop(follow, SIGINT);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    /* The container's own text cannot drive the operator's terminal. */
    console_write(name, "\\033]0;retitled\\007\\n");
    ASSERT_TRUE(
        sandbox_wait_until([&] { return has(sandbox_read_file(console_log), "retitled"); }, 30s));
    sandbox_terminal_result t =
        sandbox_run_on_terminal({ORVO_CLI, "logs", name}, std::nullopt, {"TERM=xterm"}, 30s);
    EXPECT_TRUE(has(t.out, "\\e]0;retitled\\a")) << t.out;
    EXPECT_FALSE(has(t.out, "\x1b]0;")) << t.out;
    EXPECT_EQ(cli({"destroy", "--force", name}).status, 0);
}

/* A log path that leads through a link or to something other than a file
 * is refused: the container's owner may have planted it to read the
 * host's files, or to make the command hang. */
TEST_F(CliExec, LogsRefusesLinksAndSpecialFiles)
{
    const std::string name = sandbox_container_name("lnk");
    ASSERT_EQ(cli({"create", name}).status, 0);
    const std::string dir = sandbox_env("ORVO_SANDBOX") + "/" + name;
    ASSERT_EQ(g_mkdir_with_parents((dir + "/secret").c_str(), 0700), 0);
    const std::string secret = dir + "/secret/shadow";
    ASSERT_TRUE(g_file_set_contents(secret.c_str(), "host-secret\n", -1, nullptr));
    ASSERT_EQ(symlink(secret.c_str(), (dir + "/file-link.log").c_str()), 0);
    ASSERT_EQ(symlink((dir + "/secret").c_str(), (dir + "/dir-link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo.log").c_str(), 0600), 0);

    const struct {
        std::string path;
        std::string cause;
    } cases[] = {
        {dir + "/file-link.log", "it is reached through a symbolic link"},
        {dir + "/dir-link/shadow", "it is reached through a symbolic link"},
        {dir + "/fifo.log", "it is not a regular file"},
    };
    const std::string config = sandbox_container_dir(name) + "/config";
    const std::string original = sandbox_read_file(config);
    for (const auto &c : cases) {
        ASSERT_TRUE(g_file_set_contents(
            config.c_str(), (original + "lxc.console.logfile = " + c.path + "\n").c_str(), -1,
            nullptr));
        cli_result r = cli({"logs", name});
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_FALSE(has(r.out, "host-secret")) << c.path;
        EXPECT_TRUE(has(r.err, "cannot read " + c.path + ": " + c.cause)) << r.err;
    }
    EXPECT_EQ(cli({"destroy", name}).status, 0);
}

/* exec, console and logs only enter or read a container that LXC has:
 * with the store stopped they still work, and still name what is wrong. */
TEST_F(CliStoreDown, ExecAndLogsNeedNoStore)
{
    const std::string name = sandbox_container_name("nst");
    ASSERT_EQ(cli({"create", name}).status, 0);
    console_add(name, false);
    ASSERT_EQ(cli({"start", name}).status, 0);
    console_write(name, "before-the-store-went\\n");
    const std::string console_log = "/var/log/lxc/" + name + ".console.log";
    ASSERT_TRUE(sandbox_wait_until(
        [&] { return has(sandbox_read_file(console_log), "before-the-store-went"); }, 30s));
    ASSERT_NE(sandbox_process_stop(*store_), -1);

    cli_result r = cli({"exec", name, "--", "hostname"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, name + "\n");
    r = cli({"logs", name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "before-the-store-went")) << r.out;
    r = cli({"exec", name, "nosuchcmd"});
    EXPECT_EQ(r.status, 127);
    EXPECT_TRUE(has(r.err, "nosuchcmd: executable file not found")) << r.err;

    const std::string ghost = sandbox_container_name("gst");
    const std::vector<std::vector<std::string>> refused = {
        {"exec", ghost, "true"}, {"logs", ghost}, {"exec", "a b", "true"}, {"logs", "a b"}};
    for (const auto &args : refused) {
        r = cli(args);
        EXPECT_EQ(r.status, 1) << all_words(args);
        EXPECT_TRUE(has(r.err, args[1] == ghost ? "it has not been created (LXC does not know it)"
                                                : ": Invalid container name"))
            << r.err;
    }
    /* Verbs on records still refuse. */
    r = cli({"list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "cannot reach the configuration store")) << r.err;
}

} // namespace
