// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * client_watch.cpp: watches and the notification descriptor.
 *
 * The notification descriptor is the read end of a pipe the library owns,
 * so its number never changes. On the first watch the client opens its
 * notification stream, a second connection, and hands the server the
 * pipe's write end: the server writes one byte into it after every write of
 * changes to the stream. The caller's thread thus wakes straight from the
 * server, and veldrin_process reads the changes off the stream and runs the
 * callbacks, with no thread of ours in between.
 *
 * The library keeps the pipe's write end too, so a server that goes away
 * never leaves the descriptor at end of file: it just stays quiet, and a
 * poll loop does not spin. A thread of the library watches the stream for
 * nothing but its end; then it connects again, with a pause growing to 200
 * ms, and renews every registration under the same numbers, each to
 * resume after the last change queued for it (the place in the store's
 * history that every change carries: its revision, and for the leaves of
 * a prune its part). The server sends what came after that from its
 * window of recent changes, or a reset when the window no longer reaches
 * back so far; a change at or before the place, which a resume can
 * overlap, is dropped. So across a restart of the server no change is
 * lost or comes twice. The place is the last change queued, not the last
 * run: the queue outlives the stream, and what it holds is still run.
 *
 * Registrations are made and removed over the call connection, naming the
 * stream by the token the server gave it, so that veldrin_watch returns only
 * once the server holds the registration.
 *
 * Bound: the library reads no more off the stream than QUEUE_MAX callbacks'
 * worth ahead of the caller. Changes the caller does not take back up in
 * the server, and once it holds more than its limit for this stream it logs
 * that, drops the stream and with it those changes; the client then
 * connects again as above and resumes. A slow reader thus gets its changes
 * late, or a reset when it fell behind the window, and never blocks other
 * clients.
 */
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include "veldrin.h"
#include "client.h"

namespace {

constexpr size_t QUEUE_MAX = 65536;
constexpr int PAUSE_MIN_MS = 10;
constexpr int PAUSE_MAX_MS = 200;

struct client_watch_reg {
    uint32_t id; /* number the server knows it by on our stream; rising in regs */
    std::string pattern;
    veldrin_watch_cb cb = nullptr; /* one of cb and rev_cb */
    veldrin_watch_rev_cb rev_cb = nullptr;
    veldrin_reset_cb reset = nullptr;
    client_position received{}; /* the last change queued for it: where it resumes */
    uint64_t store = 0;         /* the store received is of; 0: not known */
};

struct client_watch_change {
    std::string path;                 /* a reset: the pattern */
    std::optional<std::string> value; /* empty: the leaf was removed */
    uint64_t revision = 0;
    int64_t time = 0; /* when the server took the write; 0: not known */
    bool reset = false;
};

/* The time of the change whose callback runs on this thread. */
thread_local int64_t client_watch_time = 0;

struct client_watch_pending {
    std::shared_ptr<const client_watch_change> change;
    uint32_t id; /* registration to run it for */
};

struct client_watch_context {
    std::mutex mutex;
    std::condition_variable wanted;     /* a registration was added */
    std::vector<client_watch_reg> regs; /* in registration order */
    uint32_t next_id = 1;
    unique_fd stream;   /* notification stream, non-blocking; only the thread closes it */
    uint64_t token = 0; /* the stream's token; 0 while there is none */
    uint64_t store = 0; /* the identity of the store the stream is from */
    std::string in;     /* read off the stream, not yet a whole frame */
    bool thread_started = false;
    bool opening = false;                   /* a thread is opening the stream, outside the mutex */
    unique_fd wake_r, wake_w;               /* wakes the thread from its poll */
    unique_fd bell_r, bell_w;               /* the notification descriptor and its doorbell */
    std::deque<client_watch_pending> queue; /* read, not yet run */
};

void client_watch_fork_prepare();
void client_watch_fork_parent();
void client_watch_fork_child();

/* Never destroyed: the thread runs until the process ends. */
client_watch_context &client_watch_state()
{
    static client_watch_context *state = [] {
        /* Fork handlers lock in reverse order of registration: ours, then
         * the call connection's, the order in which the thread takes them. */
        call_init();
        auto *s = new client_watch_context;
        pthread_atfork(client_watch_fork_prepare, client_watch_fork_parent,
                       client_watch_fork_child);
        return s;
    }();
    return *state;
}

void client_watch_fork_prepare()
{
    client_watch_state().mutex.lock();
}
void client_watch_fork_parent()
{
    client_watch_state().mutex.unlock();
}

/* A forked child has no thread of ours and must not share its parent's
 * stream or pipes: it starts without watches, as a new process. */
void client_watch_fork_child()
{
    client_watch_context &st = client_watch_state();
    st.regs.clear();
    st.queue.clear();
    st.in.clear();
    st.stream.reset();
    st.token = 0;
    st.store = 0;
    st.thread_started = false;
    st.opening = false;
    st.wake_r.reset();
    st.wake_w.reset();
    st.bell_r.reset();
    st.bell_w.reset();
    st.mutex.unlock();
}

/* Creates the doorbell and wake pipes once. Caller holds the mutex. */
bool client_watch_pipes_locked(client_watch_context &st)
{
    int p[2];
    if (!st.bell_r) {
        if (pipe2(p, O_CLOEXEC | O_NONBLOCK) < 0)
            return false;
        st.bell_r = unique_fd(p[0]);
        st.bell_w = unique_fd(p[1]);
    }
    if (!st.wake_r) {
        if (pipe2(p, O_CLOEXEC | O_NONBLOCK) < 0)
            return false;
        st.wake_r = unique_fd(p[0]);
        st.wake_w = unique_fd(p[1]);
    }
    return true;
}

void client_watch_poke(int fd)
{
    char b = 1;
    ssize_t r = write(fd, &b, 1);
    (void)r; /* a full pipe is as readable as a poked one */
}

void client_watch_drain(int fd)
{
    char buf[256];
    while (read(fd, buf, sizeof buf) == ssize_t(sizeof buf)) {
    }
}

/* The registration numbered id, or null. Caller holds the mutex. */
client_watch_reg *client_watch_find_locked(client_watch_context &st, uint32_t id)
{
    auto it = std::lower_bound(st.regs.begin(), st.regs.end(), id,
                               [](const client_watch_reg &r, uint32_t v) { return r.id < v; });
    return it != st.regs.end() && it->id == id ? &*it : nullptr;
}

/* Registers reg, as it was when copied, on the stream whose token is
 * given (of the store store): after the last change it received, or from
 * now on, and then it is placed at the revision the server registered it
 * at, unless a change placed it meanwhile. 0, or an errno value. */
int client_watch_register(uint64_t token, uint64_t store, const client_watch_reg &reg)
{
    Veldrin__Request req = VELDRIN__REQUEST__INIT;
    req.op = VELDRIN__REQUEST__OP__WATCH;
    req.has_subscriber = true;
    req.subscriber = token;
    req.has_watch = true;
    req.watch = reg.id;
    req.has_path = true;
    req.path = pb_bytes(reg.pattern);
    if (reg.received.placed) {
        req.has_resume = true;
        req.resume = reg.received.revision;
        req.has_resume_part = reg.received.part != CLIENT_WHOLE;
        req.resume_part = reg.received.part;
        req.has_store = reg.store != 0;
        req.store = reg.store;
    }
    reply_ptr reply = call_request(req);
    if (!reply)
        return errno;
    if (!reg.received.placed && reply->has_revision) {
        client_watch_context &st = client_watch_state();
        std::lock_guard lock(st.mutex);
        client_watch_reg *r = client_watch_find_locked(st, reg.id);
        if (r && !r->received.placed) {
            r->received = client_position{true, reply->revision, CLIENT_WHOLE};
            r->store = store;
        }
    }
    return 0;
}

bool client_watch_read_locked(client_watch_context &st, bool *got = nullptr);

/* Opens the stream and registers on it every registration there is, all
 * without the mutex: a server that does not answer must not hold up
 * veldrin_process or a fork(). One thread opens at a time; a caller that
 * finds another at it leaves the registrations to that one. True when
 * there is a stream. */
bool client_watch_stream_open(client_watch_context &st)
{
    std::vector<client_watch_reg> regs;
    int bell;
    {
        std::lock_guard lock(st.mutex);
        if (st.stream || st.opening)
            return bool(st.stream);
        st.opening = true;
        regs = st.regs;
        bell = st.bell_w.get();
    }
    frame_deadline deadline = call_deadline();
    unique_fd fd = call_connect(&deadline);
    Veldrin__Request req = VELDRIN__REQUEST__INIT;
    req.op = VELDRIN__REQUEST__OP__SUBSCRIBE;
    int err = 0;
    reply_ptr reply;
    if (!fd || !frame_send_with_fd(fd.get(), &req.base, bell, &deadline))
        err = errno;
    else
        reply = call_read_reply(fd.get(), &err, &deadline);
    call_outcome(reply ? 0 : err);
    bool ok = reply && !(reply->has_error && reply->error) && reply->has_subscriber;
    uint64_t store = ok && reply->has_store ? reply->store : 0;
    /* Refused now, refused ever: such a registration was refused when it
     * was made, so only a transport failure can fail here. Each resumes
     * after the last change it received: the stream is gone, so no more
     * come to move it. */
    for (size_t i = 0; ok && i < regs.size(); i++)
        ok = client_watch_register(reply->subscriber, store, regs[i]) == 0;
    ok = ok && fcntl(fd.get(), F_SETFL, O_NONBLOCK) == 0;
    std::vector<client_watch_reg> later; /* made while this one opened */
    {
        std::lock_guard lock(st.mutex);
        st.opening = false;
        if (!ok)
            return false;
        st.stream = std::move(fd);
        st.token = reply->subscriber;
        st.store = store;
        st.in.clear();
        /* The registrations' catch-up was sent, and rung for, before the
         * stream was ours to read: a veldrin_process in between drained
         * that ring and found no stream. What came is taken now, and rung
         * for again. */
        if (client_watch_read_locked(st) || !st.queue.empty())
            client_watch_poke(st.bell_w.get());
        for (const client_watch_reg &r : st.regs)
            if (std::none_of(regs.begin(), regs.end(),
                             [&](const client_watch_reg &o) { return o.id == r.id; }))
                later.push_back(r);
        client_watch_poke(st.wake_w.get());
    }
    for (const client_watch_reg &r : later)
        (void)client_watch_register(reply->subscriber, store,
                                    r); /* as the thread does after a loss */
    return true;
}

/* Queues one change for each registration it names. Caller holds the
 * mutex. */
void client_watch_enqueue_locked(client_watch_context &st, const Veldrin__Event &ev)
{
    if (memchr(ev.path.data, '\0', ev.path.len) ||
        (ev.has_value && memchr(ev.value.data, '\0', ev.value.len)))
        return; /* no C string can carry it; the server never sends one */
    auto change = std::make_shared<client_watch_change>();
    change->path = pb_view(ev.path);
    if (ev.has_value)
        change->value.emplace(pb_view(ev.value));
    change->revision = ev.has_revision ? ev.revision : 0;
    change->reset = ev.has_reset && ev.reset;
    change->time = ev.has_time && ev.time > 0 ? ev.time : 0;
    for (size_t i = 0; i < ev.n_watches; i++) {
        client_watch_reg *reg = client_watch_find_locked(st, ev.watches[i]);
        if (!reg || !client_events_accept(reg->received, ev))
            continue; /* unwatched, or had already */
        reg->store = st.store;
        st.queue.push_back(client_watch_pending{change, ev.watches[i]});
    }
}

/* Takes every whole frame off the front of st.in into the queue. False when
 * the stream carries something no server sends. Caller holds the mutex. */
bool client_watch_parse_locked(client_watch_context &st)
{
    return client_events_decode(
        st.in, [&](const Veldrin__Event &ev) { client_watch_enqueue_locked(st, ev); });
}

/* Reads what the stream holds now into the queue, up to its bound. True
 * when the stream may hold more than was read (the caller rings the
 * doorbell itself, so that the descriptor stays readable). *got tells
 * whether anything came. End of stream and errors are the thread's to
 * handle. Caller holds the mutex. */
bool client_watch_read_locked(client_watch_context &st, bool *got)
{
    char chunk[65536];
    while (st.stream && st.queue.size() < QUEUE_MAX) {
        ssize_t n = recv(st.stream.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        if (got)
            *got = true;
        st.in.append(chunk, size_t(n));
        if (!client_watch_parse_locked(st)) {
            /* Garbage: ends the stream for the thread to see. */
            shutdown(st.stream.get(), SHUT_RDWR);
            st.in.clear();
            return false;
        }
        if (size_t(n) < sizeof chunk)
            return false;
    }
    return bool(st.stream);
}

/* The stream's keeper: waits for its end, then connects anew. Runs for the
 * life of the process. */
void client_watch_thread(void)
{
    client_watch_context &st = client_watch_state();
    int pause = PAUSE_MIN_MS;
    for (;;)
        try {
            int fd, wake;
            bool open;
            {
                std::unique_lock lock(st.mutex);
                st.wanted.wait(lock, [&] { return bool(st.stream) || !st.regs.empty(); });
                open = bool(st.stream);
            }
            if (!open && client_watch_stream_open(st))
                pause = PAUSE_MIN_MS;
            {
                std::lock_guard lock(st.mutex);
                fd = st.stream.get();
                wake = st.wake_r.get();
            }
            if (fd < 0) {
                /* No event tells that the server is back: try again shortly,
             * or at once when a new registration pokes us. */
                pollfd p{wake, POLLIN, 0};
                poll(&p, 1, pause);
                client_watch_drain(wake);
                pause = std::min(pause * 2, PAUSE_MAX_MS);
                continue;
            }
            /* Asks for no input: changes are the caller's to read, so only the
         * stream's end (POLLHUP, POLLRDHUP, POLLERR) wakes the thread. */
            pollfd p[2] = {{fd, POLLRDHUP, 0}, {wake, POLLIN, 0}};
            if (poll(p, 2, -1) < 0)
                continue;
            if (p[1].revents)
                client_watch_drain(wake);
            if (!p[0].revents)
                continue;
            std::lock_guard lock(st.mutex);
            if (st.stream.get() != fd)
                continue;
            /* What the server sent before it went still counts. */
            client_watch_read_locked(st);
            if (!st.queue.empty())
                client_watch_poke(st.bell_w.get());
            st.stream.reset();
            st.token = 0;
            st.store = 0;
            st.in.clear();
        } catch (...) {
            /* Out of memory: start over on a new stream rather than end the
         * thread. */
            std::lock_guard lock(st.mutex);
            st.stream.reset();
            st.token = 0;
            st.in = std::string();
        }
}

/* Starts the thread once, with every signal blocked in it so that signals
 * keep going to the caller's threads. True when it runs. Caller holds the
 * mutex. */
bool client_watch_thread_start_locked(client_watch_context &st)
{
    if (st.thread_started)
        return true;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        std::thread(client_watch_thread).detach();
        st.thread_started = true;
    } catch (...) {
        /* Not started: the next watch tries again. */
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return st.thread_started;
}

/* Adds reg (its callbacks and place set) under a new number and registers
 * it with the server: veldrin_watch and veldrin_watch_after. */
bool client_watch_add(const char *pattern, client_watch_reg &&reg)
{
    if (!pattern || !path_pattern_valid(pattern)) {
        errno = EINVAL;
        return false;
    }
    client_watch_context &st = client_watch_state();
    std::unique_lock lock(st.mutex);
    if (st.regs.size() >= WATCHES_MAX) {
        errno = ENOSPC;
        return false;
    }
    if (!client_watch_pipes_locked(st))
        return false;
    if (!client_watch_thread_start_locked(st)) {
        errno = EAGAIN;
        return false;
    }
    reg.id = st.next_id++;
    reg.pattern = pattern;
    st.regs.push_back(reg);
    st.wanted.notify_all();
    uint64_t token = st.token, store = st.store;
    lock.unlock();
    if (!token) {
        /* Registers this one with the rest; when the server cannot be
         * reached, the thread does it once it can. */
        (void)client_watch_stream_open(st);
        return true;
    }
    int err = client_watch_register(token, store, reg);
    /* Only a refusal by the server undoes the registration. Anything else
     * (the server gone or silent, or restarted and no longer knowing the
     * stream, ESRCH) is the thread's to mend: it renews every
     * registration. */
    if (err != EINVAL && err != ENOSPC)
        return true;
    lock.lock();
    std::erase_if(st.regs, [&](const client_watch_reg &r) { return r.id == reg.id; });
    errno = err;
    return false;
}

/* Removes the first registration of pattern that is (matches) and tells
 * the server. */
bool client_watch_remove(const char *pattern,
                         const std::function<bool(const client_watch_reg &)> &is)
{
    if (!pattern) {
        errno = EINVAL;
        return false;
    }
    client_watch_context &st = client_watch_state();
    uint32_t id = 0;
    uint64_t token = 0;
    {
        std::lock_guard lock(st.mutex);
        auto it = std::find_if(st.regs.begin(), st.regs.end(), [&](const client_watch_reg &r) {
            return is(r) && r.pattern == pattern;
        });
        if (it == st.regs.end()) {
            errno = ENOENT;
            return false;
        }
        id = it->id;
        st.regs.erase(it);
        token = st.token;
    }
    /* Gone here already: a change for it that comes runs nothing. The
     * server is told so that it stops sending them; one that has gone or
     * does not answer forgets the registration with the stream. */
    if (token) {
        Veldrin__Request req = VELDRIN__REQUEST__INIT;
        req.op = VELDRIN__REQUEST__OP__UNWATCH;
        req.has_subscriber = true;
        req.subscriber = token;
        req.has_watch = true;
        req.watch = id;
        (void)call_request(req);
    }
    return true;
}

} // namespace

extern "C" {

int veldrin_process(bool all)
try {
    client_watch_context &st = client_watch_state();
    std::vector<client_watch_pending> batch;
    int fd;
    {
        std::lock_guard lock(st.mutex);
        if (!client_watch_pipes_locked(st))
            return -1;
        fd = st.bell_r.get();
        /* The server rings after it has sent the changes the ring
         * announces. So the usual wake-up, one ring with its changes
         * waiting, needs no more than the read of the stream; the rings
         * are drained only when the stream held nothing (they were for
         * changes taken already), and the stream is read once more after
         * that, as a ring drained may be for changes sent meanwhile. */
        bool more = false;
        if (st.queue.empty()) {
            bool got = false;
            more = client_watch_read_locked(st, &got);
            if (!got) {
                client_watch_drain(fd);
                more = client_watch_read_locked(st);
            }
        } else {
            /* Queued before this call (the thread took what a stream that
             * ended still held, or a renewed stream's catch-up): the rings
             * drained may be for more sent since, so the stream is read. */
            client_watch_drain(fd);
            more = client_watch_read_locked(st);
        }
        size_t take = all ? st.queue.size() : std::min<size_t>(1, st.queue.size());
        batch.assign(std::make_move_iterator(st.queue.begin()),
                     std::make_move_iterator(st.queue.begin() + ptrdiff_t(take)));
        st.queue.erase(st.queue.begin(), st.queue.begin() + ptrdiff_t(take));
        if (more || !st.queue.empty())
            client_watch_poke(st.bell_w.get());
    }
    /* No lock is held while a callback runs: it may call the store. */
    for (const client_watch_pending &p : batch) {
        client_watch_reg reg{};
        {
            std::lock_guard lock(st.mutex);
            client_watch_reg *r = client_watch_find_locked(st, p.id);
            if (!r)
                continue; /* unwatched since the change was queued */
            reg.cb = r->cb;
            reg.rev_cb = r->rev_cb;
            reg.reset = r->reset;
        }
        const client_watch_change &c = *p.change;
        const char *value = c.value ? c.value->c_str() : nullptr;
        if (c.reset) {
            if (reg.reset)
                reg.reset(c.path.c_str(), c.revision);
        } else if (reg.rev_cb) {
            client_watch_time = c.time;
            reg.rev_cb(c.path.c_str(), value, c.revision);
        } else if (reg.cb) {
            client_watch_time = c.time;
            reg.cb(c.path.c_str(), value);
        }
        client_watch_time = 0;
    }
    return fd;
} catch (...) {
    errno = client_exception_errno();
    return -1;
}

bool veldrin_watch(const char *pattern, veldrin_watch_cb cb)
try {
    if (!cb) {
        errno = EINVAL;
        return false;
    }
    client_watch_reg reg{};
    reg.cb = cb;
    return client_watch_add(pattern, std::move(reg));
} catch (...) {
    errno = client_exception_errno();
    return false;
}

bool veldrin_watch_after(const char *pattern, veldrin_watch_rev_cb cb, veldrin_reset_cb reset,
                         uint64_t after)
try {
    if (!cb) {
        errno = EINVAL;
        return false;
    }
    client_watch_reg reg{};
    reg.rev_cb = cb;
    reg.reset = reset;
    /* From a revision the caller kept: of the store it talks to, as far
     * as the library can know. */
    if (after)
        reg.received = client_position{true, after, CLIENT_WHOLE};
    return client_watch_add(pattern, std::move(reg));
} catch (...) {
    errno = client_exception_errno();
    return false;
}

bool veldrin_watch_since(const char *pattern, veldrin_watch_rev_cb cb, veldrin_reset_cb reset,
                         int64_t since, struct veldrin_history *history)
try {
    if (!cb || !pattern || !path_pattern_valid(pattern)) {
        errno = EINVAL;
        return false;
    }
    Veldrin__Request req = VELDRIN__REQUEST__INIT;
    req.op = VELDRIN__REQUEST__OP__REVISION;
    req.has_path = true;
    req.path = pb_bytes(pattern);
    req.has_since = true;
    req.since = since;
    reply_ptr reply = call_request(req);
    if (!reply)
        return false;
    if (!reply->has_revision || !reply->has_complete) {
        errno = EPROTO; /* a server that keeps no times */
        return false;
    }
    client_watch_reg reg{};
    reg.rev_cb = cb;
    reg.reset = reset;
    /* Placed even at 0, the start of the store's history, which
     * veldrin_watch_after cannot say; of the store that answered, so that
     * another one met on the way resets it. */
    reg.received = client_position{true, reply->revision, CLIENT_WHOLE};
    reg.store = reply->has_store ? reply->store : 0;
    if (!client_watch_add(pattern, std::move(reg)))
        return false;
    if (history)
        *history = veldrin_history{reply->revision, reply->has_last ? reply->last : 0,
                                   reply->complete != 0, reply->has_held_from ? reply->held_from : 0,
                                   reply->has_untimed ? reply->untimed : 0};
    return true;
} catch (...) {
    errno = client_exception_errno();
    return false;
}

int64_t veldrin_change_time(void)
{
    return client_watch_time;
}

bool veldrin_unwatch(const char *pattern, veldrin_watch_cb cb)
try {
    return client_watch_remove(pattern,
                               [&](const client_watch_reg &r) { return r.cb && r.cb == cb; });
} catch (...) {
    errno = client_exception_errno();
    return false;
}

bool veldrin_unwatch_rev(const char *pattern, veldrin_watch_rev_cb cb)
try {
    return client_watch_remove(
        pattern, [&](const client_watch_reg &r) { return r.rev_cb && r.rev_cb == cb; });
} catch (...) {
    errno = client_exception_errno();
    return false;
}

uint64_t veldrin_revision(void)
try {
    Veldrin__Request req = VELDRIN__REQUEST__INIT;
    req.op = VELDRIN__REQUEST__OP__REVISION;
    reply_ptr reply = call_request(req);
    if (!reply)
        return 0;
    if (!reply->has_revision) {
        errno = EPROTO;
        return 0;
    }
    errno = 0;
    return reply->revision;
} catch (...) {
    errno = client_exception_errno();
    return 0;
}

} // extern "C"
