// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * server_notify_test.cpp: the readiness message reaches the service
 * manager's socket, whatever form its name takes, and veldrind sends it
 * only once its socket accepts clients.
 */
#include "server_notify.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sandbox.h"
#include "unique_fd.h"

namespace {

/* A datagram socket standing in for the service manager's, bound to name
 * ('@' first for an abstract one). */
unique_fd notify_listener(const std::string &name)
{
    unique_fd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@')
        addr.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (bind(sock.get(), reinterpret_cast<sockaddr *>(&addr), len) < 0)
        return unique_fd();
    return sock;
}

/* The next datagram within timeout_ms, or "" when none came. */
std::string notify_receive(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1)
        return "";
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

struct notify_dir {
    std::string path;
    notify_dir()
    {
        char tmpl[] = "/tmp/veldrin-notify.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~notify_dir()
    {
        std::string cmd = "rm -rf '" + path + "'";
        (void)std::system(cmd.c_str());
    }
};

TEST(server_notify, reaches_path_and_abstract_sockets)
{
    notify_dir dir;
    const std::string names[] = {
        dir.path + "/notify",
        "@" + sandbox_container_name("veldrin-notify"),
    };
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        unique_fd listener = notify_listener(name);
        ASSERT_TRUE(listener);
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
        EXPECT_EQ(server_notify_ready(), 0);
        EXPECT_EQ(notify_receive(listener.get(), 1000), "READY=1");
    }
    unsetenv("NOTIFY_SOCKET");
}

TEST(server_notify, without_a_manager_or_with_a_bad_name)
{
    notify_dir dir;
    struct {
        const char *name; /* nullptr: unset */
        int result;
        int error;
    } const cases[] = {
        {nullptr, 0, 0},                         /* not under a manager */
        {"", 0, 0},                              /* likewise */
        {"relative/notify", -1, EINVAL},         /* neither a path nor abstract */
        {"@", -1, EINVAL},                       /* an empty abstract name */
        {"/nonexistent-dir/notify", -1, ENOENT}, /* nobody listens */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(unset)");
        if (c.name)
            setenv("NOTIFY_SOCKET", c.name, 1);
        else
            unsetenv("NOTIFY_SOCKET");
        errno = 0;
        EXPECT_EQ(server_notify_ready(), c.result);
        if (c.result < 0) {
            EXPECT_EQ(errno, c.error);
        }
    }
    const std::string too_long = dir.path + "/" + std::string(sizeof(sockaddr_un::sun_path), 'n');
    setenv("NOTIFY_SOCKET", too_long.c_str(), 1);
    EXPECT_EQ(server_notify_ready(), -1);
    EXPECT_EQ(errno, EINVAL);
    unsetenv("NOTIFY_SOCKET");
}

/* A unit ordered after the store relies on this: by the time the manager
 * hears READY=1, a client can connect. */
TEST(server_notify, veldrind_is_ready_when_it_says_so)
{
    notify_dir dir;
    const std::string notify = dir.path + "/notify";
    const std::string socket_path = dir.path + "/run/veldrin.sock";
    unique_fd listener = notify_listener(notify);
    ASSERT_TRUE(listener);
    sandbox_process server = sandbox_spawn({VELDRIND_PATH, "--socket", socket_path, "--memory"},
                                           {"NOTIFY_SOCKET=" + notify});
    ASSERT_EQ(notify_receive(listener.get(), 10000), "READY=1");
    EXPECT_TRUE(sandbox_socket_accepts(socket_path));
    EXPECT_EQ(sandbox_process_stop(server), 0);
    /* Nothing more: one message a start. */
    EXPECT_EQ(notify_receive(listener.get(), 100), "");
}

} // namespace
