/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * veldrin_internal.h: what the store's server, client library and command
 * share: the limits every side enforces, path rules, framing of the
 * protobuf-c messages and the client's call connection.
 */
#ifndef VELDRIN_INTERNAL_H
#define VELDRIN_INTERNAL_H

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include "unique_fd.h"
#include "veldrin.pb-c.h"

/* Limits. A client can make the server hold no more than these. */
inline constexpr size_t kPathMax = 4096;                          /* bytes of a path or pattern */
inline constexpr size_t kValueMax = 1u << 20;                     /* bytes of a value */
inline constexpr size_t kRequestMax = kValueMax + kPathMax + 256; /* bytes of a request frame */
inline constexpr size_t REPLY_PAGE_BYTES = 1u << 20;              /* items of one listing reply */
/* bytes of a reply frame, as the client reads it: a page and one more item */
inline constexpr size_t kReplyMax = 2 * REPLY_PAGE_BYTES + kRequestMax;
inline constexpr size_t kStoreLeavesMax = 1u << 20;  /* leaves in the tree */
inline constexpr size_t kStoreBytesMax = 256u << 20; /* bytes of all paths and values together */
inline constexpr size_t kWatchesMax = 1024;          /* registrations on one stream */
inline constexpr size_t kConnectionsMax = 1024;      /* clients at a time */
inline constexpr size_t kFrameHeader = 4;            /* length prefix */

inline constexpr const char *kDefaultSocket = "/run/veldrin/veldrin.sock";
inline constexpr const char *kDefaultDb = "/var/lib/veldrin/store.db";

/* Owns one unpacked protobuf-c message. */
struct PbFree {
    void operator()(ProtobufCMessage *m) const { protobuf_c_message_free_unpacked(m, nullptr); }
    void operator()(Veldrin__Request *m) const { operator()(&m->base); }
    void operator()(Veldrin__Reply *m) const { operator()(&m->base); }
    void operator()(Veldrin__Event *m) const { operator()(&m->base); }
};
using RequestPtr = std::unique_ptr<Veldrin__Request, PbFree>;
using ReplyPtr = std::unique_ptr<Veldrin__Reply, PbFree>;
using EventPtr = std::unique_ptr<Veldrin__Event, PbFree>;

/* A bytes field pointing at s, which must outlive the message's packing. */
inline ProtobufCBinaryData pb_bytes(std::string_view s)
{
    return ProtobufCBinaryData{s.size(), reinterpret_cast<uint8_t *>(const_cast<char *>(s.data()))};
}

/* A bytes field as text. */
inline std::string_view pb_view(const ProtobufCBinaryData &b)
{
    return std::string_view(reinterpret_cast<const char *>(b.data), b.len);
}

/* The errno value for the exception being handled: ENOMEM when memory ran
 * out. libveldrin's functions end in a handler that calls this, since no
 * exception may reach their C callers. */
inline int client_exception_errno()
{
    try {
        throw;
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    } catch (...) {
        return EIO;
    }
}

/* ---- path.cpp: which paths and patterns exist ---- */

/* True when path names a leaf: absolute, at most kPathMax bytes, no NUL and
 * no empty, "." or ".." component (so no trailing "/"). */
bool path_leaf_valid(std::string_view path);

/* True when path names a node: "/" (the root) or a leaf path, optionally
 * followed by one "/". */
bool path_node_valid(std::string_view path);

/* A valid node path without its trailing "/" ("" for the root), so that
 * node + "/" + component is a child. */
std::string_view path_node_trim(std::string_view node);

/* True when pattern is a valid watch pattern: a leaf path in which a
 * component "*" stands for exactly one component of any name. */
bool path_pattern_valid(std::string_view pattern);

/* True when the leaf path matches the pattern, component by component. */
bool path_match(std::string_view pattern, std::string_view path);

/* ---- frame.cpp: length-prefixed protobuf-c messages ---- */

/* Appends the frame of message to out. False, with nothing appended, when
 * the message is too long for the frame's length. */
bool frame_append(std::string &out, const ProtobufCMessage *message);

/* Length of the frame payload at the start of buf: -1 when fewer than the
 * header's bytes are there, else the announced length (not yet checked
 * against any limit). */
int64_t frame_length(std::string_view buf);

/* When a client's wait for the server ends. A wait interrupted by a signal
 * ends FRAME_GRACE later at most, so that a thread with a signal to act on
 * (one that ends the program) is not held for the whole deadline. */
inline constexpr auto FRAME_GRACE = std::chrono::milliseconds(100);
struct frame_deadline {
    std::chrono::steady_clock::time_point end;
    bool interrupted = false; /* cut short by a signal */
};

/* Waits until fd is ready for events or the deadline passes (null: no
 * wait at all). 0, ETIMEDOUT, EINTR when a signal cut the deadline short,
 * or another errno value. */
int frame_wait(int fd, short events, frame_deadline *deadline);

/* Writes all of data to the descriptor fd: blocking, or by the deadline
 * when one is given. 0, or an errno value. */
int frame_write_all(int fd, std::string_view data, frame_deadline *deadline = nullptr);

/* Sends the frame of message on the socket fd with the descriptor passed
 * attached (SCM_RIGHTS). True when the whole frame went: it is a few bytes,
 * so a socket takes it whole or not at all. False with errno set. */
bool frame_send_with_fd(int fd, const ProtobufCMessage *message, int passed,
                        frame_deadline *deadline = nullptr);

/* Reads one whole frame from the descriptor fd into payload, which holds
 * its payload afterwards; frames over limit are refused with EMSGSIZE
 * before anything of them is allocated. Blocking, or by the deadline when
 * one is given. 0, or an errno value (ECONNRESET for end of file). */
int frame_read(int fd, size_t limit, std::string &payload, frame_deadline *deadline = nullptr);

/* ---- call.cpp: the client's call connection ---- */

/* The server's socket path: VELDRIN_SOCKET, else the default. */
std::string call_socket_path();

/* How long a call waits for the server at most: connecting, sending and
 * its reply together. Once a call has run out of it, calls wait only
 * FRAME_GRACE until the server answers one again, so that a server that
 * stopped answering costs a caller one deadline, not one a call. */
inline constexpr auto CALL_TIMEOUT = std::chrono::seconds(15);

/* The deadline of a call starting now. */
frame_deadline call_deadline(void);

/* Notes how a call ended (0 or an errno value), for call_deadline. */
void call_outcome(int err);

/* A new blocking, close-on-exec connection to the server, or an empty
 * unique_fd with errno set. With a deadline, a server whose backlog is full
 * is waited for until then; without, connect blocks. */
unique_fd call_connect(frame_deadline *deadline = nullptr);

/* Reads one frame from fd and unpacks its Reply, by the deadline when one
 * is given. On failure null, with *err an errno value. */
ReplyPtr call_read_reply(int fd, int *err, frame_deadline *deadline = nullptr);

/* Sends request on the connection fd and reads the one reply from replies
 * (fd itself, or the socket given with REPLY_TO), by the deadline. On
 * failure null, with *err an errno value. */
ReplyPtr call_exchange(int fd, int replies, const Veldrin__Request &request, int *err,
                       frame_deadline *deadline);

/* Sends request over a call connection of the process and waits for its
 * reply by call_deadline. The process keeps one connection; a call takes
 * it while it runs (a call in another thread meanwhile opens one of its
 * own), so no lock is held during the exchange. Connects first when there
 * is none and once more when a kept connection turns out to be stale.
 * Thread-safe. Null with errno set on failure of transport (ETIMEDOUT when
 * the server did not answer in time, EINTR when a signal cut the wait
 * short) or when the server answers with an error. */
ReplyPtr call_request(const Veldrin__Request &request);

/* call_request of a request of op with path, or with no path when it is
 * null. */
ReplyPtr call_path_request(Veldrin__Request__Op op, const char *path);

/* Sets up the call connection's state, so that its fork handlers are
 * registered before those of any caller that locks around it. */
void call_init(void);

/* Connects the kept call connection now if there is none. True when
 * connected. */
bool call_ensure(void);

/* ---- client_events.cpp: the notification stream's frames ---- */

/* Bytes of one Event frame's payload at most: a path, a value and the
 * numbers of every registration of a stream. */
inline constexpr size_t EVENT_MAX = kRequestMax + 8 * kWatchesMax;

/* Takes every whole frame off the front of in, handing each Event to take.
 * False, with the frames before it taken, when the stream carries what no
 * server sends (a frame over EVENT_MAX, or one that is no Event). */
bool client_events_decode(std::string &in, const std::function<void(const Veldrin__Event &)> &take);

/* ---- server_tree.cpp: the tree of leaves in veldrind's memory ---- */

/* Orders paths component by component ("/" sorts before every other byte),
 * so that a node and everything below it form one contiguous range, and so
 * do each child's subtree within its parent's. */
struct PathLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

struct Tree {
    std::map<std::string, std::string, PathLess> leaves; /* path to value, never "" */
    size_t bytes = 0; /* sum of the sizes of all paths and values */
};

/* The leaf's value, or null when absent. */
const std::string *tree_get(const Tree &tree, std::string_view path);

/* 0 when the tree may take path = value within its limits, else ENOSPC. */
int tree_room(const Tree &tree, std::string_view path, std::string_view value);

/* Sets the leaf (value not empty); the caller checked tree_room. */
void tree_set(Tree &tree, std::string_view path, std::string_view value);

/* Removes the leaf; true when it was there. */
bool tree_remove(Tree &tree, std::string_view path);

/* Full paths of the direct children of the valid node path, leaves and
 * inner nodes alike, in PathLess order: those after the child after (all
 * when empty), until their bytes reach budget; *more then tells whether
 * another follows. */
std::vector<std::string> tree_children(const Tree &tree, std::string_view node,
                                       std::string_view after = {}, size_t budget = SIZE_MAX,
                                       bool *more = nullptr);

/* Bounds of the leaves at or below the valid node path. */
using TreeIter = std::map<std::string, std::string, PathLess>::const_iterator;
std::pair<TreeIter, TreeIter> tree_subtree(const Tree &tree, std::string_view node);

/* Removes the leaves at or below the node path; returns their paths in
 * order. */
std::vector<std::string> tree_prune(Tree &tree, std::string_view node);

/* ---- server_journal.cpp: the write journal ---- */

/* One write as the journal and the database take it. */
struct JournalOp {
    uint64_t seq = 0;   /* from 1 on, rising by one per write */
    bool prune = false; /* path is a node, removed with all below it */
    std::string path;
    std::string value; /* for a leaf; empty removes it */
};

/* The journal file of one server, mapped. */
inline constexpr size_t kJournalFileHeader = 16; /* magic and format version */
inline constexpr size_t kJournalRecordHeader = 16;
inline constexpr uint64_t kJournalMax = 16u << 20; /* past this, writers wait for the database */
/* The file's size: its header, up to kJournalMax of records, one more of
 * the largest kind, and the zero header after it. */
inline constexpr size_t kJournalFile =
    kJournalFileHeader + kJournalMax + kRequestMax + 2 * kJournalRecordHeader;
struct Journal {
    unique_fd fd;
    uint8_t *map = nullptr; /* the whole file, shared */
    size_t cap = 0;         /* bytes mapped */
    uint64_t size = 0;      /* where the records end, from the start of the file */
    std::string record;     /* buffer for the record being written */
    Journal() = default;
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;
    ~Journal();
};

/* Appends the record of op to out. */
void journal_encode(std::string &out, const JournalOp &op);

/* The checksum of the record at record (its header, then payload bytes of
 * payload): CRC-32C over the length, the sequence number and the payload. */
uint32_t journal_checksum(const uint8_t *record, size_t payload);

/* Appends to ops the whole, intact records at the start of buf, up to the
 * first torn or damaged one (or one whose sequence number does not rise).
 * Returns the bytes they take. */
size_t journal_parse(std::string_view buf, std::vector<JournalOp> &ops);

/* Opens or creates the journal at path, sets its blocks aside and maps
 * it. A file that is not a journal of this format is refused, untouched.
 * 0, or -1 with err. */
int journal_open(Journal &j, const std::string &path, std::string &err);

/* Reads the intact records of the open journal into ops, logging a torn
 * end; later records go after them. 0, or -1 with err. */
int journal_read(Journal &j, std::vector<JournalOp> &ops, std::string &err);

/* Copies the record of op into the journal, after the last one. 0 once it
 * is in the page cache, or ENOSPC when it does not fit (see kJournalMax). */
int journal_append(Journal &j, const JournalOp &op);

/* Empties the journal. 0, or an errno value. */
int journal_clear(Journal &j);

/* Unmaps and closes the journal; accepts a closed one. */
void journal_close(Journal &j);

inline Journal::~Journal()
{
    journal_close(*this);
}

/* ---- server_db.cpp: the tree on disk ---- */

struct sqlite3;
struct sqlite3_stmt;

/* The database of one server. */
struct Db {
    sqlite3 *db = nullptr;
    sqlite3_stmt *put = nullptr;
    sqlite3_stmt *del = nullptr;
    sqlite3_stmt *prune = nullptr;
    sqlite3_stmt *mark = nullptr;
    int wal_frames = 0; /* frames in the write-ahead log not yet checkpointed */
};

/* Opens or creates the database at path, locked for this process alone.
 * 0, or -1 with err describing the failure. */
int db_open(Db &db, const char *path, std::string &err);

/* Loads every stored leaf into tree. 0, or -1 with err. */
int db_load(Db &db, Tree &tree, std::string &err);

/* The sequence number of the last journal record the database holds (0:
 * none). 0, or -1 with err. */
int db_applied(Db &db, uint64_t *seq, std::string &err);

/* Applies ops, in order, and records the last one's sequence number, all
 * in one transaction. 0, or an errno value with nothing changed. */
int db_apply(Db &db, std::span<const JournalOp> ops);

/* Copies the write-ahead log into the database file (and flushes it) when
 * it is due: when the writer is idle, or when the log has grown past its
 * bound. */
bool db_checkpoint_due(const Db &db, bool idle);
void db_checkpoint(Db &db);

/* Closes the database; accepts a closed one. */
void db_close(Db &db);

/* ---- server_store.cpp: the journal and the database together ---- */

/* What a server keeps on disk: writes go to the journal, in the request
 * path, and from there to the database, in the applier thread, which alone
 * uses db once it runs. Not open: the server keeps nothing. */
struct Store {
    bool open = false;
    Db db;
    Journal journal;
    uint64_t seq = 0;                 /* the last write's sequence number */
    std::vector<JournalOp> pending;   /* journaled, not yet handed over (request path only) */
    std::atomic<uint64_t> applied{0}; /* the last one the database holds */
    std::thread applier;
    std::atomic<pid_t> applier_tid{0}; /* its thread id, once it runs */
    std::mutex lock;                   /* guards the members below */
    std::condition_variable work;      /* to the applier: writes queued, or stop */
    std::condition_variable caught;    /* to the request path: applied moved */
    std::vector<JournalOp> queue;      /* journaled, not yet applied, in order */
    bool idle = false;                 /* the applier waits for work */
    bool stop = false;
    int failure = 0; /* errno of the last batch that failed, else 0 */
};

/* Opens the database at path and its journal at path + ".log", brings the
 * database up to date with the journal and loads it into tree. 0, or -1
 * with err. */
int store_open(Store &s, const std::string &path, Tree &tree, std::string &err);

/* Starts the applier; signals meant for the main thread must be blocked. */
int store_start(Store &s, std::string &err);

/* Makes op (its seq is set here) survive a kill -9 of the server: when 0
 * returns, it is in the journal, to be handed to the applier (see
 * store_kick). An errno value: it is not. Waits for the applier when the
 * journal is full. Does nothing on a store that is not open. */
int store_write(Store &s, JournalOp &&op);

/* Hands the writes journaled since the last call to the applier, waking
 * it. Called once the replies they held up are out. True when the applier
 * held its lock and the caller must call again shortly. */
bool store_kick(Store &s);

/* Applies what remains, stops the applier and closes the files. */
void store_close(Store &s);

/* ---- server_loop.cpp, server_request.cpp: veldrind's clients ---- */

struct Watch {
    uint32_t id; /* the client's number for it */
    std::string pattern;
};

struct Conn {
    unique_fd fd;
    pid_t pid = 0;   /* peer, from SO_PEERCRED */
    std::string in;  /* received, not yet handled */
    std::string out; /* to send, from out_at on */
    size_t out_at = 0;
    uint32_t events = 0;        /* epoll interest now registered */
    bool closing = false;       /* to be closed once the current round ends */
    uint64_t token = 0;         /* not 0: a notification stream */
    std::vector<Watch> watches; /* in registration order */
    unique_fd passed;           /* descriptor the client sent, not yet claimed */
    unique_fd bell;             /* a stream's doorbell: the client's pipe */
    unique_fd reply;            /* where replies go, if the client gave a socket (REPLY_TO) */
    uint32_t reply_events = 0;  /* epoll interest registered for reply */
    bool dirty = false;         /* a stream with changes queued this round */
};

struct Server {
    unique_fd epoll;
    unique_fd listen;
    unique_fd signals;
    Tree tree;
    Store store;
    std::map<int, std::unique_ptr<Conn>> conns; /* by descriptor */
    std::vector<Conn *> streams;                /* in order of subscription */
    unique_fd spare;            /* held back for refusing clients when out of descriptors */
    bool listen_paused = false; /* the listener is not watched (out of descriptors) */
    bool refusing = false;      /* clients are being refused; logged once */
    bool quit = false;
};

/* Logs one line to standard error. */
void server_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Serves until SIGTERM or SIGINT. 0, or -1 after logging why. */
int server_loop_run(Server &srv);

/* Handles one request from conn and appends the reply to conn.out. */
void server_request_handle(Server &srv, Conn &conn, const Veldrin__Request &req);

/* Queues the frame of msg on conn and sends what the socket takes now; on
 * a stream, at the end of the round, followed by a ring of its doorbell. */
void server_loop_send(Server &srv, Conn &conn, const ProtobufCMessage *msg);

/* Takes bytes received from conn and handles every whole request in them,
 * as a read from its socket does. */
void server_loop_take(Server &srv, Conn &conn, std::string_view bytes);

/* Sends the changes queued on every stream, each followed by a ring. */
void server_loop_flush_streams(Server &srv);

/* The stream that token names, or null. */
Conn *server_loop_stream(Server &srv, uint64_t token);

/* Sends conn's replies to the socket reply from now on. False (nothing
 * changed) when earlier replies are still unsent or epoll refuses it. */
bool server_loop_reply_to(Server &srv, Conn &conn, unique_fd &&reply);

#endif /* VELDRIN_INTERNAL_H */
