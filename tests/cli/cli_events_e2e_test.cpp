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

#include <glib.h>
#include <json-glib/json-glib.h>

#include "cli_test_run.h"

using namespace std::chrono_literals;

namespace {

class CliEvents : public CliSandbox {
protected:
    static void SetUpTestSuite() { start(true, false); }
};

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
    explicit events_json(const std::string &tag, const std::vector<std::string> &names = {})
        : file(sandbox_env("ORVO_SANDBOX") + "/events-" + tag)
    {
        std::string command = std::string("exec ") + ORVO_CLI + " events --json";
        for (const std::string &n : names)
            command += " " + n;
        process = sandbox_spawn({"/bin/sh", "-c", command + " >" + file});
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
    /* (container, event, detail) of each line. */
    std::vector<std::array<std::string, 4>> events() const
    {
        std::vector<std::array<std::string, 4>> out;
        for (const std::string &line : lines_in(sandbox_read_file(file))) {
            JsonParser *p = json_parser_new();
            if (json_parser_load_from_data(p, line.c_str(), -1, nullptr)) {
                JsonObject *o = json_node_get_object(json_parser_get_root(p));
                const auto member = [&](const char *m) {
                    return std::string(
                        json_object_has_member(o, m) ? json_object_get_string_member(o, m) : "");
                };
                out.push_back(
                    {member("container"), member("event"), member("cause"), member("time")});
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

} // namespace
