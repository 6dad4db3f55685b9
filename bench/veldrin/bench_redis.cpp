// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * bench_redis.cpp: starting Redis for a benchmark and knowing it ready.
 */
#include "bench_redis.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int bench_redis_connect(const std::string &path)
{
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    // Returns -1 both when no socket can be made and when connect fails; in the second case the
    // socket is closed first.
    if (s >= 0 && connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
        return s;
    if (s >= 0)
        close(s);
    return -1;
}

bool bench_redis_ready(const std::string &path)
{
    int s = bench_redis_connect(path);
    if (s < 0)
        return false;
    // PING encoded as a RESP array of one bulk string of length 4; sizeof minus 1 leaves out the
    // terminating zero.
    static const char ping[] = "*1\r\n$4\r\nPING\r\n";
    char buf[64];
    // Only one read is made, and only its first 5 bytes are checked against +PONG. Any other
    // reply, such as an error sent while the append-only file is still loading, counts as not
    // ready.
    ssize_t n =
        write(s, ping, sizeof ping - 1) == ssize_t(sizeof ping - 1) ? read(s, buf, sizeof buf) : -1;
    close(s);
    return n >= 5 && memcmp(buf, "+PONG", 5) == 0;
}

sandbox_process bench_redis_start(const std::string &redis, const std::string &dir,
                                  const std::vector<std::string> &options)
{
    const std::string sock = dir + "/redis.sock";
    std::vector<std::string> argv = {redis,
                                     "--port",
                                     "0",
                                     "--unixsocket",
                                     sock,
                                     "--dir",
                                     dir,
                                     "--appendonly",
                                     "yes",
                                     "--save",
                                     "",
                                     "--daemonize",
                                     "no",
                                     "--logfile",
                                     dir + "/redis.log"};
    // Caller options are appended after the fixed arguments above.
    argv.insert(argv.end(), options.begin(), options.end());
    sandbox_process server = sandbox_spawn(argv);
    // A new connection is opened on each poll, once a millisecond, for up to 60 s.
    if (!sandbox_wait_until([&] { return bench_redis_ready(sock); }, std::chrono::seconds(60),
                            std::chrono::milliseconds(1))) {
        fprintf(stderr, "redis-server did not answer PING (%s/redis.log)\n", dir.c_str());
        exit(1);
    }
    return server;
}
