/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * bench_redis.h: Redis, the baseline the store's benchmarks hold it
 * against, run on a UNIX socket in a directory of the benchmark's own.
 */
#ifndef BENCH_REDIS_H
#define BENCH_REDIS_H

#include <string>
#include <vector>

#include "sandbox.h"

/* A blocking connection to redis-server's UNIX socket, -1 when it refuses. */
int bench_redis_connect(const std::string &path);

/* True once the server at path answers PING with PONG (not LOADING). */
bool bench_redis_ready(const std::string &path);

/* Starts redis (the server's path) in dir, listening on dir/redis.sock
 * only, with an append-only file and no snapshots, and the further options
 * given; returns once it answers. Exits the program when it does not. */
sandbox_process bench_redis_start(const std::string &redis, const std::string &dir,
                                  const std::vector<std::string> &options = {});

#endif /* BENCH_REDIS_H */
