// SPDX-License-Identifier: GPL-2.0-or-later
#include "c_ptr.h"
#include "orvod.h"
#include "rilo_frame.pb-c.h"
#include "rilo_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Sends bytes in one send call and fails the test if fewer go. An ASSERT here returns only from
// this helper, so the calling test keeps running.
void send_raw(int fd, std::string_view bytes)
{
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

TEST(RiloFrame, RoundTripAndMalformedFrames)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    unique_fd a(pair[0]), b(pair[1]);

    Rilo__Call call = RILO__CALL__INIT;
    call.method = 6;
    std::uint8_t bytes[] = {1, 2, 3};
    call.request = {sizeof bytes, bytes};
    // One small frame on the blocking pair: the 4-byte length, then the packed rilo.Call. The
    // pair's buffer holds all of it, so the write completes before any read.
    ASSERT_EQ(rilo_frame_write(a.get(), &call.base), 0);
    rilo_bytes payload;
    // A return of 0 means the whole payload arrived; unpacking it as rilo.Call shows that the
    // method and the request bytes came back as they were packed.
    ASSERT_EQ(rilo_frame_read(b.get(), payload), 0);
    Rilo__Call *back = rilo__call__unpack(nullptr, payload.size, payload.data);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->method, 6u);
    EXPECT_EQ(back->request.len, 3u);
    rilo__call__free_unpacked(back, nullptr);

    // A length above the limit is refused before anything is read or allocated for it.
    send_raw(a.get(), std::string("\x00\x10\x00\x01", 4));
    // The header reads as 0x00100001, one more than RILO_FRAME_MAX (1 << 20), so rilo_frame_decode
    // refuses it. Only the 4 header bytes are consumed, which leaves the stream at the next case's
    // first byte.
    errno = 0;
    EXPECT_EQ(rilo_frame_read(b.get(), payload), -1);
    EXPECT_EQ(errno, EPROTO);

    // A frame cut short by the peer, and a header cut short.
    send_raw(a.get(), std::string("\x00\x00\x00\x0a"
                                  "abc",
                                  7));
    ::shutdown(a.get(), SHUT_WR);
    // The header announces 10 payload bytes but only 3 follow before the shutdown.
    // rilo_frame_recv_all stops short at end of stream, and the read fails with EPROTO.
    errno = 0;
    EXPECT_EQ(rilo_frame_read(b.get(), payload), -1);
    EXPECT_EQ(errno, EPROTO);
    // That read consumed the 3 bytes, so the stream now ends before any header byte. This gives 1,
    // a close between frames, not an error.
    EXPECT_EQ(rilo_frame_read(b.get(), payload), 1);

    // A new pair is needed because a's sending side is shut.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    unique_fd c(pair[0]), d(pair[1]);
    // Two header bytes, then a close: got is 2, below the 4 the header needs, so the read fails
    // with EPROTO rather than returning the 1 of a close between frames.
    send_raw(c.get(), std::string("\x00\x00", 2));
    c.reset();
    errno = 0;
    EXPECT_EQ(rilo_frame_read(d.get(), payload), -1);
    EXPECT_EQ(errno, EPROTO);
}

TEST(OrvodRecord, LinesShowExactlyWhatArrived)
{
    // Each record line is the method index, the method name, then each present field as
    // name=value; absent fields leave nothing.
    CmlOrvo__LinkConfig link = CML_ORVO__LINK_CONFIG__INIT;
    link.ifname = const_cast<char *>("eth1");
    EXPECT_EQ(orvod_record_line(5, "SetLink", &link.base), "5 SetLink ifname=\"eth1\"\n");

    link.has_link_type = 1;
    link.link_type = CML_ORVO__LINK_TYPE__LINK_TYPE_AREA;
    CmlOrvo__AreaLinkConfig area = CML_ORVO__AREA_LINK_CONFIG__INIT;
    // Quote and backslash are escaped with a backslash and the newline is written as \x0a, so a
    // recorded line never breaks in two.
    area.area_name = const_cast<char *>("a \"b\"\\\n");
    link.area_link = &area;
    EXPECT_EQ(
        orvod_record_line(5, "SetLink", &link.base),
        "5 SetLink ifname=\"eth1\" link_type=3 area_link={area_name=\"a \\\"b\\\"\\\\\\x0a\"}\n");
    area.has_vlan_id = 1;
    area.vlan_id = 4094;
    // Setting has_mtu alone makes mtu appear as mtu=0: presence decides, not the value.
    link.has_mtu = 1;
    EXPECT_EQ(orvod_record_line(5, "SetLink", &link.base),
              "5 SetLink ifname=\"eth1\" link_type=3 area_link={area_name=\"a \\\"b\\\"\\\\\\x0a\" "
              "vlan_id=4094} mtu=0\n");

    CmlOrvo__BridgeConfig bridge = CML_ORVO__BRIDGE_CONFIG__INIT;
    char *names[] = {const_cast<char *>("x"), const_cast<char *>("y")};
    // Negative numbers print signed, and a repeated field gives one name=value per element, in
    // order.
    bridge.group = -1;
    bridge.n_ifname = 2;
    bridge.ifname = names;
    EXPECT_EQ(orvod_record_line(2, "SetBridge", &bridge.base),
              "2 SetBridge group=-1 ifname=\"x\" ifname=\"y\"\n");
    CmlOrvo__LinkListRequest list = CML_ORVO__LINK_LIST_REQUEST__INIT;
    // A message with no fields set leaves just the index and the name.
    EXPECT_EQ(orvod_record_line(0, "ListLinks", &list.base), "0 ListLinks\n");
}

// A real server (orvod's handler on its own socket, in a thread) and the client.
class Rilo : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets its own directory, so its socket and record never meet another run's.
        char pattern[] = "/tmp/rilo_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        setenv("RILO_SOCKET_DIR", dir_.c_str(), 1);
        record_path_ = dir_ + "/record";
        // orvod appends a line here for each call it receives; record() reads the lines back.
        state_.record_fd =
            ::open(record_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(state_.record_fd, 0);
        // The server loop polls this eventfd first; writing to it ends rilo_server_run with 0.
        stop_ = unique_fd(::eventfd(0, EFD_CLOEXEC));
        // Before the listener exists nothing answers on the path, so the readiness check must come
        // back negative.
        EXPECT_LT(rilo_client_unix_server_ready(&cml_orvo__resource__descriptor), 0);
        listener_ = unique_fd(rilo_server_unix_listen(&cml_orvo__resource__descriptor));
        ASSERT_TRUE(listener_);
        // The loop runs on its own thread while the test body acts as the client; result_ is
        // checked only after join in TearDown.
        server_ = std::thread([this] {
            result_ = rilo_server_run(listener_.get(), &cml_orvo_resource_rilo_api_descriptor,
                                      orvod_links_handle, &state_, stop_.get());
        });
    }
    void TearDown() override
    {
        // SetUp may have failed before the thread started, and join on a thread that is not
        // joinable would throw.
        if (server_.joinable()) {
            const std::uint64_t one = 1;
            // An eventfd write takes exactly 8 bytes; the count makes fds[0] readable, and the
            // loop returns.
            EXPECT_EQ(::write(stop_.get(), &one, sizeof one), 8);
            server_.join();
            EXPECT_EQ(result_, 0);
        }
        // 108 is the size of sun_path on Linux, so any path that rilo_unix_socket_path accepts
        // fits here.
        char path[108];
        ASSERT_EQ(rilo_unix_socket_path(&cml_orvo__resource__descriptor, path, sizeof path), 0);
        ::unlink(path);
        ::close(state_.record_fd);
        ::unlink(record_path_.c_str());
        ::rmdir(dir_.c_str());
        unsetenv("RILO_SOCKET_DIR");
    }

    // Calls method with request; the reply's status and text, or -1 when the call failed.
    int call(rilo_client *client, unsigned method, const ProtobufCMessage *request,
             std::string &text)
    {
        // A return of -1 covers every failure of rilo_api_invoke, with errno as it was left; a
        // status comes only from a reply that arrived.
        ProtobufCMessage *reply = nullptr;
        if (rilo_api_invoke(client, &cml_orvo_resource_rilo_api_descriptor, method, request,
                            &reply) != 0)
            return -1;
        EXPECT_EQ(reply->descriptor, &cml_orvo__reply__descriptor);
        auto *r = reinterpret_cast<CmlOrvo__Reply *>(reply);
        const int status = r->status;
        text = r->error_text ? r->error_text : "";
        // Freed with rilo_memory_allocator, as the fuzz target frees the replies it unpacks with
        // that allocator.
        protobuf_c_message_free_unpacked(reply, &rilo_memory_allocator);
        return status;
    }

    std::string record() const
    {
        std::string text;
        c_file_ptr f(std::fopen(record_path_.c_str(), "r"));
        // If the record cannot be opened, record() returns an empty string, which fails the
        // comparisons rather than the fixture.
        if (!f)
            return text;
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0)
            text.append(buf, n);
        return text;
    }

    std::string dir_;
    std::string record_path_;
    orvod_state state_;
    unique_fd stop_;
    unique_fd listener_;
    std::thread server_;
    // Stays -1 unless the server thread ran to its return.
    int result_ = -1;
};

TEST_F(Rilo, CallsReachTheServerAndRepliesComeBack)
{
    char path[108];
    ASSERT_EQ(rilo_unix_socket_path(&cml_orvo__resource__descriptor, path, sizeof path), 0);
    // The path is dir_, a slash, the service's full name and .sock.
    EXPECT_EQ(std::string(path), dir_ + "/cml_orvo.Resource.sock");
    struct stat st;
    ASSERT_EQ(::stat(path, &st), 0);
    // The umask of 0177 during bind and the chmod after it leave only the owner's read and write
    // bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A connect now succeeds, so the readiness check gives 0.
    EXPECT_EQ(rilo_client_unix_server_ready(&cml_orvo__resource__descriptor), 0);

    rilo_client *client = rilo_create_client_unix(&cml_orvo__resource__descriptor);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(rilo_client_connect(client), 0);

    CmlOrvo__LinkConfig set = CML_ORVO__LINK_CONFIG__INIT;
    set.ifname = const_cast<char *>("lo");
    set.has_link_type = 1;
    set.link_type = CML_ORVO__LINK_TYPE__LINK_TYPE_CONTAINER;
    std::string text;
    // A container link on lo succeeds; this call is also the first line of the record checked at
    // the end.
    EXPECT_EQ(call(client, CML_ORVO_RESOURCE_METHOD_SET_LINK, &set.base, text), 0);

    CmlOrvo__AreaLinkConfig area = CML_ORVO__AREA_LINK_CONFIG__INIT;
    area.area_name = const_cast<char *>("core");
    struct test_case {
        const char *ifname;
        CmlOrvo__LinkType type;
        bool with_area;
        bool has_vlan;
        int vlan;
        int status;
        const char *text;
    };
    // VLAN ids 2 and 4094 are the accepted ends; 1 and 4095 fall just outside, and an unset id is
    // out of range too. All cases share one area, and each loop pass resets every field a case
    // varies.
    const test_case cases[] = {
        {"lo", CML_ORVO__LINK_TYPE__LINK_TYPE_AREA, true, true, 2, 0, ""},
        {"lo", CML_ORVO__LINK_TYPE__LINK_TYPE_AREA, true, true, 4094, 0, ""},
        {"lo", CML_ORVO__LINK_TYPE__LINK_TYPE_AREA, true, true, 1, ERANGE,
         "cannot set link on lo: VLAN id 1 out of range 2..4094"},
        {"lo", CML_ORVO__LINK_TYPE__LINK_TYPE_AREA, true, true, 4095, ERANGE,
         "cannot set link on lo: VLAN id 4095 out of range 2..4094"},
        {"lo", CML_ORVO__LINK_TYPE__LINK_TYPE_AREA, true, false, 0, ERANGE,
         "cannot set link on lo: VLAN id (none) out of range 2..4094"},
        {"lo", CML_ORVO__LINK_TYPE__LINK_TYPE_AREA, false, false, 0, EINVAL,
         "cannot set link on lo: area missing"},
        {"lo", CML_ORVO__LINK_TYPE__LINK_TYPE_CONTAINER, true, true, 5, EINVAL,
         "cannot set link on lo: a link of type 1 takes no area"},
        {"nosuch0", CML_ORVO__LINK_TYPE__LINK_TYPE_CONTAINER, false, false, 0, ENODEV,
         "cannot set link on nosuch0: no such interface"},
    };
    for (const test_case &c : cases) {
        set.ifname = const_cast<char *>(c.ifname);
        set.link_type = c.type;
        area.has_vlan_id = c.has_vlan;
        area.vlan_id = c.vlan;
        set.area_link = c.with_area ? &area : nullptr;
        EXPECT_EQ(call(client, CML_ORVO_RESOURCE_METHOD_SET_LINK, &set.base, text), c.status)
            << c.text;
        // The text is checked on successes too, where it must be empty.
        EXPECT_EQ(text, c.text);
    }

    // A number that names no link type, as any peer may send one: refused,
    // and read without loading an enum outside its values.
    const std::int32_t no_type = -1;
    std::memcpy(&set.link_type, &no_type, sizeof no_type);
    set.ifname = const_cast<char *>("lo");
    set.area_link = nullptr;
    EXPECT_EQ(call(client, CML_ORVO_RESOURCE_METHOD_SET_LINK, &set.base, text), EINVAL);
    EXPECT_EQ(text, "cannot set link on lo: unknown link type -1");

    CmlOrvo__Link link = CML_ORVO__LINK__INIT;
    link.ifname = const_cast<char *>("lo");
    // Removal succeeds once; the second call finds nothing left on lo, so it gives ENOENT.
    EXPECT_EQ(call(client, CML_ORVO_RESOURCE_METHOD_REMOVE_LINK, &link.base, text), 0);
    EXPECT_EQ(call(client, CML_ORVO_RESOURCE_METHOD_REMOVE_LINK, &link.base, text), ENOENT);
    EXPECT_EQ(text, "cannot remove link on lo: no link on this interface");

    // A request of the wrong type or an unknown method never leaves the client.
    errno = 0;
    // link is a CmlOrvo__Link where SetLink takes a LinkConfig, and COUNT is the unknown method.
    // Both fail inside rilo_api_invoke with EINVAL, so no line reaches the record.
    EXPECT_EQ(call(client, CML_ORVO_RESOURCE_METHOD_SET_LINK, &link.base, text), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(call(client, CML_ORVO_RESOURCE_METHOD_COUNT, &link.base, text), -1);
    EXPECT_EQ(errno, EINVAL);
    rilo_destroy_client_and_transport(client);

    const std::string lines = record();
    // Record lines begin with the method index: 5 for SetLink, 6 for RemoveLink.
    EXPECT_EQ(lines.substr(0, lines.find('\n') + 1), "5 SetLink ifname=\"lo\" link_type=1\n");
    EXPECT_NE(
        lines.find(
            "5 SetLink ifname=\"lo\" link_type=3 area_link={area_name=\"core\" vlan_id=4094}\n"),
        std::string::npos);
    // Both removals are recorded back to back, the failing one too.
    EXPECT_NE(lines.find("6 RemoveLink ifname=\"lo\"\n6 RemoveLink ifname=\"lo\"\n"),
              std::string::npos);
}

TEST_F(Rilo, ServerSurvivesBrokenClientsAndKeepsItsSocket)
{
    // A second server may not take over a socket that is served.
    errno = 0;
    // rilo_server_clear_stale connects to the existing socket, finds it answered and refuses with
    // EADDRINUSE instead of unlinking it.
    EXPECT_EQ(rilo_server_unix_listen(&cml_orvo__resource__descriptor), -1);
    EXPECT_EQ(errno, EADDRINUSE);

    sockaddr_un address;
    ASSERT_TRUE(rilo_socket_address(&cml_orvo__resource__descriptor, address));
    // The first header announces 0xffffffff bytes, over RILO_FRAME_MAX. The second frame is whole,
    // but its 2-byte payload does not unpack as rilo.Call. In both cases rilo_server_receive
    // returns false, and the server closes without replying.
    for (std::string_view garbage : {std::string_view("\xff\xff\xff\xff", 4),
                                     std::string_view("\x00\x00\x00\x02\xff\xff", 6)}) {
        unique_fd raw(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::connect(raw.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        send_raw(raw.get(), garbage);
        char byte;
        EXPECT_EQ(::recv(raw.get(), &byte, 1, 0), 0) << "connection closed without a reply";
    }

    rilo_client *client = rilo_create_client_unix(&cml_orvo__resource__descriptor);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(rilo_client_connect(client), 0);
    CmlOrvo__Link link = CML_ORVO__LINK__INIT;
    link.ifname = const_cast<char *>("lo");
    std::string text;
    // The loop still answers after both closes; the call gives ENOENT because this fixture's fresh
    // state has no link on lo.
    EXPECT_EQ(call(client, CML_ORVO_RESOURCE_METHOD_REMOVE_LINK, &link.base, text), ENOENT);
    rilo_destroy_client_and_transport(client);
}

// A client that trickles its call a byte every half second: the server
// answers others at once meanwhile and drops the slow one once its frame
// has taken longer than the deadline (a second) to arrive.
TEST_F(Rilo, TricklingClientDelaysNoOtherAndIsCutAtTheDeadline)
{
    sockaddr_un address;
    ASSERT_TRUE(rilo_socket_address(&cml_orvo__resource__descriptor, address));
    unique_fd slow(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(slow.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

    using clock = std::chrono::steady_clock;
    const clock::time_point first_byte = clock::now();
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        // The header announces 0x40 = 64 payload bytes, 68 bytes in all. Only the first 10 are
        // ever sent, so the frame never completes.
        const std::string frame("\x00\x00\x00\x40" + std::string(0x40, '\x08'));
        for (std::size_t i = 0; i < 10 && !stop; i++) {
            // Once the server has closed the connection, send fails (MSG_NOSIGNAL makes that an
            // error rather than SIGPIPE), and the thread ends early.
            if (::send(slow.get(), &frame[i], 1, MSG_NOSIGNAL) != 1)
                return;
            std::this_thread::sleep_for(500ms);
        }
    });
    // Lets the first byte reach the server, which starts the slow connection's 1000 ms deadline,
    // before the other client calls.
    std::this_thread::sleep_for(200ms);

    rilo_client *client = rilo_create_client_unix(&cml_orvo__resource__descriptor);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(rilo_client_connect(client), 0);
    CmlOrvo__Link link = CML_ORVO__LINK__INIT;
    link.ifname = const_cast<char *>("lo");
    std::string text;
    // Three calls at roughly 200, 500 and 800 ms after the first byte, all while the slow frame is
    // still partial; each must take under 500 ms, one trickle interval.
    for (int i = 0; i < 3; i++) {
        const clock::time_point start = clock::now();
        EXPECT_EQ(call(client, CML_ORVO_RESOURCE_METHOD_REMOVE_LINK, &link.base, text), ENOENT);
        EXPECT_LT(clock::now() - start, 500ms) << "call " << i << " waited for the slow client";
        std::this_thread::sleep_for(300ms);
    }
    rilo_destroy_client_and_transport(client);

    // The server closes the slow connection: end of stream, no reply.
    pollfd p{slow.get(), POLLIN, 0};
    // The close wakes poll with POLLIN; the 5000 ms timeout bounds the wait if the close never
    // comes.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char byte;
    // 0 is end of stream; -1 is also allowed, for a socket that reports an error instead.
    EXPECT_LE(::recv(slow.get(), &byte, 1, MSG_DONTWAIT), 0);
    // The deadline is the first received byte plus 1000 ms, and the loop's poll timeout wakes it
    // just after, so 2500 ms leaves room for scheduling.
    EXPECT_LT(clock::now() - first_byte, 2500ms);
    // Stops the trickle if it is still between sends; join then waits out at most its current 500
    // ms sleep.
    stop = true;
    trickle.join();
}

TEST(RiloClient, NoServerAndOverlongSocketPath)
{
    char pattern[] = "/tmp/rilo_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    setenv("RILO_SOCKET_DIR", pattern, 1);
    // The empty directory holds no socket, so the server is not ready. rilo_create_client_unix
    // still succeeds, and only rilo_client_connect fails.
    EXPECT_LT(rilo_client_unix_server_ready(&cml_orvo__resource__descriptor), 0);
    rilo_client *client = rilo_create_client_unix(&cml_orvo__resource__descriptor);
    ASSERT_NE(client, nullptr);
    EXPECT_NE(rilo_client_connect(client), 0);
    rilo_destroy_client_and_transport(client);
    // Destroying a null client is accepted.
    rilo_destroy_client_and_transport(nullptr);

    // The 21-byte temporary directory, a slash and 100 more bytes make 122 bytes before
    // /cml_orvo.Resource.sock, past the 108 of sun_path. Both the client and the listener
    // therefore stop with ENAMETOOLONG.
    const std::string deep = std::string(pattern) + "/" + std::string(100, 'd');
    setenv("RILO_SOCKET_DIR", deep.c_str(), 1);
    errno = 0;
    EXPECT_EQ(rilo_create_client_unix(&cml_orvo__resource__descriptor), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // The listener fails in rilo_socket_address, before its mkdir, so nothing is created under the
    // deep path.
    EXPECT_EQ(rilo_server_unix_listen(&cml_orvo__resource__descriptor), -1);
    unsetenv("RILO_SOCKET_DIR");
    ::rmdir(pattern);
}

} // namespace
