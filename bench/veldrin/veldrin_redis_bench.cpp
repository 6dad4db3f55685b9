// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * veldrin_redis_bench: durable sets and gets of the store beside Redis, at
 * 1, 10 and 50 clients, driven by one load generator for both.
 *
 *   veldrin_redis_bench [--seconds S] [--rounds R] [--dir DIR] [--server VELDRIND]
 *                       [--also VELDRIND] [N...]
 *
 * The generator is this one process: it keeps N connections to a server,
 * each with one request outstanding, and sends the connection's next
 * request as soon as its reply is in, as redis-benchmark -c N does; one
 * epoll loop serves every connection. Keys are drawn from 10,000
 * (key:NNNNN, the store's /bench/kNNNNN), values are 3 bytes, as
 * redis-benchmark's defaults. Redis runs with appendonly yes and appendfsync
 * always on a UNIX socket, the store with its database: both answer a set
 * once it is on stable storage. Both keep their files in DIR (default: a
 * new directory in /var/tmp, on the disk; a tmpfs would flush for free).
 *
 * For each N: R rounds (default 3) of S seconds (default 5) of sets on
 * each server in turn, then as many of gets of keys that all exist; the
 * median of the rounds' requests a second, and of the median and 99th
 * percentile of a request's round trip and the server's processor time a
 * request (all its threads). The ratio is the store's rate over Redis's.
 * Taking turns, round by round, spreads what else the machine does over
 * both. --also measures another build of the store (an older one, say) in
 * the same rounds, taking its turn between the two: on a machine others
 * load, the ratio of two builds taken an hour apart says little.
 * Redis is /usr/bin/redis-server (apt-get install redis-server).
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "bench_redis.h"
#include "bench_stats.h"
#include "sandbox.h"
#include "veldrin_shared.h"

namespace {

using redis_bench_clock = std::chrono::steady_clock;

constexpr int REDIS_BENCH_KEYS = 10000;

/* How one server's protocol is spoken. */
struct redis_bench_speaker {
    const char *name;
    /* Appends the request for key (set: with value) to out. */
    void (*request)(std::string &out, bool set, int key);
    /* Bytes of the whole reply at the start of in, 0 while incomplete;
     * *failed when it tells of a failure. */
    size_t (*reply)(std::string_view in, bool *failed);
};

void redis_bench_veldrin_request(std::string &out, bool set, int key)
{
    char path[32];
    snprintf(path, sizeof path, "/bench/k%05d", key);
    Veldrin__Request req = VELDRIN__REQUEST__INIT;
    req.op = set ? VELDRIN__REQUEST__OP__SET : VELDRIN__REQUEST__OP__GET;
    req.has_path = true;
    req.path = pb_bytes(path);
    if (set) {
        req.has_value = true;
        req.value = pb_bytes("xxx");
    }
    frame_append(out, &req.base);
}

size_t redis_bench_veldrin_reply(std::string_view in, bool *failed)
{
    int64_t len = frame_length(in);
    if (len < 0 || in.size() < FRAME_HEADER_BYTES + size_t(len))
        return 0;
    reply_ptr reply(veldrin__reply__unpack(
        nullptr, size_t(len), reinterpret_cast<const uint8_t *>(in.data() + FRAME_HEADER_BYTES)));
    *failed = !reply || (reply->has_error && reply->error);
    return FRAME_HEADER_BYTES + size_t(len);
}

void redis_bench_redis_request(std::string &out, bool set, int key)
{
    char buf[96];
    if (set)
        snprintf(buf, sizeof buf, "*3\r\n$3\r\nSET\r\n$9\r\nkey:%05d\r\n$3\r\nxxx\r\n", key);
    else
        snprintf(buf, sizeof buf, "*2\r\n$3\r\nGET\r\n$9\r\nkey:%05d\r\n", key);
    out += buf;
}

size_t redis_bench_redis_reply(std::string_view in, bool *failed)
{
    size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos)
        return 0;
    *failed = in[0] == '-';
    if (in[0] != '$')
        return eol + 2;
    long len = strtol(std::string(in.substr(1, eol - 1)).c_str(), nullptr, 10);
    if (len < 0)
        return eol + 2;
    size_t whole = eol + 2 + size_t(len) + 2;
    return in.size() >= whole ? whole : 0;
}

const redis_bench_speaker REDIS_BENCH_VELDRIN = {"veldrin", redis_bench_veldrin_request,
                                                 redis_bench_veldrin_reply};
const redis_bench_speaker REDIS_BENCH_REDIS = {"redis", redis_bench_redis_request,
                                               redis_bench_redis_reply};

[[noreturn]] void redis_bench_die(const std::string &what)
{
    fprintf(stderr, "veldrin_redis_bench: %s: %s\n", what.c_str(), strerror(errno));
    exit(1);
}

int redis_bench_connect(const std::string &path)
{
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (s < 0 || connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0)
        redis_bench_die("connect to " + path);
    return s;
}

/* Processor time of a process, all its threads, in seconds. */
double redis_bench_cpu_s(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    size_t at = stat.rfind(')');
    if (at == std::string::npos)
        return 0;
    char state;
    unsigned long f[12];
    sscanf(stat.c_str() + at + 2, "%c %*d %*d %*d %*d %*d %lu %lu %lu %lu %lu %lu %lu", &state,
           &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6]);
    return double(f[5] + f[6]) / double(sysconf(_SC_CLK_TCK));
}

struct redis_bench_conn {
    int fd = -1;
    std::string in, out;
    redis_bench_clock::time_point sent;
};

struct redis_bench_figures {
    double rate = 0;   /* requests a second */
    double p50_us = 0; /* round trip */
    double p99_us = 0;
    double cpu_us = 0; /* the server's processor time a request */
    long failed = 0;
};

/* Drives clients connections to sock with requests of one kind for
 * seconds (after a quarter of a second not counted), or, with fill, sets
 * each key once. */
redis_bench_figures redis_bench_drive(const redis_bench_speaker &sp, const std::string &sock,
                                      pid_t server, int clients, bool set, double seconds,
                                      bool fill = false)
{
    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<redis_bench_conn> conns(static_cast<size_t>(clients));
    std::mt19937 rng(12345);
    int next_fill = 0;
    auto next_key = [&] { return fill ? next_fill++ : int(rng() % REDIS_BENCH_KEYS); };
    for (size_t i = 0; i < conns.size(); i++) {
        conns[i].fd = redis_bench_connect(sock);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
    }
    auto send_next = [&](redis_bench_conn &c) {
        c.out.clear();
        sp.request(c.out, set, next_key());
        c.sent = redis_bench_clock::now();
        if (write(c.fd, c.out.data(), c.out.size()) != ssize_t(c.out.size()))
            redis_bench_die("send a request"); /* a few dozen bytes: taken whole */
    };
    auto start = redis_bench_clock::now();
    auto counted_from = start + std::chrono::milliseconds(fill ? 0 : 250);
    auto end = counted_from + std::chrono::duration<double>(seconds);
    double cpu_from = 0;
    bool counting = fill;
    if (fill)
        cpu_from = redis_bench_cpu_s(server);
    long done = 0, outstanding = 0;
    std::vector<double> trips;
    redis_bench_figures fig;
    for (redis_bench_conn &c : conns) {
        if (fill && next_fill >= REDIS_BENCH_KEYS)
            break;
        send_next(c);
        outstanding++;
    }
    epoll_event ready[64];
    char buf[65536];
    while (outstanding > 0) {
        int n = epoll_wait(ep, ready, 64, 1000);
        auto now = redis_bench_clock::now();
        if (!counting && now >= counted_from) {
            counting = true;
            cpu_from = redis_bench_cpu_s(server);
        }
        bool stopping = fill ? next_fill >= REDIS_BENCH_KEYS : now >= end;
        for (int i = 0; i < n; i++) {
            redis_bench_conn &c = conns[ready[i].data.u64];
            ssize_t got = read(c.fd, buf, sizeof buf);
            if (got <= 0) {
                if (got < 0 && errno == EAGAIN)
                    continue;
                redis_bench_die(std::string("read a reply from ") + sp.name);
            }
            c.in.append(buf, size_t(got));
            bool failed = false;
            size_t whole = sp.reply(c.in, &failed);
            if (!whole)
                continue;
            c.in.erase(0, whole);
            outstanding--;
            if (counting) {
                done++;
                fig.failed += failed;
                trips.push_back(std::chrono::duration<double, std::micro>(now - c.sent).count());
            }
            if (!stopping) {
                send_next(c);
                outstanding++;
            }
        }
    }
    double elapsed =
        std::chrono::duration<double>(redis_bench_clock::now() - (fill ? start : counted_from))
            .count();
    double cpu = redis_bench_cpu_s(server) - cpu_from;
    for (redis_bench_conn &c : conns)
        close(c.fd);
    close(ep);
    std::sort(trips.begin(), trips.end());
    fig.rate = done / elapsed;
    fig.p50_us = trips.empty() ? 0 : trips[trips.size() / 2];
    fig.p99_us = trips.empty() ? 0 : trips[trips.size() * 99 / 100];
    fig.cpu_us = done ? cpu * 1e6 / double(done) : 0;
    return fig;
}

sandbox_process redis_bench_veldrin_start(const std::string &veldrind, const std::string &dir)
{
    std::filesystem::create_directories(dir);
    const std::string sock = dir + "/veldrin.sock";
    sandbox_process server = sandbox_spawn({veldrind, "--socket", sock, "--db", dir + "/store.db"});
    if (!sandbox_wait_until(
            [&] {
                int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un a{};
                a.sun_family = AF_UNIX;
                snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
                bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
                close(s);
                return ok;
            },
            std::chrono::seconds(30), std::chrono::milliseconds(5)))
        redis_bench_die("veldrind did not start");
    return server;
}

/* The medians of the rounds' figures. */
redis_bench_figures redis_bench_medians(const std::vector<redis_bench_figures> &rounds)
{
    auto median = [&](double redis_bench_figures::*f) {
        std::vector<double> v;
        for (const redis_bench_figures &r : rounds)
            v.push_back(r.*f);
        return bench_median(v);
    };
    redis_bench_figures m;
    m.rate = median(&redis_bench_figures::rate);
    m.p50_us = median(&redis_bench_figures::p50_us);
    m.p99_us = median(&redis_bench_figures::p99_us);
    m.cpu_us = median(&redis_bench_figures::cpu_us);
    for (const redis_bench_figures &r : rounds)
        m.failed += r.failed;
    return m;
}

void redis_bench_print(const char *what, int clients, const redis_bench_figures &v,
                       const redis_bench_figures &r, const redis_bench_figures *also)
{
    printf("%-4s %4d %10.0f %8.0f %8.0f %7.1f %10.0f %8.0f %8.0f %7.1f %6.2f", what, clients,
           v.rate, v.p50_us, v.p99_us, v.cpu_us, r.rate, r.p50_us, r.p99_us, r.cpu_us,
           r.rate > 0 ? v.rate / r.rate : 0);
    if (also)
        printf(" %10.0f %8.0f %7.1f %6.2f", also->rate, also->p50_us, also->cpu_us,
               r.rate > 0 ? also->rate / r.rate : 0);
    printf("%s\n", v.failed || r.failed || (also && also->failed) ? "  (failures)" : "");
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = 5;
    int rounds = 3;
    std::string dir, veldrind = VELDRIND_PATH, also;
    std::vector<int> clients;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            seconds = atof(argv[++i]);
        else if (a == "--rounds" && i + 1 < argc)
            rounds = std::max(1, atoi(argv[++i]));
        else if (a == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (a == "--server" && i + 1 < argc)
            veldrind = argv[++i];
        else if (a == "--also" && i + 1 < argc)
            also = argv[++i];
        else if (atoi(a.c_str()) > 0)
            clients.push_back(atoi(a.c_str()));
        else {
            fprintf(stderr, "usage: veldrin_redis_bench [--seconds S] [--rounds R] [--dir DIR] "
                            "[--server VELDRIND] [--also VELDRIND] [N...]\n");
            return 1;
        }
    }
    if (clients.empty())
        clients = {1, 10, 50};
    const char *redis = "/usr/bin/redis-server";
    if (access(redis, X_OK) != 0) {
        fprintf(stderr, "veldrin_redis_bench: %s is missing (apt-get install redis-server)\n",
                redis);
        return 1;
    }
    bool own_dir = dir.empty();
    if (own_dir) {
        char tmpl[] = "/var/tmp/veldrin-redis-bench-XXXXXX";
        if (!mkdtemp(tmpl))
            redis_bench_die("make a directory in /var/tmp");
        dir = tmpl;
    }
    std::filesystem::create_directories(dir + "/redis");
    sandbox_process store = redis_bench_veldrin_start(veldrind, dir + "/veldrin");
    sandbox_process other;
    if (!also.empty())
        other = redis_bench_veldrin_start(also, dir + "/also");
    sandbox_process rs = bench_redis_start(redis, dir + "/redis", {"--appendfsync", "always"});
    const std::string vsock = dir + "/veldrin/veldrin.sock", rsock = dir + "/redis/redis.sock",
                      asock = dir + "/also/veldrin.sock";

    printf("one generator, N connections, %d rounds of %g s each, medians; rates in "
           "requests/s, round trips in us, server cpu in us/request\n",
           rounds, seconds);
    printf("%-4s %4s %10s %8s %8s %7s %10s %8s %8s %7s %6s", "op", "N", "veldrin", "p50", "p99",
           "cpu", "redis", "p50", "p99", "cpu", "ratio");
    if (other.pid > 0)
        printf(" %10s %8s %7s %6s", "also", "p50", "cpu", "ratio");
    printf("\n");
    for (bool set : {true, false}) {
        if (!set) {
            /* Every key there, so that every get finds its value. */
            (void)redis_bench_drive(REDIS_BENCH_VELDRIN, vsock, store.pid, 50, true, 0, true);
            (void)redis_bench_drive(REDIS_BENCH_REDIS, rsock, rs.pid, 50, true, 0, true);
            if (other.pid > 0)
                (void)redis_bench_drive(REDIS_BENCH_VELDRIN, asock, other.pid, 50, true, 0, true);
        }
        for (int n : clients) {
            std::vector<redis_bench_figures> v, r, a;
            for (int round = 0; round < rounds; round++) {
                v.push_back(
                    redis_bench_drive(REDIS_BENCH_VELDRIN, vsock, store.pid, n, set, seconds));
                if (other.pid > 0)
                    a.push_back(
                        redis_bench_drive(REDIS_BENCH_VELDRIN, asock, other.pid, n, set, seconds));
                r.push_back(redis_bench_drive(REDIS_BENCH_REDIS, rsock, rs.pid, n, set, seconds));
            }
            redis_bench_figures also_medians = redis_bench_medians(a);
            redis_bench_print(set ? "set" : "get", n, redis_bench_medians(v),
                              redis_bench_medians(r), other.pid > 0 ? &also_medians : nullptr);
        }
    }
    (void)sandbox_process_stop(store);
    (void)sandbox_process_stop(other);
    (void)sandbox_process_stop(rs);
    if (own_dir)
        std::filesystem::remove_all(dir);
    return 0;
}
