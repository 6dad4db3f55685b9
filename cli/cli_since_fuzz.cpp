// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_since_fuzz.cpp: any text as the WHEN of events --since. A time taken
 * is within four-digit years of the reference, and a time in UTC read back
 * from its printed form is the same to the millisecond.
 */
#include "cli.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool utc = [] {
        setenv("TZ", "UTC0", 1);
        return true;
    }();
    (void)utc;
    constexpr int64_t now = 1797570000LL * 1000000;
    const std::string text(reinterpret_cast<const char *>(data), size);
    int64_t at = 0;
    if (!cli_since_parse(text, now, &at))
        return 0;
    constexpr int64_t bound = 253402300799LL * 1000000 + 1000000;
    if (at > bound || at < -bound - now)
        __builtin_trap();
    if (at >= 0) {
        const std::string printed = cli_since_format(at);
        int64_t again = 0;
        if (!cli_since_parse(printed, now, &again) || again != at - at % 1000)
            __builtin_trap();
    }
    return 0;
}
