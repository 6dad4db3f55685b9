// SPDX-License-Identifier: GPL-2.0-or-later
// The store end to end: a real veldrind per test, in a temporary directory
// of its own, reached through libveldrin in this process and through the
// veldrin command in others.
#include <gtest/gtest.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sandbox.h"
#include "veldrin.h"
#include "client.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int WAIT_S = 15; /* for what should take milliseconds, on a loaded machine */
using Lines = std::vector<std::string>;

/* A child process, stopped and reaped when it goes. */
struct Child {
    pid_t pid = -1;
    unique_fd out;   /* its standard output, when captured */
    std::string buf; /* read from out, not yet taken as lines */

    Child() = default;
    Child(Child &&o) noexcept
        : pid(std::exchange(o.pid, -1)), out(std::move(o.out)), buf(std::move(o.buf))
    {}
    Child &operator=(Child &&o) noexcept
    {
        stop(SIGKILL);
        pid = std::exchange(o.pid, -1);
        out = std::move(o.out);
        buf = std::move(o.buf);
        return *this;
    }
    ~Child() { stop(SIGKILL); }

    int stop(int sig)
    {
        if (pid < 0)
            return -1;
        kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }

    /* The next line of its output, or false after timeout_ms. */
    bool line(std::string &line, int timeout_ms = WAIT_S * 1000)
    {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            size_t nl = buf.find('\n');
            if (nl != std::string::npos) {
                line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                return true;
            }
            int left =
                int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                        .count());
            pollfd p{out.get(), POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0)
                return false;
            char chunk[4096];
            ssize_t n = read(out.get(), chunk, sizeof chunk);
            if (n <= 0)
                return false;
            buf.append(chunk, size_t(n));
        }
    }
};

Child spawn(const std::vector<std::string> &args, bool capture, const std::string &err_file = "")
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int p[2] = {-1, -1};
    if (capture) {
        EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
        posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    }
    if (!err_file.empty())
        posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
    Child c;
    EXPECT_EQ(posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), environ), 0) << args[0];
    posix_spawn_file_actions_destroy(&fa);
    if (capture) {
        close(p[1]);
        c.out = unique_fd(p[0]);
    }
    return c;
}

/* Runs the veldrin command to its end: exit status and standard output. */
std::pair<int, std::string> cli(std::vector<std::string> args)
{
    args.insert(args.begin(), VELDRIN_CLI_PATH);
    Child c = spawn(args, true);
    std::string out;
    char chunk[4096];
    ssize_t n;
    while ((n = read(c.out.get(), chunk, sizeof chunk)) > 0)
        out.append(chunk, size_t(n));
    int status = 0;
    waitpid(c.pid, &status, 0);
    c.pid = -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

/* Runs a program to its end; its exit status. */
int exit_status(const std::vector<std::string> &args, const std::string &err_file)
{
    Child c = spawn(args, false, err_file);
    int status = 0;
    waitpid(c.pid, &status, 0);
    c.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Lines split_lines(const std::string &s)
{
    Lines lines;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

/* What callbacks of this process have received. */
struct Seen {
    std::string tag, path, value; /* value "-" for a removal */
    bool operator==(const Seen &) const = default;
};
std::vector<Seen> seen;

bool record_a(const char *path, const char *value)
{
    seen.push_back({"a", path, value ? value : "-"});
    return true;
}

bool record_b(const char *path, const char *value)
{
    seen.push_back({"b", path, value ? value : "-"});
    return true;
}

std::ostream &operator<<(std::ostream &o, const Seen &s)
{
    return o << s.tag << ' ' << s.path << ' ' << s.value;
}

bool readable(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
}

/* Waits for the notification descriptor, then runs what is pending, as
 * the daemon does. */
bool wait_and_process(int fd, int timeout_ms = WAIT_S * 1000)
{
    if (!readable(fd, timeout_ms))
        return false;
    char b;
    EXPECT_EQ(read(fd, &b, 1), 1);
    veldrin_process(true);
    return true;
}

class Store : public ::testing::Test {
protected:
    std::string dir, sock, db, log;
    std::vector<std::string> server_args; /* besides the socket and the database */
    sandbox_process server;

    void SetUp() override
    {
        char tmpl[] = "/tmp/veldrin-test-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        sock = dir + "/run/veldrin.sock";
        db = dir + "/lib/store.db";
        log = dir + "/veldrind.log";
        setenv("VELDRIN_SOCKET", sock.c_str(), 1);
        start();
        seen.clear();
    }

    void TearDown() override
    {
        (void)sandbox_process_stop(server, SIGKILL);
        std::filesystem::remove_all(dir);
    }

    /* Starts veldrind on the test's socket and database, with its standard
     * error going to the log. */
    void start()
    {
        unique_fd saved(dup(2));
        unique_fd out(open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        ASSERT_TRUE(saved && out);
        dup2(out.get(), 2); /* inherited by the server alone */
        std::string failure;
        try {
            server = sandbox_store_start_at(VELDRIND_PATH, sock, db, server_args);
        } catch (const std::exception &e) {
            failure = e.what();
        }
        dup2(saved.get(), 2);
        ASSERT_EQ(failure, "") << read_log();
    }

    bool connectable() { return bool(call_connect()); }

    std::string read_log()
    {
        std::ifstream in(log);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    /* Registrations the server holds, as "PATTERN PID" lines. */
    Lines watches() { return split_lines(cli({"watches"}).second); }
};

std::string me(const char *pattern)
{
    return std::string(pattern) + " " + std::to_string(getpid());
}

TEST_F(Store, LeavesReadAndWrittenAsTheCallersExpect)
{
    EXPECT_EQ(veldrin_get_string("/r/web1", "name"), nullptr);
    EXPECT_EQ(errno, ENOENT);

    const std::string values[] = {"web1", "a b\tc\nd", "ünïcødé",
                                  "-",    "*",         std::string(VALUE_MAX_BYTES, 'v')};
    for (const std::string &v : values) {
        ASSERT_TRUE(veldrin_set_string("/r/web1", "name", v.c_str()));
        char *back = veldrin_get_string("/r/web1", "name");
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back, v);
        free(back);
    }
    std::string too_big(VALUE_MAX_BYTES + 1, 'v');
    EXPECT_FALSE(veldrin_set_string("/r/web1", "name", too_big.c_str()));
    EXPECT_EQ(errno, E2BIG);

    ASSERT_TRUE(veldrin_set_string("/r/web1", "name", ""));
    EXPECT_EQ(veldrin_get_string("/r/web1", "name"), nullptr) << "setting \"\" removes the leaf";

    struct IntCase {
        const char *stored; /* null: absent */
        int32_t value;
        bool ok;
    };
    const IntCase ints[] = {
        {"1", 1, true},
        {"-12", -12, true},
        {"2147483647", INT32_MAX, true},
        {"-2147483648", INT32_MIN, true},
        {"2147483648", 0, false},
        {"12x", 0, false},
        {" 1", 0, false},
        {"abc", 0, false},
        {nullptr, 0, false},
    };
    for (const IntCase &c : ints) {
        ASSERT_TRUE(veldrin_set_string("/r/web1", "state", c.stored ? c.stored : ""));
        errno = ERANGE;
        int32_t v = veldrin_get_int("/r/web1", "state");
        EXPECT_EQ(v, c.value) << (c.stored ? c.stored : "(absent)");
        EXPECT_EQ(errno, c.ok ? 0 : ERANGE) << (c.stored ? c.stored : "(absent)");
    }
    ASSERT_TRUE(veldrin_set_int("/r/web1", "state", INT32_MIN));
    EXPECT_EQ(veldrin_get_int("/r/web1", "state"), INT32_MIN);

    struct BadCase {
        const char *record, *leaf;
    };
    const BadCase bad[] = {{"/r/web1", ""}, {"/r//web1", "x"}, {"/r/..", "x"},  {"/r", "./x"},
                           {"r", "x"},      {nullptr, "x"},    {"/r", nullptr}, {"/r/web1/", "x"}};
    for (const BadCase &b : bad) {
        EXPECT_FALSE(veldrin_set_string(b.record, b.leaf, "v"));
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(veldrin_get_string(b.record, b.leaf), nullptr);
    }
    EXPECT_EQ(cli({"dump"}).second, "/r/web1/state -2147483648\n") << "nothing else was stored";
}

TEST_F(Store, SearchGivesDirectChildrenAndPruneRemovesTheSubtree)
{
    for (const char *p :
         {"/c/web1/name", "/c/web1/state", "/c/web2/name", "/c/web2-x", "/c/web2/deep/er", "/d/x"})
        ASSERT_TRUE(veldrin_set_string(p, "v", "1"));
    auto search = [](const char *path) {
        Lines out;
        GList *list = veldrin_search(path);
        for (GList *l = list; l; l = l->next)
            out.push_back(static_cast<char *>(l->data));
        g_list_free_full(list, free);
        return out;
    };
    EXPECT_EQ(search("/c/"), (Lines{"/c/web1", "/c/web2", "/c/web2-x"}));
    EXPECT_EQ(search("/c/web2/"), (Lines{"/c/web2/deep", "/c/web2/name"}));
    EXPECT_EQ(search("/nothing/"), Lines{});
    EXPECT_EQ(search("/c//"), Lines{});
    EXPECT_EQ(errno, EINVAL);

    ASSERT_TRUE(veldrin_prune("/c/web2"));
    EXPECT_EQ(search("/c/"), (Lines{"/c/web1", "/c/web2-x"}));
    EXPECT_TRUE(veldrin_prune("/c/web2")) << "nothing left to remove is no failure";
    EXPECT_FALSE(veldrin_prune("/c/../d"));
    ASSERT_TRUE(veldrin_prune("/c/"));
    EXPECT_EQ(search("/"), (Lines{"/d"}));
}

TEST_F(Store, WatcherInAnotherProcessSeesEachChangeOnceInOrder)
{
    Child watcher = spawn({VELDRIN_CLI_PATH, "watch", "/t/*/x"}, true);
    std::string reg = "/t/*/x " + std::to_string(watcher.pid);
    for (auto deadline = Clock::now() + std::chrono::seconds(WAIT_S); watches() != Lines{reg};) {
        ASSERT_LT(Clock::now(), deadline) << "watch not registered";
        usleep(5000);
    }
    ASSERT_TRUE(veldrin_set_string("/t/a", "x", "1"));
    ASSERT_TRUE(veldrin_set_string("/t/a/b", "x", "deep")); /* "*" is one component */
    ASSERT_TRUE(veldrin_set_string("/t", "x", "shallow"));
    ASSERT_TRUE(veldrin_set_string("/t/b", "x", "2"));
    ASSERT_TRUE(veldrin_set_string("/t/b", "x", "2")); /* every set, also an unchanged one */
    ASSERT_TRUE(veldrin_set_string("/t/a", "x", ""));
    ASSERT_TRUE(veldrin_set_string("/t/c", "x", "3"));
    ASSERT_TRUE(veldrin_set_string("/t/c", "y", "other"));
    ASSERT_TRUE(veldrin_prune("/t"));
    ASSERT_TRUE(veldrin_set_string("/t/end", "x", "done"));

    Lines got;
    for (std::string l; got.empty() || got.back() != "/t/end/x done";) {
        ASSERT_TRUE(watcher.line(l)) << "after " << got.size() << " lines";
        got.push_back(l);
    }
    EXPECT_EQ(got, (Lines{"/t/a/x 1", "/t/b/x 2", "/t/b/x 2", "/t/a/x", "/t/c/x 3", "/t/b/x",
                          "/t/c/x", "/t/end/x done"}));
    watcher.stop(SIGTERM);
    for (auto deadline = Clock::now() + std::chrono::seconds(WAIT_S); !watches().empty();) {
        ASSERT_LT(Clock::now(), deadline) << "a gone client's registration stayed";
        usleep(5000);
    }
}

TEST_F(Store, DescriptorWakesPollAndEachRegistrationRunsOnce)
{
    int fd = veldrin_process(true);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(veldrin_watch("/m/*/v", record_a));
    ASSERT_TRUE(veldrin_watch("/m/a/*", record_b));
    ASSERT_TRUE(veldrin_watch("/m/b/*", record_b));
    EXPECT_EQ(watches(), (Lines{me("/m/*/v"), me("/m/a/*"), me("/m/b/*")}));
    EXPECT_FALSE(readable(fd, 0));

    ASSERT_EQ(cli({"set", "/m/a/v", "hello"}).first, 0);
    ASSERT_TRUE(wait_and_process(fd));
    EXPECT_EQ(seen, (std::vector<Seen>{{"a", "/m/a/v", "hello"}, {"b", "/m/a/v", "hello"}}));
    EXPECT_FALSE(readable(fd, 50)) << "nothing pending, yet the descriptor is readable";

    seen.clear();
    ASSERT_EQ(cli({"prune", "/m"}).first, 0);
    ASSERT_TRUE(readable(fd, WAIT_S * 1000));
    EXPECT_EQ(veldrin_process(false), fd);
    EXPECT_EQ(seen.size(), 1u) << "at most one callback without all";
    EXPECT_TRUE(readable(fd, 0)) << "the second one is still pending";
    veldrin_process(false);
    EXPECT_EQ(seen, (std::vector<Seen>{{"a", "/m/a/v", "-"}, {"b", "/m/a/v", "-"}}));

    seen.clear();
    EXPECT_TRUE(veldrin_unwatch("/m/a/*", record_b));
    EXPECT_FALSE(veldrin_unwatch("/m/a/*", record_b));
    EXPECT_FALSE(veldrin_unwatch("/m/b/*", record_a)) << "the pair must match";
    EXPECT_EQ(watches(), (Lines{me("/m/*/v"), me("/m/b/*")}));
    ASSERT_EQ(cli({"set", "/m/a/v", "again"}).first, 0);
    ASSERT_TRUE(wait_and_process(fd));
    EXPECT_EQ(seen, (std::vector<Seen>{{"a", "/m/a/v", "again"}}));

    EXPECT_FALSE(veldrin_watch("/m//v", record_a));
    EXPECT_TRUE(veldrin_unwatch("/m/*/v", record_a));
    EXPECT_TRUE(veldrin_unwatch("/m/b/*", record_b));
    EXPECT_EQ(watches(), Lines{});
    EXPECT_EQ(veldrin_process(true), fd) << "the descriptor never changes";
}

TEST_F(Store, AcknowledgedWritesSurviveKill9)
{
    std::string expect;
    for (int i = 0; i < 200; i++) {
        std::string rec = "/p/r" + std::to_string(i / 10);
        ASSERT_TRUE(veldrin_set_int(rec.c_str(), ("l" + std::to_string(i % 10)).c_str(), i));
    }
    ASSERT_TRUE(veldrin_prune("/p/r3"));
    ASSERT_TRUE(veldrin_set_string("/p/r4", "l0", ""));
    ASSERT_TRUE(veldrin_set_string("/p/r19", "l9", "last"));
    std::string before = cli({"dump", "/p"}).second;
    ASSERT_EQ(split_lines(before).size(), 200u - 10 - 1);
    (void)sandbox_process_stop(server, SIGKILL);
    start();
    EXPECT_EQ(cli({"dump", "/p"}).second, before);
    char *last = veldrin_get_string("/p/r19", "l9");
    EXPECT_STREQ(last, "last") << "the client reconnects on its own";
    free(last);
}

TEST_F(Store, WatcherLivesThroughServerRestart)
{
    int fd = veldrin_process(true);
    ASSERT_TRUE(veldrin_watch("/w/*", record_a));
    (void)sandbox_process_stop(server, SIGKILL);

    EXPECT_FALSE(veldrin_set_string("/w", "x", "1"));
    EXPECT_EQ(veldrin_get_string("/w", "x"), nullptr);
    errno = 0;
    veldrin_get_int("/w", "x");
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(veldrin_search("/w/"), nullptr);
    EXPECT_FALSE(readable(fd, 300)) << "a gone server must not make the descriptor readable";

    start();
    /* The client renews its registration on its own, shortly after. */
    for (auto deadline = Clock::now() + std::chrono::seconds(WAIT_S);
         watches() != Lines{me("/w/*")};) {
        ASSERT_LT(Clock::now(), deadline) << "registration not renewed";
        usleep(5000);
    }
    ASSERT_EQ(cli({"set", "/w/x", "back"}).first, 0);
    ASSERT_TRUE(wait_and_process(fd));
    EXPECT_EQ(seen, (std::vector<Seen>{{"a", "/w/x", "back"}}));
    EXPECT_TRUE(veldrin_unwatch("/w/*", record_a));
}

struct Pipe {
    unique_fd r, w;
    Pipe()
    {
        int p[2];
        EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
        r = unique_fd(p[0]);
        w = unique_fd(p[1]);
    }
};

/* A raw client connection speaking frames by hand. */
struct Raw {
    unique_fd fd = call_connect();
    unique_fd replies; /* after a REPLY_TO the server took: where replies come */

    void send(std::string_view bytes) { ASSERT_EQ(frame_write_all(fd.get(), bytes), 0); }
    void send(const Veldrin__Request &req)
    {
        std::string out;
        frame_append(out, &req.base);
        send(out);
    }
    /* Asks to become a notification stream, with bell as its doorbell. */
    void subscribe(int bell)
    {
        Veldrin__Request req = VELDRIN__REQUEST__INIT;
        req.op = VELDRIN__REQUEST__OP__SUBSCRIBE;
        ASSERT_TRUE(frame_send_with_fd(fd.get(), &req.base, bell));
    }
    /* The error of the next reply; -1 when the connection closed instead. */
    int reply_error()
    {
        std::string payload;
        if (frame_read(replies ? replies.get() : fd.get(), REPLY_MAX_BYTES, payload))
            return -1;
        reply_ptr r(veldrin__reply__unpack(nullptr, payload.size(),
                                           reinterpret_cast<const uint8_t *>(payload.data())));
        return r ? r->error : -2;
    }
};

std::string frame_of(std::string_view payload)
{
    uint32_t n = uint32_t(payload.size());
    std::string f{char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
    return f.append(payload);
}

TEST_F(Store, KillDuringABurstLosesNoAcknowledgedWrite)
{
    /* A writer in another process reports each write once it is
     * acknowledged; the server dies in the middle of the burst, while its
     * database lags behind the writes. */
    Pipe acks;
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        acks.r.reset();
        for (int i = 0;; i++) {
            std::string rec = "/burst/r" + std::to_string(i / 100);
            if (!veldrin_set_int(rec.c_str(), ("l" + std::to_string(i % 100)).c_str(), i) ||
                write(acks.w.get(), &i, sizeof i) != sizeof i)
                _exit(0);
        }
    }
    acks.w.reset();
    int last = -1, i;
    while (last < 3000 && read(acks.r.get(), &i, sizeof i) == sizeof i)
        last = i;
    (void)sandbox_process_stop(server, SIGKILL);
    while (read(acks.r.get(), &i, sizeof i) == sizeof i)
        last = i;
    waitpid(writer, nullptr, 0);
    ASSERT_GE(last, 3000);

    start();
    Lines got = split_lines(cli({"dump", "/burst"}).second);
    ASSERT_GE(got.size(), size_t(last) + 1);
    ASSERT_LE(got.size(), size_t(last) + 2) << "at most the one write in flight besides";
    std::set<std::string> have(got.begin(), got.end());
    for (int k = 0; k <= last; k++) {
        std::string line = "/burst/r" + std::to_string(k / 100) + "/l" + std::to_string(k % 100) +
                           " " + std::to_string(k);
        ASSERT_TRUE(have.count(line)) << "acknowledged write lost: " << line;
    }
}

TEST_F(Store, MalformedRequestsAreRefusedAndTheServerServesOn)
{
    Raw ok;
    struct Case {
        const char *what;
        Veldrin__Request__Op op;
        std::string_view path; /* empty: none */
        std::string_view value;
        int error;
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {"unknown operation", Veldrin__Request__Op(99), "/a", "", EOPNOTSUPP},
        {"empty component", VELDRIN__REQUEST__OP__SET, "/a//b", "v", EINVAL},
        {"dot-dot", VELDRIN__REQUEST__OP__GET, "/a/..", "", EINVAL},
        {"relative", VELDRIN__REQUEST__OP__PRUNE, "a", "", EINVAL},
        {"no path", VELDRIN__REQUEST__OP__SET, "", "v", EINVAL},
        {"NUL in value", VELDRIN__REQUEST__OP__SET, "/a", "x\0y"sv, EINVAL},
        {"NUL in path", VELDRIN__REQUEST__OP__SET, "/a\0b"sv, "v", EINVAL},
        {"watch without stream", VELDRIN__REQUEST__OP__WATCH, "/a", "", EINVAL},
    };
    for (const Case &c : cases) {
        Veldrin__Request req = VELDRIN__REQUEST__INIT;
        req.op = c.op;
        req.has_path = !c.path.empty();
        req.path = pb_bytes(c.path);
        req.has_value = !c.value.empty();
        req.value = pb_bytes(c.value);
        ok.send(req);
        EXPECT_EQ(ok.reply_error(), c.error) << c.what;
    }
    Veldrin__Request foreign = VELDRIN__REQUEST__INIT;
    foreign.op = VELDRIN__REQUEST__OP__WATCH;
    foreign.has_path = true;
    foreign.path = pb_bytes("/a");
    foreign.has_subscriber = foreign.has_watch = true;
    foreign.subscriber = 12345;
    ok.send(foreign);
    EXPECT_EQ(ok.reply_error(), ESRCH) << "a stream that does not exist";
    ok.send(frame_of("\xff\xff\xff garbage"));
    EXPECT_EQ(ok.reply_error(), EBADMSG) << "undecodable message, framing intact";

    Raw huge;
    huge.send(std::string("\xff\xff\xff\x7f", 4));
    EXPECT_EQ(huge.reply_error(), -1) << "an oversized frame closes that connection";

    {
        Raw cut;
        cut.send(std::string("\x10\x00\x00\x00\x08", 5)); /* then gone mid-frame */
    }
    Raw stream;
    Veldrin__Request sub = VELDRIN__REQUEST__INIT;
    sub.op = VELDRIN__REQUEST__OP__SUBSCRIBE;
    stream.send(sub);
    EXPECT_EQ(stream.reply_error(), EINVAL) << "a stream needs a doorbell";
    unique_fd file(open(log.c_str(), O_WRONLY | O_CLOEXEC));
    stream.subscribe(file.get());
    EXPECT_EQ(stream.reply_error(), EINVAL) << "a doorbell that is no pipe";
    Pipe bell;
    stream.subscribe(bell.w.get());
    EXPECT_EQ(stream.reply_error(), 0);
    stream.send(sub);
    EXPECT_EQ(stream.reply_error(), -1) << "a stream that sends again is dropped";

    /* Replies go only to a UNIX stream socket whose other end the asking
     * process holds: never into a pipe, nor back into the server. */
    Raw back;
    Veldrin__Request reply_to = VELDRIN__REQUEST__INIT;
    reply_to.op = VELDRIN__REQUEST__OP__REPLY_TO;
    back.send(reply_to);
    EXPECT_EQ(back.reply_error(), EINVAL) << "REPLY_TO without a socket";
    Pipe pipe_end;
    ASSERT_TRUE(frame_send_with_fd(back.fd.get(), &reply_to.base, pipe_end.w.get()));
    EXPECT_EQ(back.reply_error(), EINVAL) << "a pipe";
    Raw loop;
    ASSERT_TRUE(frame_send_with_fd(back.fd.get(), &reply_to.base, loop.fd.get()));
    EXPECT_EQ(back.reply_error(), EINVAL) << "a socket whose other end is the server's";
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    unique_fd ours(pair[0]), theirs(pair[1]);
    ASSERT_TRUE(frame_send_with_fd(back.fd.get(), &reply_to.base, theirs.get()));
    EXPECT_EQ(back.reply_error(), 0) << "answered where it was asked";
    theirs.reset();
    timeval patience{5, 0}; /* a reply sent elsewhere fails the test, not hangs it */
    ASSERT_EQ(setsockopt(ours.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
    back.replies = std::move(ours);
    back.send(reply_to);
    EXPECT_EQ(back.reply_error(), EINVAL) << "a second REPLY_TO, answered on the socket given";

    ASSERT_TRUE(veldrin_set_string("/after", "all", "fine"));
    char *v = veldrin_get_string("/after", "all");
    EXPECT_STREQ(v, "fine");
    free(v);
}

TEST_F(Store, StreamThatTakesNothingIsDroppedWithALogLine)
{
    Raw stream;
    Pipe bell;
    stream.subscribe(bell.w.get());
    std::string payload;
    ASSERT_EQ(frame_read(stream.fd.get(), REPLY_MAX_BYTES, payload), 0);
    reply_ptr r(veldrin__reply__unpack(nullptr, payload.size(),
                                       reinterpret_cast<const uint8_t *>(payload.data())));
    ASSERT_TRUE(r && r->has_subscriber);

    Raw calls;
    Veldrin__Request req = VELDRIN__REQUEST__INIT;
    req.op = VELDRIN__REQUEST__OP__WATCH;
    req.has_subscriber = true;
    req.subscriber = r->subscriber;
    req.has_watch = true;
    req.watch = 7;
    req.has_path = true;
    req.path = pb_bytes("/f/*");
    calls.send(req);
    ASSERT_EQ(calls.reply_error(), 0);

    /* Never read: the changes back up in the server until its bound. */
    std::string value(VALUE_MAX_BYTES, 'x');
    for (int i = 0; i < 40 && read_log().find("notification stream dropped") == std::string::npos;
         i++)
        ASSERT_TRUE(veldrin_set_string("/f", "x", value.c_str()));
    EXPECT_NE(read_log().find("notify pid " + std::to_string(getpid())), std::string::npos)
        << read_log();
    EXPECT_EQ(watches(), Lines{}) << "its registration went with it";
    ASSERT_TRUE(veldrin_set_string("/f", "x", "small")) << "writers are not held up";
}

TEST_F(Store, SocketIsOwnerOnlyAndOnlyAStaleOneIsReplaced)
{
    struct stat st;
    ASSERT_EQ(stat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    /* A second server on the same socket, or the same database, is refused. */
    std::string other_log = dir + "/other.log";
    EXPECT_EQ(exit_status({VELDRIND_PATH, "--socket", sock, "--memory"}, other_log), 1);
    EXPECT_EQ(exit_status({VELDRIND_PATH, "--socket", dir + "/third.sock", "--db", db}, other_log),
              1);
    EXPECT_TRUE(connectable()) << "the first server still serves";

    /* A crashed server's socket file is replaced; a file of another kind
     * at the socket path is left alone. */
    (void)sandbox_process_stop(server, SIGKILL);
    ASSERT_EQ(access(sock.c_str(), F_OK), 0) << "the stale socket file is there";
    start();
    std::string plain = dir + "/plain";
    std::ofstream(plain) << "keep";
    EXPECT_EQ(exit_status({VELDRIND_PATH, "--socket", plain, "--memory"}, other_log), 1);
    std::ifstream in(plain);
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "keep");
    EXPECT_EQ(exit_status({VELDRIND_PATH, "--bogus"}, other_log), 1);
}

TEST_F(Store, ForkedChildTalksOverItsOwnConnection)
{
    /* Both processes call at once; over one shared connection the replies
     * would go to whichever reads first. */
    ASSERT_TRUE(veldrin_set_string("/k", "parent", "p"));
    int fd = veldrin_process(true);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0; i < 300; i++) {
            std::string v = std::to_string(i);
            char *back = nullptr;
            if (!veldrin_set_string("/k", "child", v.c_str()) ||
                !(back = veldrin_get_string("/k", "child")) || v != back)
                _exit(1);
            free(back);
        }
        _exit(veldrin_process(true) >= 0 ? 0 : 2);
    }
    int mismatches = 0;
    for (int i = 0; i < 300; i++) {
        char *back = veldrin_get_string("/k", "parent");
        mismatches += !back || strcmp(back, "p") != 0;
        free(back);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(mismatches, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(veldrin_process(true), fd);
}

namespace {

/* A number from a "Name:   N kB" line of /proc/PID/status. */
long proc_status_kb(pid_t pid, const char *name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(name))
            return atol(line.c_str() + strlen(name));
    return -1;
}

/* The process's state as the kernel tells it ("T" stopped, "Z" ended and
 * not yet reaped), with its exit status once it has ended: what a failure
 * with a server meant to be stopped needs to be told apart. */
std::string process_state(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    size_t close = all.rfind(')');
    std::string state = close == std::string::npos ? "gone" : all.substr(close + 2, 1);
    siginfo_t info{}; /* left to be reaped by whoever stops it */
    if (state == "Z" && waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid)
        state += info.si_code == CLD_EXITED ? " exited " + std::to_string(info.si_status)
                                            : " killed by signal " + std::to_string(info.si_status);
    return state;
}

/* Processor time the process has used, in clock ticks. */
long cpu_ticks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
        if (i == 14)
            utime = atol(field.c_str());
        if (i == 15)
            stime = atol(field.c_str());
    }
    return utime + stime;
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

/* Whether the server's listener waits for its timer: the server's one
 * timerfd is armed only while the listener is left unwatched. Its log line
 * about the refusal comes before that, while the server still tries to take
 * the client; descriptors given back then let it take one and close it. */
bool listener_paused(pid_t pid)
{
    std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(proc + "/fd", ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(entry.path(), link_ec) != "anon_inode:[timerfd]")
            continue;
        std::ifstream info(proc + "/fdinfo/" + entry.path().filename().string());
        for (std::string line; std::getline(info, line);)
            if (line.rfind("it_value:", 0) == 0)
                return line.find("(0, 0)") == std::string::npos;
    }
    return false;
}
} // namespace

TEST_F(Store, OutOfDescriptorsRefusesCleanlyWithoutSpinning)
{
    /* Settled first: no connection of the start-up is left to close. */
    ASSERT_TRUE(veldrin_set_string("/before", "limit", "x"));
    rlimit few{40, 40};
    ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, &few, nullptr), 0);
    std::vector<Raw> held(80); /* more than the server can take */
    long before = cpu_ticks(server.pid);
    usleep(1000 * 1000);
    long spent = cpu_ticks(server.pid) - before;
    EXPECT_LT(spent, sysconf(_SC_CLK_TCK) / 5) << "the server spins while out of descriptors";

    /* A client over the limit hears of it at once instead of waiting. */
    Raw late;
    timeval patience{3, 0};
    ASSERT_EQ(setsockopt(late.fd.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
    Veldrin__Request get = VELDRIN__REQUEST__INIT;
    get.op = VELDRIN__REQUEST__OP__GET;
    get.has_path = true;
    get.path = pb_bytes("/x");
    std::string frame;
    frame_append(frame, &get.base);
    (void)frame_write_all(late.fd.get(), frame);
    auto asked = Clock::now();
    EXPECT_EQ(late.reply_error(), -1);
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(2)) << "refused by silence";
    EXPECT_LE(count_of(read_log(), "Too many open files"), 1u) << read_log().substr(0, 2000);

    /* Once clients go, new ones are served again. */
    held.clear();
    auto deadline = Clock::now() + std::chrono::seconds(WAIT_S);
    bool served = false;
    while (!served && Clock::now() < deadline) {
        served = veldrin_set_string("/after", "limit", "ok");
        if (!served)
            usleep(20 * 1000);
    }
    EXPECT_TRUE(served);
}

TEST_F(Store, OutOfDescriptorsWithNoClientLeavingServesAgainOnItsOwn)
{
    /* Long-lived clients only, and a limit below every descriptor the
     * server holds, its spare too: the refusal cannot even give the spare
     * back, so the listener pauses. No connection closes afterwards to say
     * that there is room again; the server looks again by itself. */
    ASSERT_TRUE(veldrin_set_string("/before", "limit", "x"));
    std::vector<Raw> held(10);
    rlimit normal{};
    ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, nullptr, &normal), 0);
    rlimit none{3, normal.rlim_max};
    ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, &none, nullptr), 0);
    Raw late; /* waits in the listener's queue */
    Veldrin__Request get = VELDRIN__REQUEST__INIT;
    get.op = VELDRIN__REQUEST__OP__GET;
    get.has_path = true;
    get.path = pb_bytes("/before/limit");
    std::string frame;
    frame_append(frame, &get.base);
    (void)frame_write_all(late.fd.get(), frame);
    ASSERT_TRUE(sandbox_wait_until([&] { return listener_paused(server.pid); },
                                   std::chrono::seconds(WAIT_S)))
        << read_log();
    ASSERT_GT(count_of(read_log(), "Too many open files"), 0u) << read_log();
    ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, &normal, nullptr), 0) << strerror(errno) << "\n"
                                                                       << read_log();

    timeval patience{5, 0};
    ASSERT_EQ(setsockopt(late.fd.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
    EXPECT_EQ(late.reply_error(), 0) << "a client queued while out of descriptors is served";
    auto t = Clock::now();
    EXPECT_TRUE(veldrin_set_string("/after", "limit", "ok")) << strerror(errno);
    EXPECT_LT(Clock::now() - t, std::chrono::seconds(3));
    EXPECT_EQ(held.size(), 10u); /* still connected, all of them */
}

TEST_F(Store, WatchesListedPageByPageNeitherSkipNorRepeatWhenWatchesChange)
{
    /* Two pages of registrations; between them the client removes some of
     * the first page's. A listing that pages by count skipped as many of
     * the second page's. */
    auto pattern = [](int i) {
        char head[16];
        snprintf(head, sizeof head, "/p/%03d/", i);
        return head + std::string(3000, 'x');
    };
    const int count = 600; /* 1.8 MB of patterns */
    for (int i = 0; i < count; i++)
        ASSERT_TRUE(veldrin_watch(pattern(i).c_str(), record_a));
    Veldrin__Request req = VELDRIN__REQUEST__INIT;
    req.op = VELDRIN__REQUEST__OP__WATCHES;
    req.has_after = true;
    reply_ptr first = call_request(req);
    ASSERT_TRUE(first && first->more && first->has_next) << strerror(errno);
    std::vector<std::string> seen_patterns;
    for (size_t i = 0; i < first->n_watches; i++)
        seen_patterns.emplace_back(pb_view(first->watches[i]->pattern));
    ASSERT_GT(seen_patterns.size(), 20u);
    for (int i = 0; i < 20; i++)
        ASSERT_TRUE(veldrin_unwatch(pattern(i).c_str(), record_a));
    std::string after(pb_view(first->next));
    req.after = pb_bytes(after);
    reply_ptr second = call_request(req);
    ASSERT_TRUE(second) << strerror(errno);
    for (size_t i = 0; i < second->n_watches; i++)
        seen_patterns.emplace_back(pb_view(second->watches[i]->pattern));
    ASSERT_FALSE(second->more);
    std::vector<std::string> expect;
    for (int i = 0; i < count; i++)
        expect.push_back(pattern(i));
    EXPECT_EQ(seen_patterns.size(), expect.size());
    EXPECT_TRUE(seen_patterns == expect) << "each registration of the two pages once, in order";
    EXPECT_EQ(watches().size(), size_t(count - 20)) << "the command pages the same way";
    for (int i = 20; i < count; i++)
        ASSERT_TRUE(veldrin_unwatch(pattern(i).c_str(), record_a));
}

TEST_F(Store, NoRequestMakesTheServerHoldAReplyOfAnyLength)
{
    /* 24 MiB below one node. */
    std::string value(VALUE_MAX_BYTES, 'v');
    for (int i = 0; i < 24; i++)
        ASSERT_TRUE(veldrin_set_string("/big", ("l" + std::to_string(i)).c_str(), value.c_str()));
    long rss_before = proc_status_kb(server.pid, "VmRSS:");

    /* Clients that ask for the whole of it in one reply and never read. */
    Veldrin__Request dump = VELDRIN__REQUEST__INIT;
    dump.op = VELDRIN__REQUEST__OP__DUMP;
    dump.has_path = true;
    dump.path = pb_bytes("/big");
    std::vector<Raw> greedy(8);
    for (Raw &r : greedy)
        r.send(dump);
    for (Raw &r : greedy) /* handled once something of the answer came */
        ASSERT_TRUE(readable(r.fd.get(), WAIT_S * 1000));
    long grown_mib = (proc_status_kb(server.pid, "VmRSS:") - rss_before) / 1024;
    EXPECT_LT(grown_mib, 48) << "MiB held for clients that do not read";

    /* Asked for at once, a long listing is refused; page by page, the
     * command and the library get all of it. */
    Raw asker;
    asker.send(dump);
    EXPECT_EQ(asker.reply_error(), EMSGSIZE);
    auto [status, out] = cli({"dump", "/big"});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(split_lines(out).size(), 24u);
    GList *children = veldrin_search("/big/");
    EXPECT_EQ(g_list_length(children), 24u);
    g_list_free_full(children, free);

    /* Registrations: 1024 patterns of 4000 bytes on one stream. */
    Raw stream;
    Pipe bell;
    stream.subscribe(bell.w.get());
    std::string payload;
    ASSERT_EQ(frame_read(stream.fd.get(), REPLY_MAX_BYTES, payload), 0);
    reply_ptr sub(veldrin__reply__unpack(nullptr, payload.size(),
                                         reinterpret_cast<const uint8_t *>(payload.data())));
    ASSERT_TRUE(sub && sub->has_subscriber);
    Raw calls;
    std::string pattern = "/w/" + std::string(3990, 'p');
    for (uint32_t id = 1; id <= 1024; id++) {
        Veldrin__Request w = VELDRIN__REQUEST__INIT;
        w.op = VELDRIN__REQUEST__OP__WATCH;
        w.has_subscriber = w.has_watch = w.has_path = true;
        w.subscriber = sub->subscriber;
        w.watch = id;
        w.path = pb_bytes(pattern);
        calls.send(w);
        ASSERT_EQ(calls.reply_error(), 0);
    }
    Veldrin__Request all = VELDRIN__REQUEST__INIT;
    all.op = VELDRIN__REQUEST__OP__WATCHES;
    calls.send(all);
    EXPECT_EQ(calls.reply_error(), EMSGSIZE);
    EXPECT_EQ(watches().size(), 1024u);
}

namespace {

/* A small tmpfs at dir, in a mount namespace of this process's own, so that
 * nothing outside the test sees it; unmounted when it goes. */
struct SmallDisk {
    std::string dir;
    explicit SmallDisk(const std::string &d, const char *size) : dir(d)
    {
        EXPECT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
        EXPECT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
        std::filesystem::create_directories(dir);
        EXPECT_EQ(
            mount("veldrin-test", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()),
            0)
            << strerror(errno);
    }
    ~SmallDisk() { umount2(dir.c_str(), MNT_DETACH); }

    /* Takes every free byte with a file of its own. */
    void fill()
    {
        unique_fd fd(open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        std::string block(65536, 'f');
        while (write(fd.get(), block.data(), block.size()) > 0) {
        }
        while (write(fd.get(), block.data(), 512) > 0) {
        }
    }
    void free_up() { unlink((dir + "/filler").c_str()); }
};

} // namespace

TEST_F(Store, FullDiskSaysSoRecoversAndLosesNoAcknowledgedWrite)
{
    (void)sandbox_process_stop(server, SIGKILL);
    SmallDisk disk(dir + "/small", "24m");
    db = disk.dir + "/store.db";
    /* The disk is sized for the journal and the leaves; the window's
     * copy of recent changes would take its whole size again. */
    server_args = {"--window", "65536"};
    start();

    /* Each round overwrites one of eight large leaves, which fill the
     * journal, and adds a small one, which needs room in the database.
     * acked: what each leaf last had acknowledged. */
    std::map<std::string, std::string> acked;
    int round = 0;
    auto write_until_refused = [&]() -> int {
        for (int i = 0; i < 2000; i++, round++) {
            std::string big = "l" + std::to_string(round % 8), small = "n" + std::to_string(round);
            std::string value = std::to_string(round) + std::string(65536, char('a' + round % 26));
            if (!veldrin_set_string("/disk", big.c_str(), value.c_str()))
                return errno;
            acked["/disk/" + big] = value;
            if (!veldrin_set_string("/disk", small.c_str(), std::to_string(round).c_str()))
                return errno;
            acked["/disk/" + small] = std::to_string(round);
        }
        return 0;
    };
    auto check_all = [&](const char *when) {
        for (const auto &[path, value] : acked) {
            char *got = veldrin_get_string("/disk", path.substr(6).c_str());
            EXPECT_TRUE(got && value == got) << path << " " << when;
            free(got);
        }
    };
    auto wait_for_room = [&] {
        bool ok = false;
        auto deadline = Clock::now() + std::chrono::seconds(WAIT_S);
        while (!ok && Clock::now() < deadline) {
            ok = veldrin_set_string("/disk", "room", "again");
            if (!ok)
                usleep(50 * 1000);
        }
        return ok;
    };

    disk.fill();
    EXPECT_EQ(write_until_refused(), ENOSPC) << "a full disk is named as such";
    disk.free_up();
    EXPECT_TRUE(wait_for_room()) << "writes work again once there is room, without a restart";
    check_all("after the disk had room again");

    /* Full again, and the server killed: it starts on what it can read. */
    disk.fill();
    EXPECT_EQ(write_until_refused(), ENOSPC);
    (void)sandbox_process_stop(server, SIGKILL);
    start();
    check_all("after a restart on a full disk");
    disk.free_up();
    EXPECT_TRUE(wait_for_room());
    (void)sandbox_process_stop(server, SIGKILL);
    start();
    check_all("after the journal was applied and the server killed");
}

namespace {

void on_usr1(int) {}

} // namespace

TEST_F(Store, AStoppedServerHoldsNoCallForever)
{
    using namespace std::chrono_literals;
    ASSERT_TRUE(veldrin_set_string("/s", "a", "1"));
    int fd = veldrin_process(true);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(veldrin_watch("/s/*", record_a));
    ASSERT_EQ(kill(server.pid, SIGSTOP), 0);

    /* A call waiting for the stopped server holds up neither a fork() nor
     * the thread that runs the callbacks, and ends by its deadline. */
    int call_errno = 0;
    auto started = Clock::now();
    std::thread caller([&] {
        if (!veldrin_set_string("/s", "b", "2"))
            call_errno = errno;
    });
    usleep(300 * 1000);
    auto t = Clock::now();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(0);
    EXPECT_LT(Clock::now() - t, 1s) << "fork() waits for a call in another thread";
    waitpid(child, nullptr, 0);
    t = Clock::now();
    EXPECT_EQ(veldrin_process(true), fd);
    EXPECT_LT(Clock::now() - t, 1s) << "veldrin_process waits for a call in another thread";
    caller.join();
    EXPECT_EQ(call_errno, ETIMEDOUT)
        << strerror(call_errno) << "; the server: " << process_state(server.pid) << "\n"
        << read_log();
    EXPECT_LT(Clock::now() - started, CALL_TIMEOUT + 3s);

    /* Once one call ran out of time, the next ones give up soon while the
     * server stays silent, a watch too (kept for when it answers). */
    const std::function<bool()> calls[] = {
        [] { return veldrin_get_string("/s", "a") == nullptr && errno == ETIMEDOUT; },
        [] { return veldrin_watch("/t/*", record_b); },
        [] { return veldrin_unwatch("/t/*", record_b); },
        [] { return !veldrin_prune("/s"); },
    };
    for (const auto &call : calls) {
        t = Clock::now();
        EXPECT_TRUE(call());
        EXPECT_LT(Clock::now() - t, 1s);
    }

    /* Back: calls work again. Signals the program catches while a call
     * waits (a busy timer, SIGCHLD, SIGWINCH) change neither its outcome
     * nor its deadline, nor those of the calls after it. */
    ASSERT_EQ(kill(server.pid, SIGCONT), 0);
    ASSERT_TRUE(sandbox_wait_until([] { return veldrin_set_string("/s", "c", "3"); }, 10s));
    struct sigaction sa {};
    sa.sa_handler = on_usr1;
    for (int flags : {SA_RESTART, 0}) {
        SCOPED_TRACE(flags ? "handler with SA_RESTART" : "handler without SA_RESTART");
        sa.sa_flags = flags;
        ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
        ASSERT_EQ(kill(server.pid, SIGSTOP), 0);
        std::atomic<bool> done{false};
        bool stored = false;
        call_errno = 0;
        std::thread caller([&] {
            stored = veldrin_set_string("/s", "d", flags ? "4" : "5");
            call_errno = errno;
            done = true;
        });
        for (int i = 0; i < 40 && !done; i++) { /* 800 ms of signals */
            pthread_kill(caller.native_handle(), SIGUSR1);
            usleep(20 * 1000);
        }
        ASSERT_EQ(kill(server.pid, SIGCONT), 0);
        caller.join();
        EXPECT_TRUE(stored) << strerror(call_errno);
        char *got = veldrin_get_string("/s", "d");
        EXPECT_STREQ(got, flags ? "4" : "5");
        free(got);
        /* The next call still has its whole deadline: a server that
         * answers after 400 ms is answered. */
        ASSERT_EQ(kill(server.pid, SIGSTOP), 0);
        std::thread resume([&] {
            usleep(400 * 1000);
            (void)kill(server.pid, SIGCONT);
        });
        EXPECT_TRUE(veldrin_set_string("/s", "e", "6")) << strerror(errno);
        resume.join();
    }
}

} // namespace

namespace {

/* A process that keeps a processor busy until it is stopped. */
Child busy_loop()
{
    Child c;
    c.pid = fork();
    if (c.pid == 0)
        for (;;)
            __asm__ volatile("" ::: "memory");
    return c;
}

} // namespace

TEST_F(Store, NoCallStallsBesideBusyProcessorsWithoutPrivileges)
{
    /* The store as the shipped unit runs it: a user of its own, no
     * capabilities, no right to raise a priority (RLIMIT_NICE 0). Two busy
     * loops take both processors, as containers do. Enough writes to fill
     * the journal, so that writers meet the database thread. */
    using namespace std::chrono_literals;
    (void)sandbox_process_stop(server, SIGKILL);
    const uid_t nobody = 65534;
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    for (const char *sub : {"/run", "/lib"}) {
        std::filesystem::remove_all(dir + sub); /* the root server's files */
        std::filesystem::create_directories(dir + sub);
        ASSERT_EQ(chown((dir + sub).c_str(), nobody, nobody), 0);
    }
    Child store = spawn({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                         "--inh-caps=-all", "--bounding-set=-all", "--no-new-privs", VELDRIND_PATH,
                         "--socket", sock, "--db", db},
                        false, log);
    ASSERT_TRUE(sandbox_wait_until([&] { return connectable(); }, 10s)) << read_log();
    Child loops[] = {busy_loop(), busy_loop()};

    /* 400 of 64 KiB fill the journal; VELDRIN_BUSY_WRITES and
     * VELDRIN_BUSY_BYTES change them by hand (30000 of 1024, say). */
    const char *writes_env = getenv("VELDRIN_BUSY_WRITES"),
               *bytes_env = getenv("VELDRIN_BUSY_BYTES");
    const int writes = writes_env ? atoi(writes_env) : 400;
    const std::string value(bytes_env ? size_t(atoi(bytes_env)) : size_t(64) << 10, 'v');
    Clock::duration longest{};
    int longest_at = -1;
    for (int i = 0; i < writes; i++) {
        auto t = Clock::now();
        ASSERT_TRUE(veldrin_set_string("/busy", ("l" + std::to_string(i % 50)).c_str(),
                                       (std::to_string(i) + value).c_str()))
            << "write " << i << ": " << strerror(errno) << "\n"
            << read_log();
        if (Clock::now() - t > longest) {
            longest = Clock::now() - t;
            longest_at = i;
        }
    }
    printf("%d writes of %zu bytes beside two busy loops: the longest took %lld ms (write %d)\n",
           writes, value.size(),
           (long long)std::chrono::duration_cast<std::chrono::milliseconds>(longest).count(),
           longest_at);
    EXPECT_LT(longest, 1s) << "write " << longest_at << " waited "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                           << " ms\n"
                           << read_log();
    char *last = veldrin_get_string("/busy", ("l" + std::to_string((writes - 1) % 50)).c_str());
    EXPECT_STREQ(last, (std::to_string(writes - 1) + value).c_str());
    free(last);
    for (Child &c : loops)
        c.stop(SIGKILL);
    EXPECT_EQ(read_log(), "") << "the server has nothing to complain of";
}

namespace {

/* A stand-in for a server that dies between doing a write and replying to
 * it: it answers every set but the second, on whose arrival it closes the
 * connection instead, and it closes the connection of the third once it
 * has answered it, as a server that went away while the client was idle.
 * It counts the sets that reach it. */
struct DyingServer {
    std::string path;
    unique_fd listener;
    std::atomic<int> sets{0};
    std::atomic<bool> idle_closed{false};
    std::atomic<int> serving{-1}; /* the connection read now */
    std::thread thread;

    explicit DyingServer(std::string at) : path(std::move(at))
    {
        listener = unique_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path.data(), path.size());
        EXPECT_EQ(bind(listener.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(listener.get(), 8), 0);
        thread = std::thread([this] { run(); });
    }
    ~DyingServer()
    {
        shutdown(listener.get(), SHUT_RDWR);
        shutdown(serving.load(), SHUT_RDWR); /* the client keeps its connection */
        thread.join();
        unlink(path.c_str());
    }
    void reply(int fd, int error)
    {
        Veldrin__Reply r = VELDRIN__REPLY__INIT;
        r.has_error = error != 0;
        r.error = error;
        std::string out;
        frame_append(out, &r.base);
        (void)frame_write_all(fd, out);
    }
    void run()
    {
        for (;;) {
            unique_fd conn(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn)
                return;
            serving = conn.get();
            std::string payload;
            while (frame_read(conn.get(), REPLY_MAX_BYTES, payload) == 0) {
                request_ptr req(veldrin__request__unpack(
                    nullptr, payload.size(), reinterpret_cast<const uint8_t *>(payload.data())));
                if (!req || req->op != VELDRIN__REQUEST__OP__SET) {
                    reply(conn.get(), EOPNOTSUPP); /* REPLY_TO too: replies come here */
                    continue;
                }
                int n = ++sets;
                if (n == 2)
                    break; /* done, and gone before the reply */
                reply(conn.get(), 0);
                if (n == 3) {
                    serving = -1;
                    conn.reset();
                    idle_closed = true;
                    break;
                }
            }
        }
    }
};

} // namespace

TEST(StoreClient, ARequestTheConnectionTookIsNeverSentTwice)
{
    /* The client sent a request again on a fresh connection whenever its
     * kept one failed, also after the server had taken the request: a
     * server killed after journaling a write and before replying had
     * done it, and the second sending did it again (two revisions, heard
     * twice by the watchers). A kept connection that a server left while
     * idle is still tried again at once. */
    using namespace std::chrono_literals;
    std::string dir = std::filesystem::temp_directory_path() / "veldrin-dying-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const char *before = getenv("VELDRIN_SOCKET");
    std::string saved = before ? before : "";
    setenv("VELDRIN_SOCKET", (dir + "/sock").c_str(), 1);
    {
        DyingServer server(dir + "/sock");
        EXPECT_TRUE(veldrin_set_string("/a", "b", "1")) << strerror(errno);
        EXPECT_FALSE(veldrin_set_string("/a", "b", "2")) << "the server never answered";
        EXPECT_EQ(server.sets.load(), 2) << "the set was sent again";
        EXPECT_TRUE(veldrin_set_string("/a", "b", "3")) << strerror(errno);
        ASSERT_TRUE(sandbox_wait_until([&] { return server.idle_closed.load(); }, 10s));
        EXPECT_TRUE(veldrin_set_string("/a", "b", "4")) << strerror(errno);
        EXPECT_EQ(server.sets.load(), 4);
    }
    if (before)
        setenv("VELDRIN_SOCKET", saved.c_str(), 1);
    else
        unsetenv("VELDRIN_SOCKET");
    std::filesystem::remove_all(dir);
}
