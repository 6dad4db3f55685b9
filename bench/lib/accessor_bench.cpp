// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * accessor_bench.cpp: what one setting accessor costs next to the bare
 * store call it makes, against a real veldrind on a socket of its own.
 *
 *   accessor_bench VELDRIND [CALLS]
 *
 * Times CALLS calls of orvo_container_description_get and as many of
 * veldrin_get_string on the same leaf, one of each in turn so that both
 * meet the same load on the machine, and prints the median time of a call
 * of each with their ratio.
 */
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <veldrin.h>

#include "orvo_container.h"

namespace {

using bench_clock = std::chrono::steady_clock;

bool bench_accepts(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

double bench_median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <class Fn>
double bench_call_ns(Fn fn)
{
    auto start = bench_clock::now();
    free(fn());
    return std::chrono::duration<double, std::nano>(bench_clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: accessor_bench VELDRIND [CALLS]\n");
        return 2;
    }
    int calls = argc > 2 ? atoi(argv[2]) : 20000;

    char dir[] = "/tmp/orvo_container_bench.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        perror("accessor_bench: cannot make a temporary directory");
        return 1;
    }
    std::string socket_path = std::string(dir) + "/veldrin.sock";
    setenv("VELDRIN_SOCKET", socket_path.c_str(), 1);
    pid_t server = fork();
    if (server == 0) {
        execl(argv[1], argv[1], "--socket", socket_path.c_str(), "--memory",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 2000 && !bench_accepts(socket_path); ++i)
        usleep(5000);

    const char *record = "/orvo-container/containers/web1";
    int status = 0;
    if (orvo_container_description_set("web1", "a web server for the lab") != 0) {
        fprintf(stderr, "accessor_bench: cannot write the description of web1\n");
        status = 1;
    } else {
        std::vector<double> accessor, bare;
        auto a = [] { return orvo_container_description_get("web1"); };
        auto b = [&] { return veldrin_get_string(record, "description"); };
        for (int i = 0; i < calls; ++i) {
            if (i % 2 == 0) {
                accessor.push_back(bench_call_ns(a));
                bare.push_back(bench_call_ns(b));
            } else {
                bare.push_back(bench_call_ns(b));
                accessor.push_back(bench_call_ns(a));
            }
        }
        double ma = bench_median(accessor), mb = bench_median(bare);
        printf("calls %d of each, interleaved\n", calls);
        printf("orvo_container_description_get  median %8.0f ns/call\n", ma);
        printf("veldrin_get_string (bare)       median %8.0f ns/call\n", mb);
        printf("ratio accessor/bare             %8.3f (target <= 1.2)\n", ma / mb);
    }

    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    /* The server leaves files of its own beside the socket. */
    if (DIR *d = opendir(dir)) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                unlink((std::string(dir) + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(dir);
    return status;
}
