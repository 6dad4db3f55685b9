// SPDX-License-Identifier: GPL-2.0-or-later
// Resuming from the window, on a server in this process: a stream and a
// call connection on socket pairs, requests handled as the loop handles
// them, and the events the stream's client would read decoded with the
// client's own decoder and filter.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client.h"
#include "server.h"

namespace {

/* What a watch heard: "PATH VALUE", "PATH -" for a removal or
 * "reset PATTERN", with its revision and part. */
struct Heard {
    std::string what;
    uint64_t revision;
    uint32_t part;
    bool operator==(const Heard &) const = default;
};
// Lets gtest print a Heard as "what @revision.part" when a comparison of logs fails.
std::ostream &operator<<(std::ostream &o, const Heard &h)
{
    return o << h.what << " @" << h.revision << "." << h.part;
}
using Log = std::vector<Heard>;

// A server in this process with one notification stream and one call connection, each the server's
// end of a socket pair whose other end the test reads. Requests go through the call connection,
// and events are read off stream_peer.
struct Rig {
    server srv;
    unique_fd stream_peer, call_peer, bell_r;
    server_conn *stream = nullptr, *call = nullptr;
    std::string in;        /* read off the stream, not yet a whole frame */
    client_position pos{}; /* the client's place for watch 1 */

    // Store id 42 is what a resume naming another store (43) is checked against. Token 7 is what
    // every watch request names as its subscriber, and the stream is listed in srv.streams so the
    // flushes feed it.
    Rig(size_t window_bytes = WINDOW_DEFAULT_BYTES)
    {
        srv.window.max_bytes = window_bytes;
        srv.store.id = 42;
        srv.epoll = unique_fd(epoll_create1(EPOLL_CLOEXEC));
        stream = add(stream_peer);
        call = add(call_peer);
        int bell[2];
        // The doorbell's write end goes to the stream and the read end is kept open in bell_r for
        // the rig's life. Both are non-blocking, so a full pipe never stalls the server.
        EXPECT_EQ(pipe2(bell, O_CLOEXEC | O_NONBLOCK), 0);
        stream->bell = unique_fd(bell[1]);
        bell_r = unique_fd(bell[0]);
        stream->token = 7;
        srv.streams.push_back(stream);
    }

    // Registers the server's end with epoll for input and keys it in srv.conns by its descriptor.
    // srv.conns owns the connection, so the returned pointer lives as long as the rig.
    server_conn *add(unique_fd &peer)
    {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
        peer = unique_fd(pair[1]);
        auto conn = std::make_unique<server_conn>();
        conn->fd = unique_fd(pair[0]);
        conn->pid = getpid();
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = uint32_t(pair[0]);
        EXPECT_EQ(epoll_ctl(srv.epoll.get(), EPOLL_CTL_ADD, pair[0], &ev), 0);
        conn->events = EPOLLIN;
        server_conn *raw = conn.get();
        srv.conns.emplace(pair[0], std::move(conn));
        return raw;
    }

    // Handles req as the loop would, then reads and discards every reply on call_peer so that the
    // call socket's buffer never fills across many requests.
    void handle(const Veldrin__Request &req)
    {
        EXPECT_TRUE(server_request_handle(srv, *call, req));
        char sink[65536];
        while (recv(call_peer.get(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }
    void set(const std::string &path, const std::string &value)
    {
        // pb_bytes only points at path and value, which outlive handle because they are the
        // caller's strings.
        Veldrin__Request req = VELDRIN__REQUEST__INIT;
        req.op = VELDRIN__REQUEST__OP__SET;
        req.has_path = req.has_value = true;
        req.path = pb_bytes(path);
        req.value = pb_bytes(value);
        handle(req);
    }
    void prune(const std::string &node)
    {
        Veldrin__Request req = VELDRIN__REQUEST__INIT;
        req.op = VELDRIN__REQUEST__OP__PRUNE;
        req.has_path = true;
        req.path = pb_bytes(node);
        handle(req);
    }
    /* Registers watch 1 on the stream, resuming after from when given. */
    void watch(const std::string &pattern, std::optional<server_position> from)
    {
        Veldrin__Request req = VELDRIN__REQUEST__INIT;
        req.op = VELDRIN__REQUEST__OP__WATCH;
        req.has_subscriber = req.has_watch = req.has_path = true;
        req.subscriber = stream->token;
        req.watch = 1;
        req.path = pb_bytes(pattern);
        if (from) {
            req.has_resume = true;
            req.resume = from->revision;
            // A whole revision is sent with no part at all. Only a place inside a revision carries
            // resume_part.
            req.has_resume_part = from->part != SERVER_WHOLE;
            req.resume_part = from->part;
            // Mirrors the place the client would hold, so that read's filter drops what a resume
            // repeats at or before it.
            pos = client_position{true, from->revision, from->part};
        }
        handle(req);
    }
    /* A round of the loop: the stream's socket took more (as EPOLLOUT
     * says), then the end of the round feeds it and sends. */
    bool round()
    {
        // The first flush sends what was queued before the feed. The feed then queues the next
        // piece of the window, and the second flush sends it. more is the feed's word that it has
        // more to give.
        stream->dirty = true;
        server_loop_flush_streams(srv);
        bool more = server_resume_feed(srv, *stream);
        server_loop_flush_streams(srv);
        return more;
    }
    /* Reads what the stream's client would, through its filter. */
    Log read(size_t max_bytes = SIZE_MAX)
    {
        Log log;
        char chunk[65536];
        size_t got = 0;
        ssize_t n;
        // max_bytes caps the bytes taken per call to imitate a slow reader. A frame cut short
        // stays in in and is decoded on a later call.
        while (got < max_bytes &&
               (n = recv(stream_peer.get(), chunk, std::min(sizeof chunk, max_bytes - got),
                         MSG_DONTWAIT)) > 0) {
            got += size_t(n);
            in.append(chunk, size_t(n));
        }
        EXPECT_TRUE(client_events_decode(in, [&](const Veldrin__Event &ev) {
            // client_events_accept drops changes at or before pos and moves pos forward, as the
            // client library does.
            if (!client_events_accept(pos, ev))
                return;
            std::string what = ev.reset ? "reset " + std::string(pb_view(ev.path))
                                        : std::string(pb_view(ev.path)) + " " +
                                              (ev.has_value ? std::string(pb_view(ev.value)) : "-");
            log.push_back({what, ev.revision, ev.part});
        }));
        return log;
    }
    /* Rounds and reads until the stream has nothing more to give. */
    Log drain()
    {
        Log log;
        for (int i = 0; i < 10000; i++) {
            bool more = round();
            Log got = read();
            log.insert(log.end(), got.begin(), got.end());
            // Done only when the feed has nothing more, nothing new arrived and the out buffer is
            // sent to its end (out_at has reached out.size()). The 10000-round bound turns a
            // stream that never drains into a failure instead of a hang.
            if (!more && got.empty() && stream->out.size() == stream->out_at)
                return log;
        }
        ADD_FAILURE() << "the stream never drained";
        return log;
    }
};

/* Revisions 1 to 4: two sets, a prune of two leaves, a set. */
void history(Rig &r)
{
    r.set("/a/x", "1");
    r.set("/a/y", "2");
    r.prune("/a");
    r.set("/a/x", "3");
}

TEST(server_window, ResumeGetsWhatCameAfterItsPlaceThenLiveChanges)
{
    const Log all = {
        {"/a/x 1", 1, 0}, {"/a/y 2", 2, 0}, {"/a/x -", 3, 0}, {"/a/y -", 3, 1}, {"/a/x 3", 4, 0}};
    struct Case {
        const char *name;
        server_position from;
        Log want;
    } cases[] = {
        {"from the start", {0, SERVER_WHOLE}, all},
        {"after a set", {1, SERVER_WHOLE}, Log(all.begin() + 1, all.end())},
        {"inside a prune", {3, 0}, Log(all.begin() + 3, all.end())},
        {"after the prune", {3, SERVER_WHOLE}, Log(all.begin() + 4, all.end())},
        {"at the end", {4, SERVER_WHOLE}, {}},
    };
    for (const Case &c : cases) {
        Rig r;
        history(r);
        r.watch("/a/*", c.from);
        r.set("/a/z", "live"); /* in the same round: after the window's part */
        Log want = c.want;
        want.push_back({"/a/z live", 5, 0});
        EXPECT_EQ(r.drain(), want) << c.name;
        r.set("/a/z", "later");
        // Once the window's part is delivered, a new set arrives live and exactly once.
        EXPECT_EQ(r.drain(), (Log{{"/a/z later", 6, 0}})) << c.name << ": live once caught up";
    }
}

TEST(server_window, ResumeFromOutsideTheWindowIsOneReset)
{
    struct Case {
        const char *name;
        size_t window;
        server_position from;
        uint64_t store;
    } cases[] = {
        {"before the window", 2 * (4 + 1 + WINDOW_CHANGE_OVERHEAD), {1, SERVER_WHOLE}, 42},
        {"part of a revision the window dropped", 2 * (4 + 1 + WINDOW_CHANGE_OVERHEAD), {2, 0}, 42},
        {"past the store's revision", WINDOW_DEFAULT_BYTES, {9, SERVER_WHOLE}, 42},
        {"of another store", WINDOW_DEFAULT_BYTES, {2, SERVER_WHOLE}, 43},
        {"with no window", 0, {3, SERVER_WHOLE}, 42},
    };
    for (const Case &c : cases) {
        Rig r(c.window);
        history(r);
        Veldrin__Request req = VELDRIN__REQUEST__INIT;
        req.op = VELDRIN__REQUEST__OP__WATCH;
        req.has_subscriber = req.has_watch = req.has_path = req.has_resume = req.has_store = true;
        req.subscriber = r.stream->token;
        req.watch = 1;
        req.path = pb_bytes("/a/*");
        req.resume = c.from.revision;
        req.has_resume_part = c.from.part != SERVER_WHOLE;
        req.resume_part = c.from.part;
        req.store = c.store;
        r.pos = client_position{true, c.from.revision, c.from.part};
        r.handle(req);
        r.set("/a/z", "live");
        // Every case gets a single reset at revision 4, the store's current one, then the live
        // set. For a place past the store (9), the reset is behind the client's place.
        EXPECT_EQ(r.drain(), (Log{{"reset /a/*", 4, 0}, {"/a/z live", 5, 0}})) << c.name;
    }
}

TEST(server_window, FarResumeIsFedAsTheStreamDrainsAndResetWhenOvertaken)
{
    /* 4 MiB of changes, four times what a stream is fed at once. */
    Rig r;
    std::string value(16384, 'v');
    for (int i = 0; i < 256; i++)
        r.set("/b/" + std::to_string(i % 8), value);
    r.watch("/b/*", server_position{0, SERVER_WHOLE});
    size_t heard = 0, most = 0;
    // catching stays true while the watch is still being fed from the window. The remaining events
    // come in the drain afterwards.
    for (int i = 0; i < 1000 && r.stream->watches[0].catching; i++) {
        r.round();
        // The most the stream held queued at any one time: bytes in out not yet sent, plus held.
        most = std::max(most, r.stream->out.size() - r.stream->out_at + r.stream->held.size());
        Log got = r.read(256 * 1024); /* a slow reader */
        for (const Heard &h : got)
            EXPECT_EQ(h.revision, ++heard) << "in order, none twice";
    }
    heard += r.drain().size();
    EXPECT_EQ(heard, 256u);
    EXPECT_LT(most, size_t(3) << 20) << "fed a piece at a time, far below the drop";

    /* Writers outrun a reader that does not read: once its place leaves
     * the window it is reset, and the rest comes live. */
    Rig slow(4u << 20);
    for (int i = 0; i < 200; i++)
        slow.set("/b/" + std::to_string(i % 8), value);
    slow.watch("/b/*", server_position{0, SERVER_WHOLE});
    slow.round();
    for (int i = 0; i < 300; i++) {
        slow.set("/b/0", value);
        slow.round();
    }
    Log got = slow.drain();
    auto reset =
        std::find_if(got.begin(), got.end(), [](const Heard &h) { return h.what == "reset /b/*"; });
    ASSERT_NE(reset, got.end());
    EXPECT_GT(reset - got.begin(), 0) << "the window's part it could take came first";
    EXPECT_LT(reset->revision, 500u);
    uint64_t expect = 1;
    // Before the reset, revisions count up from 1. At the reset, expect jumps to its revision, so
    // the live changes after it must continue from there.
    for (auto it = got.begin(); it != got.end(); ++it, expect++) {
        if (it == reset)
            expect = reset->revision;
        else
            EXPECT_EQ(it->revision, expect) << "in order, none twice, none missed but by the reset";
    }
    // 200 preloaded sets plus 300 live ones make revision 500 the last.
    EXPECT_EQ(got.back().revision, 500u);
}

/* Where the history since a time begins: the times of the writes, with
 * a store's rows of an older build (no time) and a clock stepped back. */
TEST(server_window, HistorySinceATimeBeginsAtItsFirstChangeHeld)
{
    struct Change {
        uint64_t revision;
        const char *path;
        int64_t time; /* 0: kept without one */
    };
    struct Case {
        const char *name;
        uint64_t first; /* the window's first revision */
        std::vector<Change> changes;
        int64_t since;
        // Compared field by field below as after, last, complete, held_from and untimed.
        server_history want;
    } cases[] = {
        {"a time between the changes",
         1,
         {{1, "/c/a/x", 100}, {2, "/c/b/x", 200}, {3, "/c/a/x", 300}, {4, "/other", 400}},
         150,
         {1, 3, true, 100, 0}},
        {"before them all, the whole history held",
         1,
         {{1, "/c/a/x", 100}, {2, "/c/b/x", 200}},
         50,
         {0, 2, true, 100, 0}},
        {"before them all, older ones let go of",
         5,
         {{5, "/c/a/x", 100}, {6, "/c/b/x", 200}},
         50,
         {4, 6, false, 100, 0}},
        {"after them all", 1, {{1, "/c/a/x", 100}}, 500, {9, 0, true, 100, 0}},
        {"an empty window of a store with history", 10, {}, 50, {9, 0, false, 0, 0}},
        {"untimed rows that may be after it",
         1,
         {{1, "/c/a/x", 0}, {2, "/other", 0}, {3, "/c/a/x", 0}, {4, "/c/a/x", 300}},
         150,
         {3, 4, false, 300, 2}},
        {"untimed rows before an older timed one",
         1,
         {{1, "/c/a/x", 0}, {2, "/c/a/x", 100}, {3, "/c/a/x", 300}},
         150,
         {2, 3, true, 100, 0}},
        {"a clock stepped back after the first change since",
         1,
         {{1, "/c/a/x", 100}, {2, "/c/a/x", 200}, {3, "/c/a/x", 50}, {4, "/c/b/x", 300}},
         150,
         {1, 4, true, 100, 0}},
    };
    for (const Case &c : cases) {
        server_window w;
        // Resetting to first - 1 makes first the window's first revision, so the first added
        // change follows it.
        server_window_reset(w, c.first - 1);
        for (const Change &ch : c.changes)
            server_window_add(w, server_change{ch.revision, 0, false, ch.path, "v", ch.time});
        // now is 9, which becomes after when no change since is held, as the "after them all" and
        // empty-window cases expect.
        server_history h = server_window_since(w, "/c/*/x", c.since, 9);
        EXPECT_EQ(h.after, c.want.after) << c.name;
        EXPECT_EQ(h.last, c.want.last) << c.name;
        EXPECT_EQ(h.complete, c.want.complete) << c.name;
        EXPECT_EQ(h.held_from, c.want.held_from) << c.name;
        EXPECT_EQ(h.untimed, c.want.untimed) << c.name;
    }
}

/* A watch resumed where the history since a time begins hears the changes
 * since then, each with its write's time, then the live ones. */
TEST(server_window, ChangesCarryTheTimesOfTheirWrites)
{
    Rig r;
    r.set("/t/a", "1");
    // One past the first write's time, so the history since between leaves revision 1 out. The
    // sleep makes the second write's time later.
    const int64_t between = r.srv.window.changes.back().time + 1;
    usleep(2000);
    r.set("/t/b", "2");
    r.prune("/t");

    server_history h = server_window_since(r.srv.window, "/t/*", between, 3);
    EXPECT_EQ(h.after, 1u);
    EXPECT_EQ(h.last, 3u);

    r.watch("/t/*", server_position{h.after, SERVER_WHOLE});
    std::vector<std::pair<std::string, int64_t>> heard;
    // Decodes without the client's filter. The three expected events are the set of /t/b and the
    // prune's removals of /t/a and /t/b. An event with no time is recorded as 0.
    for (int i = 0; i < 100 && heard.size() < 3; i++) {
        r.round();
        char chunk[65536];
        ssize_t n;
        while ((n = recv(r.stream_peer.get(), chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
            r.in.append(chunk, size_t(n));
        EXPECT_TRUE(client_events_decode(r.in, [&](const Veldrin__Event &ev) {
            heard.emplace_back(std::string(pb_view(ev.path)), ev.has_time ? ev.time : 0);
        }));
    }
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[0].first, "/t/b");
    EXPECT_GE(heard[0].second, between);
    EXPECT_EQ(heard[1].second, heard[2].second) << "a prune's leaves share its write's time";
    EXPECT_GE(heard[1].second, heard[0].second);
}

TEST(client_events, ChangesAtOrBeforeTheirPlaceAreDropped)
{
    struct Case {
        const char *name;
        client_position pos;
        uint64_t revision;
        std::optional<uint32_t> part;
        bool reset, taken;
        client_position after;
    } cases[] = {
        {"not placed yet", {false, 0, CLIENT_WHOLE}, 5, {}, false, true, {true, 5, 0}},
        {"the next revision", {true, 4, CLIENT_WHOLE}, 5, {}, false, true, {true, 5, 0}},
        {"the same revision", {true, 5, 0}, 5, {}, false, false, {true, 5, 0}},
        {"an older one", {true, 5, CLIENT_WHOLE}, 3, {}, false, false, {true, 5, CLIENT_WHOLE}},
        {"the next part", {true, 5, 0}, 5, 1, false, true, {true, 5, 1}},
        {"a part of a whole revision",
         {true, 5, CLIENT_WHOLE},
         5,
         2,
         false,
         false,
         {true, 5, CLIENT_WHOLE}},
        {"a reset behind", {true, 9, 3}, 7, {}, true, true, {true, 7, CLIENT_WHOLE}},
    };
    for (const Case &c : cases) {
        Veldrin__Event ev = VELDRIN__EVENT__INIT;
        ev.has_revision = true;
        ev.revision = c.revision;
        // An event carries a part only when the case gives one. Otherwise part is 0 with has_part
        // false.
        ev.has_part = bool(c.part);
        ev.part = c.part.value_or(0);
        ev.has_reset = ev.reset = c.reset;
        client_position pos = c.pos;
        EXPECT_EQ(client_events_accept(pos, ev), c.taken) << c.name;
        EXPECT_TRUE(pos.placed == c.after.placed && pos.revision == c.after.revision &&
                    pos.part == c.after.part)
            << c.name;
    }
}

} // namespace
