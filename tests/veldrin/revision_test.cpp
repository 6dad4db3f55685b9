// SPDX-License-Identifier: GPL-2.0-or-later
// Revisions and resumed watches end to end: a real veldrind, killed and
// started again under a writer in another process, with a watcher in this
// one that must see every acknowledged change once and in order; a watcher
// cut off for longer than the window; the revision across restarts and
// stores; a write at the tree's limit.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sandbox.h"
#include "veldrin.h"
#include "client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto WAIT =
    std::chrono::seconds(30); /* for what takes milliseconds, on a loaded machine */

/* One call of a watch's callbacks: a change, or with reset a reset. */
struct Heard {
    std::string path;
    bool removed = false;
    std::string value;
    uint64_t revision = 0;
    bool reset = false;
};
std::vector<Heard> heard;

bool heard_change(const char *path, const char *value, uint64_t revision)
{
    heard.push_back({path, !value, value ? value : "", revision, false});
    return true;
}

void heard_reset(const char *pattern, uint64_t revision)
{
    heard.push_back({pattern, false, "", revision, true});
}

class Revisions : public ::testing::Test {
protected:
    std::string dir, sock, db, log;
    sandbox_process server;

    void SetUp() override
    {
        char tmpl[] = "/tmp/veldrin-rev-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        sock = dir + "/run/veldrin.sock";
        db = dir + "/lib/store.db";
        log = dir + "/veldrind.log";
        setenv("VELDRIN_SOCKET", sock.c_str(), 1);
        heard.clear();
    }

    void TearDown() override
    {
        (void)sandbox_process_stop(server, SIGKILL);
        std::filesystem::remove_all(dir);
    }

    /* Starts veldrind on the test's socket and the database at, in memory
     * when it is empty, its standard error into the log. */
    void start(const std::string &at, const std::vector<std::string> &args = {})
    {
        unique_fd saved(dup(2));
        unique_fd out(open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        ASSERT_TRUE(saved && out);
        dup2(out.get(), 2);
        std::string failure;
        try {
            server = sandbox_store_start_at(VELDRIND_PATH, sock, at, args);
        } catch (const std::exception &e) {
            failure = e.what();
        }
        dup2(saved.get(), 2);
        ASSERT_EQ(failure, "") << read_log();
    }

    std::string read_log()
    {
        std::ifstream in(log);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    /* Runs the callbacks as changes come, until done() or the wait ends. */
    bool process_until(const std::function<bool()> &done)
    {
        int fd = veldrin_process(true);
        for (auto deadline = Clock::now() + WAIT; !done();) {
            if (Clock::now() > deadline)
                return false;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) == 1) {
                char b;
                (void)!read(fd, &b, 1);
            }
            veldrin_process(true);
        }
        return true;
    }
};

/* Every leaf of the store below node: path to value. */
std::map<std::string, std::string> dump(const std::string &node)
{
    std::map<std::string, std::string> leaves;
    Veldrin__Request req = VELDRIN__REQUEST__INIT;
    req.op = VELDRIN__REQUEST__OP__DUMP;
    req.has_path = true;
    req.path = pb_bytes(node);
    EXPECT_TRUE(call_listing(req, [&](const Veldrin__Reply &r) {
        for (size_t i = 0; i < r.n_leaves; i++)
            leaves[std::string(pb_view(r.leaves[i]->path))] = pb_view(r.leaves[i]->value);
        return true;
    }));
    return leaves;
}

/* The writer of KillsLoseAndRepeatNothing, in a child: write i sets a leaf
 * of one of ten records to i, every seventh prunes a record instead (one
 * or two leaves, one revision); each acknowledged write's i goes to acks. */
[[noreturn]] void writer_run(int acks)
{
    for (int i = 0;; i++) {
        std::string rec = "/k/r" + std::to_string(i % 10);
        bool ok = i % 7 == 6 ? veldrin_prune(("/k/r" + std::to_string((i / 7) % 10)).c_str())
                             : veldrin_set_int(rec.c_str(), i % 3 ? "v" : "w", i);
        if (!ok) {
            usleep(2000); /* the store is down: a pace for retrying, not a wait for it */
            continue;
        }
        if (write(acks, &i, sizeof i) != sizeof i)
            _exit(0);
    }
}

TEST_F(Revisions, KillsLoseAndRepeatNothing)
{
    start(db);
    int fd = veldrin_process(true);
    ASSERT_TRUE(veldrin_watch_after("/k/*/*", heard_change, heard_reset, 0));
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    unique_fd acks_r(p[0]), acks_w(p[1]);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        acks_r.reset();
        writer_run(acks_w.get());
    }
    acks_w.reset();
    std::vector<int> acked;
    /* Takes acknowledgements and runs callbacks until n more writes were
     * acknowledged. */
    auto take = [&](size_t n) {
        size_t want = acked.size() + n;
        for (auto deadline = Clock::now() + WAIT; acked.size() < want;) {
            if (Clock::now() > deadline)
                return false;
            pollfd ps[2] = {{acks_r.get(), POLLIN, 0}, {fd, POLLIN, 0}};
            if (poll(ps, 2, 100) <= 0)
                continue;
            int i;
            if (ps[0].revents && read(acks_r.get(), &i, sizeof i) == sizeof i)
                acked.push_back(i);
            if (ps[1].revents) {
                char b;
                (void)!read(fd, &b, 1);
                veldrin_process(true);
            }
        }
        return true;
    };
    for (int kill = 0; kill < 50; kill++) {
        ASSERT_TRUE(take(8)) << "the writer stalled after kill " << kill;
        (void)sandbox_process_stop(server, SIGKILL);
        start(db);
    }
    ASSERT_TRUE(take(8));
    ::kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    for (int i; read(acks_r.get(), &i, sizeof i) == sizeof i;)
        acked.push_back(i);
    uint64_t last = veldrin_revision();
    ASSERT_GT(last, 0u);
    ASSERT_TRUE(process_until([&] { return !heard.empty() && heard.back().revision == last; }))
        << "the watcher did not reach revision " << last;

    /* Played back, the changes give the store's leaves; each set's value
     * is its write's number, so a set heard twice, out of order or not at
     * all shows, and a removal heard twice removes an absent leaf. */
    std::map<std::string, std::string> state;
    std::map<int, int> sets; /* write number: times heard */
    uint64_t revision = 0;
    int last_set = -1;
    for (const Heard &h : heard) {
        ASSERT_FALSE(h.reset) << "reset at " << h.revision;
        ASSERT_GE(h.revision, revision) << h.path;
        if (!h.removed) {
            ASSERT_GT(h.revision, revision) << "two sets in one revision";
        }
        revision = h.revision;
        if (h.removed) {
            ASSERT_EQ(state.erase(h.path), 1u) << "removed twice: " << h.path << " @" << h.revision;
            continue;
        }
        int i = std::stoi(h.value);
        ASSERT_GT(i, last_set) << "out of order: " << h.path << " @" << h.revision;
        last_set = i;
        sets[i]++;
        state[h.path] = h.value;
    }
    EXPECT_EQ(state, dump("/k"));
    for (int i : acked) {
        if (i % 7 != 6) {
            EXPECT_EQ(sets[i], 1) << "acknowledged write " << i;
        }
    }
    RecordProperty("changes_heard", int(heard.size()));
    RecordProperty("writes_acknowledged", int(acked.size()));
    EXPECT_TRUE(veldrin_unwatch_rev("/k/*/*", heard_change));
}

TEST_F(Revisions, WatcherCutOffLongerThanTheWindowIsResetAndGoesOn)
{
    /* A window smaller than one change: whatever the watcher misses is
     * out of it. */
    start("", {"--window", "4096"});
    ASSERT_TRUE(veldrin_watch_after("/cut/*", heard_change, heard_reset, 0));
    ASSERT_TRUE(veldrin_set_string("/cut", "small", "1"));
    ASSERT_TRUE(process_until([] { return heard.size() == 1; }));

    /* Not read: the changes back up in the server until it drops the
     * stream, and the library resumes it. */
    std::string value(VALUE_MAX_BYTES, 'x');
    for (int i = 0; i < 40 && read_log().find("notification stream dropped") == std::string::npos;
         i++)
        ASSERT_TRUE(veldrin_set_string("/cut", "big", value.c_str()));
    ASSERT_NE(read_log().find("notification stream dropped"), std::string::npos);
    uint64_t dropped_at = veldrin_revision();
    ASSERT_TRUE(process_until([] { return !heard.empty() && heard.back().reset; })) << "no reset";
    const Heard reset = heard.back();
    EXPECT_EQ(reset.path, "/cut/*");
    EXPECT_EQ(reset.revision, dropped_at);
    EXPECT_LT(heard.size(), 2u + 40) << "some changes were missed, or there was no need to reset";
    for (size_t i = 1; i + 1 < heard.size(); i++)
        EXPECT_EQ(heard[i].revision, heard[i - 1].revision + 1) << "what came, came in order";

    ASSERT_TRUE(veldrin_set_string("/cut", "after", "2"));
    ASSERT_TRUE(process_until([] { return heard.back().path == "/cut/after"; }));
    EXPECT_EQ(heard.back().revision, dropped_at + 1);
    EXPECT_EQ(heard.back().value, "2");
}

TEST_F(Revisions, RevisionRisesByOneAWriteAndSurvivesRestart)
{
    start(db);
    errno = EINVAL;
    EXPECT_EQ(veldrin_revision(), 0u);
    EXPECT_EQ(errno, 0) << "no write yet is no failure";
    ASSERT_TRUE(veldrin_set_string("/r", "a", "1"));
    ASSERT_TRUE(veldrin_set_string("/r", "b", "2"));
    ASSERT_TRUE(veldrin_prune("/nothing")); /* nothing removed: no write */
    EXPECT_EQ(veldrin_revision(), 2u);
    ASSERT_TRUE(veldrin_set_string("/r", "absent", "")); /* watchers hear it: a write */
    ASSERT_TRUE(veldrin_prune("/r"));
    EXPECT_EQ(veldrin_revision(), 4u);
    (void)sandbox_process_stop(server, SIGKILL);
    start(db);
    EXPECT_EQ(veldrin_revision(), 4u);
    ASSERT_TRUE(veldrin_set_string("/r", "c", "3"));
    EXPECT_EQ(veldrin_revision(), 5u);

    /* From a revision in the window: its history, each change with the
     * revision of its write, the prune's leaves with the prune's. */
    ASSERT_TRUE(veldrin_watch_after("/r/*", heard_change, heard_reset, 1));
    ASSERT_TRUE(process_until([] { return heard.size() == 5; }));
    std::vector<std::pair<std::string, uint64_t>> got;
    for (const Heard &h : heard)
        got.emplace_back(h.path + (h.removed ? " -" : " " + h.value), h.revision);
    EXPECT_EQ(got,
              (std::vector<std::pair<std::string, uint64_t>>{
                  {"/r/b 2", 2}, {"/r/absent -", 3}, {"/r/a -", 4}, {"/r/b -", 4}, {"/r/c 3", 5}}));
    EXPECT_TRUE(veldrin_unwatch_rev("/r/*", heard_change));
    veldrin_process(true);

    /* From a revision the store never reached: reset at its own. */
    heard.clear();
    ASSERT_TRUE(veldrin_watch_after("/r/*", heard_change, heard_reset, 99));
    ASSERT_TRUE(process_until([] { return !heard.empty(); }));
    EXPECT_TRUE(heard[0].reset);
    EXPECT_EQ(heard[0].revision, 5u);
    EXPECT_TRUE(veldrin_unwatch_rev("/r/*", heard_change));
}

TEST_F(Revisions, ResumeAgainstAnotherStoreIsReset)
{
    /* A second store, further on in its own history than the first. */
    std::string other = dir + "/other/store.db";
    start(other);
    for (int i = 0; i < 20; i++)
        ASSERT_TRUE(veldrin_set_int("/o", "n", i));
    (void)sandbox_process_stop(server, SIGTERM);

    start(db);
    ASSERT_TRUE(veldrin_watch_after("/o/*", heard_change, heard_reset, 0));
    ASSERT_TRUE(veldrin_set_string("/o", "n", "first"));
    ASSERT_TRUE(process_until([] { return heard.size() == 1; }));
    EXPECT_EQ(heard[0].revision, 1u);
    (void)sandbox_process_stop(server, SIGKILL);

    /* Its revision 1 means another write there: resuming after it would
     * skip the other store's history. */
    start(other);
    ASSERT_TRUE(process_until([] { return heard.size() == 2; }));
    EXPECT_TRUE(heard[1].reset);
    EXPECT_EQ(heard[1].revision, 20u);
    ASSERT_TRUE(veldrin_set_string("/o", "n", "second"));
    ASSERT_TRUE(process_until([] { return heard.size() == 3; }));
    EXPECT_EQ(heard[2].value, "second");
    EXPECT_EQ(heard[2].revision, 21u);
    EXPECT_TRUE(veldrin_unwatch_rev("/o/*", heard_change));
}

TEST_F(Revisions, WriteAtTheTreesLimitFailsWithENOSPC)
{
    start("", {"--window", "0"});
    std::string value(VALUE_MAX_BYTES, 'v');
    int err = 0;
    size_t stored = 0;
    for (size_t i = 0; i < STORE_BYTES_MAX / VALUE_MAX_BYTES + 2; i++) {
        if (!veldrin_set_string("/full", ("l" + std::to_string(i)).c_str(), value.c_str())) {
            err = errno;
            break;
        }
        stored++;
    }
    EXPECT_EQ(err, ENOSPC) << "after " << stored << " leaves of 1 MiB";
    EXPECT_EQ(stored, STORE_BYTES_MAX / VALUE_MAX_BYTES - 1) << "the paths take the rest";
    char *small = veldrin_get_string("/full", "l0");
    EXPECT_TRUE(small && strlen(small) == VALUE_MAX_BYTES) << "what it holds is served on";
    free(small);
}

} // namespace
