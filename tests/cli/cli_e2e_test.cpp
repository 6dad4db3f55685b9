// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_e2e_test.cpp: orvo-container as an operator uses it, against the
 * real store, daemon and busybox containers in the test sandbox.
 *
 * The test runs in a network namespace of its own, so that it can make the
 * bridge a bridge group names, and so that LXC's list of running
 * containers holds this sandbox's containers only.
 */
#include <sched.h>
#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include "cli_test_run.h"
#include "sandbox.h"

namespace {

using namespace std::chrono_literals;

/* Owner of a parsed JSON document. */
struct json_doc {
    JsonParser *parser = json_parser_new();
    json_doc() = default;
    json_doc(const json_doc &) = delete;
    json_doc &operator=(const json_doc &) = delete;
    ~json_doc() { g_object_unref(parser); }
    /* The root, or null (with a test failure) when text is not JSON. */
    JsonNode *parse(const std::string &text)
    {
        GError *error = nullptr;
        if (!json_parser_load_from_data(parser, text.c_str(), -1, &error)) {
            ADD_FAILURE() << "not JSON: " << error->message << "\n" << text;
            g_error_free(error);
            return nullptr;
        }
        return json_parser_get_root(parser);
    }
};

/* The object in array whose "name" member is name, or null. */
JsonObject *find_named(JsonArray *array, const std::string &name)
{
    for (guint i = 0; array && i < json_array_get_length(array); i++) {
        JsonObject *o = json_array_get_object_element(array, i);
        if (o && name == json_object_get_string_member(o, "name"))
            return o;
    }
    return nullptr;
}

bool listed(const std::string &name)
{
    cli_result r = cli({"list", "--names"});
    return ("\n" + r.out).find("\n" + name + "\n") != std::string::npos;
}

class CliVerbs : public CliSandbox {
protected:
    static void SetUpTestSuite() { start(true, true); }
};

class CliErrors : public CliSandbox {
protected:
    static void SetUpTestSuite() { start(true, true); }
};

class CliNoDaemon : public CliSandbox {
protected:
    static void SetUpTestSuite() { start(false, true); }
};

/* No store at all: the socket the client tries is not there. */
class CliNoStore : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(sandbox_active()); }
};

class CliAutostart : public CliSandbox {
protected:
    static void SetUpTestSuite() { start(true, true); }
};

class CliOrphans : public CliSandbox {
protected:
    static void SetUpTestSuite() { start(true, true); }
};

class CliDaemonKilled : public CliSandbox {
protected:
    static void SetUpTestSuite() { start(true, true); }
};

class CliForcedStop : public CliSandbox {
protected:
    static void SetUpTestSuite() { start(true, true); }
};

/* The lines of text, without their ends. */
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return lines;
}

/* The index of the first line holding part, or -1. */
long line_with(const std::vector<std::string> &lines, const std::string &part)
{
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].find(part) != std::string::npos)
            return static_cast<long>(i);
    return -1;
}

/* Makes a created container fail to start: its root file system is not
 * there. Its idmapped mount is dropped, whose failure LXC reports without
 * the path. */
void rootfs_break(const std::string &name)
{
    const std::string config = sandbox_container_dir(name) + "/config";
    std::string text;
    for (const std::string &line : lines_of(sandbox_read_file(config)))
        if (line.rfind("lxc.rootfs.options", 0) != 0)
            text += line + "\n";
    text += "lxc.rootfs.path = dir:/nonexistent/" + name + "\n";
    ASSERT_TRUE(g_file_set_contents(config.c_str(), text.c_str(), -1, nullptr));
}

/* "NAME: WHAT" or "NAME: WHAT after N s", one line. */
bool reported(const std::string &out, const std::string &name, const std::string &what)
{
    return g_regex_match_simple(("(^|\\n)" + name + ": " + what + "( after [0-9]+ s)?\\n").c_str(),
                                out.c_str(), G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT);
}

/* The road of one container, each verb's main path and its --json output
 * read back. */
TEST_F(CliVerbs, OneContainerFromCreationToRemoval)
{
    const std::string name = sandbox_container_name("cli");
    const std::string bridge = "br7";
    ASSERT_EQ(run({"/sbin/ip", "link", "add", bridge, "type", "bridge"}).status, 0);

    /* Off a terminal create says what it made, as the other verbs do. */
    cli_result r = cli({"create", name});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(reported(r.out, name, "created")) << r.out;
    EXPECT_EQ(lines_of(r.out).size(), 1u) << r.out;
    EXPECT_EQ(sandbox_lxc_state(name), "STOPPED");

    json_doc list;
    r = cli({"list", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    JsonNode *root = list.parse(r.out);
    ASSERT_TRUE(root && JSON_NODE_HOLDS_ARRAY(root)) << r.out;
    JsonObject *entry = find_named(json_node_get_array(root), name);
    ASSERT_NE(entry, nullptr) << r.out;
    EXPECT_TRUE(json_object_get_boolean_member(entry, "created"));
    EXPECT_FALSE(json_object_get_boolean_member(entry, "enabled"));
    EXPECT_FALSE(json_object_get_boolean_member(entry, "running"));

    /* Each setting written and read back as typed. */
    const std::vector<std::pair<std::string, std::string>> settings = {
        {"description", "web front end"},
        {"area-link", "core"},
        {"bridge-group", "7"},
        {"simulator", "on"},
    };
    for (const auto &[setting, value] : settings) {
        r = cli({"set", name, setting, value});
        ASSERT_EQ(r.status, 0) << setting << ": " << r.err;
        r = cli({"get", name, setting});
        EXPECT_EQ(r.status, 0) << setting << ": " << r.err;
        EXPECT_EQ(r.out, value + "\n") << setting;
    }
    /* The daemon saw the network settings change. */
    EXPECT_TRUE(sandbox_wait_until(
        [&] {
            std::vector<std::string> runs = sandbox_manage_runs();
            auto has = [&](const std::string &run) {
                return std::find(runs.begin(), runs.end(), run) != runs.end();
            };
            return has("bridge " + name) && has("arealink " + name);
        },
        10s));

    r = cli({"start", name});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(sandbox_wait_state(name, "RUNNING", 30s));

    json_doc show;
    r = cli({"show", name, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    root = show.parse(r.out);
    ASSERT_TRUE(root && JSON_NODE_HOLDS_OBJECT(root)) << r.out;
    JsonObject *o = json_node_get_object(root);
    EXPECT_EQ(json_object_get_string_member(o, "name"), name);
    EXPECT_TRUE(json_object_get_boolean_member(o, "enabled"));
    EXPECT_TRUE(json_object_get_boolean_member(o, "created"));
    EXPECT_TRUE(json_object_get_boolean_member(o, "running"));
    EXPECT_STREQ(json_object_get_string_member(o, "description"), "web front end");
    EXPECT_STREQ(json_object_get_string_member(o, "area_link"), "core");
    EXPECT_EQ(json_object_get_int_member(o, "bridge_group"), 7);
    EXPECT_TRUE(json_object_get_boolean_member(o, "simulator"));
    EXPECT_FALSE(json_object_get_boolean_member(o, "area_config"));
    JsonObject *usage = json_object_get_object_member(o, "usage");
    ASSERT_NE(usage, nullptr) << r.out;
    EXPECT_GT(json_object_get_int_member(usage, "cpu_usage_ns"), 0);

    /* What the container itself sees: its own identity from the hook. */
    EXPECT_GT(json_object_get_int_member(o, "pid"), 1);
    EXPECT_GE(json_object_get_int_member(o, "uptime_s"), 0);
    const char *serial = json_object_get_string_member(o, "serial_number");
    const char *mac = json_object_get_string_member(o, "mac_address");
    ASSERT_TRUE(serial && mac) << r.out;
    std::string inside;
    (void)sandbox_run(
        {"/usr/bin/lxc-attach", "-n", name, "--", "cat", "/sys/devices/board00/serialnumber"},
        &inside);
    EXPECT_EQ(serial, inside.substr(0, inside.find('\n')));
    EXPECT_TRUE(json_object_has_member(o, "addresses"));

    r = cli({"show", name});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Status:         running\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Serial number:  " + std::string(serial) + "\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Bridge group:   7 (br7)\n"), std::string::npos) << r.out;

    /* top against the running container, as JSON and as text. */
    json_doc top;
    r = cli({"top", "--once", "--json", "--interval=0.2", "--sort=name"});
    ASSERT_EQ(r.status, 0) << r.err;
    root = top.parse(r.out);
    ASSERT_TRUE(root && JSON_NODE_HOLDS_OBJECT(root)) << r.out;
    o = json_node_get_object(root);
    EXPECT_EQ(json_object_get_int_member(o, "interval_ms"), 200);
    EXPECT_STREQ(json_object_get_string_member(o, "sort"), "name");
    JsonObject *row = find_named(json_object_get_array_member(o, "containers"), name);
    ASSERT_NE(row, nullptr) << r.out;
    EXPECT_GT(json_object_get_int_member(row, "cpu_usage_ns"), 0);
    EXPECT_GE(json_object_get_double_member(row, "cpu_percent"), 0.0);

    r = cli({"top", "--once", "--interval=0.2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n" + name + " "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\x1b"), std::string::npos) << "no terminal codes off a terminal";

    /* On a terminal: TERM=dumb gets plain reports, NO_COLOR the view
     * without highlighting. top ends on SIGINT and gives the terminal back. */
    const struct {
        std::vector<std::string> env;
        bool cursor;
        bool highlight;
    } terminals[] = {
        {{"TERM=dumb", "NO_COLOR"}, false, false},
        {{"TERM=xterm", "NO_COLOR=1"}, true, false},
        {{"TERM=xterm", "NO_COLOR"}, true, true},
    };
    for (const auto &t : terminals) {
        sandbox_terminal_result tr =
            sandbox_run_on_terminal({ORVO_CLI, "top", "--interval=0.2"}, 1500ms, t.env, 30s);
        EXPECT_FALSE(tr.timed_out) << t.env[0];
        EXPECT_TRUE(WIFEXITED(tr.status) && WEXITSTATUS(tr.status) == 0) << t.env[0];
        EXPECT_TRUE(tr.terminal_restored) << t.env[0];
        EXPECT_NE(tr.out.find(name), std::string::npos) << t.env[0] << tr.out;
        EXPECT_EQ(tr.out.find("\x1b[H") != std::string::npos, t.cursor) << t.env[0];
        EXPECT_EQ(tr.out.find("\x1b[7m") != std::string::npos, t.highlight) << t.env[0];
        if (!t.cursor) {
            EXPECT_EQ(tr.out.find('\x1b'), std::string::npos) << t.env[0];
        } else {
            /* The alternate screen is left and the cursor shown again. */
            EXPECT_NE(tr.out.rfind("\x1b[?25h\x1b[?1049l"), std::string::npos) << t.env[0];
        }
    }

    r = cli({"stop", name});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sandbox_wait_state(name, "STOPPED", 70s));
    r = cli({"show", name});
    EXPECT_NE(r.out.find("State:          disabled\n"), std::string::npos) << r.out;

    r = cli({"destroy", name});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(listed(name));
    EXPECT_TRUE(sandbox_wait_until([&] { return sandbox_lxc_state(name).empty(); }, 10s));
}

/* The views that run until interrupted end on ^C alike: status 0, output
 * flushed (events once died of the signal, 130, where top ended with 0). */
TEST_F(CliVerbs, ViewsEndOnInterruptWithStatusZero)
{
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> env;
    } views[] = {
        {{ORVO_CLI, "events"}, {"TERM=xterm"}},
        {{ORVO_CLI, "events", "--json"}, {"TERM=dumb"}},
        {{ORVO_CLI, "top", "--interval=0.2"}, {"TERM=dumb"}},
        {{ORVO_CLI, "top", "--interval=0.2"}, {"TERM=xterm"}},
    };
    for (const auto &v : views) {
        sandbox_terminal_result tr = sandbox_run_on_terminal(v.args, 1500ms, v.env, 30s);
        EXPECT_FALSE(tr.timed_out) << all_words(v.args);
        EXPECT_TRUE(WIFEXITED(tr.status) && WEXITSTATUS(tr.status) == 0)
            << all_words(v.args) << v.env[0] << " status " << tr.status;
        EXPECT_TRUE(tr.terminal_restored) << all_words(v.args);
    }
}

/* On a terminal create shows the seconds that pass, then the outcome. */
TEST_F(CliVerbs, CreateShowsProgressOnATerminal)
{
    const std::string name = sandbox_container_name("tty");
    sandbox_terminal_result r =
        sandbox_run_on_terminal({ORVO_CLI, "create", name}, std::nullopt, {"TERM=xterm"});
    ASSERT_FALSE(r.timed_out);
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out;
    EXPECT_NE(r.out.find("Waiting for " + name + " to be created... "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(name + ": created"), std::string::npos) << r.out;
    EXPECT_EQ(cli({"destroy", name}).status, 0);
}

/* Every refused value is refused with the validator's own words, the
 * exit status 1, and nothing written. */
TEST_F(CliErrors, ValidatorMessagesReachTheUser)
{
    const std::string name = sandbox_container_name("val");
    ASSERT_EQ(cli({"create", name}).status, 0);
    ASSERT_EQ(cli({"set", name, "description", "kept"}).status, 0);

    const std::string prefix = "orvo-container: ";
    /* The library's words stay as they are; a hint names the choices. */
    const std::string no_bridge = "    Hint: no host bridge brN exists; make one (ip link add br0 "
                                  "type bridge), or use none\n";
    const std::string areas =
        "    Hint: the areas that can be linked: core; \"\" clears the link\n";
    /* After a refused name, the rule in words, and what a name that is
     * not plain ASCII is in bytes. */
    const std::string rule =
        "    A name has 2 to 16 bytes: letters, digits, _ and -, not starting with -.\n";
    const std::string trouble = "LXC, host names and the tools around them may not take it.";
    const struct {
        std::vector<std::string> args;
        std::string message;
        std::string hint;
    } cases[] = {
        {{"create", "a"}, "cannot create container a: Invalid container name", rule},
        {{"create", "--", "-ab"}, "cannot create container -ab: Invalid container name", rule},
        {{"create", "abcdefghijklmnopq"},
         "cannot create container abcdefghijklmnopq: Invalid container name: Maximum length "
         "is 16 characters",
         rule},
        {{"show", "a/b"}, "cannot show container a/b: Invalid container name", rule},
        {{"destroy", "a b"}, "cannot destroy container a b: Invalid container name", rule},
        {{"start", "web\n"}, "cannot start container web\\n: Invalid container name", rule},
        /* Nine letters are eighteen bytes. */
        {{"create", "ééééééééé"},
         "cannot create container ééééééééé: Invalid container name: Maximum length is 16 "
         "characters",
         rule + "    This name is not plain ASCII (18 bytes): " + trouble + "\n"},
        /* The validator takes it; create does not. */
        {{"create", "wéb"},
         "cannot create container wéb: the name is not plain ASCII",
         "    " + trouble +
             " Use ASCII letters and digits, _ and - (2 to 16 bytes, not starting with -).\n"},
        {{"create", "w\xd0\xb5"
                    "b"},
         "cannot create container w\xd0\xb5"
         "b: the name is not plain ASCII",
         "    " + trouble +
             " Use ASCII letters and digits, _ and - (2 to 16 bytes, not starting with -).\n"},
        {{"set", name, "area-link", "home"},
         "cannot set area-link of container " + name + ": Area home is the local area",
         areas},
        {{"set", name, "area-link", "nowhere"},
         "cannot set area-link of container " + name + ": Area nowhere does not exist",
         areas},
        {{"set", name, "bridge-group", "4093"},
         "cannot set bridge-group of container " + name + ": Bridge-group 4093 does not exist",
         no_bridge},
        {{"set", name, "bridge-group", "-1"},
         "cannot set bridge-group of container " + name + ": Bridge-group -1 does not exist",
         no_bridge},
        {{"set", name, "description", "bad\xff\xfe"},
         "cannot set description of container " + name + ": the text is not valid UTF-8",
         ""},
        {{"set", name, "description", std::string(129, 'x')},
         "cannot set description of container " + name + ": Description is longer than 128 bytes",
         ""},
    };
    for (const auto &c : cases) {
        cli_result r = cli(c.args);
        EXPECT_EQ(r.status, 1) << all_words(c.args);
        EXPECT_EQ(r.err, prefix + c.message + "\n" + c.hint) << all_words(c.args);
    }
    /* Without the framework's key file no area exists: the message says
     * which file is missing. */
    cli_result r = run({"/usr/bin/env", "ORVO_FRAMEWORK_CONF=/nonexistent/framework.conf", ORVO_CLI,
                        "set", name, "area-link", "core"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, prefix + "cannot set area-link of container " + name +
                         ": Area core does not exist (cannot read the framework's key file "
                         "/nonexistent/framework.conf: No such file or directory)\n");

    EXPECT_EQ(cli({"get", name, "description"}).out, "kept\n");
    EXPECT_EQ(cli({"get", name, "area-link"}).out, "\n");
    EXPECT_EQ(cli({"get", name, "bridge-group"}).out, "\n");
    EXPECT_FALSE(listed("a"));
    EXPECT_FALSE(listed("wéb"));

    /* The bridge hint, followed. */
    ASSERT_EQ(run({"/sbin/ip", "link", "add", "br0", "type", "bridge"}).status, 0);
    r = cli({"set", name, "bridge-group", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cli({"get", name, "bridge-group"}).out, "0\n");
    r = cli({"set", name, "bridge-group", "7"});
    EXPECT_EQ(r.err, prefix + "cannot set bridge-group of container " + name +
                         ": Bridge-group 7 does not exist\n"
                         "    Hint: the bridge groups of this host: 0, or none\n");
    EXPECT_EQ(run({"/sbin/ip", "link", "del", "br0"}).status, 0);

    /* A record with such a name made by other means stays reachable. */
    const std::string made = "wéb" + name.substr(0, 8);
    ASSERT_EQ(
        run({sandbox_env("ORVO_VELDRIN"), "set", sandbox_record(made) + "/description", "by hand"})
            .status,
        0);
    r = cli({"get", made, "description"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "by hand\n");
    EXPECT_EQ(cli({"destroy", made}).status, 0) << r.err;
    EXPECT_EQ(cli({"destroy", name}).status, 0);
}

/* A wrong command line is status 2 with a hint, and changes nothing. */
TEST_F(CliErrors, UsageErrorsExitWithTwo)
{
    const std::string name = sandbox_container_name("use");
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"create"},
        {"show", name, "extra"},
        {"set", name, "colour", "red"},
        {"get", name, "state"},
        {"set", name, "bridge-group", "3x"},
        {"set", name, "simulator", "maybe"},
        {"top", "--sort=size"},
        {"list", "--once"},
    };
    for (const auto &args : cases) {
        cli_result r = cli(args);
        EXPECT_EQ(r.status, 2) << all_words(args) << r.err;
        EXPECT_NE(r.err.find("Try 'orvo-container"), std::string::npos) << all_words(args);
    }
    EXPECT_FALSE(listed(name));
    EXPECT_EQ(cli({"--help"}).status, 0);
    EXPECT_EQ(cli({"top", "--help"}).status, 0);
}

/* Verbs on a container that does not exist fail without leaving a stray
 * record behind, and start refuses a record that LXC does not have. */
TEST_F(CliErrors, MissingContainersAreRefused)
{
    const std::string ghost = sandbox_container_name("gho");
    const std::vector<std::vector<std::string>> cases = {
        {"destroy", ghost},
        {"start", ghost},
        {"stop", ghost},
        {"show", ghost},
        {"get", ghost, "description"},
        {"set", ghost, "simulator", "on"},
    };
    for (const auto &args : cases) {
        cli_result r = cli(args);
        EXPECT_EQ(r.status, 1) << all_words(args);
        EXPECT_EQ(r.err, "orvo-container: cannot " + args[0] + " container " + ghost +
                             ": no such container\n");
    }
    EXPECT_FALSE(listed(ghost));

    /* A record without its container, as a leaf written by hand leaves. */
    const std::string bare = sandbox_container_name("bare");
    ASSERT_EQ(
        run({sandbox_env("ORVO_VELDRIN"), "set", sandbox_record(bare) + "/description", "by hand"})
            .status,
        0);
    cli_result r = cli({"start", bare});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "orvo-container: cannot start container " + bare +
                         ": it has not been created (LXC does not know it)\n"
                         "    Hint: make it with 'orvo-container create " +
                         bare + "'\n");
    EXPECT_EQ(cli({"get", bare, "description"}).out, "by hand\n");
    /* The hint, followed: the record is kept and its container made. */
    r = cli({"create", bare});
    EXPECT_EQ(r.status, 0) << r.err;
    r = cli({"start", bare});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cli({"get", bare, "description"}).out, "by hand\n");

    const std::string twice = sandbox_container_name("two");
    ASSERT_EQ(cli({"create", twice}).status, 0);
    r = cli({"create", twice});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "orvo-container: cannot create container " + twice + ": it already exists\n");
    EXPECT_EQ(cli({"destroy", twice}).status, 0);
    EXPECT_EQ(cli({"destroy", "--force", bare}).status, 0);
}

/* With the daemon down a start would wait out its whole timeout for
 * nothing: it says so at once, and the wish is kept for the daemon. */
TEST_F(CliErrors, StartSaysTheDaemonIsDown)
{
    const std::string name = sandbox_container_name("nod");
    ASSERT_EQ(cli({"create", name}).status, 0);
    ASSERT_NE(sandbox_process_stop(*daemon_, SIGKILL), -1);
    const auto begin = std::chrono::steady_clock::now();
    cli_result r = cli({"start", name});
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("orvo-container: cannot start container " + name +
                              ": orvo_containerd is not running\n    Hint: ",
                          0),
              0u)
        << r.err;
    *daemon_ = sandbox_daemon_start();
    r = cli({"start", name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cli({"destroy", "--force", name}).status, 0);
}

/* A stored value is shown as what it is: a bridge group another program
 * wrote that is not a number is not "unset", and a literal backslash is
 * not an escape. */
TEST_F(CliErrors, StoredValuesAreShownAsTheyAre)
{
    const std::string name = sandbox_container_name("raw");
    ASSERT_EQ(cli({"create", name}).status, 0);
    ASSERT_EQ(
        run({sandbox_env("ORVO_VELDRIN"), "set", sandbox_record(name) + "/bridge-group", "abc"})
            .status,
        0);
    cli_result r = cli({"get", name, "bridge-group"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "abc\n");
    EXPECT_NE(r.err.find("bridge-group of container " + name + " is invalid"), std::string::npos)
        << r.err;
    r = cli({"show", name});
    EXPECT_NE(r.out.find("Bridge group:   abc (invalid"), std::string::npos) << r.out;
    json_doc doc;
    r = cli({"show", name, "--json"});
    JsonNode *root = doc.parse(r.out);
    ASSERT_TRUE(root && JSON_NODE_HOLDS_OBJECT(root)) << r.out;
    JsonObject *o = json_node_get_object(root);
    EXPECT_TRUE(json_object_get_null_member(o, "bridge_group")) << r.out;
    EXPECT_STREQ(json_object_get_string_member(o, "bridge_group_invalid"), "abc") << r.out;

    ASSERT_EQ(cli({"set", name, "description", "a\\nb"}).status, 0);
    EXPECT_EQ(cli({"get", name, "description"}).out, "a\\\\nb\n");
    ASSERT_EQ(cli({"set", name, "description", "a\nb"}).status, 0);
    EXPECT_EQ(cli({"get", name, "description"}).out, "a\\nb\n");
    EXPECT_EQ(cli({"destroy", name}).status, 0);
}

/* Output that cannot be written is a failure, not a success. */
TEST_F(CliErrors, UnwritableOutputFails)
{
    cli_result r = run({"/bin/sh", "-c", std::string("exec ") + ORVO_CLI + " list >/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write standard output"), std::string::npos) << r.err;
    r = run({"/bin/sh", "-c", std::string("exec ") + ORVO_CLI + " list --json >/dev/full"});
    EXPECT_EQ(r.status, 1);
}

/* A running container is not destroyed by a slip: destroy refuses it, and
 * with --force removes it and waits until LXC no longer has it. */
TEST_F(CliVerbs, DestroyRefusesARunningContainerWithoutForce)
{
    const std::string name = sandbox_container_name("guard");
    ASSERT_EQ(cli({"create", name}).status, 0);
    cli_result r = cli({"start", name});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(name + ": running", 0), 0u) << r.out;
    EXPECT_EQ(sandbox_lxc_state(name), "RUNNING") << "start returns once it runs";

    r = cli({"destroy", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "orvo-container: cannot destroy container " + name +
                         ": it is running (stop it first, or use --force)\n");
    EXPECT_TRUE(listed(name));
    EXPECT_EQ(sandbox_lxc_state(name), "RUNNING");

    r = cli({"destroy", "--force", name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(name + ": destroyed"), std::string::npos) << r.out;
    EXPECT_FALSE(listed(name));
    EXPECT_EQ(sandbox_lxc_state(name), "") << "destroy returns once LXC no longer has it";
}

/* A start that fails says so, with what LXC recorded, and its state. */
TEST_F(CliVerbs, StartThatFailsShowsTheCause)
{
    const std::string name = sandbox_container_name("bad");
    ASSERT_EQ(cli({"create", name}).status, 0);
    rootfs_break(name);
    const auto asked = std::chrono::steady_clock::now();
    cli_result r = cli({"start", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("orvo-container: cannot start container " + name +
                              ": it failed to start (LXC state STOPPED)\n",
                          0),
              0u)
        << r.err;
    /* From LXC's log file, or the daemon's account where it keeps LXC's
     * errors of the start itself. */
    EXPECT_TRUE(r.err.find("LXC recorded in /var/log/lxc/" + name + ".error.log:") !=
                    std::string::npos ||
                r.err.find("orvo_containerd recorded at the first attempt:") != std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("/nonexistent/" + name), std::string::npos) << r.err;
    /* The first attempt's cause, then the count: not the later attempts'
     * complaints about what the first left behind. */
    EXPECT_NE(r.err.find("The daemon made 5 attempts"), std::string::npos) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s) << "not the whole timeout";
    EXPECT_EQ(r.err.find("already running"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Address already in use"), std::string::npos) << r.err;
    /* One message: LXC's complaints about the command's own questions
     * during the failing start reach neither the output nor the log. */
    EXPECT_EQ(r.err.find("orvo-container: ", 1), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(" lxc " + name + " "), std::string::npos) << r.err;

    /* Not "stopped" like a container stopped on purpose: failed, with the
     * daemon's account of when and why. */
    r = cli({"list"});
    EXPECT_TRUE(g_regex_match_simple(("\\n" + name + " +enabled +failed ").c_str(), r.out.c_str(),
                                     G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT))
        << r.out;
    r = cli({"show", name});
    EXPECT_NE(r.out.find("Status:         failed\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Last failure:   "), std::string::npos) << r.out;
    json_doc doc;
    r = cli({"show", name, "--json"});
    JsonNode *root = doc.parse(r.out);
    ASSERT_TRUE(root && JSON_NODE_HOLDS_OBJECT(root)) << r.out;
    JsonObject *o = json_node_get_object(root);
    EXPECT_STREQ(json_object_get_string_member(o, "status"), "failed");
    JsonObject *failure = json_object_get_object_member(o, "last_failure");
    ASSERT_NE(failure, nullptr) << r.out;
    EXPECT_STREQ(json_object_get_string_member(failure, "work"), "start");
    EXPECT_EQ(cli({"destroy", name}).status, 0);
}

/* Several names: each is reported, a bad one does not stop the others. */
TEST_F(CliVerbs, SeveralNamesAreEachReported)
{
    const std::string a = sandbox_container_name("ma");
    const std::string b = sandbox_container_name("mb");
    const std::string ghost = sandbox_container_name("mg");
    /* A refused name in the middle: the others are made, and reported. */
    cli_result r = cli({"create", a, "x/y", b});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(reported(r.out, a, "created")) << r.out;
    EXPECT_TRUE(reported(r.out, b, "created")) << r.out;
    EXPECT_EQ(lines_of(r.out).size(), 2u) << r.out;
    EXPECT_EQ(r.err, "orvo-container: cannot create container x/y: Invalid container name\n"
                     "    A name has 2 to 16 bytes: letters, digits, _ and -, not starting with "
                     "-.\n");
    r = cli({"start", a, ghost, b});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "orvo-container: cannot start container " + ghost + ": no such container\n");
    EXPECT_NE(r.out.find(a + ": running"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(b + ": running"), std::string::npos) << r.out;
    r = cli({"stop", a, b});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sandbox_lxc_state(a), "STOPPED");
    EXPECT_EQ(sandbox_lxc_state(b), "STOPPED");
    EXPECT_EQ(cli({"destroy", a, b}).status, 0);
}

/* A creation the daemon fails is reported failed as soon as it has, with
 * the template's own error output (create used to wait its 30 s and then
 * ask whether orvo_containerd ran); the record stays for a retry. */
TEST_F(CliVerbs, CreateThatFailsSaysSoAtOnceWithTheTemplatesWords)
{
    const std::string name = sandbox_container_name("tf");
    {
        template_over failing("echo 'cannot write the root: No space left on device' >&2\nexit 1");
        const auto asked = std::chrono::steady_clock::now();
        cli_result r = cli({"create", name});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("orvo-container: cannot create container " + name +
                                  ": orvo_containerd failed to create it\n",
                              0),
                  0u)
            << r.err;
        EXPECT_NE(r.err.find("cannot write the root: No space left on device"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s) << "not the whole wait";
        EXPECT_TRUE(listed(name));
    }
    cli_result r = cli({"create", name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(reported(r.out, name, "created")) << r.out;
    EXPECT_EQ(cli({"destroy", name}).status, 0);
}

/* create waits as start and stop do: --timeout ends the wait and says what
 * goes on, a second create waits for the same creation, --no-wait returns
 * once the record is written, and a destroy during the wait is said as it
 * happened (it read "the configuration store refused the record"). A slow
 * template holds each creation for a while. */
TEST_F(CliVerbs, CreateWaitsAsTheOtherVerbsDo)
{
    template_over slow("sleep 3\nexec \"$REAL\" \"$@\"");
    const std::string a = sandbox_container_name("cw");
    cli_result r = cli({"create", "--timeout=1", a});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot create container " + a + ": not created after 1 s ("),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(listed(a));
    r = cli({"create", a});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(reported(r.out, a, "created")) << r.out;

    const std::string b = sandbox_container_name("cn");
    r = cli({"create", "--no-wait", b});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, b + ": creation requested\n");
    EXPECT_TRUE(listed(b));
    r = cli({"create", b});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(reported(r.out, b, "created")) << r.out;

    const std::string c = sandbox_container_name("cd");
    cli_result creating;
    std::thread create([&] { creating = cli({"create", c}); });
    EXPECT_TRUE(sandbox_wait_until([&] { return listed(c); }, 10s));
    r = cli({"destroy", c});
    create.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(creating.status, 1);
    EXPECT_EQ(creating.err, "orvo-container: cannot create container " + c +
                                ": its record was removed while it was being created; "
                                "orvo_containerd removes what it made\n");
    EXPECT_EQ(creating.out, "");
    EXPECT_TRUE(sandbox_wait_until([&] { return sandbox_lxc_state(c).empty(); }, 20s));
    EXPECT_EQ(cli({"destroy", a, b}).status, 0);
}

/* A start whose init ends at once is failed once the daemon's start is
 * over and LXC shows the container stopped, naming the init: it used to
 * wait out its whole timeout and show no cause. */
TEST_F(CliVerbs, StartWhoseInitEndsAtOnceSaysSo)
{
    const std::string name = sandbox_container_name("ie");
    ASSERT_EQ(cli({"create", name}).status, 0);
    const std::string config = sandbox_container_dir(name) + "/config";
    ASSERT_TRUE(g_file_set_contents(
        config.c_str(), (sandbox_read_file(config) + "lxc.init.cmd = /bin/false\n").c_str(), -1,
        nullptr));
    const auto asked = std::chrono::steady_clock::now();
    cli_result r = cli({"start", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("orvo-container: cannot start container " + name +
                              ": it stopped right after it started (LXC state STOPPED)\n",
                          0),
              0u)
        << r.err;
    EXPECT_NE(r.err.find("its init (/bin/false) ended at once"), std::string::npos) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s) << "not the whole timeout";
    r = cli({"show", name});
    EXPECT_NE(r.out.find("Status:         failed\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("it stopped by itself after its start at "), std::string::npos) << r.out;
    EXPECT_EQ(cli({"destroy", name}).status, 0);
}

/* A container that ended by itself while its wish is to run shows failed,
 * with the time of its start and the cause, not "stopped" as one stopped
 * through the store; a stop asked for shows stopped again. LXC tells an
 * init killed from outside from an lxc-stop in nothing it keeps, so both
 * show failed. */
TEST_F(CliVerbs, ContainerThatEndedByItselfShowsFailed)
{
    const std::string name = sandbox_container_name("eb");
    ASSERT_EQ(cli({"create", name}).status, 0);
    const std::string listed_as = "\\n" + name + " +enabled +";
    auto list_shows = [&](const std::string &word) {
        const cli_result r = cli({"list"});
        return g_regex_match_simple((listed_as + word + " ").c_str(), r.out.c_str(),
                                    G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT);
    };
    const std::vector<std::vector<std::string>> ends = {
        {"/bin/sh", "-c", "kill -KILL $(/usr/bin/lxc-info -n " + name + " -p -H)"},
        {"/usr/bin/lxc-stop", "-n", name, "-k"},
    };
    for (const auto &end : ends) {
        ASSERT_EQ(cli({"start", name}).status, 0);
        EXPECT_TRUE(list_shows("running"));
        EXPECT_EQ(run(end).status, 0) << all_words(end);
        ASSERT_TRUE(sandbox_wait_state(name, "STOPPED", 20s));
        EXPECT_TRUE(list_shows("failed")) << all_words(end) << cli({"list"}).out;
        json_doc doc;
        const cli_result r = cli({"show", name, "--json"});
        JsonNode *root = doc.parse(r.out);
        ASSERT_TRUE(root && JSON_NODE_HOLDS_OBJECT(root)) << r.out;
        JsonObject *failure =
            json_object_get_object_member(json_node_get_object(root), "last_failure");
        ASSERT_NE(failure, nullptr) << r.out;
        EXPECT_STREQ(json_object_get_string_member(failure, "work"), "run");
        EXPECT_NE(
            std::string(json_object_get_string_member(failure, "cause")).find("stopped by itself"),
            std::string::npos)
            << r.out;
    }
    ASSERT_EQ(cli({"start", name}).status, 0);
    ASSERT_EQ(cli({"stop", name}).status, 0);
    const cli_result r = cli({"list"});
    EXPECT_TRUE(g_regex_match_simple(("\\n" + name + " +disabled +stopped ").c_str(), r.out.c_str(),
                                     G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT))
        << r.out;
    EXPECT_EQ(cli({"destroy", name}).status, 0);
}

/* Two events processes, one printing text and one JSON, each into a file
 * of the sandbox. */
struct events_follower {
    std::string plain_file;
    std::string json_file;
    sandbox_process plain;
    sandbox_process json;

    explicit events_follower(const std::string &tag)
        : plain_file(sandbox_env("ORVO_SANDBOX") + "/events-" + tag),
          json_file(sandbox_env("ORVO_SANDBOX") + "/events-json-" + tag),
          plain(sandbox_spawn(
              {"/bin/sh", "-c", std::string("exec ") + ORVO_CLI + " events >" + plain_file})),
          json(sandbox_spawn(
              {"/bin/sh", "-c", std::string("exec ") + ORVO_CLI + " events --json >" + json_file}))
    {}
    /* True once both watch the store. */
    bool ready() const
    {
        return sandbox_wait_until(
            [&] {
                std::string out;
                (void)sandbox_run({sandbox_env("ORVO_VELDRIN"), "watches"}, &out);
                size_t n = 0;
                for (const std::string &line : lines_of(out))
                    n += line.rfind("/orvo-container/containers/*/* ", 0) == 0;
                return n >= 2;
            },
            10s);
    }
    /* True once both printed an event of the container ("name  what"). */
    bool wait_for(const std::string &name, const std::string &what) const
    {
        return sandbox_wait_until(
            [&] {
                const std::vector<std::string> json = json_events(name);
                return sandbox_read_file(plain_file).find(name + "  " + what) !=
                           std::string::npos &&
                       std::find(json.begin(), json.end(), what) != json.end();
            },
            20s);
    }
    void stop()
    {
        (void)sandbox_process_stop(plain);
        (void)sandbox_process_stop(json);
    }
    std::vector<std::string> plain_lines() const { return lines_of(sandbox_read_file(plain_file)); }
    /* The events of the container in the JSON output, in order. */
    std::vector<std::string> json_events(const std::string &name) const
    {
        std::vector<std::string> events;
        for (const std::string &line : lines_of(sandbox_read_file(json_file))) {
            json_doc doc;
            JsonNode *root = doc.parse(line);
            if (!root || !JSON_NODE_HOLDS_OBJECT(root))
                continue;
            JsonObject *o = json_node_get_object(root);
            EXPECT_TRUE(json_object_has_member(o, "time")) << line;
            if (json_object_get_string_member(o, "container") == name)
                events.push_back(json_object_get_string_member(o, "event"));
        }
        return events;
    }
};

/* events follows a container through creation, start and stop, in order,
 * each line with its time; --json gives one object a line. A clean stop is
 * no failed start, however LXC lists the container while its monitor ends
 * (on a busy machine it read STOPPED while still listed, and events said
 * "start failed" once it left the list): the events processes keep
 * looking until the removal that follows. */
TEST_F(CliVerbs, EventsFollowACreateAStartAndAStop)
{
    const std::string name = sandbox_container_name("ev");
    events_follower events(name);
    ASSERT_TRUE(events.ready());

    ASSERT_EQ(cli({"create", name}).status, 0);
    ASSERT_EQ(cli({"start", name}).status, 0);
    ASSERT_EQ(cli({"stop", name}).status, 0);
    EXPECT_TRUE(events.wait_for(name, "stopped"));
    EXPECT_EQ(cli({"destroy", name}).status, 0);
    EXPECT_TRUE(events.wait_for(name, "removed"));
    events.stop();

    const std::vector<std::string> lines = events.plain_lines();
    const long created = line_with(lines, "  " + name + "  created");
    const long wished = line_with(lines, "  " + name + "  enabled");
    const long started = line_with(lines, "  " + name + "  started");
    const long unwished = line_with(lines, "  " + name + "  disabled");
    const long stopped = line_with(lines, "  " + name + "  stopped");
    EXPECT_GE(created, 0);
    EXPECT_LT(created, wished);
    EXPECT_LT(wished, started);
    // start returns once the container runs, so its start came before the
    // stop was asked for, however soon after it the events process looked.
    EXPECT_LT(started, unwished);
    EXPECT_LT(unwished, stopped);
    for (const std::string &line : lines)
        EXPECT_TRUE(g_regex_match_simple("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?Z  ",
                                         line.c_str(), G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT))
            << line;

    EXPECT_EQ(line_with(lines, "  " + name + "  start failed"), -1)
        << sandbox_read_file(events.plain_file);

    const std::vector<std::string> json = events.json_events(name);
    EXPECT_NE(std::find(json.begin(), json.end(), "started"), json.end());
    EXPECT_NE(std::find(json.begin(), json.end(), "stopped"), json.end());
    EXPECT_EQ(std::find(json.begin(), json.end(), "start failed"), json.end());
}

/* A container LXC lists while it starts is not started until it runs: a
 * start that fails is "start failed", once for the daemon's attempts. */
TEST_F(CliVerbs, EventsTellAFailedStartFromAStart)
{
    const std::string name = sandbox_container_name("evf");
    events_follower events(name);
    ASSERT_TRUE(events.ready());
    ASSERT_EQ(cli({"create", name}).status, 0);
    rootfs_break(name);
    EXPECT_EQ(cli({"start", name}).status, 1);
    EXPECT_TRUE(events.wait_for(name, "start failed"));
    events.stop();

    const std::vector<std::string> lines = events.plain_lines();
    EXPECT_EQ(line_with(lines, "  " + name + "  started"), -1)
        << sandbox_read_file(events.plain_file);
    const long wished = line_with(lines, "  " + name + "  enabled");
    const long failed = line_with(lines, "  " + name + "  start failed");
    EXPECT_LT(wished, failed);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string &l) {
                                return l.find("  " + name + "  start failed") != std::string::npos;
                            }),
              1)
        << sandbox_read_file(events.plain_file);
    const std::vector<std::string> json = events.json_events(name);
    EXPECT_EQ(std::find(json.begin(), json.end(), "started"), json.end());
    EXPECT_EQ(std::count(json.begin(), json.end(), "start failed"), 1);
    EXPECT_EQ(cli({"destroy", name}).status, 0);
}

/* The bytes waiting in the pipe on which the lxc-monitor child of the
 * events process pid writes, -1 when there is no such child: the pipe is
 * opened anew through the child's standard output, so nothing is taken
 * from the events process. */
long events_lxc_pending(pid_t pid)
{
    GDir *dir = g_dir_open("/proc", 0, nullptr);
    if (dir == nullptr)
        return -1;
    long pending = -1;
    while (const char *entry = g_dir_read_name(dir)) {
        const std::string proc = std::string("/proc/") + entry;
        const std::string stat = sandbox_read_file(proc + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.find("(lxc-monitor)") == std::string::npos)
            continue;
        int ppid = 0;
        if (sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) != 1 || ppid != pid)
            continue;
        const int fd = open((proc + "/fd/1").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        int n = 0;
        if (fd >= 0 && ioctl(fd, FIONREAD, &n) == 0)
            pending = n;
        if (fd >= 0)
            (void)::close(fd);
        break;
    }
    g_dir_close(dir);
    return pending;
}

/* Whether none of the pipes, sockets and other event descriptors pid made
 * itself (close-on-exec, as events makes every one; what it inherited it
 * never reads) has anything to read. They are looked at through copies
 * (pidfd_getfd); a signalfd is left out: polled here, it would tell this
 * process's signals. */
bool events_descriptors_quiet(pid_t pid)
{
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return false;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    GDir *d = g_dir_open(dir.c_str(), 0, nullptr);
    bool quiet = d != nullptr;
    while (const char *entry = d ? g_dir_read_name(d) : nullptr) {
        const int target = atoi(entry);
        gchar *link = g_file_read_link((dir + "/" + entry).c_str(), nullptr);
        const std::string what = link ? link : "";
        g_free(link);
        const std::string info = sandbox_read_file(dir + "/../fdinfo/" + entry);
        const size_t flags_at = info.find("flags:");
        const unsigned long flags =
            flags_at == std::string::npos ? 0 : strtoul(info.c_str() + flags_at + 6, nullptr, 8);
        if (target <= STDERR_FILENO || !(flags & O_CLOEXEC) ||
            (what.rfind("pipe:", 0) != 0 && what.rfind("socket:", 0) != 0 &&
             what.rfind("anon_inode:", 0) != 0) ||
            what == "anon_inode:[signalfd]")
            continue;
        const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, target, 0));
        if (copy < 0)
            continue; /* gone since the listing */
        pollfd p{copy, POLLIN, 0};
        if (poll(&p, 1, 0) != 0)
            quiet = false;
        ::close(copy);
    }
    if (d)
        g_dir_close(d);
    ::close(pidfd);
    return quiet;
}

/* Stops pid (SIGSTOP) while it waits in poll() between two turns (a poll
 * that an earlier stop interrupted reads as restart_syscall), with
 * nothing to read: held in the middle of a turn, or with a wakeup already
 * taken, it would go on to take the removal in with that turn's changes
 * while LXC's notes wait for the next one. */
bool events_hold_in_poll(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    for (int attempt = 0; attempt < 500; attempt++) {
        if (kill(pid, SIGSTOP) != 0)
            return false;
        const bool stopped = sandbox_wait_until(
            [&] {
                const std::string stat = sandbox_read_file(proc + "/stat");
                const size_t close = stat.rfind(") ");
                return close != std::string::npos && stat.compare(close + 2, 1, "T") == 0;
            },
            10s);
        long nr = -2;
        if (stopped && sscanf(sandbox_read_file(proc + "/syscall").c_str(), "%ld", &nr) == 1 &&
            (nr == SYS_poll || nr == SYS_ppoll || nr == SYS_restart_syscall) &&
            events_descriptors_quiet(pid))
            return true;
        (void)kill(pid, SIGCONT);
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

/* A stop that LXC shows done before a removal is read is printed before
 * it, however late the events process looks: here it is held (SIGSTOP)
 * from the stop's wish until after the removal. */
TEST_F(CliVerbs, EventsPrintAFinishedStopBeforeTheRemoval)
{
    const std::string name = sandbox_container_name("evr");
    ASSERT_EQ(cli({"create", name}).status, 0);
    ASSERT_EQ(cli({"start", name}).status, 0);
    events_follower events(name);
    ASSERT_TRUE(events.ready());
    /* The container ignores its halt signal, so that the stop is still
     * pending when the events processes are held. */
    const std::string config = sandbox_container_dir(name) + "/config";
    ASSERT_TRUE(g_file_set_contents(
        config.c_str(), (sandbox_read_file(config) + "lxc.signal.halt = SIGHUP\n").c_str(), -1,
        nullptr));
    ASSERT_EQ(cli({"stop", "--no-wait", name}).status, 0);
    ASSERT_TRUE(events.wait_for(name, "disabled"));
    ASSERT_TRUE(sandbox_wait_until(
        [&] {
            return sandbox_read_file(events.plain_file).find(name + "  disabled") !=
                   std::string::npos;
        },
        10s));
    ASSERT_TRUE(events_hold_in_poll(events.plain.pid));
    ASSERT_TRUE(events_hold_in_poll(events.json.pid));
    EXPECT_EQ(run({"/usr/bin/lxc-stop", "-k", "-n", name}).status, 0);
    /* LXC tells its monitors of the stop on its own time: the removal is
     * written once both held processes have LXC's two notes of it waiting,
     * else a busy machine could hand them the removal first. */
    const size_t notes = 2 * ("'" + name + "' changed state to [STOPPING]\n").size() - 1;
    EXPECT_TRUE(sandbox_wait_until(
        [&] {
            return events_lxc_pending(events.plain.pid) >= long(notes) &&
                   events_lxc_pending(events.json.pid) >= long(notes);
        },
        10s))
        << "LXC did not tell the stop to the held events processes";
    EXPECT_EQ(cli({"destroy", name}).status, 0);
    ASSERT_EQ(kill(events.plain.pid, SIGCONT), 0);
    ASSERT_EQ(kill(events.json.pid, SIGCONT), 0);
    EXPECT_TRUE(events.wait_for(name, "removed"));
    events.stop();

    const std::vector<std::string> lines = events.plain_lines();
    const long stopped = line_with(lines, "  " + name + "  stopped");
    const long removed = line_with(lines, "  " + name + "  removed");
    EXPECT_GE(stopped, 0) << sandbox_read_file(events.plain_file);
    EXPECT_LT(stopped, removed) << sandbox_read_file(events.plain_file);
    const std::vector<std::string> json = events.json_events(name);
    const auto json_stopped = std::find(json.begin(), json.end(), "stopped");
    EXPECT_LT(json_stopped, std::find(json.begin(), json.end(), "removed"));
}

/* Every table fits 80 columns, piped or on an 80-column terminal, with
 * the longest names and descriptions: a wrapped row reads as two. */
TEST_F(CliVerbs, TablesFitIn80Columns)
{
    std::string a = sandbox_container_name("wid");
    std::string b = sandbox_container_name("wie");
    a.resize(16, 'x');
    b.resize(16, 'x');
    ASSERT_EQ(cli({"create", a, b}).status, 0);
    ASSERT_EQ(cli({"set", a, "description", std::string(128, 'd')}).status, 0);
    ASSERT_EQ(cli({"start", a, b}).status, 0);

    const auto check = [](const std::string &out, const std::string &what) {
        for (std::string line : lines_of(out)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            EXPECT_LE(line.size(), 80u) << what << ": " << line;
        }
    };
    cli_result r = cli({"list"});
    EXPECT_EQ(r.status, 0);
    check(r.out, "list");
    /* The cut is marked; show has it whole. */
    EXPECT_NE(r.out.find(a + "  enabled   running      ddd"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("d...\n"), std::string::npos) << r.out;
    EXPECT_NE(cli({"show", a}).out.find(std::string(128, 'd')), std::string::npos);
    r = cli({"top", "--once", "--interval=0.1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(b), std::string::npos) << r.out;
    check(r.out, "top --once");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"list"}, {"top", "--once", "--interval=0.1"}}) {
        std::vector<std::string> argv = {ORVO_CLI};
        argv.insert(argv.end(), args.begin(), args.end());
        sandbox_terminal_result t =
            sandbox_run_on_terminal(argv, std::nullopt, {"TERM=xterm"}, 30s);
        EXPECT_NE(t.out.find(a), std::string::npos) << t.out;
        check(t.out, all_words(args) + "on a terminal");
    }
    EXPECT_EQ(cli({"destroy", "--force", a, b}).status, 0);
}

/* show and list --json say whether a container's root is the host's, as
 * its LXC configuration maps the ids; null for one LXC does not have. */
TEST_F(CliVerbs, ShowAndListTellPrivilegedFromUnprivileged)
{
    const std::string privileged = sandbox_container_name("prv");
    const std::string mapped = sandbox_container_name("upr");
    const std::string bare = sandbox_container_name("nop");
    ASSERT_EQ(cli({"create", privileged, mapped}).status, 0);
    ASSERT_EQ(run({sandbox_env("ORVO_VELDRIN"), "set", sandbox_record(bare) + "/description", "x"})
                  .status,
              0);
    /* Each configuration made one kind, whatever the template writes. */
    for (const std::string &name : {privileged, mapped}) {
        const std::string config = sandbox_container_dir(name) + "/config";
        std::string kept;
        for (const std::string &line : lines_of(sandbox_read_file(config)))
            if (line.find("lxc.idmap") == std::string::npos)
                kept += line + "\n";
        if (name == mapped)
            kept += "lxc.idmap = g 0 200000 65536\nlxc.idmap = u 0 100000 65536\n";
        else
            kept += "lxc.idmap = g 0 200000 65536\n"; /* groups alone: root stays the host's */
        ASSERT_TRUE(g_file_set_contents(config.c_str(), kept.c_str(), -1, nullptr));
    }

    cli_result r = cli({"show", privileged});
    EXPECT_TRUE(r.out.find("\nPrivileged:     yes (its root is the host's root)\n") !=
                std::string::npos)
        << r.out;
    r = cli({"show", mapped});
    EXPECT_TRUE(r.out.find("\nPrivileged:     no (its root is host user 100000)\n") !=
                std::string::npos)
        << r.out;
    EXPECT_EQ(cli({"show", bare}).out.find("Privileged:"), std::string::npos);

    json_doc list;
    JsonNode *root = list.parse(cli({"list", "--json"}).out);
    ASSERT_TRUE(root);
    JsonArray *array = json_node_get_array(root);
    const struct {
        std::string name;
        JsonNodeType type;
        bool privileged;
    } cases[] = {
        {privileged, JSON_NODE_VALUE, true},
        {mapped, JSON_NODE_VALUE, false},
        {bare, JSON_NODE_NULL, false},
    };
    for (const auto &c : cases) {
        JsonObject *o = find_named(array, c.name);
        ASSERT_TRUE(o) << c.name;
        JsonNode *member = json_object_get_member(o, "privileged");
        ASSERT_TRUE(member) << c.name;
        EXPECT_EQ(json_node_get_node_type(member), c.type) << c.name;
        if (c.type == JSON_NODE_VALUE)
            EXPECT_EQ(json_node_get_boolean(member), c.privileged) << c.name;
        json_doc one;
        JsonNode *shown = one.parse(cli({"show", "--json", c.name}).out);
        ASSERT_TRUE(shown);
        EXPECT_EQ(json_node_get_node_type(
                      json_object_get_member(json_node_get_object(shown), "privileged")),
                  c.type)
            << c.name;
    }
    EXPECT_EQ(cli({"destroy", privileged, mapped, bare}).status, 0);
}

/* What a record holds never reaches the terminal as control characters;
 * JSON carries it exactly. */
TEST_F(CliVerbs, DescriptionWithEscapesIsShownEscaped)
{
    const std::string name = sandbox_container_name("esc");
    const std::string hostile = "\x1b[31mRED\x1b]0;title\x07\nsecond line";
    const std::string shown = "\\e[31mRED\\e]0;title\\a\\nsecond line";
    ASSERT_EQ(cli({"create", name}).status, 0);
    ASSERT_EQ(cli({"set", name, "description", hostile}).status, 0);

    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"list"}, {"show", name}, {"get", name, "description"}}) {
        cli_result r = cli(args);
        EXPECT_EQ(r.status, 0) << all_words(args);
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << all_words(args);
        EXPECT_EQ(r.out.find('\x07'), std::string::npos) << all_words(args);
        EXPECT_NE(r.out.find(shown), std::string::npos) << all_words(args) << r.out;
    }
    json_doc doc;
    cli_result r = cli({"list", "--json"});
    JsonNode *root = doc.parse(r.out);
    ASSERT_TRUE(root && JSON_NODE_HOLDS_ARRAY(root)) << r.out;
    JsonObject *o = find_named(json_node_get_array(root), name);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(json_object_get_string_member(o, "description"), hostile);
    for (const char *member : {"area_link", "bridge_group", "simulator"})
        EXPECT_TRUE(json_object_has_member(o, member)) << member;

    /* Bytes that are not UTF-8, written past the command: the JSON stays
     * JSON. */
    ASSERT_EQ(run({sandbox_env("ORVO_VELDRIN"), "set", sandbox_record(name) + "/description",
                   "bad\xff\xfe"})
                  .status,
              0);
    json_doc again;
    r = cli({"show", name, "--json"});
    root = again.parse(r.out);
    ASSERT_TRUE(root && JSON_NODE_HOLDS_OBJECT(root)) << r.out;
    EXPECT_EQ(cli({"get", name, "description"}).out, "bad\\xff\\xfe\n");
    EXPECT_EQ(cli({"destroy", name}).status, 0);
}

/* After the daemon and the containers died (a reboot), autostart brings
 * back the enabled containers only and leaves a running one alone. */
TEST_F(CliAutostart, EnabledContainersRunAgain)
{
    const std::string down = sandbox_container_name("down");
    const std::string off = sandbox_container_name("off");
    const std::string up = sandbox_container_name("up");
    ASSERT_EQ(cli({"create", down, off, up}).status, 0);
    ASSERT_EQ(cli({"start", down, up}).status, 0);
    const std::string up_pid = lxc_pid(up);
    ASSERT_FALSE(up_pid.empty());

    ASSERT_NE(sandbox_process_stop(*daemon_, SIGKILL), -1);
    ASSERT_EQ(run({"/usr/bin/lxc-stop", "-k", "-n", down}).status, 0);
    ASSERT_EQ(sandbox_lxc_state(down), "STOPPED");
    *daemon_ = sandbox_daemon_start();

    cli_result r = cli({"autostart"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(down + ": running"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(off), std::string::npos) << r.out;
    EXPECT_EQ(sandbox_lxc_state(down), "RUNNING");
    EXPECT_EQ(sandbox_lxc_state(off), "STOPPED");
    EXPECT_EQ(lxc_pid(up), up_pid) << "a running container is left alone";
    EXPECT_EQ(cli({"destroy", "--force", down, off, up}).status, 0);
}

/* A record pruned while the daemon is stopped leaves its container behind
 * with nothing that names it, as does lxc-create run by hand. list shows
 * such an orphan after the records, the verbs on one container say what it
 * is and what to do, and destroy --force removes it through LXC, a running
 * one too; create gives one a record again. A directory of the LXC path is
 * outside input: its name reaches the terminal escaped, and one that holds
 * no container is no orphan. */
TEST_F(CliOrphans, AreListedExplainedAndRemoved)
{
    const std::string kept = sandbox_container_name("kep");
    const std::string runs = sandbox_container_name("orr");
    const std::string idle = sandbox_container_name("ori");
    ASSERT_EQ(cli({"create", kept, runs}).status, 0);
    ASSERT_EQ(cli({"start", runs}).status, 0);
    ASSERT_NE(sandbox_process_stop(*daemon_), -1);
    ASSERT_EQ(run({sandbox_env("ORVO_VELDRIN"), "prune", sandbox_record(runs)}).status, 0);
    /* As after a boot: a daemon that resumes from where it stopped would
     * carry out the removal itself (daemon.Resume). */
    (void)unlink("/run/orvo_containerd/daemon.positions");
    *daemon_ = sandbox_daemon_start();
    /* One made by LXC's own tool, as an operator might have. */
    ASSERT_EQ(
        run({"/usr/bin/lxc-create", "-n", idle, "-t", "/usr/bin/orvo_container_template"}).status,
        0);
    const std::string odd = "or\x1b]0;x\x07"
                            "d";
    ASSERT_EQ(g_mkdir_with_parents((sandbox_container_dir(odd)).c_str(), 0755), 0);
    ASSERT_TRUE(
        g_file_set_contents((sandbox_container_dir(odd) + "/config").c_str(), "", 0, nullptr));
    const std::string junk = sandbox_container_name("jnk");
    ASSERT_EQ(g_mkdir_with_parents((sandbox_container_dir(junk) + "/rootfs").c_str(), 0755), 0);
    /* LXC's marker alone: a creation cut short before its configuration. */
    const std::string part = sandbox_container_name("orp");
    ASSERT_EQ(g_mkdir_with_parents(sandbox_container_dir(part).c_str(), 0755), 0);
    ASSERT_TRUE(
        g_file_set_contents((sandbox_container_dir(part) + "/partial").c_str(), "", 0, nullptr));

    cli_result r = cli({"list"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> rows = lines_of(r.out);
    const long kept_row = line_with(rows, kept + " ");
    const long runs_row = line_with(rows, runs + " ");
    ASSERT_GE(runs_row, 0) << r.out;
    ASSERT_GE(kept_row, 0) << r.out;
    EXPECT_LT(kept_row, runs_row) << r.out;
    EXPECT_TRUE(g_regex_match_simple(("^" + runs + " +- +orphan").c_str(), rows[runs_row].c_str(),
                                     G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT))
        << rows[runs_row];
    EXPECT_GE(line_with(rows, "or\\e]0;x\\ad "), 0) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(line_with(rows, junk), -1) << r.out;
    EXPECT_NE(r.err.find("Hint: an orphan has no record"), std::string::npos) << r.err;

    json_doc doc;
    r = cli({"list", "--json"});
    JsonNode *root = doc.parse(r.out);
    ASSERT_TRUE(root && JSON_NODE_HOLDS_ARRAY(root)) << r.out;
    JsonArray *array = json_node_get_array(root);
    JsonObject *o = find_named(array, runs);
    ASSERT_NE(o, nullptr) << r.out;
    EXPECT_TRUE(json_object_get_boolean_member(o, "orphan"));
    EXPECT_STREQ(json_object_get_string_member(o, "status"), "orphan");
    EXPECT_TRUE(json_object_get_boolean_member(o, "running"));
    EXPECT_TRUE(json_object_get_boolean_member(o, "created"));
    EXPECT_FALSE(json_object_get_boolean_member(o, "enabled"));
    EXPECT_NE(find_named(array, odd), nullptr) << r.out;
    ASSERT_NE(find_named(array, kept), nullptr) << r.out;
    EXPECT_FALSE(json_object_get_boolean_member(find_named(array, kept), "orphan"));

    /* apply leaves them be, and names them with what removes them. */
    r = cli({"apply"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("orvo-container: container " + runs +
                         " has no record and is left as it "
                         "is\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Hint: 'orvo-container destroy --force or\\e]0;x\\ad " + idle + " " +
                         part + " " + runs + "' removes them through LXC"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(sandbox_lxc_state(runs), "RUNNING");

    EXPECT_FALSE(listed(runs));
    r = cli({"list", "--orphans"});
    // Sorted by bytes: the escape character comes before any letter.
    EXPECT_EQ(r.out, "or\\e]0;x\\ad\n" + idle + "\n" + part + "\n" + runs + "\n");

    const std::string what = ": it has no record (LXC has it, but its record was removed while "
                             "orvo_containerd could not act on it)\n    Hint: ";
    for (const std::string verb : {"show", "stop", "start"}) {
        r = cli({verb, runs});
        EXPECT_EQ(r.status, 1) << verb;
        EXPECT_EQ(r.err, "orvo-container: cannot " + verb + " container " + runs + what +
                             "remove it with 'orvo-container destroy --force " + runs +
                             "', or give it a record again with 'orvo-container create " + runs +
                             "'\n");
    }
    /* Escaped once, as every name on the terminal. */
    r = cli({"destroy", odd});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Hint: 'orvo-container destroy --force or\\e]0;x\\ad' removes it"),
              std::string::npos)
        << r.err;
    r = cli({"destroy", runs});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "orvo-container: cannot destroy container " + runs + what +
                         "'orvo-container destroy --force " + runs +
                         "' removes it through LXC, stopping it first if it runs\n");
    EXPECT_EQ(sandbox_lxc_state(runs), "RUNNING");
    r = cli({"destroy", "--force", junk});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no such container"), std::string::npos) << r.err;
    EXPECT_TRUE(g_file_test(sandbox_container_dir(junk).c_str(), G_FILE_TEST_IS_DIR));
    r = cli({"destroy", "--force", part});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "orvo-container: cannot destroy container " + part +
                         ": LXC does not take it as a container (it has no configuration: its "
                         "creation was cut short)\n    Hint: remove its directory " +
                         sandbox_container_dir(part) + " by hand\n");

    /* That hint, followed. */
    ASSERT_EQ(run({"/bin/rm", "-rf", sandbox_container_dir(part)}).status, 0);
    EXPECT_EQ(cli({"list", "--orphans"}).out.find(part), std::string::npos);

    r = cli({"destroy", "--force", runs});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, runs + ": destroyed\n");
    EXPECT_EQ(sandbox_lxc_state(runs), "");
    EXPECT_FALSE(g_file_test(sandbox_container_dir(runs).c_str(), G_FILE_TEST_EXISTS));

    r = cli({"create", idle});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(listed(idle));
    EXPECT_EQ(cli({"start", idle}).status, 0);
    EXPECT_EQ(cli({"destroy", "--force", kept, idle}).status, 0);
    EXPECT_EQ(sandbox_lxc_state(idle), "");
}

/* A container that ignores its halt signal: stop waits through the
 * daemon's 60 s grace and its forced stop, and says how long it took. */
TEST_F(CliForcedStop, StopWaitsThroughTheForcedStop)
{
    const std::string name = sandbox_container_name("deaf");
    ASSERT_EQ(cli({"create", name}).status, 0);
    const std::string config = sandbox_container_dir(name) + "/config";
    ASSERT_TRUE(g_file_set_contents(
        config.c_str(), (sandbox_read_file(config) + "lxc.signal.halt = SIGHUP\n").c_str(), -1,
        nullptr));
    ASSERT_EQ(cli({"start", name}).status, 0);

    const auto begin = std::chrono::steady_clock::now();
    cli_result r = cli({"stop", name});
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(took, 55s);
    EXPECT_NE(r.out.find(name + ": stopped after 6"), std::string::npos) << r.out;
    EXPECT_EQ(sandbox_lxc_state(name), "STOPPED");

    /* A wait shorter than the grace ends in a failure that names the state. */
    ASSERT_EQ(cli({"start", name}).status, 0);
    r = cli({"stop", name, "--timeout=2"});
    EXPECT_EQ(r.status, 1);
    /* ... and what is still pending, and when. */
    EXPECT_EQ(r.err.rfind("orvo-container: cannot stop container " + name +
                              ": not stopped after 2 s (LXC state RUNNING); the daemon forces "
                              "it off at ",
                          0),
              0u)
        << r.err;
    r = cli({"list"});
    EXPECT_TRUE(g_regex_match_simple(("\\n" + name + " +disabled +stopping ").c_str(),
                                     r.out.c_str(), G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT))
        << r.out;
    EXPECT_NE(cli({"show", name}).out.find("Forced stop:    at "), std::string::npos);

    /* A start while the stop is pending reports the instance that runs
     * after it, not the one the daemon stops first: with the daemon held,
     * the instance about to be stopped is no start. */
    const std::string dying = lxc_pid(name);
    ASSERT_EQ(kill(daemon_->pid, SIGSTOP), 0);
    r = cli({"start", name, "--timeout=3"});
    ASSERT_EQ(kill(daemon_->pid, SIGCONT), 0);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out.find(name + ": running"), std::string::npos) << r.out;
    r = cli({"start", name});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sandbox_lxc_state(name), "RUNNING");
    EXPECT_NE(lxc_pid(name), dying);
    EXPECT_EQ(cli({"destroy", "--force", name}).status, 0);
}

/* Without the store every verb fails with the socket and the reason,
 * never with an empty result. */
TEST_F(CliNoStore, EveryVerbSaysTheStoreIsUnreachable)
{
    const std::string expected =
        "orvo-container: cannot reach the configuration store at " + sandbox_env("VELDRIN_SOCKET") +
        ": No such file or directory\n"
        "    Hint: the configuration store is served by veldrind; check it with 'systemctl "
        "status veldrind'\n";
    const std::vector<std::vector<std::string>> cases = {
        {"list"},
        {"list", "--names"},
        {"list", "--json"},
        {"show", "web1"},
        {"create", "web1"},
        {"start", "web1"},
        {"stop", "web1"},
        {"destroy", "web1"},
        {"get", "web1", "description"},
        {"autostart"},
        {"set", "web1", "simulator", "on"},
    };
    for (const auto &args : cases) {
        cli_result r = cli(args);
        EXPECT_EQ(r.status, 1) << all_words(args);
        EXPECT_EQ(r.err, expected) << all_words(args);
        EXPECT_EQ(r.out, "") << all_words(args);
    }
}

/* Without the daemon nothing makes the container: create says so at once,
 * as start does, and keeps the record for when the daemon runs. */
TEST_F(CliNoDaemon, CreateSaysSoAndKeepsTheRecord)
{
    const std::string name = sandbox_container_name("late");
    const auto asked = std::chrono::steady_clock::now();
    cli_result r = cli({"create", name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("orvo-container: cannot create container " + name +
                              ": orvo_containerd is not running\n",
                          0),
              0u)
        << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s) << "not the whole wait";
    EXPECT_TRUE(listed(name));
}

/* With the daemon killed and containers running (their LXC monitors carry
 * the daemon's name), every verb that needs the daemon names its absence
 * at once, stop --force still does all it says, and each hint given then
 * comes true when followed. */
TEST_F(CliDaemonKilled, EveryVerbSaysSoAtOnceAndEachHintComesTrue)
{
    const std::string runs = sandbox_container_name("run");
    const std::string to_stop = sandbox_container_name("stp");
    const std::string to_start = sandbox_container_name("sta");
    const std::string to_go = sandbox_container_name("gon");
    const std::string forced = sandbox_container_name("frc");
    const std::string late = sandbox_container_name("new");
    ASSERT_EQ(cli({"create", runs, to_stop, to_start, to_go, forced}).status, 0);
    ASSERT_EQ(cli({"start", runs, to_stop, forced}).status, 0);
    const std::string runs_pid = lxc_pid(runs);
    ASSERT_NE(sandbox_process_stop(*daemon_, SIGKILL), -1);

    const std::string down = ": orvo_containerd is not running\n    Hint: ";
    const std::string recorded = "the wish is recorded; start orvo_containerd ('systemctl start "
                                 "orvo_containerd'), then 'orvo-container apply' carries it out\n";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"create", late}, "cannot create container " + late + down + recorded},
        {{"start", to_start}, "cannot start container " + to_start + down + recorded},
        {{"stop", to_stop}, "cannot stop container " + to_stop + down + recorded},
        {{"destroy", to_go},
         "cannot destroy container " + to_go + down +
             "the record is removed and the container is left in LXC; 'orvo-container destroy "
             "--force " +
             to_go + "' removes it now, stopping it first if it runs\n"},
        {{"restart", runs},
         "cannot restart container " + runs + down +
             "nothing was written; start orvo_containerd ('systemctl start orvo_containerd'), "
             "then restart again\n"},
        {{"apply"},
         "cannot apply the records' wishes: orvo_containerd is not running\n    Hint: start "
         "orvo_containerd ('systemctl start orvo_containerd'), then apply again\n"},
    };
    for (const auto &c : cases) {
        const auto asked = std::chrono::steady_clock::now();
        cli_result r = cli(c.args);
        /* At once: not the verb's wait of 30 or 90 s. */
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << all_words(c.args);
        EXPECT_EQ(r.status, 1) << all_words(c.args);
        EXPECT_EQ(r.err, "orvo-container: " + c.err) << all_words(c.args);
    }
    /* --no-wait promised the record alone: written, and the rest said. */
    cli_result r = cli({"stop", "--no-wait", to_stop});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, to_stop + ": stop requested\n");
    EXPECT_EQ(r.err, "orvo-container: orvo_containerd is not running: nothing carries the wish out "
                     "until it runs\n    Hint: " +
                         recorded);
    EXPECT_EQ(lxc_pid(runs), runs_pid) << "restart wrote nothing";
    EXPECT_EQ(sandbox_lxc_state(to_stop), "RUNNING");

    /* LXC stops it: done, and said so, daemon or not. */
    r = cli({"stop", "--force", forced});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, forced + ": stopped\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sandbox_lxc_state(forced), "STOPPED");

    /* Each hint, followed. */
    r = cli({"destroy", "--force", to_go});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sandbox_lxc_state(to_go), "");
    *daemon_ = sandbox_daemon_start();
    r = cli({"apply"});
    EXPECT_EQ(r.status, 0) << r.err;
    /* The outcome, whoever got there first: apply, or a daemon that
     * resumes from the last change it acted on. */
    EXPECT_TRUE(sandbox_wait_until(
        [&] {
            return sandbox_lxc_state(late) == "STOPPED" &&
                   !g_file_test((sandbox_container_dir(late) + "/partial").c_str(),
                                G_FILE_TEST_EXISTS);
        },
        60s, 100ms))
        << cli({"list"}).out;
    EXPECT_TRUE(sandbox_wait_state(to_start, "RUNNING", 60s));
    EXPECT_TRUE(sandbox_wait_state(to_stop, "STOPPED", 60s));
    r = cli({"restart", runs});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sandbox_lxc_state(runs), "RUNNING");
    EXPECT_NE(lxc_pid(runs), runs_pid);
    EXPECT_EQ(cli({"destroy", "--force", runs, to_stop, to_start, forced, late}).status, 0);
}

/* A wait ends once the daemon goes, rather than at its deadline: nothing
 * else would carry the wish out. */
TEST_F(CliDaemonKilled, AWaitEndsWhenTheDaemonGoes)
{
    const std::string name = sandbox_container_name("dea");
    ASSERT_EQ(cli({"create", name}).status, 0);
    /* It ignores its halt signal: the stop waits for the forced one. */
    const std::string config = sandbox_container_dir(name) + "/config";
    ASSERT_TRUE(g_file_set_contents(
        config.c_str(), (sandbox_read_file(config) + "lxc.signal.halt = SIGHUP\n").c_str(), -1,
        nullptr));
    ASSERT_EQ(cli({"start", name}).status, 0);
    const std::string out = sandbox_env("ORVO_SANDBOX") + "/stop-" + name;
    sandbox_process stop =
        sandbox_spawn({"/bin/sh", "-c",
                       std::string("exec ") + ORVO_CLI + " stop " + name + " >" + out + " 2>&1"});
    ASSERT_TRUE(sandbox_wait_until(
        [&] {
            return cli({"show", name}).out.find("Status:         stopping\n") != std::string::npos;
        },
        30s, 100ms));
    ASSERT_NE(sandbox_process_stop(*daemon_, SIGKILL), -1);
    const auto killed = std::chrono::steady_clock::now();
    int status = -1;
    ASSERT_TRUE(sandbox_wait_pid(stop.pid, &status, 60s)) << sandbox_read_file(out);
    stop.pid = -1;
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 10s) << "not the stop's 90 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(sandbox_read_file(out),
              "orvo-container: cannot stop container " + name +
                  ": orvo_containerd stopped running (LXC state RUNNING)\n    Hint: the wish is "
                  "recorded; start orvo_containerd ('systemctl start orvo_containerd'), then "
                  "'orvo-container apply' carries it out\n");
    *daemon_ = sandbox_daemon_start();
    EXPECT_EQ(cli({"destroy", "--force", name}).status, 0);
}

} // namespace
