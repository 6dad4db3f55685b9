// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * status_e2e_test.cpp: what the command tells of a container's failures
 * and its end, from the daemon's status files, against what happened to
 * real containers in the test sandbox: each failure known as new however
 * soon it follows the one before, the time a container ended, the attempts
 * a start made, and a container stopped on request never taken for one
 * that stopped by itself.
 */
#include <signal.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include "cli_test_run.h"
#include "container_status.h"
#include "sandbox.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

class StatusQuickFailures : public CliSandbox {
protected:
    static void SetUpTestSuite() { start(true, true); }
};

/* Its daemon is started by the test, with a clock of its own. */
class StatusClockStep : public CliSandbox {
protected:
    static void SetUpTestSuite() { start(false, true); }
};

class StatusFigures : public CliSandbox {
protected:
    static void SetUpTestSuite() { start(true, true); }
    /* Kills the daemon as a crash would, and starts another after the test. */
    static void daemon_kill() { (void)sandbox_process_stop(*daemon_, SIGKILL); }
    void TearDown() override
    {
        if (daemon_->pid < 0)
            *daemon_ = sandbox_daemon_start();
    }
};

container_status status_of(const std::string &name)
{
    container_status s;
    EXPECT_TRUE(container_status_read(CONTAINER_STATUS_DIR, name, &s)) << name;
    return s;
}

/* Writes a leaf of the record through the store's own command, as a
 * program other than orvo-container would. */
int store_set(const std::string &name, const std::string &leaf, const std::string &value)
{
    return run({sandbox_env("ORVO_VELDRIN"), "set", sandbox_record(name) + "/" + leaf, value})
        .status;
}

/* The container's LXC configuration with line added, or with every line
 * starting with drop removed. */
void config_edit(const std::string &name, const std::string &add, const std::string &drop = "")
{
    const std::string config = sandbox_container_dir(name) + "/config";
    std::string kept;
    for (const std::string &line : sandbox_read_lines(config))
        if (drop.empty() || line.rfind(drop, 0) != 0)
            kept += line + "\n";
    kept += add + "\n";
    ASSERT_TRUE(g_file_set_contents(config.c_str(), kept.c_str(), -1, nullptr));
}

/* The object of a JSON text, with its parser. */
struct json_doc {
    JsonParser *parser = json_parser_new();
    json_doc() = default;
    json_doc(const json_doc &) = delete;
    json_doc &operator=(const json_doc &) = delete;
    ~json_doc() { g_object_unref(parser); }
    JsonObject *object(const std::string &text)
    {
        if (!json_parser_load_from_data(parser, text.c_str(), -1, nullptr)) {
            ADD_FAILURE() << "not JSON: " << text;
            return nullptr;
        }
        JsonNode *root = json_parser_get_root(parser);
        return root && JSON_NODE_HOLDS_OBJECT(root) ? json_node_get_object(root) : nullptr;
    }
};

/* Unix time of an ISO 8601 text as show writes it; 0 when it is none. */
time_t iso_time(const char *text)
{
    GDateTime *t = text ? g_date_time_new_from_iso8601(text, nullptr) : nullptr;
    if (t == nullptr)
        return 0;
    const time_t unix_time = static_cast<time_t>(g_date_time_to_unix(t));
    g_date_time_unref(t);
    return unix_time;
}

/* The number in "... (N attempts)" or "... made N attempts", -1 when the
 * text has none. */
int attempts_in(const std::string &text, const std::string &before, const std::string &after)
{
    const size_t at = text.find(before);
    if (at == std::string::npos)
        return -1;
    const size_t from = at + before.size();
    const size_t to = text.find(after, from);
    return to == std::string::npos ? -1 : atoi(text.substr(from, to - from).c_str());
}

/*
 * Two failures of one container within a second, the first asked for by
 * another program and the second by start: start reports its own at once.
 * With the failure's second as its identity, the second failure looked
 * like the one start had read before it wrote the wish, and start waited
 * out its whole timeout. The container names no LXC log file, so the
 * daemon's account is all that start has to go by (an appliance's template
 * need not give one).
 */
TEST_F(StatusQuickFailures, EachFailureIsReportedAtOnceHoweverSoonAfterTheLast)
{
    const std::string name = sandbox_container_name("qf");
    ASSERT_EQ(cli({"create", name}).status, 0);
    config_edit(name, "lxc.rootfs.path = dir:/nonexistent/" + name, "lxc.log.");
    int same_second = 0;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const container_seq before = status_of(name).seq;
        ASSERT_EQ(store_set(name, "state", "1"), 0);
        ASSERT_TRUE(sandbox_wait_until(
            [&] { return container_status_failed_since(status_of(name), "start", before); }, 60s));
        const container_status first = status_of(name);

        const steady::time_point asked = steady::now();
        const cli_result r = cli({"start", "--timeout", "40", name});
        const auto took = steady::now() - asked;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("orvo-container: cannot start container " + name +
                                  ": it failed to start (LXC state STOPPED)\n",
                              0),
                  0u)
            << r.err;
        EXPECT_LT(took, 20s) << "start did not see its failure:\n" << r.err;
        const container_status second = status_of(name);
        EXPECT_GT(second.failed_seq, first.failed_seq);
        same_second += second.failed_at == first.failed_at;
    }
    // How often the two fell in one second, the case a time cannot tell.
    std::cout << "rounds with both failures in one second: " << same_second << " of 4\n";
    EXPECT_EQ(cli({"destroy", name}).status, 0);
}

/*
 * The daemon's clock stepped back, between a failure and the next start,
 * to the very second of that failure (an appliance with no real-time
 * clock, set again from the network): start reports the new failure at
 * once. With the second as the failure's identity the new failure was the
 * old one, and start waited out its whole timeout. The daemon runs with
 * libfaketime, whose clock the test sets through a file; the host's clock
 * is left alone.
 */
TEST_F(StatusClockStep, FailureAfterTheClockWentBackIsReportedAtOnce)
{
    const std::string faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
    ASSERT_TRUE(g_file_test(faketime.c_str(), G_FILE_TEST_EXISTS)) << "scripts/setup installs it";
    const std::string clock = sandbox_env("ORVO_SANDBOX") + "/daemon-clock";
    ASSERT_TRUE(g_file_set_contents(clock.c_str(), "+0\n", -1, nullptr));
    daemon_ = std::make_unique<sandbox_process>(
        sandbox_daemon_start({"LD_PRELOAD=" + faketime, "FAKETIME_TIMESTAMP_FILE=" + clock,
                              "FAKETIME_NO_CACHE=1", "FAKETIME_DONT_FAKE_MONOTONIC=1", "TZ=UTC"}));

    const std::string name = sandbox_container_name("cs");
    ASSERT_EQ(cli({"create", name}).status, 0);
    config_edit(name, "lxc.rootfs.path = dir:/nonexistent/" + name, "lxc.log.");
    cli_result r = cli({"start", "--timeout", "40", name});
    ASSERT_EQ(r.status, 1) << r.err;
    const container_status first = status_of(name);
    ASSERT_TRUE(container_status_has_failure(first));

    // Back to the second of that failure, and held there.
    char frozen[64];
    const time_t at = first.failed_at;
    struct tm utc {};
    ASSERT_NE(gmtime_r(&at, &utc), nullptr);
    ASSERT_GT(strftime(frozen, sizeof frozen, "%Y-%m-%d %H:%M:%S\n", &utc), 0u);
    ASSERT_TRUE(g_file_set_contents(clock.c_str(), frozen, -1, nullptr));

    const steady::time_point asked = steady::now();
    r = cli({"start", "--timeout", "40", name});
    const auto took = steady::now() - asked;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("orvo-container: cannot start container " + name +
                              ": it failed to start (LXC state STOPPED)\n",
                          0),
              0u)
        << r.err;
    EXPECT_LT(took, 20s) << "start did not see its failure:\n" << r.err;
    const container_status second = status_of(name);
    EXPECT_GT(second.failed_seq, first.failed_seq);
    EXPECT_EQ(second.failed_at, first.failed_at) << "the daemon's clock was not held";

    ASSERT_TRUE(g_file_set_contents(clock.c_str(), "+0\n", -1, nullptr));
    EXPECT_EQ(cli({"destroy", name}).status, 0);
}

/*
 * A container killed some time after its start shows as its last failure
 * the time it ended, not its start's: LXC keeps no time of a container's
 * end, and the command used to show the start's. list says failed.
 */
TEST_F(StatusFigures, KilledContainerShowsWhenItEnded)
{
    const std::string name = sandbox_container_name("kt");
    ASSERT_EQ(cli({"create", name}).status, 0);
    ASSERT_EQ(cli({"start", name}).status, 0);
    const time_t started = status_of(name).started_at;
    ASSERT_NE(started, 0);
    // Long enough after the start that the two times cannot be confused.
    ASSERT_TRUE(sandbox_wait_until([&] { return time(nullptr) >= started + 3; }, 10s));
    const time_t killed = time(nullptr);
    const std::string pid = lxc_pid(name);
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(run({"/bin/kill", "-KILL", pid.substr(0, pid.find('\n'))}).status, 0);
    ASSERT_TRUE(sandbox_wait_state(name, "STOPPED", 30s));
    // The daemon tells it as it happens.
    ASSERT_TRUE(sandbox_wait_until([&] { return status_of(name).ended_seq != 0; }, 10s));

    json_doc doc;
    const cli_result r = cli({"show", name, "--json"});
    JsonObject *o = doc.object(r.out);
    ASSERT_NE(o, nullptr) << r.out;
    EXPECT_STREQ(json_object_get_string_member(o, "status"), "failed");
    JsonObject *failure = json_object_get_object_member(o, "last_failure");
    ASSERT_NE(failure, nullptr) << r.out;
    EXPECT_STREQ(json_object_get_string_member(failure, "work"), "run");
    const time_t failed = iso_time(json_object_get_string_member(failure, "time"));
    EXPECT_GE(failed, killed) << r.out;
    EXPECT_LE(failed, killed + 5) << r.out;
    const cli_result text = cli({"show", name});
    EXPECT_NE(text.out.find("it stopped by itself after its start at "), std::string::npos)
        << text.out;
    EXPECT_EQ(cli({"destroy", name}).status, 0);
}

/*
 * The daemon restarted while a container runs watches its run again, and
 * tells the time it ends; one that ended while no daemon ran is told
 * ended at a time not known, never at the time of its start.
 */
TEST_F(StatusFigures, EndIsToldAcrossADaemonRestart)
{
    const std::string name = sandbox_container_name("dr");
    ASSERT_EQ(cli({"create", name}).status, 0);
    const auto kill_init = [&] {
        const std::string pid = lxc_pid(name);
        ASSERT_FALSE(pid.empty());
        ASSERT_EQ(run({"/bin/kill", "-KILL", pid.substr(0, pid.find('\n'))}).status, 0);
        ASSERT_TRUE(sandbox_wait_state(name, "STOPPED", 30s));
    };

    // Restarted while it runs: its end is seen with its time.
    ASSERT_EQ(cli({"start", name}).status, 0);
    daemon_kill();
    *daemon_ = sandbox_daemon_start();
    const time_t started = status_of(name).started_at;
    ASSERT_TRUE(sandbox_wait_until([&] { return time(nullptr) >= started + 2; }, 10s));
    const time_t killed = time(nullptr);
    kill_init();
    ASSERT_TRUE(sandbox_wait_until([&] { return status_of(name).ended_seq != 0; }, 10s));
    EXPECT_GE(status_of(name).ended_at, killed);

    // Ended while no daemon ran (its monitor gone too): told once one
    // runs, with no time.
    ASSERT_EQ(cli({"start", name}).status, 0);
    daemon_kill();
    kill_init();
    const container_status before = status_of(name);
    ASSERT_NE(before.monitor_pid, 0);
    ASSERT_TRUE(sandbox_wait_until(
        [&] {
            return container_status_process_started(before.monitor_pid) != before.monitor_started;
        },
        30s));
    *daemon_ = sandbox_daemon_start();
    ASSERT_TRUE(sandbox_wait_until([&] { return status_of(name).ended_seq != 0; }, 10s));
    json_doc doc;
    const cli_result r = cli({"show", name, "--json"});
    JsonObject *o = doc.object(r.out);
    ASSERT_NE(o, nullptr) << r.out;
    JsonObject *failure = json_object_get_object_member(o, "last_failure");
    ASSERT_NE(failure, nullptr) << r.out;
    EXPECT_STREQ(json_object_get_string_member(failure, "work"), "run");
    EXPECT_TRUE(json_object_get_null_member(failure, "time")) << r.out;
    const cli_result text = cli({"show", name});
    EXPECT_NE(text.out.find("Last failure:   time not known, run\n"), std::string::npos)
        << text.out;
    EXPECT_EQ(cli({"destroy", name}).status, 0);
}

/*
 * A container the daemon stopped on request, and whose wish is then set to
 * run while the daemon is down (a start by hand with no daemon to act on
 * it), stopped because it was asked to: show says stopped, not that it
 * failed by stopping by itself after its start. With the daemon gone its
 * forced stop no longer counts as pending, which was all that told the
 * request apart.
 */
TEST_F(StatusFigures, ContainerStoppedOnRequestIsNotShownAsEndedByItself)
{
    const std::string name = sandbox_container_name("sr");
    ASSERT_EQ(cli({"create", name}).status, 0);
    ASSERT_EQ(cli({"start", name}).status, 0);
    ASSERT_EQ(cli({"stop", name}).status, 0);
    ASSERT_TRUE(sandbox_wait_state(name, "STOPPED", 30s));
    daemon_kill();
    ASSERT_EQ(store_set(name, "state", "1"), 0);

    const cli_result r = cli({"show", name});
    EXPECT_NE(r.out.find("Status:         stopped\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("stopped by itself"), std::string::npos) << r.out;
    const cli_result list = cli({"list"});
    EXPECT_TRUE(g_regex_match_simple(("\\n" + name + " +enabled +stopped ").c_str(),
                                     list.out.c_str(), G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT))
        << list.out;
    // Back, the daemon carries out the wish recorded meanwhile: it starts.
    *daemon_ = sandbox_daemon_start();
    EXPECT_EQ(cli({"destroy", "--force", name}).status, 0);
}

/*
 * A start whose every attempt fails: each retry began once LXC had let go
 * of the attempt before, so every attempt failed on the real cause (none
 * "appears to be already running", which a retry begun within a
 * millisecond of the one before met), and start and show give the same
 * count, the daemon's.
 */
TEST_F(StatusFigures, AttemptsAreRealAndCountedAlikeByStartAndShow)
{
    const std::string name = sandbox_container_name("ba");
    ASSERT_EQ(cli({"create", name}).status, 0);
    config_edit(name, "lxc.rootfs.path = dir:/nonexistent/" + name);
    const std::string log = "/var/log/lxc/" + name + ".error.log";
    const size_t logged_before = sandbox_read_file(log).size();

    const cli_result r = cli({"start", name});
    EXPECT_EQ(r.status, 1);
    const int told = attempts_in(r.err, "The daemon made ", " attempts");
    EXPECT_EQ(told, 5) << r.err;
    const cli_result shown = cli({"show", name});
    EXPECT_EQ(attempts_in(shown.out, ", start (", " attempts)"), told) << shown.out;

    const std::string lines = sandbox_read_file(log).substr(logged_before);
    EXPECT_EQ(lines.find("already running"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("Address already in use"), std::string::npos) << lines;
    // Each attempt's monitor met the missing root itself and gave up.
    const std::string gave_up = "Failed to spawn container \"" + name + "\"";
    size_t met = 0;
    for (size_t at = lines.find(gave_up); at != std::string::npos; at = lines.find(gave_up, at + 1))
        ++met;
    EXPECT_GE(met, 5u) << lines;
    EXPECT_EQ(cli({"destroy", name}).status, 0);
}

/*
 * A failed attempt whose monitor takes seconds to wind up (a post-stop
 * hook that takes its time): the retries wait for it, the log stays quiet
 * meanwhile, and start waits for the daemon's last attempt rather than
 * taking the quiet for the end of the attempts.
 */
TEST_F(StatusFigures, SlowToLetGoAttemptsAreWaitedFor)
{
    const std::string name = sandbox_container_name("sl");
    ASSERT_EQ(cli({"create", name}).status, 0);
    config_edit(name, "lxc.rootfs.path = dir:/nonexistent/" + name);
    config_edit(name, "lxc.hook.post-stop = /bin/sh -c 'sleep 2'");
    const cli_result r = cli({"start", "--timeout", "60", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(attempts_in(r.err, "The daemon made ", " attempts"), 5) << r.err;
    const container_status s = status_of(name);
    EXPECT_EQ(s.failed_attempts, 5);
    EXPECT_TRUE(s.work.empty()) << "start returned while the daemon still tried";
    EXPECT_EQ(cli({"destroy", name}).status, 0);
}

/*
 * An init that ends at once: whether LXC takes the start or not, start and
 * show agree on what happened and on the attempts.
 */
TEST_F(StatusFigures, InitThatEndsAtOnceIsToldAlikeByStartAndShow)
{
    const std::string name = sandbox_container_name("bi");
    ASSERT_EQ(cli({"create", name}).status, 0);
    config_edit(name, "lxc.init.cmd = /bin/false");
    const cli_result r = cli({"start", name});
    EXPECT_EQ(r.status, 1);
    const cli_result shown = cli({"show", name});
    EXPECT_NE(shown.out.find("Status:         failed\n"), std::string::npos) << shown.out;
    if (r.err.find("it stopped right after it started") != std::string::npos) {
        EXPECT_NE(shown.out.find("stopped by itself"), std::string::npos) << shown.out;
    } else {
        const int told = attempts_in(r.err, "The daemon made ", " attempts");
        const int counted = attempts_in(shown.out, ", start (", " attempts)");
        EXPECT_EQ(told, counted) << r.err << shown.out;
    }
    EXPECT_EQ(cli({"destroy", name}).status, 0);
}

} // namespace
