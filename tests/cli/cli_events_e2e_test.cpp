// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_events_e2e_test.cpp: events against what LXC's own monitor reports,
 * through rounds of starts and stops far shorter than any look at LXC
 * could catch, and an init killed from outside.
 */
#include <algorithm>
#include <array>
#include <iostream>
#include <chrono>
#include <map>
#include <memory>

#include <signal.h>
#include <sys/wait.h>

#include <glib.h>
#include <json-glib/json-glib.h>

#include "cli_test_run.h"

using namespace std::chrono_literals;

namespace {

class CliEvents : public CliSandbox {
protected:
    static void SetUpTestSuite() { start(true, false); }
};

class CliEventsSince : public CliSandbox {
protected:
    static void SetUpTestSuite() { start(true, false); }
};

/* Now, in microseconds since the epoch, and as --since takes it. */
int64_t now_us()
{
    return g_get_real_time();
}
std::string rfc3339(int64_t us)
{
    GDateTime *t = g_date_time_new_from_unix_utc(us / G_USEC_PER_SEC);
    GDateTime *exact = g_date_time_add(t, us % G_USEC_PER_SEC);
    gchar *text = g_date_time_format(exact, "%Y-%m-%dT%H:%M:%S.%fZ");
    std::string out = text;
    g_free(text);
    g_date_time_unref(exact);
    g_date_time_unref(t);
    return out;
}
/* A time events printed, in microseconds since the epoch. */
int64_t shown_us(const std::string &text)
{
    GDateTime *t = g_date_time_new_from_iso8601(text.c_str(), nullptr);
    EXPECT_NE(t, nullptr) << text;
    if (!t)
        return 0;
    const int64_t us = g_date_time_to_unix(t) * G_USEC_PER_SEC + g_date_time_get_microsecond(t);
    g_date_time_unref(t);
    return us;
}

std::vector<std::string> lines_in(const std::string &text)
{
    std::vector<std::string> lines;
    size_t from = 0, at;
    while ((at = text.find('\n', from)) != std::string::npos) {
        lines.push_back(text.substr(from, at - from));
        from = at + 1;
    }
    return lines;
}

/* events --json of the names into a file, until stopped. */
struct events_json {
    std::string file;
    sandbox_process process;
    explicit events_json(const std::string &tag, const std::vector<std::string> &names = {},
                         const std::string &options = "")
        : file(sandbox_env("ORVO_SANDBOX") + "/events-" + tag)
    {
        std::string command = std::string("exec ") + ORVO_CLI + " events --json " + options;
        for (const std::string &n : names)
            command += " " + n;
        process = sandbox_spawn({"/bin/sh", "-c", command + " >" + file + " 2>" + file + ".err"});
    }
    void stop_all() { (void)sandbox_process_stop(process); }
    bool ready() const
    {
        return sandbox_wait_until(
            [&] {
                std::string out;
                (void)sandbox_run({sandbox_env("ORVO_VELDRIN"), "watches"}, &out);
                return out.find("/orvo-container/containers/*/* ") != std::string::npos;
            },
            20s);
    }
    /* (container, event, cause, time, value) of each line. */
    std::vector<std::array<std::string, 5>> events() const
    {
        std::vector<std::array<std::string, 5>> out;
        for (const std::string &line : lines_in(sandbox_read_file(file))) {
            JsonParser *p = json_parser_new();
            if (json_parser_load_from_data(p, line.c_str(), -1, nullptr)) {
                JsonObject *o = json_node_get_object(json_parser_get_root(p));
                const auto member = [&](const char *m) {
                    return std::string(
                        json_object_has_member(o, m) ? json_object_get_string_member(o, m) : "");
                };
                out.push_back({member("container"), member("event"), member("cause"),
                               member("time"), member("value")});
            } else {
                ADD_FAILURE() << "not JSON: " << line;
            }
            g_object_unref(p);
        }
        return out;
    }
};

/* What lxc-monitor said of each container: the runs' starts and ends. */
std::map<std::string, std::vector<std::string>> lxc_runs(const std::string &text)
{
    std::map<std::string, std::vector<std::string>> runs;
    std::map<std::string, bool> ran;
    for (const std::string &line : lines_in(text)) {
        const size_t end = line.find("' changed state to [");
        if (line.empty() || line[0] != '\'' || end == std::string::npos)
            continue;
        const std::string name = line.substr(1, end - 1);
        if (line.find("[RUNNING]") != std::string::npos && !ran[name]) {
            runs[name].push_back("started");
            ran[name] = true;
        } else if (line.find("[STOPPED]") != std::string::npos && ran[name]) {
            runs[name].push_back("stopped");
            ran[name] = false;
        }
    }
    return runs;
}

/* 100 rounds of lxc-start and lxc-stop -k of 5 containers from a shell,
 * each round tens of milliseconds, and rounds through the command: every
 * run events shows, once and in order, is one LXC's monitor shows. */
TEST_F(CliEvents, EveryRunOnceAndInOrderAsLxcTellsIt)
{
    std::vector<std::string> names;
    for (int i = 0; i < 5; i++)
        names.push_back(sandbox_container_name("round"));
    std::vector<std::string> create = {"create"};
    create.insert(create.end(), names.begin(), names.end());
    ASSERT_EQ(cli(create).status, 0);

    const std::string monitor_file = sandbox_env("ORVO_SANDBOX") + "/lxc-monitor";
    sandbox_process monitor =
        sandbox_spawn({"/bin/sh", "-c",
                       "exec /usr/bin/lxc-monitor -P " + sandbox_env("ORVO_LXCPATH") +
                           " -n '.*' >" + monitor_file});
    events_json events("rounds");
    ASSERT_TRUE(events.ready());

    // Through the command: 5 rounds of the first container's wish.
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(cli({"start", names[0]}).status, 0);
        ASSERT_EQ(cli({"stop", names[0]}).status, 0);
    }
    // From a shell, the five at once, without the daemon.
    std::string script;
    for (const std::string &n : names)
        script +=
            "(for i in $(seq 100); do lxc-start -n " + n + " && lxc-stop -k -n " + n + "; done) & ";
    script += "wait";
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(run({"/bin/sh", "-c", script}).status, 0);
    const auto spent = std::chrono::steady_clock::now() - began;
    std::cout << "500 shell runs in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(spent).count() << " ms\n";

    const auto done = [&] {
        size_t n = 0;
        for (const auto &e : events.events())
            n += e[1] == "stopped";
        return n >= 505;
    };
    EXPECT_TRUE(sandbox_wait_until(done, 60s));
    events.stop_all();
    (void)sandbox_process_stop(monitor);

    const auto lxc = lxc_runs(sandbox_read_file(monitor_file));
    std::map<std::string, std::vector<std::string>> shown;
    for (const auto &e : events.events())
        if (e[1] == "started" || e[1] == "stopped" || e[1] == "ended" || e[1] == "start failed")
            shown[e[0]].push_back(e[1]);
    for (const std::string &n : names) {
        ASSERT_EQ(lxc.count(n), 1u) << n;
        EXPECT_EQ(lxc.at(n).size(), n == names[0] ? 210u : 200u) << n;
        EXPECT_EQ(shown[n], lxc.at(n)) << n;
    }
    // Times to the millisecond.
    for (const auto &e : events.events())
        EXPECT_TRUE(g_regex_match_simple("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$",
                                         e[3].c_str(), G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT))
            << e[3];
    std::vector<std::string> destroy = {"destroy"};
    destroy.insert(destroy.end(), names.begin(), names.end());
    EXPECT_EQ(cli(destroy).status, 0);
}

/* An init killed from outside ended by itself: "ended", not a requested
 * "stopped", shown within a second; a name filter keeps other containers
 * out. */
TEST_F(CliEvents, AKilledInitEndsWithinASecond)
{
    const std::string name = sandbox_container_name("kill");
    const std::string other = sandbox_container_name("other");
    ASSERT_EQ(cli({"create", name, other}).status, 0);
    events_json events("kill", {name});
    ASSERT_TRUE(events.ready());
    ASSERT_EQ(cli({"start", name, other}).status, 0);
    const std::string pid = lxc_pid(name);
    ASSERT_FALSE(pid.empty());
    GDateTime *at = g_date_time_new_now_utc();
    ASSERT_EQ(run({"/bin/kill", "-9", pid.substr(0, pid.find('\n'))}).status, 0);
    const auto ended = [&] {
        for (const auto &e : events.events())
            if (e[0] == name && e[1] == "ended")
                return true;
        return false;
    };
    EXPECT_TRUE(sandbox_wait_until(ended, 20s));
    for (const auto &e : events.events()) {
        EXPECT_EQ(e[0], name) << "filtered out: " << e[0] << " " << e[1];
        EXPECT_NE(e[1], "stopped");
        if (e[1] != "ended")
            continue;
        GDateTime *shown = g_date_time_new_from_iso8601(e[3].c_str(), nullptr);
        ASSERT_NE(shown, nullptr);
        EXPECT_LT(g_date_time_difference(shown, at), G_USEC_PER_SEC) << e[3];
        g_date_time_unref(shown);
    }
    g_date_time_unref(at);
    events.stop_all();
    EXPECT_EQ(cli({"destroy", "--force", name, other}).status, 0);
}

/* events says when it loses the store or LXC's notifications and when it
 * has them back, and goes on with what follows. */
TEST_F(CliEvents, LossesOfTheStoreAndOfLxcAreTold)
{
    const std::string db = sandbox_env("ORVO_SANDBOX") + "/loss.db";
    daemon_.reset();
    store_ = std::make_unique<sandbox_process>(sandbox_store_start(db));
    daemon_ = std::make_unique<sandbox_process>(sandbox_daemon_start());
    const std::string name = sandbox_container_name("loss");
    ASSERT_EQ(cli({"create", name}).status, 0);
    events_json events("loss");
    ASSERT_TRUE(events.ready());
    const auto shown = [&](const std::string &container, const std::string &what) {
        return sandbox_wait_until(
            [&] {
                for (const auto &e : events.events())
                    if (e[0] == container && e[1] == what)
                        return true;
                return false;
            },
            30s);
    };

    ASSERT_EQ(sandbox_process_stop(*store_), 0);
    EXPECT_TRUE(shown("", "store lost"));
    store_ = std::make_unique<sandbox_process>(sandbox_store_start(db));
    EXPECT_TRUE(shown("", "store back"));
    ASSERT_EQ(cli({"set", name, "description", "after"}).status, 0);
    EXPECT_TRUE(shown(name, "description"));

    // LXC's monitor, the events process's one child.
    std::string children =
        sandbox_read_file("/proc/" + std::to_string(events.process.pid) + "/task/" +
                          std::to_string(events.process.pid) + "/children");
    ASSERT_FALSE(children.empty());
    ASSERT_EQ(kill(std::stoi(children), SIGKILL), 0);
    EXPECT_TRUE(shown("", "lxc lost"));
    EXPECT_TRUE(shown("", "lxc back"));
    ASSERT_EQ(cli({"start", name}).status, 0);
    EXPECT_TRUE(shown(name, "started"));
    events.stop_all();
    EXPECT_EQ(cli({"destroy", "--force", name}).status, 0);
}

/* events --since replays the store's changes since WHEN in order, with
 * their own times, while a writer goes on, then goes on live: every change
 * once, the seam included. A bad WHEN is a usage error. */
TEST_F(CliEventsSince, ReplaysInOrderThenGoesLiveWithNothingTwice)
{
    const cli_result bad = cli({"events", "--since=soon"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("invalid time 'soon' for --since (a duration such as 10s"),
              std::string::npos)
        << bad.err;

    const std::string name = sandbox_container_name("since");
    ASSERT_EQ(cli({"create", name}).status, 0);
    ASSERT_EQ(cli({"set", name, "description", "before"}).status, 0);
    const int64_t when = now_us();
    ASSERT_EQ(cli({"set", name, "description", "one"}).status, 0);
    ASSERT_EQ(cli({"start", name}).status, 0);
    ASSERT_EQ(cli({"stop", name}).status, 0);

    // A writer straight into the store, still writing as events starts.
    const std::string leaf = "/orvo-container/containers/" + name + "/description";
    sandbox_process writer =
        sandbox_spawn({"/bin/sh", "-c",
                       "for i in $(seq 200); do " + sandbox_env("ORVO_VELDRIN") + " set " + leaf +
                           " v$i || exit 1; done"});
    ASSERT_TRUE(sandbox_wait_until(
        [&] {
            std::string out;
            (void)sandbox_run({sandbox_env("ORVO_VELDRIN"), "get", leaf}, &out);
            return out.rfind("v2", 0) == 0 && out.size() > 3; /* v20 and on */
        },
        60s));
    const int64_t started = now_us();
    events_json events("since", {name}, "--since=" + rfc3339(when));
    ASSERT_TRUE(events.ready());
    int status = -1;
    ASSERT_EQ(waitpid(writer.pid, &status, 0), writer.pid);
    writer.pid = -1;
    ASSERT_EQ(status, 0);
    const int64_t live_at = now_us();
    ASSERT_EQ(cli({"set", name, "description", "live"}).status, 0);
    EXPECT_TRUE(sandbox_wait_until(
        [&] {
            for (const auto &e : events.events())
                if (e[4] == "live")
                    return true;
            return false;
        },
        30s));
    events.stop_all();

    std::vector<std::string> want = {"description one", "enabled", "disabled"};
    for (int i = 1; i <= 200; i++)
        want.push_back("description v" + std::to_string(i));
    want.push_back("description live");
    std::vector<std::string> got;
    int64_t previous = when;
    for (const auto &e : events.events()) {
        EXPECT_EQ(e[0], name) << e[1];
        got.push_back(e[1] + (e[4].empty() ? "" : " " + e[4]));
        const int64_t at = shown_us(e[3]);
        EXPECT_GE(at, previous - 1000) << "out of order: " << got.back() << " at " << e[3];
        previous = std::max(previous, at);
        if (e[4] == "one" || e[1] == "enabled")
            EXPECT_LT(at, started) << got.back() << " shown with the time it happened";
        if (e[4] == "live")
            EXPECT_GE(at, live_at - 1000) << e[3];
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(cli({"destroy", name}).status, 0);
}

/* The store keeps each change's time across a clean restart and a kill
 * -9: a replay after them shows the lines a live events showed, times
 * and all. A store whose window no longer reaches back to WHEN says where
 * its history begins. */
TEST_F(CliEventsSince, ReachesBackAcrossStoreRestartsWithTheTimesShownLive)
{
    const std::string db = sandbox_env("ORVO_SANDBOX") + "/since.db";
    daemon_.reset();
    store_ = std::make_unique<sandbox_process>(sandbox_store_start(db));
    daemon_ = std::make_unique<sandbox_process>(sandbox_daemon_start());
    const std::string name = sandbox_container_name("restart");
    const int64_t when = now_us();
    events_json live("restart-live", {name});
    ASSERT_TRUE(live.ready());
    ASSERT_EQ(cli({"create", name}).status, 0);
    ASSERT_EQ(cli({"set", name, "description", "one"}).status, 0);
    ASSERT_EQ(sandbox_process_stop(*store_), 0);
    store_ = std::make_unique<sandbox_process>(sandbox_store_start(db));
    ASSERT_EQ(cli({"set", name, "description", "two"}).status, 0);
    (void)sandbox_process_stop(*store_, SIGKILL);
    store_ = std::make_unique<sandbox_process>(sandbox_store_start(db));
    const auto shows_two = [](const events_json &e) {
        return sandbox_wait_until(
            [&] {
                for (const auto &line : e.events())
                    if (line[4] == "two")
                        return true;
                return false;
            },
            30s);
    };
    ASSERT_TRUE(shows_two(live));
    live.stop_all();
    std::vector<std::array<std::string, 5>> shown;
    for (const auto &e : live.events())
        if (e[0] == name)
            shown.push_back(e);
    ASSERT_EQ(shown.size(), 3u);

    events_json replay("restart-replay", {name}, "--since=" + rfc3339(when));
    ASSERT_TRUE(replay.ready());
    ASSERT_TRUE(shows_two(replay))
        << sandbox_read_file(replay.file) << sandbox_read_file(replay.file + ".err");
    replay.stop_all();
    EXPECT_EQ(replay.events(), shown);

    // A window of a few changes: the first of them is where its history
    // begins.
    ASSERT_EQ(sandbox_process_stop(*store_), 0);
    store_ = std::make_unique<sandbox_process>(sandbox_store_start_at(
        sandbox_env("ORVO_VELDRIND"), sandbox_env("VELDRIN_SOCKET"), db, {"--window", "200"}));
    events_json narrow("restart-narrow", {name}, "--since=" + rfc3339(when));
    ASSERT_TRUE(narrow.ready());
    ASSERT_TRUE(shows_two(narrow));
    narrow.stop_all();
    const auto lines = narrow.events();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0][0], "");
    EXPECT_EQ(lines[0][1], "store changes missed");
    EXPECT_NE(lines[0][2].find("the store holds its changes from "), std::string::npos)
        << lines[0][2];
    EXPECT_EQ(shown_us(lines[0][3]) / 1000, when / 1000) << "told at WHEN";
    EXPECT_EQ(lines.back(), shown.back());
    EXPECT_LT(lines.size(), shown.size() + 1) << "the window holds fewer";
    EXPECT_EQ(cli({"destroy", name}).status, 0);
    ASSERT_EQ(sandbox_process_stop(*store_), 0);
    store_ = std::make_unique<sandbox_process>(sandbox_store_start(db));
}

/* The daemon's last failure of a container joins the replay after the
 * change that asked for the work, when its second is known to be after
 * WHEN; one from before WHEN is left out, and none is told again live. */
TEST_F(CliEventsSince, FailuresKnownToBeAfterWhenJoinTheReplayInTheirPlace)
{
    const std::string old = sandbox_container_name("fold");
    const std::string name = sandbox_container_name("fnew");
    int64_t when = 0;
    {
        template_over failing("echo 'cannot write the root: No space left on device' >&2\nexit 1");
        ASSERT_EQ(cli({"create", old}).status, 1);
        /* WHEN at the start of the next second: the daemon gives a
         * failure's time to the second. */
        when = (now_us() / 1000000 + 1) * 1000000;
        ASSERT_TRUE(sandbox_wait_until([&] { return now_us() >= when; }, 5s, 5ms));
        ASSERT_EQ(cli({"create", name}).status, 1);
    }
    events_json events("failures", {old, name}, "--since=" + rfc3339(when));
    ASSERT_TRUE(events.ready());
    ASSERT_EQ(cli({"set", name, "description", "live"}).status, 0);
    EXPECT_TRUE(sandbox_wait_until(
        [&] {
            for (const auto &e : events.events())
                if (e[4] == "live")
                    return true;
            return false;
        },
        30s));
    events.stop_all();
    std::vector<std::string> got;
    for (const auto &e : events.events()) {
        got.push_back(e[0] + " " + e[1]);
        if (e[1] == "create failed") {
            EXPECT_NE(e[2].find("cannot write the root: No space left on device"),
                      std::string::npos)
                << e[2];
        }
    }
    EXPECT_EQ(got, (std::vector<std::string>{name + " created", name + " create failed",
                                             name + " description"}));
    const auto lines = events.events();
    if (lines.size() == 3) {
        EXPECT_LE(shown_us(lines[0][3]), shown_us(lines[1][3]));
        EXPECT_LE(shown_us(lines[1][3]), shown_us(lines[2][3]));
    }
    (void)cli({"destroy", "--force", old, name});
}

} // namespace
