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
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include <veldrin.h>

#include "bench_stats.h"
#include "orvo_container.h"
#include "sandbox.h"

namespace {

using bench_clock = std::chrono::steady_clock;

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
    sandbox_process server;
    try {
        server = sandbox_store_start_at(argv[1], socket_path);
    } catch (const std::exception &e) {
        fprintf(stderr, "accessor_bench: %s\n", e.what());
        std::filesystem::remove_all(dir);
        return 1;
    }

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

    (void)sandbox_process_stop(server);
    /* The server leaves files of its own beside the socket. */
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
}
