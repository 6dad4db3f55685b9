// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * The area-link tool as the appliance runs it: the shipped binary, the real
 * orvod on its socket, the sandbox's own /flash and framework key file.
 * Each test has its own socket directory, record and container name.
 */
#include "resource_rilo_api.h"
#include "rilo.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view USAGE_TEXT =
    "\nUsage:\n    add <container-name> <ifname> (<area-name> <vlan-id>)\n"
    "    remove <container-name> <ifname\n    cleanup <ifname>\n";

void write_file(const fs::path &path, std::string_view text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// The request orvod records for a run of the tool with args (add or remove
// of "lo", add with area "core" and VLAN 5).
std::string expected_request(const std::vector<std::string> &args)
{
    if (args[0] != "add")
        return "6 RemoveLink ifname=\"lo\"\n";
    return args.size() == 3 ? "5 SetLink ifname=\"lo\" link_type=1\n"
                            : "5 SetLink ifname=\"lo\" link_type=3 "
                              "area_link={area_name=\"core\" vlan_id=5}\n";
}

// One run of the tool: how it ended and what it wrote.
struct tool_result {
    int status = -1; // wait status
    std::string out;
    std::string err;
    std::chrono::milliseconds took{};
};

// Runs the tool with args and env (extra "NAME=value" entries), its output
// collected in files of dir. With signo, sends it signo after delay.
tool_result tool_run(const fs::path &dir, const std::vector<std::string> &args,
                     const std::vector<std::string> &env, int signo = 0,
                     std::chrono::milliseconds delay = 0ms)
{
    std::vector<std::string> argv{sandbox_env("ORVO_HOST_CONFIG")};
    argv.insert(argv.end(), args.begin(), args.end());
    const fs::path out = dir / "tool.out", err = dir / "tool.err";
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        for (const std::string &e : env)
            putenv(const_cast<char *>(e.c_str()));
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
            _exit(127);
        std::vector<char *> raw;
        for (const std::string &a : argv)
            raw.push_back(const_cast<char *>(a.c_str()));
        raw.push_back(nullptr);
        execv(raw[0], raw.data());
        _exit(127);
    }
    tool_result run;
    if (pid < 0)
        return run;
    if (signo != 0) {
        std::this_thread::sleep_for(delay);
        kill(pid, signo);
    }
    waitpid(pid, &run.status, 0);
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    run.out = sandbox_read_file(out);
    run.err = sandbox_read_file(err);
    return run;
}

bool exited_with(int status, int code)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

class HostConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sandbox_active()) << "run through sandbox-run";
        dir_ = fs::path(sandbox_env("ORVO_SANDBOX")) / ("hc-" + sandbox_container_name("t"));
        fs::create_directories(dir_ / "rilo");
        env_ = {"RILO_SOCKET_DIR=" + (dir_ / "rilo").string()};
        // The test process calls the RPC library itself in some tests.
        setenv("RILO_SOCKET_DIR", (dir_ / "rilo").c_str(), 1);
        name_ = sandbox_container_name("hc");
        flashfs_ = fs::path("/flash/containers") / name_ / "flashfs";
        fs::create_directories(flashfs_);
        file_ = flashfs_ / ".area_config";
    }
    void TearDown() override
    {
        orvod_ = {};
        fs::remove_all(fs::path("/flash/containers") / name_);
        fs::remove_all(dir_);
        unsetenv("RILO_SOCKET_DIR");
    }

    void start_orvod()
    {
        orvod_ = sandbox_spawn({sandbox_env("ORVOD"), "--record", record_path().string()}, env_);
        ASSERT_TRUE(sandbox_wait_until(
            [] { return rilo_client_unix_server_ready(&cml_orvo__resource__descriptor) == 0; },
            5s));
    }
    fs::path record_path() const { return dir_ / "record"; }
    std::string record() const { return sandbox_read_file(record_path()); }
    tool_result run(const std::vector<std::string> &args, std::vector<std::string> env = {})
    {
        env.insert(env.begin(), env_.begin(), env_.end());
        return tool_run(dir_, args, env);
    }

    fs::path dir_;
    std::vector<std::string> env_;
    std::string name_;
    fs::path flashfs_;
    fs::path file_;
    sandbox_process orvod_;
};

TEST_F(HostConfig, AddWritesEitherLayoutAndSetsTheLink)
{
    start_orvod();
    struct test_case {
        std::vector<std::string> args; // after the container name
        std::string file;
        std::string request;
    };
    const std::string host = "CONTAINER_HOSTNAME=" + name_ + "\nNETWORK_NAME=net1\n";
    const test_case cases[] = {
        {{"lo"},
         host + "CONTAINER_LINK=y\nSECURE_MODE=0\n",
         "5 SetLink ifname=\"lo\" link_type=1\n"},
        {{"lo", "core", "100"},
         host + "CONTROLLER_AREA_NAME=home\nCONTROLLER_AREA_ID=1\nCONTAINER_AREA_NAME=core\n"
                "CONTAINER_AREA_ID=5\nSECURE_MODE=0\nAREA_PASSWORD=\"8 secret\"\n",
         "5 SetLink ifname=\"lo\" link_type=3 area_link={area_name=\"core\" vlan_id=100}\n"},
        {{"lo", "home", "7"},
         host + "CONTROLLER_AREA_NAME=home\nCONTROLLER_AREA_ID=1\nCONTAINER_AREA_NAME=home\n"
                "CONTAINER_AREA_ID=1\nSECURE_MODE=0\n",
         "5 SetLink ifname=\"lo\" link_type=3 area_link={area_name=\"home\" vlan_id=7}\n"},
        // Back to the short layout: the longer file before it is emptied first.
        {{"lo"},
         host + "CONTAINER_LINK=y\nSECURE_MODE=0\n",
         "5 SetLink ifname=\"lo\" link_type=1\n"},
    };
    std::string requests;
    for (const test_case &c : cases) {
        std::vector<std::string> args{"add", name_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const tool_result r = run(args);
        EXPECT_TRUE(exited_with(r.status, 0)) << c.request;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(sandbox_read_file(file_), c.file);
        requests += c.request;
        EXPECT_EQ(record(), requests);
    }
    // The file holds the area password: its owner's alone.
    struct stat st;
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HostConfig, VlanIdIsTakenByItsLeadingNumberAndRangeChecked)
{
    start_orvod();
    struct test_case {
        const char *vlan;
        int sent; // 0: refused before any file step or request
    };
    const test_case cases[] = {
        {"2", 2},
        {"4094", 4094},
        {"100abc", 100},
        {"  100", 100},
        {"+9", 9},
        {"1", 0},
        {"4095", 0},
        {"0", 0},
        {"abc", 0},
        {"", 0},
        {"-5", 0},
        {"4294967298", 0},
        {"99999999999999999999", 0},
    };
    for (const test_case &c : cases) {
        fs::remove(file_);
        write_file(record_path(), ""); // orvod keeps appending to the same file
        const tool_result r = run({"add", name_, "lo", "core", c.vlan});
        if (c.sent == 0) {
            EXPECT_TRUE(exited_with(r.status, 1)) << c.vlan;
            EXPECT_EQ(r.out, "") << c.vlan;
            EXPECT_FALSE(fs::exists(file_)) << c.vlan;
            EXPECT_EQ(record(), "") << c.vlan;
        } else {
            EXPECT_TRUE(exited_with(r.status, 0)) << c.vlan;
            EXPECT_TRUE(fs::exists(file_)) << c.vlan;
            EXPECT_EQ(record(),
                      "5 SetLink ifname=\"lo\" link_type=3 area_link={area_name=\"core\" vlan_id=" +
                          std::to_string(c.sent) + "}\n")
                << c.vlan;
        }
    }
}

TEST_F(HostConfig, UnknownAreaOrNamelessLocalAreaWritesNoFileButStillAsks)
{
    start_orvod();
    const fs::path nameless = dir_ / "nameless.conf";
    write_file(nameless, "[framework]\nnetwork-name=net1\nlocal-area-id=9\n[area core]\nid=5\n");
    struct test_case {
        const char *area;
        std::string conf; // empty: the sandbox's
    };
    const test_case cases[] = {{"nowhere", ""}, {"core", nameless.string()}};
    for (const test_case &c : cases) {
        write_file(file_, "earlier\n");
        std::vector<std::string> env;
        if (!c.conf.empty())
            env.push_back("ORVO_FRAMEWORK_CONF=" + c.conf);
        write_file(record_path(), ""); // orvod keeps appending to the same file
        const tool_result r = run({"add", name_, "lo", c.area, "12"}, env);
        EXPECT_TRUE(exited_with(r.status, 0)) << c.area;
        EXPECT_EQ(sandbox_read_file(file_), "earlier\n") << c.area;
        EXPECT_EQ(record(), "5 SetLink ifname=\"lo\" link_type=3 area_link={area_name=\"" +
                                std::string(c.area) + "\" vlan_id=12}\n");
    }
    fs::remove(file_);
    const tool_result r = run({"add", name_, "lo", "nowhere", "12"});
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_FALSE(fs::exists(file_));
}

TEST_F(HostConfig, RemoveEmptiesWithoutCreatingAndCleanupTouchesNoFile)
{
    start_orvod();
    ASSERT_TRUE(exited_with(run({"add", name_, "lo"}).status, 0));
    tool_result r = run({"remove", name_, "lo"});
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.out + r.err, "");
    ASSERT_TRUE(fs::exists(file_));
    EXPECT_EQ(fs::file_size(file_), 0u);

    fs::remove(file_);
    r = run({"remove", name_, "lo"});
    EXPECT_TRUE(exited_with(r.status, 1)); // orvod no longer holds a link on lo
    EXPECT_EQ(r.out, "Failed to set link: cannot remove link on lo: no link on this interface\n");
    EXPECT_FALSE(fs::exists(file_));

    write_file(file_, "kept\n");
    ASSERT_TRUE(exited_with(run({"add", "other", "lo"}).status, 0));
    r = run({"cleanup", "lo"});
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(sandbox_read_file(file_), "kept\n");
    EXPECT_EQ(record(), "5 SetLink ifname=\"lo\" link_type=1\n"
                        "6 RemoveLink ifname=\"lo\"\n"
                        "6 RemoveLink ifname=\"lo\"\n"
                        "5 SetLink ifname=\"lo\" link_type=1\n"
                        "6 RemoveLink ifname=\"lo\"\n");
}

TEST_F(HostConfig, UsageErrorsActOnNothing)
{
    start_orvod();
    const std::string fits(
        511 - std::string_view("/flash/containers///flashfs/.area_config").size(), 'n');
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"ADD", name_, "lo"},
        {"-h"},
        {"help"},
        {"add", name_},
        {"add", name_, "lo", "core"},
        {"add", name_, "lo", "core", "10", "x"},
        {"remove", name_},
        {"remove", name_, "lo", "x"},
        {"cleanup"},
        {"cleanup", "lo", "x"},
        {"add", "", "lo"},
        {"add", ".", "lo"},
        {"add", "..", "lo", "core", "10"},
        {"remove", "../" + name_, "lo"},
        {"add", name_ + "/flashfs", "lo"},
        {"add", fits + "n", "lo"},
    };
    for (const auto &args : cases) {
        const tool_result r = run(args);
        std::string line;
        for (const auto &a : args)
            line += a + " ";
        EXPECT_TRUE(exited_with(r.status, 1)) << line;
        EXPECT_EQ(r.err, USAGE_TEXT) << line;
        EXPECT_EQ(r.out, "") << line;
    }
    EXPECT_EQ(record(), "");
    EXPECT_TRUE(fs::is_empty(flashfs_));

    // The longest name whose path fits is a name like any other (the file
    // system refuses the directory; the request still goes).
    const tool_result r = run({"add", fits, "lo"});
    EXPECT_TRUE(exited_with(r.status, 0));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(record(), "5 SetLink ifname=\"lo\" link_type=1\n");
}

TEST_F(HostConfig, RefusedRequestIsPrintedAndLeavesTheFile)
{
    start_orvod();
    const tool_result r = run({"add", name_, "nosuch0"});
    EXPECT_TRUE(exited_with(r.status, 1));
    EXPECT_EQ(r.out, "Failed to set link: cannot set link on nosuch0: no such interface\n");
    EXPECT_EQ(sandbox_read_file(file_),
              "CONTAINER_HOSTNAME=" + name_ +
                  "\nNETWORK_NAME=net1\nCONTAINER_LINK=y\nSECURE_MODE=0\n");
}

// A server of the test's own that refuses every call with status 7 and no text.
int refuse_without_text(void *, unsigned, const ProtobufCMessage *, ProtobufCBuffer *reply)
{
    CmlOrvo__Reply answer = CML_ORVO__REPLY__INIT;
    answer.status = 7;
    protobuf_c_message_pack_to_buffer(&answer.base, reply);
    return 0;
}

TEST_F(HostConfig, RefusalWithoutTextPrintsAnEmptyText)
{
    const int listener = rilo_server_unix_listen(&cml_orvo__resource__descriptor);
    ASSERT_GE(listener, 0);
    const int stop = eventfd(0, EFD_CLOEXEC);
    std::thread server([&] {
        rilo_server_run(listener, &cml_orvo_resource_rilo_api_descriptor, refuse_without_text,
                        nullptr, stop);
    });
    const tool_result r = run({"cleanup", "lo"});
    const std::uint64_t one = 1;
    EXPECT_EQ(write(stop, &one, sizeof one), 8);
    server.join();
    close(stop);
    close(listener);
    EXPECT_TRUE(exited_with(r.status, 1));
    EXPECT_EQ(r.out, "Failed to set link: \n");
}

TEST_F(HostConfig, AbsentDaemonIsAwaitedFiveSecondsThenFailsQuietly)
{
    const tool_result r = run({"cleanup", "lo"});
    EXPECT_TRUE(exited_with(r.status, 1));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_GE(r.took, 4900ms);
    EXPECT_LT(r.took, 8000ms);
}

TEST_F(HostConfig, DaemonReadyDuringTheWaitIsUsedAtOnce)
{
    std::thread late([this] {
        std::this_thread::sleep_for(1500ms);
        start_orvod();
    });
    const tool_result r = run({"add", name_, "lo"});
    late.join();
    EXPECT_TRUE(exited_with(r.status, 0)) << r.out;
    // Ready at the third or fourth check; sleeping out all five takes 5 s.
    EXPECT_LT(r.took, 4500ms);
    EXPECT_EQ(record(), "5 SetLink ifname=\"lo\" link_type=1\n");
}

TEST_F(HostConfig, SignalDuringTheWaitEndsWithStatusZeroAndNothingPrinted)
{
    for (int signo : {SIGINT, SIGTERM}) {
        std::vector<std::string> env = env_;
        const tool_result r = tool_run(dir_, {"add", name_, "lo"}, env, signo, 1200ms);
        EXPECT_TRUE(exited_with(r.status, 0)) << signo;
        EXPECT_EQ(r.out + r.err, "") << signo;
        EXPECT_LT(r.took, 3000ms) << signo;
    }
}

TEST_F(HostConfig, PlantedSymbolicLinksAreNotFollowed)
{
    start_orvod();
    // Targets out of the container root, and one inside it: another
    // container's file, reached by a relative link.
    const fs::path host_file = dir_ / "host-file";
    const fs::path elsewhere = dir_ / "elsewhere";
    const std::string neighbour = sandbox_container_name("nb");
    const fs::path neighbour_flashfs = fs::path("/flash/containers") / neighbour / "flashfs";
    fs::create_directories(elsewhere);
    fs::create_directories(neighbour_flashfs);
    const fs::path neighbour_file = neighbour_flashfs / ".area_config";
    struct test_case {
        const char *what;
        std::vector<std::string> args;
        fs::path link;   // what is planted as a link
        fs::path target; // where it points
    };
    const fs::path to_neighbour_dir = fs::path("../..") / neighbour / "flashfs";
    const test_case cases[] = {
        {"add, file linked out", {"add", name_, "lo"}, file_, host_file},
        {"add with area, file linked out", {"add", name_, "lo", "core", "5"}, file_, host_file},
        {"remove, file linked out", {"remove", name_, "lo"}, file_, host_file},
        {"add, directory linked out", {"add", name_, "lo"}, flashfs_, elsewhere},
        {"remove, directory linked out", {"remove", name_, "lo"}, flashfs_, elsewhere},
        {"add, file linked to a neighbour",
         {"add", name_, "lo"},
         file_,
         fs::path("../..") / neighbour / "flashfs/.area_config"},
        {"remove, directory linked to a neighbour",
         {"remove", name_, "lo"},
         flashfs_,
         to_neighbour_dir},
    };
    std::string requests;
    for (const test_case &c : cases) {
        for (const fs::path &victim : {host_file, elsewhere / ".area_config", neighbour_file})
            write_file(victim, "host data\n");
        fs::remove_all(flashfs_);
        if (c.link == flashfs_) {
            fs::create_directory_symlink(c.target, flashfs_);
        } else {
            fs::create_directories(flashfs_);
            fs::create_symlink(c.target, file_);
        }
        const tool_result r = run(c.args);
        EXPECT_TRUE(WIFEXITED(r.status)) << c.what;
        for (const fs::path &victim : {host_file, elsewhere / ".area_config", neighbour_file})
            EXPECT_EQ(sandbox_read_file(victim), "host data\n") << c.what << ": " << victim;
        EXPECT_TRUE(fs::is_symlink(c.link)) << c.what;
        requests += expected_request(c.args);
    }
    // The requests went all the same.
    EXPECT_EQ(record(), requests);
    fs::remove_all(fs::path("/flash/containers") / neighbour);
}

// A FIFO planted at the file's place, with and without a reader: neither
// add nor remove waits in the open, neither writes into the FIFO, and the
// request goes all the same.
TEST_F(HostConfig, PlantedFifoNeitherBlocksNorIsWritten)
{
    start_orvod();
    struct test_case {
        const char *what;
        std::vector<std::string> args;
        bool reader; // a reader holds the FIFO open
    };
    const test_case cases[] = {
        {"add", {"add", name_, "lo"}, false},
        {"add with area", {"add", name_, "lo", "core", "5"}, false},
        {"remove", {"remove", name_, "lo"}, false},
        {"add, FIFO read", {"add", name_, "lo"}, true},
        {"remove, FIFO read", {"remove", name_, "lo"}, true},
    };
    std::string requests;
    for (const test_case &c : cases) {
        fs::remove(file_);
        ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0);
        // O_NONBLOCK: a reader may open a FIFO that has no writer yet.
        const int reader = c.reader ? open(file_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        ASSERT_EQ(c.reader, reader >= 0) << c.what;
        const tool_result r = run(c.args);
        EXPECT_TRUE(exited_with(r.status, 0)) << c.what << ": " << r.out << r.err;
        EXPECT_LT(r.took, 3000ms) << c.what;
        EXPECT_TRUE(fs::is_fifo(file_)) << c.what;
        if (reader >= 0) {
            char byte;
            EXPECT_LE(read(reader, &byte, 1), 0) << c.what << ": the tool wrote into the FIFO";
            close(reader);
        }
        requests += expected_request(c.args);
    }
    EXPECT_EQ(record(), requests);
}

// A device node planted at the file's place: opening a device is an act of
// its driver (a watchdog starts counting, a tape rewinds), so add and
// remove must not open it at all, not even to find out what it is. The
// node is the null device, harmless were it opened; inotify sees every
// open of it but not a look at what it is (an O_PATH descriptor, a stat).
TEST_F(HostConfig, PlantedDeviceNodeIsNotOpened)
{
    start_orvod();
    const std::vector<std::string> cases[] = {
        {"add", name_, "lo"},
        {"add", name_, "lo", "core", "5"},
        {"remove", name_, "lo"},
    };
    std::string requests;
    for (const std::vector<std::string> &args : cases) {
        const std::string what = args[0] + (args.size() == 5 ? " with area" : "");
        fs::remove(file_);
        ASSERT_EQ(mknod(file_.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << what;
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(
            inotify_add_watch(watch, file_.c_str(),
                              IN_OPEN | IN_ACCESS | IN_MODIFY | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE),
            0);
        const tool_result r = run(args);
        EXPECT_TRUE(exited_with(r.status, 0)) << what << ": " << r.out << r.err;
        alignas(inotify_event) char events[4096];
        const ssize_t seen = read(watch, events, sizeof events);
        if (seen >= 0)
            ADD_FAILURE() << what << ": the device was opened";
        else
            EXPECT_EQ(errno, EAGAIN) << what;
        close(watch);
        EXPECT_TRUE(fs::is_character_file(file_)) << what;
        requests += expected_request(args);
    }
    // The requests went all the same.
    EXPECT_EQ(record(), requests);
}

// The file holds the area password: it is the container root's alone, as
// the container's id map names that root (host root without a map, or with
// one the tool cannot take), mode 0600. A file at its place that is not
// exactly that is replaced, not written into: whoever opened it before (a
// user of the container who planted it) must not read the password
// through that descriptor, and a second name must not show it.
TEST_F(HostConfig, FileIsTheContainerRootsAloneAsItsIdMapSays)
{
    start_orvod();
    const fs::path dir = fs::path("/flash/containers") / name_;
    const fs::path config = dir / "config";
    const std::string mapped = "lxc.uts.name = x\nlxc.idmap = u 0 100000 65536\n"
                               "lxc.idmap = g 0 200000 65536\n";
    const std::string neighbour = sandbox_container_name("nb");
    fs::create_directories(fs::path("/flash/containers") / neighbour);
    write_file(fs::path("/flash/containers") / neighbour / "config",
               "lxc.idmap = u 0 300000 1\nlxc.idmap = g 0 300000 1\n");
    enum class before {
        none,
        planted,
        root_owned,
        owned,
        linked
    };
    struct test_case {
        const char *what;
        std::string config; // "" : none; "->": a link to the neighbour's
        before existing;
        uid_t uid;
        gid_t gid;
    };
    const test_case cases[] = {
        {"no configuration", "", before::none, 0, 0},
        {"a configuration without a map", "lxc.uts.name = x\n", before::none, 0, 0},
        {"a mapped root", mapped, before::none, 100000, 200000},
        {"a map the tool cannot take", "lxc.idmap = u 0 100000 65536\n", before::none, 0, 0},
        {"a configuration linked to another container's", "->", before::none, 0, 0},
        {"a file a user of the container planted and holds open", mapped, before::planted, 100000,
         200000},
        {"a file made before the container had a map", mapped, before::root_owned, 100000, 200000},
        {"a file with a second name", mapped, before::linked, 100000, 200000},
        {"the root's own file, kept", mapped, before::owned, 100000, 200000},
    };
    for (const test_case &c : cases) {
        fs::remove_all(flashfs_);
        fs::create_directories(flashfs_);
        fs::remove(config);
        if (c.config == "->")
            fs::create_symlink(fs::path("..") / neighbour / "config", config);
        else if (!c.config.empty())
            write_file(config, c.config);
        int held = -1;
        struct stat old {};
        if (c.existing != before::none) {
            write_file(file_, "old\n");
            const std::map<before, std::tuple<uid_t, gid_t, mode_t>> made = {
                {before::planted, {101000, 201000, 0666}},
                {before::root_owned, {0, 0, 0600}},
                {before::owned, {100000, 200000, 0600}},
                {before::linked, {100000, 200000, 0600}},
            };
            const auto [uid, gid, mode] = made.at(c.existing);
            ASSERT_EQ(chown(file_.c_str(), uid, gid), 0);
            ASSERT_EQ(chmod(file_.c_str(), mode), 0);
            if (c.existing == before::linked)
                fs::create_hard_link(file_, flashfs_ / "copy");
            held = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(held, 0);
            ASSERT_EQ(fstat(held, &old), 0);
        }

        const tool_result r = run({"add", name_, "lo", "core", "100"});
        EXPECT_TRUE(exited_with(r.status, 0)) << c.what << ": " << r.out << r.err;
        struct stat st {};
        ASSERT_EQ(lstat(file_.c_str(), &st), 0) << c.what;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
        EXPECT_EQ(st.st_uid, c.uid) << c.what;
        EXPECT_EQ(st.st_gid, c.gid) << c.what;
        EXPECT_EQ(st.st_nlink, 1u) << c.what;
        EXPECT_NE(sandbox_read_file(file_).find("AREA_PASSWORD=\"8 secret\"\n"), std::string::npos)
            << c.what;
        if (held >= 0) {
            EXPECT_EQ(st.st_ino == old.st_ino, c.existing == before::owned) << c.what;
            char seen[256] = {};
            const ssize_t n = pread(held, seen, sizeof seen - 1, 0);
            if (c.existing != before::owned)
                EXPECT_EQ(std::string(seen, n > 0 ? n : 0), "old\n")
                    << c.what << ": the password went into a file opened before";
            close(held);
        }
        if (c.existing == before::linked)
            EXPECT_EQ(sandbox_read_file(flashfs_ / "copy"), "old\n") << c.what;
    }

    // Emptying keeps the file as it is, its owner included.
    ASSERT_TRUE(exited_with(run({"remove", name_, "lo"}).status, 0));
    struct stat st {};
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_uid, 100000u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    fs::remove_all(fs::path("/flash/containers") / neighbour);
}

} // namespace
