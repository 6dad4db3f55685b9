/*
 * client_watch.cpp: watches and the notification descriptor.
 *
 * The client opens a second connection, its notification stream, on the
 * first watch. A thread of the library reads it, queues each change for each
 * registration it matched, and makes the notification descriptor (the read
 * end of a pipe the library owns, so its number never changes) readable by
 * writing one byte to it while the queue is not empty. veldrin_process runs
 * the queued callbacks on the caller's thread.
 *
 * Registrations are made and removed over the call connection, naming the
 * stream by the token the server gave it, so that veldrin_watch returns only
 * once the server holds the registration. When the stream breaks, the
 * thread connects again, with a pause growing to 200 ms, and renews every
 * registration under the same numbers; changes made while no stream was
 * connected are not reported.
 *
 * Bound: at most kQueueMax callbacks wait in the queue. At the bound the
 * thread stops reading, the changes back up in the server, and once the
 * server holds more than its limit for this stream it logs that, drops the
 * stream and with it those changes; the client then connects again as
 * above. A slow reader thus loses changes, never blocks other clients.
 */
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
#include "veldrin_internal.h"

namespace {

constexpr size_t kQueueMax = 65536;
constexpr int kPauseMinMs = 10;
constexpr int kPauseMaxMs = 200;

struct Registration {
    uint32_t id;         /* number the server knows it by on our stream */
    std::string pattern;
    veldrin_watch_cb cb;
};

struct Change {
    std::string path;
    std::optional<std::string> value; /* empty: the leaf was removed */
};

struct Pending {
    std::shared_ptr<const Change> change;
    uint32_t id; /* registration to run it for */
};

struct WatchState {
    std::mutex mutex;
    std::condition_variable wanted;  /* a registration was added */
    std::condition_variable drained; /* the queue went below its bound */
    std::vector<Registration> regs;  /* in registration order */
    uint32_t next_id = 1;
    Fd stream;          /* notification stream; only the thread closes it */
    uint64_t token = 0; /* the stream's token; 0 while there is none */
    bool thread_started = false;
    Fd wake_r, wake_w;     /* wakes the thread from its poll */
    Fd notify_r, notify_w; /* the notification descriptor and its writer */
    bool notify_armed = false; /* a byte sits in the notify pipe */
    std::deque<Pending> queue;
};

void watch_fork_prepare();
void watch_fork_parent();
void watch_fork_child();

/* Never destroyed: the thread runs until the process ends. */
WatchState &watch_state()
{
    static WatchState *state = [] {
        /* Fork handlers lock in reverse order of registration: ours, then
         * the call connection's, the order in which the thread takes them. */
        call_init();
        auto *s = new WatchState;
        pthread_atfork(watch_fork_prepare, watch_fork_parent, watch_fork_child);
        return s;
    }();
    return *state;
}

void watch_fork_prepare() { watch_state().mutex.lock(); }
void watch_fork_parent() { watch_state().mutex.unlock(); }

/* A forked child has no notification thread and must not share its
 * parent's stream or pipes: it starts without watches, as a new process. */
void watch_fork_child()
{
    WatchState &st = watch_state();
    st.regs.clear();
    st.queue.clear();
    st.stream.reset();
    st.token = 0;
    st.thread_started = false;
    st.wake_r.reset();
    st.wake_w.reset();
    st.notify_r.reset();
    st.notify_w.reset();
    st.notify_armed = false;
    st.mutex.unlock();
}

ProtobufCBinaryData watch_bytes(std::string_view s)
{
    return ProtobufCBinaryData{s.size(), reinterpret_cast<uint8_t *>(const_cast<char *>(s.data()))};
}

/* Creates the notify and wake pipes once. Caller holds the mutex. */
bool watch_pipes_locked(WatchState &st)
{
    int p[2];
    if (!st.notify_r) {
        if (pipe2(p, O_CLOEXEC | O_NONBLOCK) < 0)
            return false;
        st.notify_r = Fd(p[0]);
        st.notify_w = Fd(p[1]);
    }
    if (!st.wake_r) {
        if (pipe2(p, O_CLOEXEC | O_NONBLOCK) < 0)
            return false;
        st.wake_r = Fd(p[0]);
        st.wake_w = Fd(p[1]);
    }
    return true;
}

void watch_poke(int fd)
{
    char b = 1;
    ssize_t r = write(fd, &b, 1);
    (void)r; /* a full pipe is as readable as a poked one */
}

void watch_drain(int fd)
{
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

/* Registers reg on the stream whose token is given. 0, or an errno value. */
int watch_register(uint64_t token, const Registration &reg)
{
    Veldrin__Request req = VELDRIN__REQUEST__INIT;
    req.op = VELDRIN__REQUEST__OP__WATCH;
    req.has_subscriber = true;
    req.subscriber = token;
    req.has_watch = true;
    req.watch = reg.id;
    req.has_path = true;
    req.path = watch_bytes(reg.pattern);
    return call_request(req) ? 0 : errno;
}

/* Opens the stream and registers every registration on it. Caller holds
 * the mutex and has checked that there is no stream. */
bool watch_stream_open_locked(WatchState &st)
{
    Fd fd = call_connect();
    if (!fd)
        return false;
    Veldrin__Request req = VELDRIN__REQUEST__INIT;
    req.op = VELDRIN__REQUEST__OP__SUBSCRIBE;
    int err = 0;
    ReplyPtr reply = call_exchange(fd.get(), req, &err);
    if (!reply || (reply->has_error && reply->error) || !reply->has_subscriber)
        return false;
    for (const Registration &reg : st.regs) {
        err = watch_register(reply->subscriber, reg);
        /* Refused now, refused ever: such a registration was refused when
         * it was made, so only a transport failure can land here. */
        if (err)
            return false;
    }
    st.stream = std::move(fd);
    st.token = reply->subscriber;
    watch_poke(st.wake_w.get());
    return true;
}

/* Queues one change for each registration it names. Caller holds the
 * mutex. */
void watch_enqueue_locked(WatchState &st, const Veldrin__Event &ev)
{
    if (memchr(ev.path.data, '\0', ev.path.len) || (ev.has_value && memchr(ev.value.data, '\0', ev.value.len)))
        return; /* no C string can carry it; the server never sends one */
    auto change = std::make_shared<Change>();
    change->path.assign(reinterpret_cast<const char *>(ev.path.data), ev.path.len);
    if (ev.has_value)
        change->value.emplace(reinterpret_cast<const char *>(ev.value.data), ev.value.len);
    for (size_t i = 0; i < ev.n_watches; i++)
        st.queue.push_back(Pending{change, ev.watches[i]});
    if (!st.queue.empty() && !st.notify_armed) {
        watch_poke(st.notify_w.get());
        st.notify_armed = true;
    }
}

/* Takes every whole frame off the front of buf. False when the stream
 * carries something no server sends: the caller drops the stream. */
bool watch_parse(WatchState &st, std::string &buf)
{
    size_t at = 0;
    bool ok = true;
    for (;;) {
        std::string_view rest(buf.data() + at, buf.size() - at);
        int64_t len = frame_length(rest);
        if (len < 0)
            break;
        if (size_t(len) > kRequestMax + 8 * kWatchesMax) {
            ok = false;
            break;
        }
        if (rest.size() < kFrameHeader + size_t(len))
            break;
        EventPtr ev(veldrin__event__unpack(nullptr, size_t(len),
                                           reinterpret_cast<const uint8_t *>(rest.data() + kFrameHeader)));
        if (!ev) {
            ok = false;
            break;
        }
        std::unique_lock lock(st.mutex);
        st.drained.wait(lock, [&] { return st.queue.size() < kQueueMax; });
        watch_enqueue_locked(st, *ev);
        at += kFrameHeader + size_t(len);
    }
    buf.erase(0, at);
    return ok;
}

/* The stream's reader: reads, queues, reconnects. Runs for the life of the
 * process. */
void watch_thread(void)
{
    WatchState &st = watch_state();
    std::string buf;
    int pause = kPauseMinMs;
    for (;;) try {
        int fd, wake;
        {
            std::unique_lock lock(st.mutex);
            st.wanted.wait(lock, [&] { return bool(st.stream) || !st.regs.empty(); });
            if (!st.stream && watch_stream_open_locked(st))
                pause = kPauseMinMs;
            fd = st.stream.get();
            wake = st.wake_r.get();
        }
        if (fd < 0) {
            /* No event tells that the server is back: try again shortly,
             * or at once when a new registration pokes us. */
            pollfd p{wake, POLLIN, 0};
            poll(&p, 1, pause);
            watch_drain(wake);
            pause = std::min(pause * 2, kPauseMaxMs);
            continue;
        }
        /* Nothing but the stream can need the thread while it is up (a
         * new stream is only opened while there is none), so it blocks in
         * the read itself: one system call less per change than a poll. */
        char chunk[65536];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0) {
            buf.append(chunk, size_t(n));
            if (watch_parse(st, buf))
                continue;
        }
        /* End of stream, an error, or garbage: drop it and connect anew. */
        buf.clear();
        std::lock_guard lock(st.mutex);
        st.stream.reset();
        st.token = 0;
    } catch (...) {
        /* Out of memory: what was read is lost either way; start over on a
         * new stream rather than end the thread. */
        buf = std::string();
        std::lock_guard lock(st.mutex);
        st.stream.reset();
        st.token = 0;
    }
}

/* Starts the thread once, with every signal blocked in it so that signals
 * keep going to the caller's threads. True when it runs. Caller holds the
 * mutex. */
bool watch_thread_start_locked(WatchState &st)
{
    if (st.thread_started)
        return true;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        std::thread(watch_thread).detach();
        st.thread_started = true;
    } catch (...) {
        /* Not started: the next watch tries again. */
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return st.thread_started;
}

} // namespace

extern "C" {

int veldrin_process(bool all) try
{
    WatchState &st = watch_state();
    std::vector<Pending> batch;
    int fd;
    {
        std::lock_guard lock(st.mutex);
        if (!watch_pipes_locked(st))
            return -1;
        fd = st.notify_r.get();
        /* At most one byte is ever in the pipe (it is written only when
         * not armed), so one read empties it, whether or not the caller
         * took the byte already. */
        if (st.notify_armed) {
            char b;
            ssize_t r = read(fd, &b, 1);
            (void)r;
        }
        st.notify_armed = false;
        size_t take = all ? st.queue.size() : std::min<size_t>(1, st.queue.size());
        bool was_full = st.queue.size() >= kQueueMax;
        batch.assign(std::make_move_iterator(st.queue.begin()),
                     std::make_move_iterator(st.queue.begin() + ptrdiff_t(take)));
        st.queue.erase(st.queue.begin(), st.queue.begin() + ptrdiff_t(take));
        if (!st.queue.empty()) {
            watch_poke(st.notify_w.get());
            st.notify_armed = true;
        }
        if (was_full && take)
            st.drained.notify_all();
    }
    /* No lock is held while a callback runs: it may call the store. */
    for (const Pending &p : batch) {
        veldrin_watch_cb cb = nullptr;
        {
            std::lock_guard lock(st.mutex);
            for (const Registration &reg : st.regs)
                if (reg.id == p.id)
                    cb = reg.cb;
        }
        if (cb) /* null: unwatched since the change was queued */
            cb(p.change->path.c_str(), p.change->value ? p.change->value->c_str() : nullptr);
    }
    return fd;
} catch (...) {
    errno = client_exception_errno();
    return -1;
}

bool veldrin_watch(const char *pattern, veldrin_watch_cb cb) try
{
    if (!pattern || !cb || !path_pattern_valid(pattern)) {
        errno = EINVAL;
        return false;
    }
    WatchState &st = watch_state();
    std::lock_guard lock(st.mutex);
    if (st.regs.size() >= kWatchesMax) {
        errno = ENOSPC;
        return false;
    }
    if (!watch_pipes_locked(st))
        return false;
    if (!watch_thread_start_locked(st)) {
        errno = EAGAIN;
        return false;
    }
    st.regs.push_back(Registration{st.next_id++, pattern, cb});
    st.wanted.notify_all();
    if (!st.stream) {
        /* Registers this one with the rest; when the server cannot be
         * reached, the thread does it once it can. */
        watch_stream_open_locked(st);
        return true;
    }
    int err = watch_register(st.token, st.regs.back());
    /* Only a refusal by the server undoes the registration. Anything else
     * (the server gone, or restarted and no longer knowing the stream,
     * ESRCH) is the thread's to mend: it renews every registration. */
    if (err != EINVAL && err != ENOSPC)
        return true;
    st.regs.pop_back();
    errno = err;
    return false;
} catch (...) {
    errno = client_exception_errno();
    return false;
}

bool veldrin_unwatch(const char *pattern, veldrin_watch_cb cb) try
{
    if (!pattern) {
        errno = EINVAL;
        return false;
    }
    WatchState &st = watch_state();
    std::lock_guard lock(st.mutex);
    for (auto it = st.regs.begin(); it != st.regs.end(); ++it) {
        if (it->cb != cb || it->pattern != pattern)
            continue;
        uint32_t id = it->id;
        st.regs.erase(it);
        if (st.stream) {
            Veldrin__Request req = VELDRIN__REQUEST__INIT;
            req.op = VELDRIN__REQUEST__OP__UNWATCH;
            req.has_subscriber = true;
            req.subscriber = st.token;
            req.has_watch = true;
            req.watch = id;
            call_request(req); /* a server that has gone has forgotten it anyway */
        }
        return true;
    }
    errno = ENOENT;
    return false;
} catch (...) {
    errno = client_exception_errno();
    return false;
}

} // extern "C"
