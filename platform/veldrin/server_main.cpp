// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * server_main.cpp: veldrind, the configuration store's server.
 *
 *   veldrind [--socket PATH] [--db PATH | --memory] [--window BYTES]
 *
 * Serves the tree on a UNIX stream socket (--socket, else VELDRIN_SOCKET,
 * else /run/veldrin/veldrin.sock), kept in SQLite (--db, else
 * /var/lib/veldrin/store.db) or only in memory (--memory). Prints nothing
 * when all is well; errors go to standard error. SIGTERM or SIGINT end it
 * with status 0. --window sets how many bytes of recent changes the
 * server keeps for watches to resume from (veldrind(8)).
 *
 * The socket is owner-only. A lock on PATH.lock, held for the server's life,
 * tells a live server from a stale socket file: whoever holds the lock may
 * replace the socket, so two servers never take one path from each other.
 */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "server_notify.h"
#include "server.h"

namespace {

struct server_main_options {
    std::string socket;
    std::string db = DEFAULT_DB;
    bool memory = false;
    std::string window; /* bytes of the window, as given; empty: the default */
};

const char USAGE[] = "usage: veldrind [--socket PATH] [--db PATH | --memory] [--window BYTES]\n";

/* The options, as a fixed table: name, whether it takes a value, and what
 * it sets. */
struct server_main_option {
    const char *name;
    bool takes_value;
    void (*apply)(server_main_options &, const char *);
};
const server_main_option SERVER_MAIN_OPTIONS[] = {
    {"--socket", true, [](server_main_options &o, const char *v) { o.socket = v; }},
    {"--db", true, [](server_main_options &o, const char *v) { o.db = v; }},
    {"--memory", false, [](server_main_options &o, const char *) { o.memory = true; }},
    {"--window", true, [](server_main_options &o, const char *v) { o.window = v; }},
};

/* The window's size from its option: decimal bytes, at most 1 GiB. */
bool server_main_window_bytes(const std::string &text, size_t *bytes)
{
    if (text.empty()) {
        *bytes = WINDOW_DEFAULT_BYTES;
        return true;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text.c_str(), &end, 10);
    if (text[0] < '0' || text[0] > '9' || *end || errno || v > (1ull << 30))
        return false;
    *bytes = size_t(v);
    return true;
}

/* 0, 1 after printing the problem, or 2 for --help. */
int server_main_parse(int argc, char **argv, server_main_options &opts)
{
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            fputs(USAGE, stdout);
            return 2;
        }
        const server_main_option *spec = nullptr;
        for (const server_main_option &s : SERVER_MAIN_OPTIONS)
            if (!strcmp(argv[i], s.name))
                spec = &s;
        if (!spec) {
            fprintf(stderr, "veldrind: unknown argument %s\n%s", argv[i], USAGE);
            return 1;
        }
        if (spec->takes_value && (i + 1 >= argc || !argv[i + 1][0])) {
            fprintf(stderr, "veldrind: %s needs a value\n%s", argv[i], USAGE);
            return 1;
        }
        spec->apply(opts, spec->takes_value ? argv[++i] : nullptr);
    }
    size_t window = 0;
    if (!server_main_window_bytes(opts.window, &window)) {
        fprintf(stderr, "veldrind: --window takes a number of bytes up to 1073741824, not %s\n%s",
                opts.window.c_str(), USAGE);
        return 1;
    }
    if (opts.socket.empty())
        opts.socket = call_socket_path();
    return 0;
}

/* mkdir -p of the directory holding path. */
int server_main_mkdir_parent(const std::string &path, mode_t mode)
{
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        std::string dir = path.substr(0, at);
        if (mkdir(dir.c_str(), mode) < 0 && errno != EEXIST)
            return -1;
    }
    return 0;
}

/* Takes the socket path: the lock first, then the socket. */
int server_main_listen(const std::string &path, unique_fd &lock, unique_fd &listener)
{
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) {
        server_log("listen on %s: path too long", path.c_str());
        return -1;
    }
    if (server_main_mkdir_parent(path, 0755) < 0) {
        server_log("create directory of %s: %s", path.c_str(), strerror(errno));
        return -1;
    }
    std::string lock_path = path + ".lock";
    lock = unique_fd(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) {
        server_log("open %s: %s", lock_path.c_str(), strerror(errno));
        return -1;
    }
    if (flock(lock.get(), LOCK_EX | LOCK_NB) < 0) {
        server_log("lock %s: %s", lock_path.c_str(),
                   errno == EWOULDBLOCK ? "another veldrind serves this socket" : strerror(errno));
        return -1;
    }
    /* Ours now. Replace only what a server left: a socket, never a file of
     * another kind that happens to have the name. */
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            server_log("listen on %s: exists and is not a socket", path.c_str());
            return -1;
        }
        if (unlink(path.c_str()) < 0) {
            server_log("remove stale socket %s: %s", path.c_str(), strerror(errno));
            return -1;
        }
    }
    listener = unique_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) {
        server_log("create socket: %s", strerror(errno));
        return -1;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.data(), path.size());
    /* Owner-only from birth: no moment in which another user may connect. */
    mode_t old = umask(0177);
    int r = bind(listener.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    umask(old);
    if (r < 0 || chmod(path.c_str(), 0600) < 0 || listen(listener.get(), 128) < 0) {
        server_log("listen on %s: %s", path.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

int server_main_run(const server_main_options &opts)
{
    server srv;
    std::string err;
    /* Blocked before the database thread starts, so that they reach the
     * signalfd alone. */
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);
    (void)server_main_window_bytes(opts.window, &srv.window.max_bytes);
    if (opts.memory) {
        /* A store kept in memory is a new one at every start. */
        while (!srv.store.id)
            if (getrandom(&srv.store.id, sizeof srv.store.id, 0) != sizeof srv.store.id) {
                server_log("make the store's identity: %s", strerror(errno));
                return 1;
            }
    } else {
        if (server_main_mkdir_parent(opts.db, 0700) < 0) {
            server_log("create directory of %s: %s", opts.db.c_str(), strerror(errno));
            return 1;
        }
        if (server_store_open(srv.store, opts.db, srv.tree, srv.window, err) ||
            server_store_start(srv.store, err)) {
            server_log("open database %s: %s", opts.db.c_str(), err.c_str());
            server_store_close(srv.store);
            return 1;
        }
    }
    srv.signals = unique_fd(signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
    srv.epoll = unique_fd(epoll_create1(EPOLL_CLOEXEC));
    if (!srv.signals || !srv.epoll) {
        server_log("set up event loop: %s", strerror(errno));
        server_store_close(srv.store);
        return 1;
    }
    unique_fd lock;
    int rc = server_main_listen(opts.socket, lock, srv.listen);
    if (rc == 0 && server_notify_ready() < 0)
        server_log("tell the service manager that the store is ready: %s", strerror(errno));
    if (rc == 0)
        rc = server_loop_run(srv);
    if (srv.listen)
        unlink(opts.socket.c_str());
    srv.conns.clear();
    server_store_close(srv.store);
    return rc == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    server_main_options opts;
    int rc = server_main_parse(argc, argv, opts);
    if (rc)
        return rc == 2 ? 0 : 1;
    return server_main_run(opts);
}
