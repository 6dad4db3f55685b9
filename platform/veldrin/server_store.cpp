// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * server_store.cpp: the journal and the database together.
 *
 * A write is acknowledged once its record is in the journal (copied into
 * its mapping, in the kernel's hands: a kill -9 of the server loses
 * nothing), so the request path never waits for SQLite. The applier thread, which owns
 * the SQLite connection, takes the queued writes in batches, one
 * transaction per batch that also records the batch's last sequence
 * number, and checkpoints the database when it is idle or the log has
 * grown. At start the database takes in the journal's records newer than
 * the number it holds, and the journal starts afresh.
 *
 * Only the request path appends to the journal and only it empties it, at
 * a moment when the applier holds everything (applied equals the last
 * sequence number), so no record is dropped before the database has it.
 * The applier runs at the lowest priority (SCHED_IDLE), so it never holds
 * up a request, a watcher or a client; the request path therefore never
 * waits for its lock either. Writes are handed over once a round of
 * requests has been answered, when the lock is free, else a moment later.
 * The journal is bounded: past JOURNAL_MAX_BYTES bytes a write waits until the
 * applier has caught up, which also bounds the queue between the two
 * threads. A write is refused (EIO) instead when the applier's last batch
 * failed, since it may not catch up soon.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_set>

#include <sched.h>
#include <unistd.h>

#include "server.h"

namespace {

constexpr uint64_t JOURNAL_CLEAR_AT_BYTES = 1u << 20;        /* empty it when caught up past this */
constexpr auto BATCH_GATHER = std::chrono::milliseconds(10); /* between two commits */
constexpr auto IDLE_AFTER = std::chrono::milliseconds(200);  /* quiet this long: idle */
constexpr auto RETRY_AFTER = std::chrono::milliseconds(100); /* after a failed batch */
/* Writes in one transaction at most: a database short of room (a full disk)
 * takes a small batch where a large one would not fit, so the store catches
 * up step by step as room comes. */
constexpr size_t STORE_BATCH_MAX = 1024;

/* Drops from batch the writes of a leaf that a later write of the same
 * leaf overrides: that one alone decides the leaf's value, whatever prune
 * comes between. The last write stays, and with it the batch's sequence
 * number. */
void server_store_coalesce(std::vector<server_journal_op> &batch)
{
    std::unordered_set<std::string_view> later;
    std::vector<bool> drop(batch.size());
    for (size_t i = batch.size(); i-- > 0;)
        if (!batch[i].prune && !later.insert(batch[i].path).second)
            drop[i] = true;
    size_t at = 0;
    for (size_t i = 0; i < batch.size(); i++)
        if (!drop[i])
            if (at++ != i)
                batch[at - 1] = std::move(batch[i]);
    batch.resize(at);
}

void server_store_apply_loop(server_store &s)
{
    /* Runs only on a processor nothing else wants: a request, a watcher
     * or a client of the store never waits for the database. */
    sched_param param{};
    if (sched_setscheduler(0, SCHED_IDLE, &param) < 0)
        server_log("lower the priority of the database thread: %s", strerror(errno));
    s.applier_tid.store(gettid());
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
                    server_db_checkpoint(s.db);
                    lk.lock();
                }
                continue;
            }
        }
        /* At most one commit per BATCH_GATHER: the writes of a burst
         * gather into few, large commits, whose cost a busy server then
         * hardly feels, and no one waits for them. */
        s.work.wait_for(lk, BATCH_GATHER, [&] { return s.stop; });
        if (s.queue.empty())
            return; /* stopping, all applied */
        batch.clear();
        if (s.queue.size() <= STORE_BATCH_MAX) {
            batch.swap(s.queue);
        } else {
            auto end = s.queue.begin() + ptrdiff_t(STORE_BATCH_MAX);
            batch.assign(std::make_move_iterator(s.queue.begin()), std::make_move_iterator(end));
            s.queue.erase(s.queue.begin(), end);
        }
        lk.unlock();
        server_store_coalesce(batch);
        int err = server_db_apply(s.db, batch);
        if (!err && server_db_checkpoint_due(s.db, false))
            server_db_checkpoint(s.db);
        lk.lock();
        if (err) {
            if (s.failure != err)
                server_log("apply %zu journaled writes to the database: %s; retrying", batch.size(),
                           strerror(err));
            s.failure = err;
            /* Kept in order, ahead of what came meanwhile; the journal
             * still has them for a restart. */
            batch.insert(batch.end(), std::make_move_iterator(s.queue.begin()),
                         std::make_move_iterator(s.queue.end()));
            s.queue.swap(batch);
            s.caught.notify_all();
            if (s.stop)
                return;
            s.work.wait_for(lk, RETRY_AFTER, [&] { return s.stop; });
            continue;
        }
        if (s.failure)
            server_log("apply journaled writes to the database: done again");
        s.failure = 0;
        s.applied.store(batch.back().seq, std::memory_order_release);
        s.caught.notify_all();
    }
}

} // namespace

namespace {

/* Takes op into the tree as a live write did. */
void server_store_tree_apply(server_tree &tree, const server_journal_op &op)
{
    if (op.prune)
        (void)server_tree_prune(tree, op.path);
    else if (op.value.empty())
        (void)server_tree_remove(tree, op.path);
    else
        server_tree_set(tree, op.path, op.value);
}

} // namespace

int server_store_open(server_store &s, const std::string &path, server_tree &tree, std::string &err)
{
    uint64_t applied = 0;
    std::vector<server_journal_op> ops;
    if (server_db_open(s.db, path.c_str(), err) || server_db_applied(s.db, &applied, err) ||
        server_journal_open(s.journal, path + ".log", err) ||
        server_journal_read(s.journal, ops, err) || server_db_load(s.db, tree, err)) {
        /* A store that did not open holds nothing: the caller need not
         * close it. */
        server_journal_close(s.journal);
        server_db_close(s.db);
        return -1;
    }
    std::erase_if(ops, [&](const server_journal_op &op) { return op.seq <= applied; });
    /* The journal's writes were acknowledged: they are served from now on,
     * whether or not the database can take them yet. It takes them in
     * batches; what it cannot take now (a full disk) stays in the journal
     * and goes to the applier, which retries. */
    for (const server_journal_op &op : ops)
        server_store_tree_apply(tree, op);
    size_t done = 0;
    while (done < ops.size()) {
        size_t n = std::min(STORE_BATCH_MAX, ops.size() - done);
        if (int e = server_db_apply(s.db, std::span(ops).subspan(done, n))) {
            server_log("apply the journal to the database: %s; the writes are served from the "
                       "journal and applied once the database takes them",
                       strerror(e));
            s.failure = e;
            break;
        }
        done += n;
        applied = ops[done - 1].seq;
        if (server_db_checkpoint_due(s.db, false))
            server_db_checkpoint(s.db);
    }
    s.seq = ops.empty() ? applied : ops.back().seq;
    s.applied.store(applied);
    if (done == ops.size()) {
        /* Everything is in the database: also drops a torn end, which must
         * not stay in front of the next record. */
        if (int e = server_journal_clear(s.journal)) {
            err = std::string("empty the journal: ") + strerror(e);
            server_journal_close(s.journal);
            server_db_close(s.db);
            return -1;
        }
    } else {
        s.queue.assign(std::make_move_iterator(ops.begin() + ptrdiff_t(done)),
                       std::make_move_iterator(ops.end()));
    }
    s.open = true;
    return 0;
}

int server_store_start(server_store &s, std::string &err)
{
    if (!s.open)
        return 0;
    try {
        s.applier = std::thread(server_store_apply_loop, std::ref(s));
    } catch (const std::system_error &e) {
        err = std::string("start the database thread: ") + e.what();
        return -1;
    }
    return 0;
}

namespace {

/* Moves the writes queued by the request path to the applier. Caller holds
 * the lock; wake: the applier waits and must be woken, after the unlock. */
bool server_store_hand_over_locked(server_store &s)
{
    if (s.queue.empty())
        s.queue.swap(s.pending);
    else
        s.queue.insert(s.queue.end(), std::make_move_iterator(s.pending.begin()),
                       std::make_move_iterator(s.pending.end()));
    s.pending.clear();
    return s.idle;
}

} // namespace

int server_store_write(server_store &s, server_journal_op &&op)
{
    if (!s.open)
        return 0;
    bool caught_up = s.applied.load(std::memory_order_acquire) == s.seq;
    if (!caught_up && s.journal.size >= JOURNAL_MAX_BYTES) {
        /* The applier's idle priority could starve it on a busy machine
         * while writers wait for it: it runs as a normal thread until it
         * has caught up. */
        pid_t tid = s.applier_tid.load();
        sched_param param{};
        if (tid)
            sched_setscheduler(tid, SCHED_OTHER, &param);
        std::unique_lock lk(s.lock);
        if (server_store_hand_over_locked(s))
            s.work.notify_one();
        s.caught.wait(lk, [&] { return s.applied.load() == s.seq || s.failure; });
        int failure = s.failure;
        lk.unlock();
        if (tid)
            sched_setscheduler(tid, SCHED_IDLE, &param);
        if (s.applied.load() != s.seq)
            return failure ? failure : EIO;
        caught_up = true;
    }
    if (caught_up && s.journal.size >= JOURNAL_CLEAR_AT_BYTES) {
        if (int e = server_journal_clear(s.journal))
            server_log("empty the journal: %s", strerror(e)); /* still whole: go on */
    }
    op.seq = s.seq + 1;
    if (int e = server_journal_append(s.journal, op))
        return e;
    s.seq = op.seq;
    s.pending.push_back(std::move(op));
    return 0;
}

bool server_store_kick(server_store &s)
{
    if (s.pending.empty())
        return false;
    /* Never waits for the applier: it runs at the lowest priority and may
     * have been put off while it held the lock. */
    if (!s.lock.try_lock())
        return true;
    bool wake = server_store_hand_over_locked(s);
    s.lock.unlock();
    if (wake)
        s.work.notify_one();
    return false;
}

void server_store_close(server_store &s)
{
    if (s.applier.joinable()) {
        {
            std::lock_guard lk(s.lock);
            server_store_hand_over_locked(s);
            s.stop = true;
        }
        s.work.notify_one();
        s.applier.join();
    }
    if (s.open && s.applied.load() == s.seq)
        server_journal_clear(s.journal);
    server_journal_close(s.journal);
    server_db_close(s.db);
    s.open = false;
}
