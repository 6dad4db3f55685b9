// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * server_request.cpp: what veldrind does for each request, and the fan-out
 * of every change to the notification streams whose registrations match it.
 *
 * A write reaches the journal first and the tree second, so a write that
 * could not be journaled changes nothing and is answered as the failure it
 * is. Changes go out to the streams in the order of the writes, each
 * request's before its reply, and neither before the write is durable (see
 * server_loop.cpp). Handlers return 0 or a negative errno value; the reply
 * carries it as the positive errno value the clients know.
 */
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "server.h"

namespace {

/* Sends the change to every stream with a matching live registration
 * (those catching up take it from the window in turn). */
void server_request_notify(server &srv, const server_change &c)
{
    std::vector<uint32_t> ids;
    for (server_conn *stream : srv.streams) {
        ids.clear();
        for (const server_watch &w : stream->watches)
            if (!w.catching && path_match(w.pattern, c.path))
                ids.push_back(w.id);
        if (ids.empty() || stream->closing)
            continue;
        Veldrin__Event ev = VELDRIN__EVENT__INIT;
        ev.path = pb_bytes(c.path);
        if (!c.removed) {
            ev.has_value = true;
            ev.value = pb_bytes(c.value);
        }
        ev.has_revision = true;
        ev.revision = c.revision;
        ev.has_time = c.time != 0;
        ev.time = c.time;
        ev.has_part = c.part != 0;
        ev.part = c.part;
        ev.n_watches = ids.size();
        ev.watches = ids.data();
        server_loop_send(srv, *stream, &ev.base, server_store_tag(srv.store));
    }
}

/* Takes one change of the write just journaled into the window and tells
 * the live watches of it. */
void server_request_change(server &srv, uint32_t part, std::string_view path,
                           const std::string *value)
{
    server_change c{server_store_revision(srv.store),
                    part,
                    !value,
                    std::string(path),
                    value ? *value : std::string(),
                    server_store_time(srv.store)};
    server_request_notify(srv, c);
    server_window_add(srv.window, std::move(c));
}

/* A revision is whole: the window may let go of older ones. */
void server_request_revision_done(server &srv)
{
    server_window_trim(srv.window);
    srv.store.window_first.store(srv.window.first, std::memory_order_release);
}

int server_request_set(server &srv, const Veldrin__Request &req)
{
    std::string_view path = pb_view(req.path);
    std::string_view value = req.has_value ? pb_view(req.value) : std::string_view();
    if (!req.has_path || !path_leaf_valid(path) || value.find('\0') != std::string_view::npos)
        return -EINVAL;
    if (value.size() > VALUE_MAX_BYTES)
        return -E2BIG;
    /* Every set reaches the watches, that of an absent leaf to "" too, so
     * every one is a write with a revision of its own. */
    if (!value.empty())
        if (int err = server_tree_room(srv.tree, path, value))
            return err;
    if (int err = server_store_write(
            srv.store, server_journal_op{0, false, std::string(path), std::string(value)}))
        return err;
    if (value.empty()) {
        server_tree_remove(srv.tree, path);
        server_request_change(srv, 0, path, nullptr);
    } else {
        server_tree_set(srv.tree, path, value);
        server_request_change(srv, 0, path, server_tree_get(srv.tree, path));
    }
    server_request_revision_done(srv);
    return 0;
}

int server_request_prune(server &srv, const Veldrin__Request &req)
{
    std::string_view node = pb_view(req.path);
    if (!req.has_path || !path_node_valid(node))
        return -EINVAL;
    auto [first, last] = server_tree_subtree(srv.tree, node);
    if (first == last)
        return 0;
    std::vector<std::string> removed;
    for (auto it = first; it != last; ++it)
        removed.push_back(it->first);
    server_journal_op op{0, true, std::string(node), {}};
    op.removed = removed;
    if (int err = server_store_write(srv.store, std::move(op)))
        return err;
    (void)server_tree_prune(srv.tree, node);
    for (size_t i = 0; i < removed.size(); i++)
        server_request_change(srv, uint32_t(i), removed[i], nullptr);
    server_request_revision_done(srv);
    return 0;
}

/* The stream that a WATCH or UNWATCH names, if it belongs to the asking
 * process: a client may not change another's registrations. */
int server_request_stream(server &srv, const server_conn &conn, const Veldrin__Request &req,
                          server_conn **stream)
{
    if (!req.has_subscriber || !req.has_watch)
        return -EINVAL;
    *stream = server_loop_stream(srv, req.subscriber);
    if (!*stream)
        return -ESRCH;
    if ((*stream)->pid != conn.pid)
        return -EPERM;
    return 0;
}

int server_request_watch(server &srv, const server_conn &conn, const Veldrin__Request &req)
{
    std::string_view pattern = pb_view(req.path);
    if (!req.has_path || !path_pattern_valid(pattern) || (req.has_resume_part && !req.has_resume))
        return -EINVAL;
    server_conn *stream = nullptr;
    if (int err = server_request_stream(srv, conn, req, &stream))
        return err;
    /* The client renews registrations under their old numbers after a
     * reconnection it may not have noticed in time: same number, same
     * registration, which goes on from where it is. */
    for (server_watch &w : stream->watches) {
        if (w.id == req.watch) {
            w.pattern.assign(pattern);
            return 0;
        }
    }
    if (stream->watches.size() >= WATCHES_MAX)
        return -ENOSPC;
    server_watch &w = stream->watches.emplace_back(server_watch{req.watch, std::string(pattern)});
    if (!req.has_resume)
        return 0;
    server_position from{req.resume, req.has_resume_part ? req.resume_part : SERVER_WHOLE};
    uint64_t now = server_store_revision(srv.store);
    /* A revision past the store's own, or one of another store, is from a
     * history this store does not have. */
    if ((req.has_store && req.store != srv.store.id) || from.revision > now ||
        !server_window_holds(srv.window, from)) {
        server_resume_reset(srv, *stream, w);
        return 0;
    }
    if (server_window_after(srv.window, from) != srv.window.changes.end()) {
        w.catching = true;
        w.sent = from;
        if (std::find(srv.catching.begin(), srv.catching.end(), stream) == srv.catching.end())
            srv.catching.push_back(stream);
    }
    return 0;
}

int server_request_unwatch(server &srv, const server_conn &conn, const Veldrin__Request &req)
{
    server_conn *stream = nullptr;
    if (int err = server_request_stream(srv, conn, req, &stream))
        return err;
    return std::erase_if(stream->watches, [&](const server_watch &w) { return w.id == req.watch; })
               ? 0
               : -ENOENT;
}

int server_request_subscribe(server &srv, server_conn &conn, Veldrin__Reply &reply)
{
    /* The doorbell must be a pipe: ringing anything else could write into
     * a file the client merely had open. */
    unique_fd bell = std::move(conn.passed); /* claimed, or closed, either way */
    struct stat st;
    if (conn.token || !bell || fstat(bell.get(), &st) < 0 || !S_ISFIFO(st.st_mode))
        return -EINVAL;
    int flags = fcntl(bell.get(), F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY ||
        fcntl(bell.get(), F_SETFL, flags | O_NONBLOCK) < 0)
        return -EINVAL;
    uint64_t token = 0;
    /* Unguessable, though the pid check already keeps other processes out. */
    while (token == 0 || server_loop_stream(srv, token)) {
        if (getrandom(&token, sizeof token, 0) != sizeof token)
            return errno ? -errno : -EIO;
    }
    conn.token = token;
    conn.serial = ++srv.stream_serial;
    reply.has_store = true;
    reply.store = srv.store.id;
    /* Attached once the reply is out (see server_request_handle): the
     * doorbell rings for changes only. */
    conn.passed = std::move(bell);
    srv.streams.push_back(&conn);
    reply.has_subscriber = true;
    reply.subscriber = token;
    return 0;
}

/* Checks the socket a client sent with REPLY_TO: a UNIX stream socket
 * whose other end the asking process holds (a socketpair of its own), so
 * that replies can only ever go back to it. Kept in conn.passed until the
 * reply to this request is out. */
int server_request_reply_to(server_conn &conn)
{
    unique_fd sock = std::move(conn.passed); /* claimed, or closed, either way */
    if (conn.token || conn.reply || !sock)
        return -EINVAL;
    int type = 0, domain = 0;
    ucred peer{};
    socklen_t type_len = sizeof type, domain_len = sizeof domain, peer_len = sizeof peer;
    if (getsockopt(sock.get(), SOL_SOCKET, SO_TYPE, &type, &type_len) < 0 || type != SOCK_STREAM ||
        getsockopt(sock.get(), SOL_SOCKET, SO_DOMAIN, &domain, &domain_len) < 0 ||
        domain != AF_UNIX ||
        getsockopt(sock.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) < 0 ||
        peer.pid != conn.pid)
        return -EINVAL;
    conn.passed = std::move(sock);
    return 0;
}

/* A reply and the storage its fields point into until it is packed. */
struct server_request_reply {
    Veldrin__Reply msg = VELDRIN__REPLY__INIT;
    std::vector<std::string> paths;
    std::vector<ProtobufCBinaryData> path_bytes;
    std::vector<Veldrin__Leaf> leaves;
    std::vector<Veldrin__Leaf *> leaf_ptrs;
    std::vector<Veldrin__Registration> regs;
    std::vector<Veldrin__Registration *> reg_ptrs;
    std::string next; /* the key of the last item */
};

/* A page of a listing ends once its items take REPLY_PAGE_BYTES; a client
 * that asks page by page (after, skip) gets the rest on request, starting
 * after the reply's next, and one that does not is refused a listing
 * longer than a page (EMSGSIZE). So no reply holds more than a page and
 * one item, whatever the store holds. */
int server_request_page_end(bool paged, bool more, server_request_reply &reply)
{
    if (!more)
        return 0;
    if (!paged)
        return -EMSGSIZE;
    reply.msg.has_more = true;
    reply.msg.more = true;
    reply.msg.has_next = true;
    reply.msg.next = pb_bytes(reply.next);
    return 0;
}

int server_request_get(server &srv, server_conn &, const Veldrin__Request &req,
                       server_request_reply &reply)
{
    std::string_view path = pb_view(req.path);
    if (!req.has_path || !path_leaf_valid(path))
        return -EINVAL;
    if (const std::string *value = server_tree_get(srv.tree, path)) {
        reply.msg.has_value = true;
        reply.msg.value = pb_bytes(*value);
    }
    return 0;
}

int server_request_set_op(server &srv, server_conn &, const Veldrin__Request &req,
                          server_request_reply &)
{
    return server_request_set(srv, req);
}

int server_request_search(server &srv, server_conn &, const Veldrin__Request &req,
                          server_request_reply &reply)
{
    std::string_view node = pb_view(req.path);
    if (!req.has_path || !path_node_valid(node))
        return -EINVAL;
    bool more = false;
    reply.paths = server_tree_children(srv.tree, node, pb_view(req.after), REPLY_PAGE_BYTES, &more);
    for (const std::string &p : reply.paths)
        reply.path_bytes.push_back(pb_bytes(p));
    reply.msg.n_paths = reply.path_bytes.size();
    reply.msg.paths = reply.path_bytes.data();
    if (!reply.paths.empty())
        reply.next = reply.paths.back();
    return server_request_page_end(req.has_after, more, reply);
}

int server_request_prune_op(server &srv, server_conn &, const Veldrin__Request &req,
                            server_request_reply &)
{
    return server_request_prune(srv, req);
}

/* The reply of a WATCH tells the revision it was registered at, so that
 * a registration from now on knows where it resumes from. */
int server_request_watch_op(server &srv, server_conn &conn, const Veldrin__Request &req,
                            server_request_reply &reply)
{
    if (int err = server_request_watch(srv, conn, req))
        return err;
    reply.msg.has_revision = true;
    reply.msg.revision = server_store_revision(srv.store);
    return 0;
}

int server_request_revision(server &srv, server_conn &, const Veldrin__Request &req,
                            server_request_reply &reply)
{
    reply.msg.has_revision = true;
    reply.msg.revision = server_store_revision(srv.store);
    if (!req.has_since)
        return 0;
    std::string_view pattern = pb_view(req.path);
    if (!req.has_path || !path_pattern_valid(pattern))
        return -EINVAL;
    server_history h =
        server_window_since(srv.window, pattern, req.since, server_store_revision(srv.store));
    reply.msg.revision = h.after;
    reply.msg.has_last = h.last != 0;
    reply.msg.last = h.last;
    reply.msg.has_complete = true;
    reply.msg.complete = h.complete;
    reply.msg.has_held_from = h.held_from != 0;
    reply.msg.held_from = h.held_from;
    reply.msg.has_untimed = h.untimed != 0;
    reply.msg.untimed = h.untimed;
    reply.msg.has_store = true;
    reply.msg.store = srv.store.id;
    return 0;
}

int server_request_unwatch_op(server &srv, server_conn &conn, const Veldrin__Request &req,
                              server_request_reply &)
{
    return server_request_unwatch(srv, conn, req);
}

/* The key of a registration in the WATCHES listing: its stream's serial
 * number, then its own number, big-endian so that keys sort as numbers.
 * Neither changes while the registration lives, so a page that starts
 * after a key neither skips nor repeats a registration that was there
 * before and after a change between pages. */
std::string server_request_watch_key(uint64_t serial, uint32_t id)
{
    std::string key(12, '\0');
    for (int i = 0; i < 8; i++)
        key[size_t(i)] = char(serial >> (8 * (7 - i)));
    for (int i = 0; i < 4; i++)
        key[size_t(8 + i)] = char(id >> (8 * (3 - i)));
    return key;
}

int server_request_watches(server &srv, server_conn &, const Veldrin__Request &req,
                           server_request_reply &reply)
{
    std::string_view after = pb_view(req.after);
    if (req.has_after && !after.empty() && after.size() != 12)
        return -EINVAL;
    size_t skip = req.has_skip ? req.skip : 0, bytes = 0;
    bool more = false;
    std::vector<const server_watch *> ordered;
    for (const server_conn *stream : srv.streams) { /* in the order of their serials */
        ordered.clear();
        for (const server_watch &w : stream->watches)
            if (after.empty() || server_request_watch_key(stream->serial, w.id) > after)
                ordered.push_back(&w);
        std::sort(ordered.begin(), ordered.end(),
                  [](const server_watch *a, const server_watch *b) { return a->id < b->id; });
        for (const server_watch *w : ordered) {
            if (skip) {
                skip--;
                continue;
            }
            if (bytes >= REPLY_PAGE_BYTES) {
                more = true;
                break;
            }
            Veldrin__Registration r = VELDRIN__REGISTRATION__INIT;
            r.pattern = pb_bytes(w->pattern);
            r.pid = stream->pid;
            reply.regs.push_back(r);
            reply.next = server_request_watch_key(stream->serial, w->id);
            bytes += w->pattern.size() + 16;
        }
        if (more)
            break;
    }
    for (Veldrin__Registration &r : reply.regs)
        reply.reg_ptrs.push_back(&r);
    reply.msg.n_watches = reply.reg_ptrs.size();
    reply.msg.watches = reply.reg_ptrs.data();
    return server_request_page_end(req.has_skip || req.has_after, more, reply);
}

int server_request_dump(server &srv, server_conn &, const Veldrin__Request &req,
                        server_request_reply &reply)
{
    std::string_view node = pb_view(req.path);
    if (!req.has_path || !path_node_valid(node))
        return -EINVAL;
    auto [first, last] = server_tree_subtree(srv.tree, node);
    std::string_view after = pb_view(req.after);
    if (!after.empty()) {
        /* Continues after the last leaf of the page before. */
        server_tree_iter end = srv.tree.leaves.end(), from = srv.tree.leaves.upper_bound(after);
        auto before = [&](server_tree_iter a, server_tree_iter b) {
            return b == end ? a != end : a != end && server_tree_order()(a->first, b->first);
        };
        if (before(first, from))
            first = before(from, last) ? from : last;
    }
    size_t bytes = 0;
    bool more = false;
    for (auto it = first; it != last; ++it) {
        if (bytes >= REPLY_PAGE_BYTES) {
            more = true;
            break;
        }
        Veldrin__Leaf leaf = VELDRIN__LEAF__INIT;
        leaf.path = pb_bytes(it->first);
        leaf.value = pb_bytes(it->second);
        reply.leaves.push_back(leaf);
        bytes += it->first.size() + it->second.size() + 16;
    }
    for (Veldrin__Leaf &l : reply.leaves)
        reply.leaf_ptrs.push_back(&l);
    reply.msg.n_leaves = reply.leaf_ptrs.size();
    reply.msg.leaves = reply.leaf_ptrs.data();
    if (!reply.leaves.empty())
        reply.next.assign(pb_view(reply.leaves.back().path));
    return server_request_page_end(req.has_after, more, reply);
}

int server_request_subscribe_op(server &srv, server_conn &conn, const Veldrin__Request &,
                                server_request_reply &reply)
{
    return server_request_subscribe(srv, conn, reply.msg);
}

int server_request_reply_to_op(server &, server_conn &conn, const Veldrin__Request &,
                               server_request_reply &)
{
    return server_request_reply_to(conn);
}

using server_request_handler = int (*)(server &, server_conn &, const Veldrin__Request &,
                                       server_request_reply &);

/* Handler of each operation, by its number. */
const server_request_handler SERVER_REQUEST_HANDLERS[] = {
    nullptr,
    server_request_get,          /* GET */
    server_request_set_op,       /* SET */
    server_request_search,       /* SEARCH */
    server_request_prune_op,     /* PRUNE */
    server_request_watch_op,     /* WATCH */
    server_request_unwatch_op,   /* UNWATCH */
    server_request_watches,      /* WATCHES */
    server_request_dump,         /* DUMP */
    server_request_subscribe_op, /* SUBSCRIBE */
    server_request_reply_to_op,  /* REPLY_TO */
    server_request_revision,     /* REVISION */
};

} // namespace

bool server_request_handle(server &srv, server_conn &conn, const Veldrin__Request &req)
{
    server_request_reply reply;
    int32_t op = pb_request_op(req);
    server_request_handler handler = op >= 0 && size_t(op) < std::size(SERVER_REQUEST_HANDLERS)
                                         ? SERVER_REQUEST_HANDLERS[op]
                                         : nullptr;
    int err = handler ? handler(srv, conn, req, reply) : -EOPNOTSUPP;
    if (err == -EAGAIN)
        return false; /* a write put off for room in the journal, nothing done */
    if (err) {
        reply.msg = VELDRIN__REPLY__INIT;
        reply.msg.has_error = true;
        reply.msg.error = -err;
    }
    /* What the tree holds may rest on writes not yet durable: a reply that
     * tells of the tree waits for them as the writer's own reply does.
     * Replies about the connection itself go at once. */
    bool about_tree = op == VELDRIN__REQUEST__OP__GET || op == VELDRIN__REQUEST__OP__SET ||
                      op == VELDRIN__REQUEST__OP__SEARCH || op == VELDRIN__REQUEST__OP__PRUNE ||
                      op == VELDRIN__REQUEST__OP__DUMP || op == VELDRIN__REQUEST__OP__WATCH ||
                      op == VELDRIN__REQUEST__OP__REVISION;
    /* The writer's reply waits for the changes it caused: watchers, who
     * have further to go, hear first. */
    server_loop_flush_streams(srv);
    server_loop_send(srv, conn, &reply.msg.base, about_tree ? server_store_tag(srv.store) : 0);
    if (op == VELDRIN__REQUEST__OP__SUBSCRIBE && !err)
        conn.bell = std::move(conn.passed);
    /* The client reads this reply where it sent the request; failing the
     * switch now, the connection must go, since it waits on the socket. */
    if (op == VELDRIN__REQUEST__OP__REPLY_TO && !err &&
        !server_loop_reply_to(srv, conn, std::move(conn.passed)))
        conn.closing = true;
    return true;
}
