/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * bench_stats.h: the figures every benchmark reports its samples by.
 */
#ifndef ORVO_BENCH_STATS_H
#define ORVO_BENCH_STATS_H

#include <algorithm>
#include <chrono>
#include <vector>

/* The median of the samples (the mean of the middle two for an even
 * count), 0 for none. */
inline double bench_median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/* Milliseconds since start on the steady clock. */
inline double bench_ms_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

#endif
