// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * server_store.cpp: the journal and the database together.
 *
 * The promise: a write is acknowledged only once its journal record is on
 * stable storage, and the journal lets go of a record only once the
 * database holds it on stable storage. So a power cut at any moment leaves
 * every acknowledged write in the journal, in the database, or in both.
 *
 * Two threads keep it. The request path writes each write into the
 * journal and holds its reply. At the end of each round of requests it
 * flushes the journal once, itself, and only then sends the round's
 * replies, as Redis does with its append-only file: group commit, since
 * the writes of every client that came while the previous flush ran are
 * in this round, and one fdatasync covers them all. A flusher thread beside
 * the loop cost two hand-offs a flush (the loop waking it, it waking the
 * loop), each a wait for the scheduler on a busy machine, for nothing:
 * the replies cannot go before the flush anyway. Reads wait behind a flush
 * at most. The applier thread, which owns the SQLite connection, takes the
 * durable writes in batches, one transaction per batch that also records
 * the batch's last sequence number. Its commits are not flushed
 * (synchronous=NORMAL): a checkpoint flushes the log and the database
 * file, and only then is the batch settled. The journal is emptied, by the
 * request path, only when every write in it is settled; at start the
 * database takes in the journal's records newer than the number it holds,
 * checkpoints, and the journal starts afresh.
 *
 * A journal that cannot be written or flushed ends the server: after a
 * failed flush the kernel may have dropped the pages it could not write,
 * and a later flush that succeeds would not say so, so nothing written
 * since the last good flush may be acknowledged, ever.
 *
 * Nothing in the request path waits for another thread. The journal is
 * bounded: past JOURNAL_MAX_BYTES a write is put off (-EAGAIN) until the
 * applier has settled the journal, and is refused instead while the
 * applier's last batch failed, since it may not catch up soon. The journal
 * is emptied only when all of it is settled, so a full journal waits for
 * the applier to apply everything handed to it and checkpoint. On a busy
 * machine the applier, which does more work per write than the request
 * path, falls far behind a steady writer: it had whole megabytes to apply
 * when the journal filled, and that writer waited seconds for a single
 * write. So the backlog, the writes handed to the applier and not yet
 * applied, is bounded too (BACKLOG_MAX_BYTES): past it a write is put off
 * until the applier has applied a batch, which is kept small
 * (BATCH_MAX_BYTES). A steady writer then waits often for a short while,
 * at the pace the database takes its writes, instead of once for long.
 * While the database fails to take writes the backlog is not bounded: the
 * journal takes them until it is full, as before. The applier runs as a
 * batch thread (SCHED_BATCH), which a service may always leave and needs
 * no privilege to enter, so no priority of it can starve the writes it
 * holds up.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <unordered_set>

#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "server.h"

namespace {

constexpr uint64_t JOURNAL_CLEAR_AT_BYTES = 1u << 20; /* empty it when settled past this */
/* Writes handed to the applier and not yet applied, at most, while the
 * database takes writes: what a full journal then waits for before its
 * checkpoint. */
constexpr uint64_t BACKLOG_MAX_BYTES = 1u << 20;
/* Bytes of writes in one transaction at most (beside STORE_BATCH_MAX): a
 * write put off for the backlog waits for one such batch. */
constexpr uint64_t BATCH_MAX_BYTES = 256u << 10;
constexpr auto BATCH_GATHER = std::chrono::milliseconds(10); /* between two commits */
constexpr auto IDLE_AFTER = std::chrono::milliseconds(200);  /* quiet this long: idle */
constexpr auto RETRY_AFTER = std::chrono::milliseconds(100); /* after a failed batch */
/* Writes in one transaction at most: a database short of room (a full disk)
 * takes a small batch where a large one would not fit, so the store catches
 * up step by step as room comes. */
constexpr size_t STORE_BATCH_MAX = 1024;

/* What op adds to the backlog. */
uint64_t server_store_op_bytes(const server_journal_op &op)
{
    return JOURNAL_RECORD_HEADER_BYTES + op.path.size() + op.value.size();
}

/* Tells the request path that settled moved, that the backlog shrank
 * under a put-off write, or that a batch failed. A full counter already
 * says so. */
void server_store_signal(server_store &s)
{
    uint64_t one = 1;
    if (s.events)
        (void)!write(s.events.get(), &one, sizeof one);
}

/* Marks in batch the writes of a leaf that a later write of the same leaf
 * overrides: that one alone decides the leaf's value, whatever prune comes
 * between, so the database skips the others' leaves (their changes are
 * still kept for the window). */
void server_store_coalesce(std::vector<server_journal_op> &batch)
{
    std::unordered_set<std::string_view> later;
    for (size_t i = batch.size(); i-- > 0;)
        if (!batch[i].prune && !later.insert(batch[i].path).second)
            batch[i].overridden = true;
}

/* Checkpoints and, when the whole log reached the database file, settles
 * what the database holds. A checkpoint that fails (a full disk) counts as
 * a failed batch, so that writers waiting for room hear why; the idle
 * applier tries again. Caller is the applier, without the lock. */
void server_store_settle_db(server_store &s)
{
    uint64_t applied = s.applied.load(std::memory_order_acquire);
    int err = server_db_checkpoint(s.db);
    std::lock_guard lk(s.lock);
    if (err) {
        if (s.failure != err)
            server_log("checkpoint the database: %s; retrying", strerror(-err));
        s.failure = err;
        server_store_signal(s);
        return;
    }
    /* Called only with no failed batch waiting: all is well again. */
    s.failure = 0;
    if (s.settled.load() != applied) {
        s.settled.store(applied, std::memory_order_release);
        server_store_signal(s);
    }
}

void server_store_apply_loop(server_store &s)
{
    /* A batch thread has the normal share of the processor but does not
     * cut into the request thread's turn when it wakes. Without it, the
     * thread runs as it is: nothing else depends on it. */
    sched_param param{};
    if (sched_setscheduler(0, SCHED_BATCH, &param) < 0)
        server_log("make the database thread a batch thread: %s", strerror(errno));
    std::vector<server_journal_op> batch;
    std::unique_lock lk(s.lock);
    for (;;) {
        if (s.queue.empty() && !s.stop) {
            s.idle = true;
            bool woken =
                s.work.wait_for(lk, IDLE_AFTER, [&] { return !s.queue.empty() || s.stop; });
            s.idle = false;
            if (!woken) {
                if (server_db_checkpoint_due(s.db, true)) {
                    lk.unlock();
                    server_store_settle_db(s);
                    lk.lock();
                }
                continue;
            }
        }
        /* At most one commit per BATCH_GATHER: the writes of a burst
         * gather into few, large commits, whose cost a busy server then
         * hardly feels. */
        s.work.wait_for(lk, BATCH_GATHER, [&] { return s.stop; });
        if (s.queue.empty())
            return; /* stopping, all applied */
        batch.clear();
        size_t n = 0;
        uint64_t bytes = 0;
        while (n < s.queue.size() && n < STORE_BATCH_MAX && (n == 0 || bytes < BATCH_MAX_BYTES))
            bytes += server_store_op_bytes(s.queue[n++]);
        if (n == s.queue.size()) {
            batch.swap(s.queue);
        } else {
            auto end = s.queue.begin() + ptrdiff_t(n);
            batch.assign(std::make_move_iterator(s.queue.begin()), std::make_move_iterator(end));
            s.queue.erase(s.queue.begin(), end);
        }
        bool caught_up = s.queue.empty();
        lk.unlock();
        uint64_t last = batch.back().seq;
        server_store_coalesce(batch);
        int err = server_db_apply(s.db, batch, s.window_first.load(std::memory_order_acquire));
        lk.lock();
        if (err) {
            if (s.failure != err)
                server_log("apply %zu journaled writes to the database: %s; retrying", batch.size(),
                           strerror(-err));
            s.failure = err;
            server_store_signal(s); /* writers put off for room are refused now */
            for (server_journal_op &op : batch)
                op.overridden = false; /* marked afresh with the next batch */
            /* Kept in order, ahead of what came meanwhile; the journal
             * still has them for a restart. */
            batch.insert(batch.end(), std::make_move_iterator(s.queue.begin()),
                         std::make_move_iterator(s.queue.end()));
            s.queue.swap(batch);
            if (s.stop)
                return;
            s.work.wait_for(lk, RETRY_AFTER, [&] { return s.stop; });
            continue;
        }
        if (s.failure)
            server_log("apply journaled writes to the database: done again");
        s.failure = 0;
        s.applied.store(last, std::memory_order_release);
        s.backlog.fetch_sub(bytes, std::memory_order_release);
        if (s.put_off) {
            s.put_off = false;
            server_store_signal(s);
        }
        /* A full journal waits for a checkpoint (its writers are put
         * off); otherwise checkpoints come when the writers pause or the
         * log has grown. One after every batch once the journal passed
         * the mark at which it may be emptied cost two flushes each, which
         * the journal's own flushes then queued behind on the disk, while
         * steady writers hardly ever let it be emptied anyway. */
        if (server_db_checkpoint_due(s.db, false) ||
            (caught_up && s.journal_bytes.load() >= JOURNAL_MAX_BYTES)) {
            lk.unlock();
            server_store_settle_db(s);
            lk.lock();
        }
    }
}

/* Takes op into the tree and its changes into the window as a live write
 * did; a prune's op learns the leaves it removed. */
void server_store_tree_apply(server_tree &tree, server_window &window, server_journal_op &op)
{
    if (op.prune) {
        op.removed = server_tree_prune(tree, op.path);
        for (size_t i = 0; i < op.removed.size(); i++)
            server_window_add(window,
                              server_change{op.seq, uint32_t(i), true, op.removed[i], {}, op.time});
    } else {
        if (op.value.empty())
            (void)server_tree_remove(tree, op.path);
        else
            server_tree_set(tree, op.path, op.value);
        server_window_add(window,
                          server_change{op.seq, 0, op.value.empty(), op.path, op.value, op.time});
    }
    server_window_trim(window);
}

/* Empties the journal when the database holds all of it on stable storage
 * and it has grown past the mark. Request path only. */
void server_store_clear_settled(server_store &s)
{
    if (s.journal.size < JOURNAL_CLEAR_AT_BYTES ||
        s.settled.load(std::memory_order_acquire) != s.seq)
        return;
    if (int e = server_journal_clear(s.journal))
        server_log("empty the journal: %s", strerror(-e)); /* still whole: go on */
    s.journal_bytes.store(s.journal.size);
}

} // namespace

int server_store_open(server_store &s, const std::string &path, server_tree &tree,
                      server_window &window, std::string &err)
{
    uint64_t applied = 0;
    std::vector<server_journal_op> ops;
    int e;
    if ((e = server_db_open(s.db, path.c_str(), err)) ||
        (e = server_db_applied(s.db, &applied, err)) ||
        (e = server_db_identity(s.db, &s.id, err)) ||
        (e = server_journal_open(s.journal, path + ".log", err)) ||
        (e = server_journal_read(s.journal, ops, err)) || (e = server_db_load(s.db, tree, err)) ||
        (e = server_db_load_window(s.db, applied, window, err))) {
        /* A store that did not open holds nothing: the caller need not
         * close it. */
        server_journal_close(s.journal);
        server_db_close(s.db);
        return e;
    }
    std::erase_if(ops, [&](const server_journal_op &op) { return op.seq <= applied; });
    /* The journal's writes were acknowledged: they are served from now on,
     * whether or not the database can take them yet. It takes them in
     * batches; what it cannot take now (a full disk) stays in the journal
     * and goes to the applier, which retries. */
    for (server_journal_op &op : ops)
        server_store_tree_apply(tree, window, op);
    s.window_first.store(window.first);
    size_t done = 0;
    while (done < ops.size()) {
        size_t n = std::min(STORE_BATCH_MAX, ops.size() - done);
        if ((e = server_db_apply(s.db, std::span(ops).subspan(done, n), window.first))) {
            server_log("apply the journal to the database: %s; the writes are served from the "
                       "journal and applied once the database takes them",
                       strerror(-e));
            s.failure = e;
            break;
        }
        done += n;
        applied = ops[done - 1].seq;
        if (server_db_checkpoint_due(s.db, false))
            (void)server_db_checkpoint(s.db);
    }
    s.seq = ops.empty() ? applied : ops.back().seq;
    if (window.changes.empty())
        server_window_reset(window, s.seq);
    s.applied.store(applied);
    /* A kill -9 leaves records in the page cache that no flush has made
     * durable; they are served from now on, so they must be. */
    if (!ops.empty() && (e = server_journal_sync(s.journal))) {
        err = std::string("flush the journal: ") + strerror(-e);
        server_journal_close(s.journal);
        server_db_close(s.db);
        return e;
    }
    s.durable = s.seq;
    /* Everything in the database on stable storage: the journal may start
     * afresh, which also drops a torn end, which must not stay in front of
     * the next record. Else it stays as it is, records and all, and the
     * next write goes after its last record. */
    if (done == ops.size() && server_db_checkpoint(s.db) == 0) {
        s.settled.store(applied);
        if ((e = server_journal_clear(s.journal))) {
            err = std::string("empty the journal: ") + strerror(-e);
            server_journal_close(s.journal);
            server_db_close(s.db);
            return e;
        }
    }
    s.queue.assign(std::make_move_iterator(ops.begin() + ptrdiff_t(done)),
                   std::make_move_iterator(ops.end()));
    uint64_t backlog = 0;
    for (const server_journal_op &op : s.queue)
        backlog += server_store_op_bytes(op);
    s.backlog.store(backlog);
    s.journal_bytes.store(s.journal.size);
    s.open = true;
    return 0;
}

int server_store_start(server_store &s, std::string &err)
{
    if (!s.open)
        return 0;
    s.events = unique_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!s.events) {
        int e = -errno;
        err = std::string("create the store's event descriptor: ") + strerror(errno);
        return e;
    }
    try {
        s.applier = std::thread(server_store_apply_loop, std::ref(s));
    } catch (const std::system_error &e) {
        err = std::string("start the database thread: ") + e.what();
        return -EAGAIN;
    }
    return 0;
}

int server_store_write(server_store &s, server_journal_op &&op)
{
    /* The time a write is taken, not the time its flush ends: it must be
     * in the journal's record, which that flush writes. The flush follows
     * within the round. */
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    op.time = int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    if (!s.open) {
        op.seq = ++s.seq;
        s.seq_time = op.time;
        s.durable = s.seq;
        return 0;
    }
    server_store_clear_settled(s);
    /* Writes not yet handed over count too: the applier, put off by the
     * scheduler while it holds the lock, makes the loop keep them for a
     * while, and they were megabytes beside a busy writer. */
    bool full = s.journal.size >= JOURNAL_MAX_BYTES;
    if (full || s.backlog.load(std::memory_order_acquire) + s.pending_bytes >= BACKLOG_MAX_BYTES) {
        std::lock_guard lk(s.lock);
        if (full && s.failure)
            return s.failure;
        /* A database that fails to take writes leaves them to the journal
         * until it is full; one that takes them is kept close behind. The
         * lock orders this look with the applier's, so that it wakes this
         * write once it has applied what it had (what is not handed over
         * yet is, at the end of this round or shortly after). */
        if (full || (!s.failure && s.backlog.load() + s.pending_bytes >= BACKLOG_MAX_BYTES)) {
            s.put_off = true;
            return -EAGAIN; /* the applier says when it took its share */
        }
    }
    op.seq = s.seq + 1;
    if (int e = server_journal_append(s.journal, op))
        return e;
    s.seq = op.seq;
    s.seq_time = op.time;
    s.journal_bytes.store(s.journal.size);
    s.pending_bytes += server_store_op_bytes(op);
    s.pending.push_back(std::move(op));
    return 0;
}

uint64_t server_store_tag(const server_store &s)
{
    return s.open ? s.seq : 0;
}

int server_store_commit(server_store &s, bool *again)
{
    *again = false;
    if (!s.open)
        return 0;
    if (s.broken)
        return s.broken;
    if (s.durable != s.seq) {
        if (int e = server_journal_sync(s.journal)) {
            s.broken = e;
            return e;
        }
        s.durable = s.seq;
    }
    if (s.pending.empty())
        return 0;
    /* Never waits for the applier, which holds the lock for moments only:
     * should it be put off while it holds it, a moment later. */
    if (!s.lock.try_lock()) {
        *again = true;
        return 0;
    }
    s.backlog.fetch_add(s.pending_bytes, std::memory_order_relaxed);
    s.pending_bytes = 0;
    if (s.queue.empty())
        s.queue.swap(s.pending);
    else
        s.queue.insert(s.queue.end(), std::make_move_iterator(s.pending.begin()),
                       std::make_move_iterator(s.pending.end()));
    s.pending.clear();
    bool wake = s.idle;
    s.lock.unlock();
    if (wake)
        s.work.notify_one();
    return 0;
}

void server_store_settle(server_store &s)
{
    uint64_t count;
    if (s.events)
        (void)!read(s.events.get(), &count, sizeof count);
    server_store_clear_settled(s);
}

void server_store_close(server_store &s)
{
    if (s.applier.joinable()) {
        {
            std::lock_guard lk(s.lock);
            s.queue.insert(s.queue.end(), std::make_move_iterator(s.pending.begin()),
                           std::make_move_iterator(s.pending.end()));
            s.pending.clear();
            s.stop = true;
        }
        s.work.notify_one();
        s.applier.join();
    }
    /* The journal lets go only of what the database holds durably. */
    if (s.open && s.applied.load() == s.seq && server_db_checkpoint(s.db) == 0)
        (void)server_journal_clear(s.journal);
    server_journal_close(s.journal);
    server_db_close(s.db);
    s.events.reset();
    s.open = false;
}
