// SPDX-License-Identifier: GPL-2.0-or-later
// The journal and the database together: torn records, replay of a journal
// that is ahead of the database, emptying the journal once the database
// holds it durably, and what a power cut leaves of both.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include "server.h"

namespace {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir()
    {
        std::string tmpl = (fs::temp_directory_path() / "veldrin-store-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

server_journal_op set_op(uint64_t seq, std::string path, std::string value)
{
    return server_journal_op{seq, false, std::move(path), std::move(value)};
}

/* The records a server starting now would find in the journal at path. */
std::vector<server_journal_op> journal_records(const std::string &path)
{
    server_journal j;
    std::string err;
    std::vector<server_journal_op> ops;
    EXPECT_EQ(server_journal_open(j, path, err), 0) << err;
    EXPECT_EQ(server_journal_read(j, ops, err), 0) << err;
    return ops;
}

/* Opens the store at db as a server does, its window left aside. */
int store_open(server_store &s, const std::string &db, server_tree &t, std::string &err)
{
    server_window w;
    return server_store_open(s, db, t, w, err);
}

/* Leaves s as a kill -9 of a server without an applier would: nothing
 * applied, the journal kept. */
void store_drop(server_store &s)
{
    s.open = false;
    server_journal_close(s.journal);
    server_db_close(s.db);
}

/* Ends a round of requests as the request loop does. */
void store_commit(server_store &s)
{
    bool again = false;
    EXPECT_EQ(server_store_commit(s, &again), 0);
}

/* Waits up to 15 s until the database holds every write on stable
 * storage, handing writes over as the request loop does. */
bool store_wait_applied(server_store &s)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (s.settled.load() != s.seq && std::chrono::steady_clock::now() < deadline) {
        store_commit(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return s.settled.load() == s.seq;
}

/* Writes op as the request loop does: a write put off for room in the
 * journal is tried again once the store says so. */
int store_write(server_store &s, server_journal_op op)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
        int r = server_store_write(s, server_journal_op(op));
        if (r != -EAGAIN || std::chrono::steady_clock::now() > deadline)
            return r;
        bool again = false;
        if (int e = server_store_commit(s, &again))
            return e;
        pollfd p{s.events.get(), POLLIN, 0};
        (void)poll(&p, 1, 100);
        server_store_settle(s);
    }
}

std::map<std::string, std::string, server_tree_order> reopened(const std::string &db)
{
    server_store s;
    server_tree t;
    std::string err;
    EXPECT_EQ(store_open(s, db, t, err), 0) << err;
    server_store_close(s);
    return t.leaves;
}

TEST(server_journal, TornOrDamagedRecordsAreDroppedNeverMisread)
{
    std::vector<server_journal_op> in = {
        set_op(1, "/a", "one"), {2, true, "/b/", ""}, set_op(3, "/c", "")};
    std::string buf;
    std::vector<size_t> ends;
    for (const server_journal_op &op : in) {
        server_journal_encode(buf, op);
        ends.push_back(buf.size());
    }
    for (size_t cut = 0; cut <= buf.size(); cut++) {
        std::vector<server_journal_op> out;
        size_t used = server_journal_parse(std::string_view(buf).substr(0, cut), out);
        size_t whole = 0;
        while (whole < ends.size() && ends[whole] <= cut)
            whole++;
        ASSERT_EQ(out.size(), whole) << "cut at " << cut;
        EXPECT_EQ(used, whole ? ends[whole - 1] : 0);
    }
    std::vector<server_journal_op> out;
    ASSERT_EQ(server_journal_parse(buf, out), buf.size());
    EXPECT_EQ(out[0].path, "/a");
    EXPECT_EQ(out[0].value, "one");
    EXPECT_TRUE(out[1].prune);
    EXPECT_EQ(out[1].path, "/b/");
    EXPECT_FALSE(out[2].prune);
    EXPECT_TRUE(out[2].value.empty());
    // Any flipped byte in the second record ends the journal before it.
    for (size_t at = ends[0]; at < ends[1]; at++) {
        std::string bad = buf;
        bad[at] ^= 0x20;
        out.clear();
        EXPECT_EQ(server_journal_parse(bad, out), ends[0]) << "flipped byte " << at;
    }
}

TEST(server_journal, RecordsFromBeforeItWasEmptiedNeverComeBack)
{
    TempDir dir;
    std::string path = (dir.path / "store.db.log").string();
    {
        server_journal j;
        std::string err;
        ASSERT_EQ(server_journal_open(j, path, err), 0) << err;
        for (uint64_t seq = 1; seq <= 3; seq++)
            ASSERT_EQ(server_journal_append(j, set_op(seq, "/a", std::string(40, char('0' + seq)))),
                      0);
        ASSERT_EQ(server_journal_sync(j), 0);
        ASSERT_EQ(server_journal_clear(j), 0);
        ASSERT_EQ(server_journal_append(j, set_op(4, "/b", "x")),
                  0); // shorter: ends inside record 1
    }
    std::vector<server_journal_op> ops = journal_records(path);
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].seq, 4u);
    EXPECT_EQ(ops[0].path, "/b");
    {
        server_journal j;
        std::string err;
        ASSERT_EQ(server_journal_open(j, path, err), 0) << err;
        ASSERT_EQ(server_journal_clear(j), 0);
    }
    EXPECT_TRUE(journal_records(path).empty());
}

std::string file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

/* A journal file of the given size: head at its start, zeros after. */
std::string journal_bytes(std::string head, size_t size)
{
    head.resize(size, '\0');
    return head;
}

TEST(server_journal, AFileThatIsNotItsJournalIsRefusedAndLeftAlone)
{
    using namespace std::string_literals;
    std::string other_version("VELDRINJ\x02\0\0\0\0\0\0\0", 16);
    other_version.resize(4096, 'r');
    std::string record_behind_torn_header = journal_bytes("VELD", JOURNAL_FILE_BYTES);
    record_behind_torn_header[JOURNAL_FILE_HEADER_BYTES] = 8;
    const size_t headerless = JOURNAL_FILE_BYTES - JOURNAL_FILE_HEADER_BYTES;
    const struct {
        const char *what;
        std::string bytes;
        const char *error; /* empty: taken over as an empty journal */
    } cases[] = {
        {"text", "some notes, not a journal\n", "is not a veldrind journal"},
        {"a short run of zeros", std::string(16, '\0'), "is not a veldrind journal"},
        {"zeros of a size no server makes", std::string(JOURNAL_FILE_BYTES - 1, '\0'),
         "is not a veldrind journal"},
        {"another format version", other_version, "has format version 2"},
        {"a torn header with a record behind it", record_behind_torn_header,
         "is not a veldrind journal"},
        /* What a power cut leaves of a journal whose header had not
         * reached the disk, at each size a server makes. */
        {"all zero at this layout's size", std::string(JOURNAL_FILE_BYTES, '\0'), ""},
        {"all zero at the headerless layout's size", std::string(headerless, '\0'), ""},
        {"a header torn inside the magic", journal_bytes("VELD", JOURNAL_FILE_BYTES), ""},
        {"a header torn before its version", journal_bytes("VELDRINJ", JOURNAL_FILE_BYTES), ""},
        {"a header torn inside its version, headerless size", journal_bytes("VELDRINJ", headerless),
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string db = (dir.path / "store.db").string();
        std::ofstream(db + ".log", std::ios::binary) << c.bytes;
        server_store s;
        server_tree t;
        std::string err;
        if (*c.error) {
            EXPECT_LT(store_open(s, db, t, err), 0);
            EXPECT_NE(err.find(c.error), std::string::npos) << err;
            EXPECT_EQ(file_bytes(db + ".log"), c.bytes) << "left untouched";
        } else {
            ASSERT_EQ(store_open(s, db, t, err), 0) << err;
            EXPECT_TRUE(t.leaves.empty());
            ASSERT_EQ(server_store_write(s, set_op(0, "/a", "x")), 0);
            store_drop(s);
            EXPECT_EQ(reopened(db).count("/a"), 1u);
            EXPECT_EQ(file_bytes(db + ".log").substr(0, 12), "VELDRINJ\x01\0\0\0"s);
        }
    }
}

TEST(server_journal, RecordsReadAtStartPassTheChecksOfALiveWrite)
{
    using namespace std::string_literals;
    const struct {
        const char *what;
        server_journal_op op;
    } cases[] = {
        {"a zero byte in the value", set_op(2, "/a", "x\0y"s)},
        {"a newline in the path", set_op(2, "/a\nb", "v")},
        {"a leaf named like the wildcard", set_op(2, "/a/*", "v")},
        {"a relative path", set_op(2, "a/b", "v")},
        {"a value over the limit", set_op(2, "/a", std::string(VALUE_MAX_BYTES + 1, 'v'))},
        {"a prune of no node", server_journal_op{2, true, "/a//b", ""}},
    };
    for (const auto &c : cases) {
        std::string buf;
        server_journal_encode(buf, set_op(1, "/ok", "fine"));
        size_t first = buf.size();
        server_journal_encode(buf, c.op);
        server_journal_encode(buf, set_op(3, "/later", "v"));
        std::vector<server_journal_op> ops;
        EXPECT_EQ(server_journal_parse(buf, ops), first) << c.what;
        EXPECT_EQ(ops.size(), 1u) << c.what;
    }
    /* An operation number no request has (kept by the decoder as it came)
     * is no write either. */
    const std::string payload("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01\x12\x02/a", 15);
    std::string rec(JOURNAL_RECORD_HEADER_BYTES, '\0');
    rec[0] = char(payload.size());
    rec[8] = 1;
    rec += payload;
    auto *p = reinterpret_cast<uint8_t *>(rec.data());
    uint32_t crc = server_journal_checksum(p, payload.size());
    for (int i = 0; i < 4; i++)
        p[4 + i] = uint8_t(crc >> (8 * i));
    std::vector<server_journal_op> ops;
    EXPECT_EQ(server_journal_parse(rec, ops), 0u);
    EXPECT_TRUE(ops.empty());
}

TEST(DiskStore, DatabaseAndItsLogAreOwnerOnly)
{
    TempDir dir;
    std::string db = (dir.path / "store.db").string();
    mode_t old = umask(022);
    {
        /* One made by an older server, readable by all. */
        std::ofstream(db) << "";
        chmod(db.c_str(), 0644);
    }
    server_store s;
    server_tree t;
    std::string err;
    ASSERT_EQ(store_open(s, db, t, err), 0) << err;
    ASSERT_EQ(server_store_start(s, err), 0) << err;
    ASSERT_EQ(server_store_write(s, set_op(0, "/a", "x")), 0);
    EXPECT_TRUE(store_wait_applied(s));
    for (const std::string &f : {db, db + "-wal", db + ".log"}) {
        struct stat st;
        ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    server_store_close(s);
    umask(old);
}

TEST(DiskStore, JournalAheadOfTheDatabaseIsReplayedOnce)
{
    TempDir dir;
    std::string db = (dir.path / "store.db").string();
    {
        // A server that journaled writes 1 to 3 and applied them.
        server_store s;
        server_tree t;
        std::string err;
        ASSERT_EQ(store_open(s, db, t, err), 0) << err;
        ASSERT_EQ(server_store_start(s, err), 0) << err;
        ASSERT_EQ(server_store_write(s, set_op(0, "/keep/x", "old")), 0);
        ASSERT_EQ(server_store_write(s, set_op(0, "/gone/a", "1")), 0);
        ASSERT_EQ(server_store_write(s, set_op(0, "/gone/b/c", "2")), 0);
        server_store_close(s);
    }
    {
        // Then, killed: a journal with an applied record (2) that must not
        // come back, newer ones the database never saw, and a torn end.
        server_journal j;
        std::string err;
        ASSERT_EQ(server_journal_open(j, db + ".log", err), 0) << err;
        ASSERT_EQ(server_journal_append(j, set_op(2, "/gone/a", "stale")), 0);
        ASSERT_EQ(server_journal_append(j, set_op(4, "/keep/x", "new")), 0);
        ASSERT_EQ(server_journal_append(j, set_op(5, "/keep/y", "y")), 0);
        ASSERT_EQ(server_journal_append(j, server_journal_op{6, true, "/gone", ""}), 0);
        ASSERT_EQ(server_journal_append(j, set_op(7, "/keep/y", "")), 0);
        ASSERT_EQ(server_journal_write(j), 0);
        std::string torn;
        server_journal_encode(torn, set_op(8, "/keep/torn", "never acknowledged"));
        torn.resize(torn.size() - 3);
        // killed inside the write
        ASSERT_EQ(pwrite(j.fd.get(), torn.data(), torn.size(), off_t(j.size)),
                  ssize_t(torn.size()));
    }
    auto leaves = reopened(db);
    EXPECT_EQ(leaves, (std::map<std::string, std::string, server_tree_order>{{"/keep/x", "new"}}));
    EXPECT_TRUE(journal_records(db + ".log").empty());

    // The torn end is gone, so a write after the replay is read back.
    server_store s;
    server_tree t;
    std::string err;
    ASSERT_EQ(store_open(s, db, t, err), 0) << err;
    EXPECT_EQ(s.seq, 7u);
    ASSERT_EQ(server_store_write(s, set_op(0, "/after", "z")), 0); // no applier: only journaled
    store_drop(s);
    leaves = reopened(db);
    EXPECT_EQ(leaves.count("/after"), 1u);
    EXPECT_EQ(leaves.size(), 2u);
}

TEST(DiskStore, JournalIsEmptiedOnceTheDatabaseHoldsIt)
{
    TempDir dir;
    std::string db = (dir.path / "store.db").string();
    server_store s;
    server_tree t;
    std::string err;
    ASSERT_EQ(store_open(s, db, t, err), 0) << err;
    ASSERT_EQ(server_store_start(s, err), 0) << err;
    // Past 16 MiB a write is put off until the database holds the journal
    // durably, which then starts afresh: it never grows far beyond.
    std::string big(64 << 10, 'v');
    for (int i = 0; i < 300; i++) {
        ASSERT_EQ(store_write(s, set_op(0, "/big/" + std::to_string(i % 40), big)), 0);
        ASSERT_LE(s.journal.size, (16u << 20) + big.size() + 100);
    }
    ASSERT_GT(s.journal.size, 2u << 20);
    EXPECT_EQ(fs::file_size(db + ".log"), JOURNAL_FILE_BYTES); // set aside once, never grown
    ASSERT_TRUE(store_wait_applied(s)) << s.applied.load() << " of " << s.seq << " applied";
    ASSERT_EQ(server_store_write(s, set_op(0, "/small", "s")), 0);
    EXPECT_LT(s.journal.size, 100u);
    server_store_close(s);
    auto leaves = reopened(db);
    EXPECT_EQ(leaves.size(), 41u);
    EXPECT_EQ(leaves["/big/39"], big);
    EXPECT_EQ(leaves["/small"], "s");
}

TEST(DiskStore, WritersAreKeptCloseToTheDatabaseNotOnlyByAFullJournal)
{
    /* A database that lagged behind a steady writer by whole megabytes
     * made the write that filled the journal wait for all of them. The
     * applier is held back here (not started), as a starved thread is. */
    TempDir dir;
    std::string db = (dir.path / "store.db").string();
    server_store s;
    server_tree t;
    std::string err;
    ASSERT_EQ(store_open(s, db, t, err), 0) << err;
    std::string big(64 << 10, 'v');
    int taken = 0;
    for (; taken < 100; taken++) {
        int r = server_store_write(s, set_op(0, "/big/" + std::to_string(taken), big));
        if (r == -EAGAIN)
            break;
        ASSERT_EQ(r, 0);
        store_commit(s);
    }
    EXPECT_LT(taken, 40) << "writes put off only by a full journal";
    EXPECT_LT(s.journal.size, JOURNAL_MAX_BYTES / 4);

    /* A database that fails to take writes leaves them to the journal,
     * whose room does not depend on it. */
    {
        std::lock_guard lk(s.lock);
        s.failure = -ENOSPC;
    }
    for (int i = 0; i < 40; i++, taken++) {
        ASSERT_EQ(server_store_write(s, set_op(0, "/big/" + std::to_string(taken), big)), 0);
        store_commit(s);
    }
    {
        std::lock_guard lk(s.lock);
        s.failure = 0;
    }

    /* The applier wakes the write it put off once it has applied a
     * batch, and catches up. */
    ASSERT_EQ(server_store_write(s, set_op(0, "/small", "s")), -EAGAIN);
    ASSERT_EQ(server_store_start(s, err), 0) << err;
    pollfd p{s.events.get(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 15000), 1) << "the put-off write is never woken";
    ASSERT_EQ(store_write(s, set_op(0, "/small", "s")), 0);
    ASSERT_TRUE(store_wait_applied(s)) << s.applied.load() << " of " << s.seq << " applied";
    server_store_close(s);
    auto leaves = reopened(db);
    EXPECT_EQ(leaves.size(), size_t(taken) + 1);
    EXPECT_EQ(leaves["/big/" + std::to_string(taken - 1)], big);
    EXPECT_EQ(leaves["/small"], "s");
}

TEST(DiskStore, WritesTheLoopStillHoldsCountTowardsTheBacklog)
{
    /* An applier that the scheduler put off while it held the lock made
     * the loop keep the round's writes (the handover never waits for it),
     * round after round; uncounted, they let a steady writer run megabytes
     * ahead of the database. The lock is held here by another thread
     * until the writes stop coming for two seconds: the write that finds
     * the backlog full waits for the lock, then is put off. (A fixed second
     * let go of it under load while the loop still wrote, each round's
     * journal sync slow, and the later rounds found the lock free.) */
    TempDir dir;
    std::string db = (dir.path / "store.db").string();
    server_store s;
    server_tree t;
    std::string err;
    ASSERT_EQ(store_open(s, db, t, err), 0) << err;
    std::atomic<bool> held{false}, done{false};
    std::atomic<int> rounds{0};
    std::thread holder([&] {
        std::lock_guard lk(s.lock);
        held = true;
        for (int seen = -1, still = 0; !done && still < 200; still++) {
            if (rounds != seen) {
                seen = rounds;
                still = 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    while (!held)
        std::this_thread::yield();
    std::string big(64 << 10, 'v');
    int taken = 0;
    int commit_failed = 0;
    for (; taken < 100; taken++) {
        if (server_store_write(s, set_op(0, "/big/" + std::to_string(taken), big)) != 0)
            break;
        bool again = false;
        if ((commit_failed = server_store_commit(s, &again)) != 0)
            break;
        EXPECT_TRUE(again);
        rounds++;
    }
    done = true;
    holder.join();
    ASSERT_EQ(commit_failed, 0);
    EXPECT_LT(taken, 40) << "writes the loop still held were not counted";
    store_drop(s);
}

/* A mixed run of sets, removals and prunes, overriding each other, as the
 * tree in memory takes them. */
std::vector<server_journal_op> mixed_ops(server_tree &expect)
{
    std::vector<server_journal_op> ops;
    uint32_t r = 12345;
    auto next = [&](uint32_t n) {
        r = r * 1103515245 + 12345;
        return (r >> 16) % n;
    };
    for (int i = 0; i < 3000; i++) {
        std::string node = "/n" + std::to_string(next(3));
        std::string leaf = node + "/l" + std::to_string(next(4));
        switch (next(10)) {
        case 0:
            ops.push_back({0, true, next(20) ? node : "/", ""});
            server_tree_prune(expect, ops.back().path);
            break;
        case 1:
        case 2:
            ops.push_back(set_op(0, leaf, ""));
            server_tree_remove(expect, leaf);
            break;
        default:
            ops.push_back(set_op(0, leaf, std::to_string(i)));
            server_tree_set(expect, leaf, ops.back().value);
            break;
        }
    }
    return ops;
}

TEST(DiskStore, OverridingWritesAppliedOrReplayedEndAsInMemory)
{
    for (bool applier : {true, false}) {
        SCOPED_TRACE(applier ? "applied in batches" : "replayed from the journal");
        TempDir dir;
        std::string db = (dir.path / "store.db").string();
        server_tree expect;
        std::vector<server_journal_op> ops = mixed_ops(expect);
        server_store s;
        server_tree t;
        std::string err;
        ASSERT_EQ(store_open(s, db, t, err), 0) << err;
        if (applier) {
            ASSERT_EQ(server_store_start(s, err), 0) << err;
        }
        for (size_t i = 0; i < ops.size(); i++) {
            ASSERT_EQ(server_store_write(s, std::move(ops[i])), 0);
            if (i % 7 == 0)
                store_commit(s);
        }
        if (applier) {
            server_store_close(s);
        } else {
            store_drop(s); // the journal alone has the writes
        }
        EXPECT_EQ(reopened(db), expect.leaves);
    }
}

/* What a power cut leaves of SQLite's files: a VFS over the default one
 * that keeps a copy of each file as it was at its last sync. Files never
 * synced are left as empty. */
struct cut_vfs {
    sqlite3_vfs vfs{};
    sqlite3_vfs *real = nullptr;
    std::map<std::string, std::string> synced; /* path: bytes at the last sync */
    std::mutex lock;
};
cut_vfs *cut_vfs_now = nullptr;

struct cut_file {
    sqlite3_file base;
    sqlite3_file *real; /* right after this struct */
    std::string *path;
};

sqlite3_file *cut_real(sqlite3_file *f)
{
    return reinterpret_cast<cut_file *>(f)->real;
}

int cut_sync(sqlite3_file *f, int flags)
{
    sqlite3_file *real = cut_real(f);
    int rc = real->pMethods->xSync(real, flags);
    if (rc != SQLITE_OK)
        return rc;
    sqlite3_int64 size = 0;
    real->pMethods->xFileSize(real, &size);
    std::string bytes(size_t(size), '\0');
    if (size)
        real->pMethods->xRead(real, bytes.data(), int(size), 0);
    std::lock_guard lk(cut_vfs_now->lock);
    cut_vfs_now->synced[*reinterpret_cast<cut_file *>(f)->path] = std::move(bytes);
    return SQLITE_OK;
}

const sqlite3_io_methods CUT_IO = {
    2,
    [](sqlite3_file *f) {
        sqlite3_file *real = cut_real(f);
        int rc = real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
        delete reinterpret_cast<cut_file *>(f)->path;
        return rc;
    },
    [](sqlite3_file *f, void *b, int n, sqlite3_int64 o) {
        return cut_real(f)->pMethods->xRead(cut_real(f), b, n, o);
    },
    [](sqlite3_file *f, const void *b, int n, sqlite3_int64 o) {
        return cut_real(f)->pMethods->xWrite(cut_real(f), b, n, o);
    },
    [](sqlite3_file *f, sqlite3_int64 n) {
        return cut_real(f)->pMethods->xTruncate(cut_real(f), n);
    },
    cut_sync,
    [](sqlite3_file *f, sqlite3_int64 *n) {
        return cut_real(f)->pMethods->xFileSize(cut_real(f), n);
    },
    [](sqlite3_file *f, int l) { return cut_real(f)->pMethods->xLock(cut_real(f), l); },
    [](sqlite3_file *f, int l) { return cut_real(f)->pMethods->xUnlock(cut_real(f), l); },
    [](sqlite3_file *f, int *r) {
        return cut_real(f)->pMethods->xCheckReservedLock(cut_real(f), r);
    },
    [](sqlite3_file *f, int op, void *a) {
        return cut_real(f)->pMethods->xFileControl(cut_real(f), op, a);
    },
    [](sqlite3_file *f) { return cut_real(f)->pMethods->xSectorSize(cut_real(f)); },
    [](sqlite3_file *f) { return cut_real(f)->pMethods->xDeviceCharacteristics(cut_real(f)); },
    [](sqlite3_file *f, int pg, int sz, int ext, void volatile **p) {
        return cut_real(f)->pMethods->xShmMap(cut_real(f), pg, sz, ext, p);
    },
    [](sqlite3_file *f, int off, int n, int flags) {
        return cut_real(f)->pMethods->xShmLock(cut_real(f), off, n, flags);
    },
    [](sqlite3_file *f) { cut_real(f)->pMethods->xShmBarrier(cut_real(f)); },
    [](sqlite3_file *f, int del) { return cut_real(f)->pMethods->xShmUnmap(cut_real(f), del); },
    nullptr,
    nullptr,
};

int cut_open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *f, int flags, int *out)
{
    auto *cf = reinterpret_cast<cut_file *>(f);
    cf->real = reinterpret_cast<sqlite3_file *>(cf + 1);
    cf->base.pMethods = nullptr;
    int rc = cut_vfs_now->real->xOpen(cut_vfs_now->real, name, cf->real, flags, out);
    if (rc != SQLITE_OK)
        return rc;
    cf->path = new std::string(name ? name : "");
    cf->base.pMethods = &CUT_IO;
    return SQLITE_OK;
}

/* Installs the VFS as the default for as long as it lives. */
struct CutVfs {
    cut_vfs v;
    CutVfs()
    {
        v.real = sqlite3_vfs_find(nullptr);
        v.vfs = *v.real;
        v.vfs.zName = "veldrin-cut";
        v.vfs.szOsFile = int(sizeof(cut_file)) + v.real->szOsFile;
        v.vfs.xOpen = cut_open;
        v.vfs.pAppData = &v;
        cut_vfs_now = &v;
        EXPECT_EQ(sqlite3_vfs_register(&v.vfs, 1), SQLITE_OK);
    }
    ~CutVfs()
    {
        sqlite3_vfs_register(v.real, 1);
        sqlite3_vfs_unregister(&v.vfs);
        cut_vfs_now = nullptr;
    }
    /* Writes into dir what a power cut now leaves of the database at db:
     * its files as last synced. */
    void cut(const std::string &db, const std::string &dir)
    {
        std::lock_guard lk(v.lock);
        for (const char *suffix : {"", "-wal"}) {
            auto it = v.synced.find(db + suffix);
            std::ofstream out(dir + "/store.db" + suffix, std::ios::binary);
            if (it != v.synced.end())
                out << it->second;
        }
    }
};

TEST(DiskStore, JournalIsEmptiedOnlyOnceADatabaseCommitIsDurable)
{
    /* The applier's commits are in the page cache only until a checkpoint
     * flushes them. Emptying the journal as soon as the database had
     * committed its writes lost them all to a power cut that came before
     * the checkpoint. The applier's part is played here, step by step: a
     * commit of every write, and no checkpoint yet. */
    TempDir dir, after;
    std::string db = (dir.path / "store.db").string();
    CutVfs vfs;
    server_store s;
    server_tree t;
    std::string err;
    ASSERT_EQ(store_open(s, db, t, err), 0) << err;
    std::string big(32 << 10, 'v');
    for (int half = 0; half < 2; half++) { /* past the mark at which the journal is emptied */
        for (int i = half * 20; i < half * 20 + 20; i++)
            ASSERT_EQ(server_store_write(s, set_op(0, "/big/" + std::to_string(i), big)), 0);
        ASSERT_EQ(server_db_apply(s.db, s.pending), 0);
        s.applied.store(s.seq);
        s.pending.clear();
        s.pending_bytes = 0;
    }
    /* A write now finds the database holding every write, committed but
     * not on the disk. */
    ASSERT_EQ(server_store_write(s, set_op(0, "/small", "s")), 0);
    ASSERT_EQ(server_journal_sync(s.journal), 0);
    /* The cut: the journal as it is now, the database as last synced. */
    fs::copy_file(db + ".log", after.path / "store.db.log");
    vfs.cut(db, after.path.string());
    store_drop(s);

    auto leaves = reopened((after.path / "store.db").string());
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(leaves["/big/" + std::to_string(i)], big) << "write " << i << " lost";
    EXPECT_EQ(leaves["/small"], "s");
}

} // namespace

namespace {

/* The window a server opening db now would have: "REV.PART PATH VALUE"
 * ("-" for a removal), and its first revision. */
std::pair<std::vector<std::string>, uint64_t> reopened_window(const std::string &db,
                                                              uint64_t *id = nullptr)
{
    server_store s;
    server_tree t;
    server_window w;
    std::string err;
    EXPECT_EQ(server_store_open(s, db, t, w, err), 0) << err;
    std::vector<std::string> got;
    for (const server_change &c : w.changes)
        got.push_back(std::to_string(c.revision) + "." + std::to_string(c.part) + " " + c.path +
                      " " + (c.removed ? "-" : c.value));
    if (id)
        *id = s.id;
    store_drop(s);
    return {got, w.first};
}

void sql(const std::string &db, const char *statements)
{
    sqlite3 *h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    char *msg = nullptr;
    EXPECT_EQ(sqlite3_exec(h, statements, nullptr, nullptr, &msg), SQLITE_OK) << msg;
    sqlite3_free(msg);
    sqlite3_close(h);
}

} // namespace

TEST(DiskStore, WindowAndRevisionOutliveRestartsAndTheOlderLayoutOpens)
{
    TempDir dir;
    std::string db = (dir.path / "store.db").string();
    {
        /* The older layout: leaves and the last applied write, no window,
         * no identity; its journal ahead of it by two writes. */
        sql(db, "CREATE TABLE leaf (path BLOB PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID;"
                "CREATE TABLE applied (id INTEGER PRIMARY KEY CHECK (id = 0), seq INTEGER NOT "
                "NULL);"
                "INSERT INTO leaf VALUES ('/o/a', '1'); INSERT INTO applied VALUES (0, 5);");
        server_journal j;
        std::string err;
        ASSERT_EQ(server_journal_open(j, db + ".log", err), 0) << err;
        ASSERT_EQ(server_journal_append(j, set_op(6, "/o/b", "2")), 0);
        ASSERT_EQ(server_journal_append(j, set_op(7, "/o/c", "3")), 0);
        ASSERT_EQ(server_journal_sync(j), 0);
    }
    uint64_t id = 0, again = 0;
    auto [window, first] = reopened_window(db, &id);
    EXPECT_EQ(reopened(db).size(), 3u) << "the older store's leaves are all served";
    EXPECT_EQ(window, (std::vector<std::string>{"6.0 /o/b 2", "7.0 /o/c 3"}))
        << "what it applied before has no history to resume from";
    EXPECT_EQ(first, 6u);
    EXPECT_NE(id, 0u);

    {
        /* Writes on: a prune's leaves keep their parts, through the
         * database. */
        server_store s;
        server_tree t;
        server_window w;
        std::string err;
        ASSERT_EQ(server_store_open(s, db, t, w, err), 0) << err;
        ASSERT_EQ(server_store_start(s, err), 0) << err;
        EXPECT_EQ(s.seq, 7u);
        server_journal_op prune{0, true, "/o", {}};
        prune.removed = {"/o/a", "/o/b", "/o/c"};
        ASSERT_EQ(server_store_write(s, std::move(prune)), 0);
        ASSERT_EQ(server_store_write(s, set_op(0, "/p", "4")), 0);
        ASSERT_TRUE(store_wait_applied(s));
        server_store_close(s);
    }
    std::tie(window, first) = reopened_window(db, &again);
    EXPECT_EQ(window, (std::vector<std::string>{"6.0 /o/b 2", "7.0 /o/c 3", "8.0 /o/a -",
                                                "8.1 /o/b -", "8.2 /o/c -", "9.0 /p 4"}));
    EXPECT_EQ(again, id) << "the store keeps its identity";

    /* An older build applied two writes since, and kept no history of
     * them: the window does not pretend to reach past them. */
    sql(db, "INSERT OR REPLACE INTO leaf VALUES ('/q', '5'); UPDATE applied SET seq = 11;");
    std::tie(window, first) = reopened_window(db);
    EXPECT_EQ(window, std::vector<std::string>{});
    EXPECT_EQ(first, 12u);
}

namespace {

/* The times of the window's changes a server opening db now would have,
 * by revision. */
std::map<uint64_t, int64_t> reopened_times(const std::string &db)
{
    server_store s;
    server_tree t;
    server_window w;
    std::string err;
    EXPECT_EQ(server_store_open(s, db, t, w, err), 0) << err;
    std::map<uint64_t, int64_t> times;
    for (const server_change &c : w.changes)
        times[c.revision] = c.time;
    store_drop(s);
    return times;
}

} // namespace

/* Each write's time is kept with its change through the database and,
 * for a write the database never got (kill -9), through the journal; rows
 * of a build that kept no times stay, told as having none. */
TEST(DiskStore, WriteTimesOutliveRestartsAndOlderRowsHaveNone)
{
    TempDir dir;
    std::string db = (dir.path / "store.db").string();
    sql(db, "CREATE TABLE leaf (path BLOB PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID;"
            "CREATE TABLE applied (id INTEGER PRIMARY KEY CHECK (id = 0), seq INTEGER NOT NULL);"
            "CREATE TABLE change (rev INTEGER NOT NULL, part INTEGER NOT NULL, path BLOB NOT "
            "NULL, value BLOB, PRIMARY KEY (rev, part));"
            "INSERT INTO leaf VALUES ('/o/a', '1'); INSERT INTO applied VALUES (0, 1);"
            "INSERT INTO change VALUES (1, 0, '/o/a', '1');");
    int64_t applied_at = 0, journaled_at = 0;
    {
        server_store s;
        server_tree t;
        server_window w;
        std::string err;
        ASSERT_EQ(server_store_open(s, db, t, w, err), 0) << err;
        ASSERT_EQ(server_store_start(s, err), 0) << err;
        ASSERT_EQ(server_store_write(s, set_op(0, "/o/b", "2")), 0);
        applied_at = server_store_time(s);
        ASSERT_TRUE(store_wait_applied(s));
        server_store_close(s);
    }
    {
        server_store s;
        server_tree t;
        server_window w;
        std::string err;
        ASSERT_EQ(server_store_open(s, db, t, w, err), 0) << err;
        ASSERT_EQ(server_store_write(s, set_op(0, "/o/c", "3")), 0);
        journaled_at = server_store_time(s);
        store_commit(s);
        store_drop(s);
    }
    EXPECT_GT(applied_at, 0);
    EXPECT_GE(journaled_at, applied_at);
    EXPECT_EQ(reopened_times(db),
              (std::map<uint64_t, int64_t>{{1, 0}, {2, applied_at}, {3, journaled_at}}));

    /* A build that keeps no times writes on into the same table. */
    sql(db, "INSERT INTO change (rev, part, path, value) VALUES (4, 0, '/o/d', '4');"
            "INSERT INTO leaf VALUES ('/o/d', '4'); UPDATE applied SET seq = 4;");
    EXPECT_EQ(reopened_times(db),
              (std::map<uint64_t, int64_t>{{1, 0}, {2, applied_at}, {3, journaled_at}, {4, 0}}));
}
