/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * report_cpu.h: a container's processor use between two samples, the one
 * rule for the library's usage report and for the command's top view,
 * which samples on its own clock but must give the same figure.
 * Header-only, so that the command does not reach for a symbol the
 * library does not export. Not installed.
 */
#ifndef ORVO_REPORT_CPU_H
#define ORVO_REPORT_CPU_H

#include <cstdint>
#include <ctime>

/*
 * Processor use between two samples, in percent of all ncpu processors
 * together: the growth of the processor time (ns) over the time between
 * the samples. 0 when the counter did not grow or no time passed. A count
 * of 1 or less (a failed query gives -1) divides by nothing: the figure is
 * then that of one processor, never a silent 0.
 */
inline float report_cpu_percent(uint64_t prev_ns, uint64_t now_ns, struct timespec prev_at,
                                struct timespec now_at, int32_t ncpu)
{
    if (now_ns <= prev_ns)
        return 0.0f;
    uint64_t delta = now_ns - prev_ns;
    if (ncpu > 1)
        delta /= static_cast<uint64_t>(ncpu);
    int64_t elapsed = (static_cast<int64_t>(now_at.tv_sec) - prev_at.tv_sec) * 1000000000 +
                      (static_cast<int64_t>(now_at.tv_nsec) - prev_at.tv_nsec);
    /* The monotonic clock never goes back, but two samples may fall on the
     * same tick; a rate over no time is no figure at all. */
    if (elapsed <= 0)
        return 0.0f;
    double percent =
        static_cast<double>(delta) / static_cast<double>(static_cast<uint64_t>(elapsed)) * 100.0;
    return static_cast<float>(percent);
}

#endif /* ORVO_REPORT_CPU_H */
