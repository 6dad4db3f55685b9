// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * server_db.cpp: the tree on disk, one SQLite table of (path, value), and
 * the sequence number of the last journal record it holds; beside them the
 * changes of the window (server_window.cpp), one row per leaf changed with
 * its write's time (empty in rows of a build that kept none), and the
 * store's identity.
 *
 * Writes come in batches from the journal (see server_store.cpp), one
 * transaction per batch, which also records the batch's last sequence
 * number and keeps the batch's changes for the window: the database, that
 * number and the window's rows never disagree. In write-ahead-log
 * mode a commit is in the kernel's hands when sqlite3_step returns. With
 * synchronous=NORMAL the log is not flushed on every commit, so a power
 * cut may take the last commits back (never the database's consistency);
 * a checkpoint flushes the log, copies it into the database file and
 * flushes that. The journal keeps every write until a checkpoint has
 * taken it (see server_store.cpp), so nothing acknowledged depends on an
 * unflushed commit, and the applier pays two flushes per checkpoint
 * instead of one per commit.
 *
 * The database is opened in exclusive locking mode: a second server on the
 * same file fails at start instead of both writing it.
 */
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <sqlite3.h>

#include "server.h"

namespace {

constexpr int WAL_FRAMES_MAX = 8192; /* 4 MiB of 512-byte pages */

int server_db_wal_hook(void *arg, sqlite3 *, const char *, int frames)
{
    static_cast<server_db *>(arg)->wal_frames = frames;
    return SQLITE_OK;
}

/* The negative errno value for an SQLite result: a full disk must be told
 * as such, since it mends itself once there is room. */
int server_db_errno(int rc)
{
    switch (rc & 0xff) {
    case SQLITE_FULL:
        return -ENOSPC;
    case SQLITE_NOMEM:
        return -ENOMEM;
    case SQLITE_READONLY:
        return -EROFS;
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return -EACCES;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return -EBUSY;
    default:
        return -EIO;
    }
}

int server_db_exec(sqlite3 *db, const char *sql, std::string &err)
{
    char *msg = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
    if (rc == SQLITE_OK)
        return 0;
    err = msg ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    return server_db_errno(sqlite3_extended_errcode(db));
}

int server_db_prepare(sqlite3 *db, const char *sql, sqlite3_stmt **stmt, std::string &err)
{
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr) == SQLITE_OK)
        return 0;
    err = sqlite3_errmsg(db);
    return server_db_errno(sqlite3_extended_errcode(db));
}

/* Binds without a copy: s must outlive the statement's next step. */
void server_db_bind(sqlite3_stmt *stmt, int col, std::string_view s)
{
    sqlite3_bind_blob(stmt, col, s.data(), int(s.size()), SQLITE_STATIC);
}

/* Runs a bound write statement to its end and resets it. */
int server_db_step(sqlite3_stmt *stmt)
{
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return rc == SQLITE_DONE ? 0 : server_db_errno(rc);
}

} // namespace

namespace {

/* Makes the database file, and its write-ahead log if one is left, the
 * owner's alone before SQLite opens them: SQLite creates the log with the
 * database file's mode, and would create the file with the process's
 * umask. 0, or -1 with err. */
int server_db_restrict(const char *path, std::string &err)
{
    for (std::string f : {std::string(path), std::string(path) + "-wal"}) {
        int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (f == path ? O_CREAT : 0);
        unique_fd fd(open(f.c_str(), flags, 0600));
        if (!fd && errno == ENOENT)
            continue;
        if (!fd || fchmod(fd.get(), 0600) < 0) {
            int e = -errno;
            err = "open " + f + ": " + strerror(errno);
            return e;
        }
    }
    return 0;
}

/* Gives a database made by a build that kept no times its column of
 * them: its rows read as changes of unknown time, and such a build still
 * writes rows into the table, the column left empty. */
int server_db_change_time(sqlite3 *db, std::string &err)
{
    sqlite3_stmt *stmt = nullptr;
    if (int e = server_db_prepare(
            db, "SELECT 1 FROM pragma_table_info('change') WHERE name = 'time'", &stmt, err))
        return e;
    int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc == SQLITE_ROW)
        return 0;
    if (rc != SQLITE_DONE) {
        err = sqlite3_errmsg(db);
        return server_db_errno(rc);
    }
    return server_db_exec(db, "ALTER TABLE change ADD COLUMN time INTEGER", err);
}

} // namespace

int server_db_open(server_db &db, const char *path, std::string &err)
{
    if (int e = server_db_restrict(path, err))
        return e;
    int rc = sqlite3_open_v2(
        path, &db.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        err = db.db ? sqlite3_errmsg(db.db) : sqlite3_errstr(rc);
        server_db_close(db);
        return server_db_errno(rc);
    }
    /* The exclusive lock is taken by the first statement that reads, so
     * the journal mode switch below already fails on a file in use. Small
     * pages (for a new file; a page size once chosen stays): every commit
     * writes and checksums one whole page per page it touches, and leaves
     * are small, so 512 bytes cost a write a fraction of the default's. */
    int e;
    if ((e = server_db_exec(
             db.db,
             "PRAGMA page_size=512;"
             "PRAGMA locking_mode=EXCLUSIVE;"
             "PRAGMA journal_mode=WAL;"
             "PRAGMA synchronous=NORMAL;"
             "CREATE TABLE IF NOT EXISTS leaf (path BLOB PRIMARY KEY, value BLOB NOT NULL) "
             "WITHOUT ROWID;"
             "CREATE TABLE IF NOT EXISTS applied (id INTEGER PRIMARY KEY CHECK (id = 0), seq "
             "INTEGER NOT NULL);"
             "CREATE TABLE IF NOT EXISTS change (rev INTEGER NOT NULL, part INTEGER NOT NULL, "
             "path BLOB NOT NULL, value BLOB, PRIMARY KEY (rev, part));"
             "CREATE TABLE IF NOT EXISTS identity (id INTEGER PRIMARY KEY CHECK (id = 0), token "
             "INTEGER NOT NULL);",
             err)) ||
        (e = server_db_prepare(db.db,
                               "INSERT INTO leaf (path, value) VALUES (?1, ?2)"
                               " ON CONFLICT (path) DO UPDATE SET value = excluded.value",
                               &db.put, err)) ||
        (e = server_db_prepare(db.db, "DELETE FROM leaf WHERE path = ?1", &db.del, err)) ||
        (e = server_db_prepare(db.db,
                               "DELETE FROM leaf WHERE path = ?1 OR (path >= ?2 AND path < ?3)",
                               &db.prune, err)) ||
        (e = server_db_prepare(db.db,
                               "INSERT INTO applied (id, seq) VALUES (0, ?1)"
                               " ON CONFLICT (id) DO UPDATE SET seq = excluded.seq",
                               &db.mark, err)) ||
        (e = server_db_change_time(db.db, err)) ||
        (e = server_db_prepare(db.db,
                               "INSERT OR REPLACE INTO change (rev, part, path, value, time)"
                               " VALUES (?1, ?2, ?3, ?4, ?5)",
                               &db.change, err)) ||
        (e = server_db_prepare(db.db, "DELETE FROM change WHERE rev < ?1", &db.trim, err))) {
        server_db_close(db);
        return e;
    }
    /* Checkpoints flush the file; the applier runs them itself, when it
     * is idle or the log has grown, instead of inside whichever commit
     * crosses the mark. */
    sqlite3_wal_autocheckpoint(db.db, 0);
    sqlite3_wal_hook(db.db, server_db_wal_hook, &db);
    return 0;
}

bool server_db_checkpoint_due(const server_db &db, bool idle)
{
    return db.db && db.wal_frames > 0 && (idle || db.wal_frames >= WAL_FRAMES_MAX);
}

int server_db_checkpoint(server_db &db)
{
    if (!db.db)
        return -EBADF;
    /* No reader can hold the log: this process has the file to itself, so
     * a passive checkpoint takes all of it. With synchronous=NORMAL it
     * flushes the log before and the database file after the copy. */
    int log = -1, copied = -1;
    int rc = sqlite3_wal_checkpoint_v2(db.db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    if (rc != SQLITE_OK)
        return server_db_errno(rc);
    if (log != copied)
        return -EBUSY;
    db.wal_frames = 0;
    return 0;
}

int server_db_load(server_db &db, server_tree &tree, std::string &err)
{
    if (!db.db)
        return 0;
    sqlite3_stmt *stmt = nullptr;
    if (int e = server_db_prepare(db.db, "SELECT path, value FROM leaf", &stmt, err))
        return e;
    int rc;
    size_t skipped = 0;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        std::string_view path(static_cast<const char *>(sqlite3_column_blob(stmt, 0)),
                              size_t(sqlite3_column_bytes(stmt, 0)));
        std::string_view value(static_cast<const char *>(sqlite3_column_blob(stmt, 1)),
                               size_t(sqlite3_column_bytes(stmt, 1)));
        /* A row no client could have written (the file was edited by
         * hand) is left in the file but not served. */
        if (!path_leaf_valid(path) || value.empty() || value.size() > VALUE_MAX_BYTES ||
            value.find('\0') != std::string_view::npos || server_tree_load(tree, path, value))
            skipped++;
    }
    if (rc != SQLITE_DONE)
        err = sqlite3_errmsg(db.db);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE)
        return server_db_errno(rc);
    if (skipped)
        server_log("load database: %zu stored leaves are not valid and are not served", skipped);
    return 0;
}

static int server_db_put(server_db &db, std::string_view path, std::string_view value)
{
    if (!db.db)
        return 0;
    server_db_bind(db.put, 1, path);
    server_db_bind(db.put, 2, value);
    return server_db_step(db.put);
}

static int server_db_delete(server_db &db, std::string_view path)
{
    if (!db.db)
        return 0;
    server_db_bind(db.del, 1, path);
    return server_db_step(db.del);
}

static int server_db_prune(server_db &db, std::string_view node)
{
    if (!db.db)
        return 0;
    /* In byte order, the leaves below node are exactly those from
     * node + "/" up to node + "0", "0" being the byte after "/". */
    std::string trimmed(path_node_trim(node));
    std::string low = trimmed + "/", high = trimmed + "0"; /* bound, so alive until the step */
    server_db_bind(db.prune, 1, trimmed);
    server_db_bind(db.prune, 2, low);
    server_db_bind(db.prune, 3, high);
    return server_db_step(db.prune);
}

int server_db_applied(server_db &db, uint64_t *seq, std::string &err)
{
    *seq = 0;
    sqlite3_stmt *stmt = nullptr;
    if (int e = server_db_prepare(db.db, "SELECT seq FROM applied WHERE id = 0", &stmt, err))
        return e;
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW)
        *seq = uint64_t(sqlite3_column_int64(stmt, 0));
    else if (rc != SQLITE_DONE)
        err = sqlite3_errmsg(db.db);
    sqlite3_finalize(stmt);
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? 0 : server_db_errno(rc);
}

/* Keeps one change of the window. */
static int server_db_change(server_db &db, uint64_t rev, uint32_t part, std::string_view path,
                            const std::string *value, int64_t time)
{
    if (time)
        sqlite3_bind_int64(db.change, 5, sqlite3_int64(time));
    else
        sqlite3_bind_null(db.change, 5);
    sqlite3_bind_int64(db.change, 1, sqlite3_int64(rev));
    sqlite3_bind_int64(db.change, 2, sqlite3_int64(part));
    server_db_bind(db.change, 3, path);
    if (value && !value->empty())
        server_db_bind(db.change, 4, *value);
    else
        sqlite3_bind_null(db.change, 4);
    return server_db_step(db.change);
}

/* The changes of op as the window holds them. */
static int server_db_op_changes(server_db &db, const server_journal_op &op)
{
    if (!op.prune)
        return server_db_change(db, op.seq, 0, op.path, &op.value, op.time);
    for (size_t i = 0; i < op.removed.size(); i++)
        if (int e = server_db_change(db, op.seq, uint32_t(i), op.removed[i], nullptr, op.time))
            return e;
    return 0;
}

int server_db_identity(server_db &db, uint64_t *id, std::string &err)
{
    sqlite3_stmt *stmt = nullptr;
    if (int e = server_db_prepare(db.db, "SELECT token FROM identity WHERE id = 0", &stmt, err))
        return e;
    int rc = sqlite3_step(stmt);
    uint64_t token = rc == SQLITE_ROW ? uint64_t(sqlite3_column_int64(stmt, 0)) : 0;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        err = sqlite3_errmsg(db.db);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return server_db_errno(rc);
    if (rc == SQLITE_ROW && token) {
        *id = token;
        return 0;
    }
    while (!token)
        if (getrandom(&token, sizeof token, 0) != sizeof token) {
            err = std::string("make the store's identity: ") + strerror(errno);
            return -EIO;
        }
    std::string sql = "INSERT OR REPLACE INTO identity (id, token) VALUES (0, " +
                      std::to_string(int64_t(token)) + ")";
    if (int e = server_db_exec(db.db, sql.c_str(), err))
        return e;
    *id = token;
    return 0;
}

int server_db_load_window(server_db &db, uint64_t applied, server_window &w, std::string &err)
{
    server_window_reset(w, applied);
    sqlite3_stmt *stmt = nullptr;
    if (int e = server_db_prepare(
            db.db, "SELECT rev, part, path, value, time FROM change ORDER BY rev, part", &stmt,
            err))
        return e;
    int rc;
    bool whole = true;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        server_change c;
        c.revision = uint64_t(sqlite3_column_int64(stmt, 0));
        c.part = uint32_t(sqlite3_column_int64(stmt, 1));
        c.path.assign(static_cast<const char *>(sqlite3_column_blob(stmt, 2)),
                      size_t(sqlite3_column_bytes(stmt, 2)));
        c.removed = sqlite3_column_type(stmt, 3) == SQLITE_NULL;
        if (!c.removed)
            c.value.assign(static_cast<const char *>(sqlite3_column_blob(stmt, 3)),
                           size_t(sqlite3_column_bytes(stmt, 3)));
        if (sqlite3_column_type(stmt, 4) == SQLITE_INTEGER && sqlite3_column_int64(stmt, 4) > 0)
            c.time = sqlite3_column_int64(stmt, 4);
        /* Only an unbroken run of whole revisions up to applied can be
         * resumed from: a row no server wrote, or a gap (an older build
         * applied writes without keeping them), leaves nothing. */
        bool first_row = w.changes.empty();
        const server_change *prev = first_row ? nullptr : &w.changes.back();
        bool follows = first_row ? c.part == 0
                                 : (c.revision == prev->revision && c.part == prev->part + 1) ||
                                       (c.revision == prev->revision + 1 && c.part == 0);
        if (!follows || c.revision > applied || !path_leaf_valid(c.path) ||
            c.value.size() > VALUE_MAX_BYTES || c.value.find('\0') != std::string::npos) {
            whole = false;
            break;
        }
        if (first_row)
            w.first = c.revision;
        server_window_add(w, std::move(c));
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        err = sqlite3_errmsg(db.db);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return server_db_errno(rc);
    if (!whole || (!w.changes.empty() && w.changes.back().revision != applied)) {
        server_log("load the window of changes: it does not run whole up to the database's "
                   "revision %llu; watches from before it are reset",
                   (unsigned long long)applied);
        server_window_reset(w, applied);
    }
    server_window_trim(w);
    return 0;
}

int server_db_apply(server_db &db, std::span<const server_journal_op> ops, uint64_t floor)
{
    if (ops.empty())
        return 0;
    std::string ignored;
    if (int e = server_db_exec(db.db, "BEGIN", ignored))
        return e;
    int err = 0;
    for (const server_journal_op &op : ops) {
        if (!op.overridden)
            err = op.prune           ? server_db_prune(db, op.path)
                  : op.value.empty() ? server_db_delete(db, op.path)
                                     : server_db_put(db, op.path, op.value);
        /* Changes the window has let go of already are not kept. */
        if (!err && op.seq >= floor)
            err = server_db_op_changes(db, op);
        if (err)
            break;
    }
    if (!err && floor) {
        sqlite3_bind_int64(db.trim, 1, sqlite3_int64(floor));
        err = server_db_step(db.trim);
    }
    if (!err) {
        sqlite3_bind_int64(db.mark, 1, sqlite3_int64(ops.back().seq));
        err = server_db_step(db.mark);
    }
    if (!err)
        err = server_db_exec(db.db, "COMMIT", ignored);
    /* A failed COMMIT may leave the transaction open; the next batch must
     * start a fresh one. */
    if (err && !sqlite3_get_autocommit(db.db))
        server_db_exec(db.db, "ROLLBACK", ignored);
    return err;
}

void server_db_close(server_db &db)
{
    sqlite3_finalize(db.put);
    sqlite3_finalize(db.del);
    sqlite3_finalize(db.prune);
    sqlite3_finalize(db.mark);
    sqlite3_finalize(db.change);
    sqlite3_finalize(db.trim);
    sqlite3_close(db.db);
    db = server_db{};
}
