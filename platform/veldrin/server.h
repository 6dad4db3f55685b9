/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * server.h: veldrind's parts: the tree in memory, the journal, the
 * database, the two together as the store, the event loop and the
 * requests, and the server's log.
 */
#ifndef VELDRIN_SERVER_H
#define VELDRIN_SERVER_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "veldrin_shared.h"

/* ---- server_tree.cpp: the tree of leaves in veldrind's memory ---- */

/* Orders paths component by component ("/" sorts before every other byte),
 * so that a node and everything below it form one contiguous range, and so
 * do each child's subtree within its parent's. */
struct server_tree_order {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

struct server_tree {
    std::map<std::string, std::string, server_tree_order> leaves; /* path to value, never "" */
    size_t bytes = 0; /* sum of the sizes of all paths and values */
};

/* The leaf's value, or null when absent. */
const std::string *server_tree_get(const server_tree &tree, std::string_view path);

/* Adds a leaf that is known not to be in the tree (a row of the database,
 * whose key is the path) without looking for it first; -ENOSPC when the
 * tree's limits would be passed, else 0. */
int server_tree_load(server_tree &tree, std::string_view path, std::string_view value);

/* 0 when the tree may take path = value within its limits, else -ENOSPC. */
int server_tree_room(const server_tree &tree, std::string_view path, std::string_view value);

/* Sets the leaf (value not empty); the caller checked server_tree_room. */
void server_tree_set(server_tree &tree, std::string_view path, std::string_view value);

/* Removes the leaf; true when it was there. */
bool server_tree_remove(server_tree &tree, std::string_view path);

/* Full paths of the direct children of the valid node path, leaves and
 * inner nodes alike, in server_tree_order order: those after the child after (all
 * when empty), until their bytes reach budget; *more then tells whether
 * another follows. */
std::vector<std::string> server_tree_children(const server_tree &tree, std::string_view node,
                                              std::string_view after = {}, size_t budget = SIZE_MAX,
                                              bool *more = nullptr);

/* Bounds of the leaves at or below the valid node path. */
using server_tree_iter = std::map<std::string, std::string, server_tree_order>::const_iterator;
std::pair<server_tree_iter, server_tree_iter> server_tree_subtree(const server_tree &tree,
                                                                  std::string_view node);

/* Removes the leaves at or below the node path; returns their paths in
 * order. */
std::vector<std::string> server_tree_prune(server_tree &tree, std::string_view node);

/* ---- server_journal.cpp: the write journal ---- */

/* One write as the journal and the database take it. */
struct server_journal_op {
    uint64_t seq = 0;   /* from 1 on, rising by one per write: its revision */
    bool prune = false; /* path is a node, removed with all below it */
    std::string path;
    std::string value; /* for a leaf; empty removes it */
    std::vector<std::string>
        removed{};           /* a prune: the leaves it removed, in order (not journaled) */
    bool overridden = false; /* a later write of its batch sets the same leaf (database only) */
    int64_t time = 0; /* when the server took it, microseconds since the epoch; 0: not known */
};

/* The journal file of one server. */
inline constexpr size_t JOURNAL_FILE_HEADER_BYTES = 16; /* magic and format version */
inline constexpr size_t JOURNAL_RECORD_HEADER_BYTES = 16;
inline constexpr uint64_t JOURNAL_MAX_BYTES = 16u
                                              << 20; /* past this, writers wait for the database */
/* The file's size: its header, up to JOURNAL_MAX_BYTES of records, one more of
 * the largest kind, and the zero header after it. */
inline constexpr size_t JOURNAL_FILE_BYTES = JOURNAL_FILE_HEADER_BYTES + JOURNAL_MAX_BYTES +
                                             REQUEST_MAX_BYTES + 2 * JOURNAL_RECORD_HEADER_BYTES;
struct server_journal {
    unique_fd fd;
    size_t cap = 0;      /* the file's size */
    uint64_t size = 0;   /* where the records end, from the start of the file */
    std::string pending; /* records appended, not yet written to the file; they end at size */
    server_journal() = default;
    server_journal(const server_journal &) = delete;
    server_journal &operator=(const server_journal &) = delete;
    ~server_journal();
};

/* Appends the record of op to out. */
void server_journal_encode(std::string &out, const server_journal_op &op);

/* The checksum of the record at record (its header, then payload bytes of
 * payload): CRC-32C over the length, the sequence number and the payload. */
uint32_t server_journal_checksum(const uint8_t *record, size_t payload);

/* Appends to ops the whole, intact records at the start of buf, up to the
 * first torn or damaged one (or one whose sequence number does not rise).
 * Returns the bytes they take. */
size_t server_journal_parse(std::string_view buf, std::vector<server_journal_op> &ops);

/* Opens or creates the journal at path, sets its blocks aside, makes its
 * header durable. A file that is not a journal of this format
 * is refused, untouched; an all-zero file of a size a server makes (a cut
 * came before its header reached the disk) is an empty journal. 0, or a
 * negative errno value with err. */
int server_journal_open(server_journal &j, const std::string &path, std::string &err);

/* Reads the intact records of the open journal into ops, logging a torn
 * end; later records go after them. 0, or a negative errno value with err. */
int server_journal_read(server_journal &j, std::vector<server_journal_op> &ops, std::string &err);

/* Appends the record of op to the journal, after the last one: to the
 * records pending, which the next server_journal_write or
 * server_journal_sync writes into the file. 0, or -ENOSPC, nothing
 * appended, when it does not fit (see JOURNAL_MAX_BYTES). */
int server_journal_append(server_journal &j, const server_journal_op &op);

/* Writes the pending records into the file, with one system call: 0 once
 * they are in the page cache (a kill -9 of the server cannot lose them
 * from then on), or a negative errno value: the journal is failing. */
int server_journal_write(server_journal &j);

/* Writes the pending records and puts every record so far on stable
 * storage. 0, or a negative errno value: the records since the last flush
 * may be lost, whatever a later flush says. */
int server_journal_sync(server_journal &j);

/* Empties the journal, records pending included. 0, or a negative errno
 * value. */
int server_journal_clear(server_journal &j);

/* Writes what is pending, as far as it can, and closes the journal;
 * accepts a closed one. */
void server_journal_close(server_journal &j);

inline server_journal::~server_journal()
{
    server_journal_close(*this);
}

/* ---- server_window.cpp: the recent changes a watch resumes from ---- */

/* One leaf's change. */
struct server_change {
    uint64_t revision = 0;
    uint32_t part = 0; /* its place among its revision's changes (a prune's leaves), from 0 */
    bool removed = false;
    std::string path;
    std::string value; /* when not removed */
    int64_t time = 0;  /* its write's time (server_journal_op); 0: not known (an older build's) */
};

/* A place in the order of changes: after every change of revision up to
 * part (SERVER_WHOLE: the whole revision). */
inline constexpr uint32_t SERVER_WHOLE = UINT32_MAX;
struct server_position {
    uint64_t revision = 0;
    uint32_t part = SERVER_WHOLE;
    auto operator<=>(const server_position &) const = default;
};

/* Bytes a change counts for in the window beyond its path and value. */
inline constexpr size_t WINDOW_CHANGE_OVERHEAD = 64;
/* The window's default size; see veldrind(8) for why. */
inline constexpr size_t WINDOW_DEFAULT_BYTES = 32u << 20;

/* The changes of the latest revisions, whole revisions only, at most
 * max_bytes of them (counted as path, value and WINDOW_CHANGE_OVERHEAD). */
struct server_window {
    std::deque<server_change> changes; /* in order of revision and part */
    size_t bytes = 0;
    size_t max_bytes = WINDOW_DEFAULT_BYTES;
    uint64_t first = 1; /* every change of the revisions from first on is held */
};

/* Appends a change of the revision after the last one held, or of the same
 * one. One that leaves a gap behind the last one (a store whose history
 * was not kept) starts the window afresh at its revision. */
void server_window_add(server_window &w, server_change &&c);

/* Drops the oldest whole revisions until the window fits its size. Called
 * once a revision is complete, never between the parts of one. */
void server_window_trim(server_window &w);

/* Empties the window; it holds the revisions after revision from now on. */
void server_window_reset(server_window &w, uint64_t revision);

/* True when every change after pos is held. */
bool server_window_holds(const server_window &w, server_position pos);

/* The first change after pos, or changes.end(). */
std::deque<server_change>::const_iterator server_window_after(const server_window &w,
                                                              server_position pos);

/* Where the history of the changes matching a pattern since a time
 * begins in the window. Times are those of the writes, from the server's
 * clock: a clock stepped back makes them fall, so the first change held at
 * or after since is looked for in order, not by halving. */
struct server_history {
    uint64_t after = 0;    /* resume after this revision: the first change since comes next */
    uint64_t last = 0;     /* the last revision held after after with a matching change; 0: none */
    bool complete = false; /* every change since is held, with its time */
    int64_t held_from = 0; /* the time of the earliest change held with one; 0: none */
    uint32_t untimed = 0;  /* matching changes held without a time that may be after since */
};

/* The history of pattern's changes since the time since (microseconds
 * since the epoch) in w, of a store whose revision is now. */
server_history server_window_since(const server_window &w, std::string_view pattern, int64_t since,
                                   uint64_t now);

/* ---- server_db.cpp: the tree on disk ---- */

struct sqlite3;
struct sqlite3_stmt;

/* The database of one server. */
struct server_db {
    sqlite3 *db = nullptr;
    sqlite3_stmt *put = nullptr;
    sqlite3_stmt *del = nullptr;
    sqlite3_stmt *prune = nullptr;
    sqlite3_stmt *mark = nullptr;
    sqlite3_stmt *change = nullptr; /* a row of the window */
    sqlite3_stmt *trim = nullptr;   /* drops the rows before the window */
    int wal_frames = 0;             /* frames in the write-ahead log not yet checkpointed */
};

/* Opens or creates the database at path, locked for this process alone.
 * 0, or a negative errno value with err describing the failure. */
int server_db_open(server_db &db, const char *path, std::string &err);

/* Loads every stored leaf into tree. 0, or a negative errno value with err. */
int server_db_load(server_db &db, server_tree &tree, std::string &err);

/* The sequence number of the last journal record the database holds (0:
 * none). 0, or a negative errno value with err. */
int server_db_applied(server_db &db, uint64_t *seq, std::string &err);

/* The store's identity, made at random with the database. 0, or a
 * negative errno value with err. */
int server_db_identity(server_db &db, uint64_t *id, std::string &err);

/* Loads the window's changes the database holds, up to its revision
 * applied: the window ends up holding the revisions after some revision up
 * to applied, or none (first = applied + 1) when they are not whole. 0, or
 * a negative errno value with err. */
int server_db_load_window(server_db &db, uint64_t applied, server_window &w, std::string &err);

/* Applies ops, in order (the leaves of those not overridden), keeps each
 * one's changes for the window and drops those of revisions before floor,
 * and records the last one's sequence number, all in one transaction. 0,
 * or a negative errno value with nothing changed. The commit is in the
 * kernel's hands, not yet on stable storage: see server_db_checkpoint. */
int server_db_apply(server_db &db, std::span<const server_journal_op> ops, uint64_t floor = 0);

/* Copies the write-ahead log into the database file, flushing both, when
 * it is due: when the writer is idle, or when the log has grown past its
 * bound. */
bool server_db_checkpoint_due(const server_db &db, bool idle);

/* Checkpoints the whole log. 0 once every commit so far is on stable
 * storage in the database file, else a negative errno value (the log is
 * left as it is, still correct, for the next try). */
int server_db_checkpoint(server_db &db);

/* Closes the database; accepts a closed one. */
void server_db_close(server_db &db);

/* ---- server_store.cpp: the journal and the database together ---- */

/* What a server keeps on disk: writes go to the journal, in the request
 * path, which also flushes it, and from there to the database, in the
 * applier thread, which alone uses db once it runs. Not open: the server
 * keeps nothing. Sequence numbers only rise: applied and settled never
 * pass durable's writes by more than the journal holds, and settled <=
 * applied <= seq, durable <= seq. */
struct server_store {
    bool open = false;
    server_db db;
    server_journal journal;
    uint64_t seq = 0;                       /* the last write journaled (request path only) */
    int64_t seq_time = 0;                   /* its time (server_journal_op) */
    uint64_t durable = 0;                   /* the last one on stable storage (request path only) */
    int broken = 0;                         /* negative errno: the journal failed (request path) */
    std::vector<server_journal_op> pending; /* journaled, not yet handed over (request path only) */
    uint64_t pending_bytes = 0;             /* their share of the backlog (request path only) */
    std::atomic<uint64_t> applied{0};       /* the last one the database holds */
    std::atomic<uint64_t> settled{0};       /* the last one the database holds on stable storage */
    std::atomic<uint64_t> journal_bytes{0}; /* the journal's size, for the applier */
    std::atomic<uint64_t> window_first{0};  /* the window's first revision, for the applier */
    std::atomic<uint64_t> backlog{0};       /* bytes handed over, not applied (under lock) */
    uint64_t id = 0;                        /* the store's identity */
    unique_fd events; /* eventfd: settled moved, the backlog shrank, or a batch failed */
    std::thread applier;
    std::mutex lock;                      /* guards the members below */
    std::condition_variable work;         /* to the applier: writes queued, or stop */
    std::vector<server_journal_op> queue; /* journaled, not yet applied, in order */
    bool idle = false;                    /* the applier waits for work */
    bool put_off = false;                 /* a write waits for the backlog to shrink */
    bool stop = false;
    int failure = 0; /* negative errno of the last batch that failed, else 0 */
};

/* Opens the database at path and its journal at path + ".log", brings the
 * database up to date with the journal and loads it into tree, and the
 * recent changes into window. 0, or a negative errno value with err. */
int server_store_open(server_store &s, const std::string &path, server_tree &tree,
                      server_window &window, std::string &err);

/* Starts the applier; signals meant for the main thread must be blocked.
 * 0, or a negative errno value with err. */
int server_store_start(server_store &s, std::string &err);

/* Journals op (its seq and time are set here): when 0 returns, it is in the journal,
 * to be made durable and handed to the applier by server_store_commit;
 * its reply must wait until durable reaches op.seq. -EAGAIN: the journal
 * is full, or the database is too far behind it, until the database
 * catches up; nothing was done, try again once the store's event
 * descriptor says so. Another negative errno value: it
 * is refused. On a store that is not open it only numbers the write.
 * Never waits. */
int server_store_write(server_store &s, server_journal_op &&op);

/* The write a reply or change sent now must wait for (0: none). */
uint64_t server_store_tag(const server_store &s);

/* The revision of the last write (0: none yet). */
inline uint64_t server_store_revision(const server_store &s)
{
    return s.seq;
}

/* When the server took the last write (server_journal_op's time). */
inline int64_t server_store_time(const server_store &s)
{
    return s.seq_time;
}

/* Makes every write journaled so far durable with one flush of the
 * journal, and hands them to the applier. Called at the end of each round
 * of requests, before any reply of the round goes out: group commit, as
 * the writes that came while the previous flush ran are all in this
 * round. 0, *again telling whether the applier held its lock, so that the
 * writes wait here and the caller must call again shortly; or the
 * negative errno value with which the journal could not be written or
 * flushed: the writes since the last flush may be lost, and the server
 * must end without answering them. */
int server_store_commit(server_store &s, bool *again);

/* Called when the event descriptor is readable: takes its count and
 * empties the journal if the database holds all of it durably. */
void server_store_settle(server_store &s);

/* Applies what remains, stops the applier and closes the files. */
void server_store_close(server_store &s);

/* ---- server_loop.cpp, server_request.cpp: veldrind's clients ---- */

struct server_watch {
    uint32_t id; /* the client's number for it */
    std::string pattern;
    bool catching = false;  /* sent the window's changes, not live ones, until it reaches the end */
    server_position sent{}; /* catching: the last change sent to it or passed */
};

struct server_conn {
    unique_fd fd;
    pid_t pid = 0;   /* peer, from SO_PEERCRED */
    std::string in;  /* received, not yet handled */
    std::string out; /* to send, from out_at on */
    size_t out_at = 0;
    uint32_t events = 0;               /* epoll interest now registered */
    bool closing = false;              /* to be closed once the current round ends */
    uint64_t token = 0;                /* not 0: a notification stream */
    uint64_t serial = 0;               /* a stream's place in the order of subscription */
    std::vector<server_watch> watches; /* in registration order */
    unique_fd passed;                  /* descriptor the client sent, not yet claimed */
    unique_fd bell;                    /* a stream's doorbell: the client's pipe */
    unique_fd reply;           /* where replies go, if the client gave a socket (REPLY_TO) */
    uint32_t reply_events = 0; /* epoll interest registered for reply */
    bool dirty = false;        /* a stream with changes queued this round */
    std::string held;          /* to send once the store's writes up to held_seq are durable */
    uint64_t held_seq = 0;
    bool parked = false; /* a write waits in in for room in the journal */
};

struct server {
    unique_fd epoll;
    unique_fd listen;
    unique_fd signals;
    server_tree tree;
    server_store store;
    server_window window;
    std::map<int, std::unique_ptr<server_conn>> conns; /* by descriptor */
    std::vector<server_conn *> streams;                /* in order of subscription */
    uint64_t stream_serial = 0;                        /* the last stream's serial */
    std::vector<server_conn *> holding;                /* with output held for durability */
    std::vector<server_conn *> parked;   /* with a write put off for room in the journal */
    std::vector<server_conn *> catching; /* streams with a registration catching up */
    unique_fd spare;            /* held back for refusing clients when out of descriptors */
    unique_fd resume_timer;     /* timerfd: watch the listener again after a pause */
    bool listen_paused = false; /* the listener is not watched (out of descriptors) */
    bool refusing = false;      /* clients are being refused; logged once */
    bool quit = false;
    bool feeding = false; /* a stream catching up has more of the window to look through */
};

/* Serves until SIGTERM or SIGINT. 0, or a negative errno value after
 * logging why. */
int server_loop_run(server &srv);

/* Handles one request from conn and queues its reply. False, with nothing
 * done, when it is a write that must wait for room in the journal: it is
 * to be handled again once the store says so. */
bool server_request_handle(server &srv, server_conn &conn, const Veldrin__Request &req);

/* Queues the frame of msg on conn and sends what the socket takes now; on
 * a stream, at the end of the round, followed by a ring of its doorbell.
 * after: the write it tells of or read from (server_store_tag); it goes
 * nowhere before that write is durable, nor before what was queued before
 * it on conn. */
void server_loop_send(server &srv, server_conn &conn, const ProtobufCMessage *msg,
                      uint64_t after = 0);

/* Takes bytes received from conn and handles every whole request in them,
 * as a read from its socket does. */
void server_loop_take(server &srv, server_conn &conn, std::string_view bytes);

/* Sends the changes queued on every stream, each followed by a ring. */
void server_loop_flush_streams(server &srv);

/* The stream that token names, or null. */
server_conn *server_loop_stream(server &srv, uint64_t token);

/* Sends conn's replies to the socket reply from now on. False (nothing
 * changed) when earlier replies are still unsent or epoll refuses it. */
bool server_loop_reply_to(server &srv, server_conn &conn, unique_fd &&reply);

/* ---- server_resume.cpp: registrations catching up from the window ---- */

/* Tells stream that watch w's history is gone: one reset Event at the
 * store's revision, after which w hears live changes. */
void server_resume_reset(server &srv, server_conn &stream, server_watch &w);

/* Sends a catching-up stream the window's changes for its registrations
 * that resume, as far as its output takes them without backing up, and
 * turns each registration that reaches the window's end live; one whose
 * place fell out of the window is reset. True when the stream has more to
 * be looked through now (not merely waiting for its output to drain). */
bool server_resume_feed(server &srv, server_conn &stream);

/* ---- server_log.cpp ---- */

/* Logs one line to standard error. */
void server_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#endif /* VELDRIN_SERVER_H */
