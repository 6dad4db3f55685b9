// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_since_test.cpp: the times events --since takes, as an operator
 * types them, and what it refuses; the times it prints.
 */
#include "cli.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace {

// Microseconds per second: every time cli_since_parse returns is in microseconds, so S turns whole
// seconds into that unit.
constexpr int64_t S = 1000000;
constexpr int64_t NOW = 1797570000 * S; /* 2026-12-18T05:00:00Z */

TEST(CliSince, TakesDurationsTimesAndUnixSeconds)
{
    /* Local time is two hours east of UTC here, all year. */
    const char *tz = getenv("TZ");
    // The old TZ is copied before setenv, since the string getenv returned may not survive a
    // change to the variable.
    const std::string was = tz ? tz : "";
    setenv("TZ", "XYZ-2", 1);
    // tzset makes the new zone the one mktime uses for the zoneless forms.
    tzset();
    const struct {
        const char *text;
        int64_t want;
    } cases[] = {
        {"10s", NOW - 10 * S},
        {"5m", NOW - 300 * S},
        {"2h", NOW - 7200 * S},
        {"1h30m", NOW - 5400 * S},
        {"1.5h", NOW - 5400 * S},
        {"250ms", NOW - 250000},
        {"1m0.5s", NOW - 60500000},
        {"90us", NOW - 90},
        {"2026-12-18T04:00:00Z", NOW - 3600 * S},
        {"2026-12-18t04:00:00z", NOW - 3600 * S},
        {"2026-12-18T04:00:00.25Z", NOW - 3600 * S + 250000},
        {"2026-12-18T04:00:00.123456789Z", NOW - 3600 * S + 123456},
        {"2026-12-18T05:30:00+01:00", NOW - 1800 * S},
        {"2026-12-18T03:00:00-01:00", NOW - 3600 * S},
        {"2026-12-18 04:00:00Z", NOW - 3600 * S},
        {"2026-12-18T06:00:00", NOW - 3600 * S}, /* local */
        {"2026-12-18T06:00", NOW - 3600 * S},
        {"2026-12-18T06", NOW - 3600 * S},
        {"2026-12-18", NOW - 7 * 3600 * S},
        {"2024-02-29T00:00:00Z", 1709164800 * S},
        {"1969-12-31T23:59:59Z", -1 * S},
        {"9999-12-31T23:59:59Z", 253402300799 * S},
        {"1797570000", NOW},
        {"1797570000.5", NOW + 500000},
        {"0", 0},
    };
    // Each case is parsed against the fixed NOW: "2026-12-18", local midnight two hours east, is
    // 22:00Z the day before, seven hours back from 05:00Z.
    for (const auto &c : cases) {
        // 7 is no case's answer, so a success that never writes the result fails the EXPECT_EQ.
        int64_t got = 7;
        EXPECT_TRUE(cli_since_parse(c.text, NOW, &got)) << c.text;
        EXPECT_EQ(got, c.want) << c.text;
    }
    // TZ is put back as it was, unset if it was unset, so later tests in the process keep their
    // zone.
    if (tz)
        setenv("TZ", was.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(CliSince, RefusesWhatIsNoTimeAndLeavesTheResultAlone)
{
    // Among these, "2026-02-29" fails because 2026 is no leap year, "2026-12-18T04:00:00+0100"
    // because the zone needs its colon, and "100000000000h" because the sum passes the 9999-12-31
    // limit.
    for (const char *text : {"",
                             "yesterday",
                             "-5m",
                             "+5m",
                             "5x",
                             "m",
                             "1.2.3s",
                             ".s",
                             "10 s",
                             "s10",
                             "2026-13-01",
                             "2026-02-29",
                             "2026-04-31",
                             "2026-12-18T24:00:00Z",
                             "2026-12-18T04:60:00Z",
                             "2026-12-18T04:00:60Z",
                             "2026-12-18T04:00:00+24:00",
                             "2026-12-18T04:00:00+0100",
                             "2026-12-18T04:00:00Zjunk",
                             "2026-12-18T",
                             "2026-12-18T4:00:00Z",
                             "2026-12-18T04:00:00.Z",
                             "2026-12-18T04:00:00.1234567890Z",
                             "26-12-18",
                             "2026/12/18",
                             "1797570000.",
                             "1797570000.x",
                             "99999999999999",
                             "10000-01-01T00:00:00Z",
                             "100000000000h",
                             "2026-12-18T04:00:00 Z"}) {
        int64_t got = 7;
        EXPECT_FALSE(cli_since_parse(text, NOW, &got)) << text;
        // A refused text must leave *out_us unwritten, so got keeps its 7.
        EXPECT_EQ(got, 7) << text;
    }
}

TEST(CliSince, TimesPrintInUtcToTheMillisecond)
{
    // The 456 microseconds below the millisecond are dropped, not rounded.
    EXPECT_EQ(cli_since_format(NOW + 123456), "2026-12-18T05:00:00.123Z");
    // -1 µs floors to second -1 with 999999 µs left over, so it prints as .999 of the second
    // before the epoch.
    EXPECT_EQ(cli_since_format(-1), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(cli_since_format(0), "1970-01-01T00:00:00.000Z");
}

} // namespace
