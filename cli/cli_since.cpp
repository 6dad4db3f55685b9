// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_since.cpp: the WHEN of `events --since`, in the forms a docker or
 * incus operator types, and the times events prints.
 *
 *   10s, 5m, 2h, 1h30m, 1.5h, 250ms   a duration back from now (units ns,
 *                                      us, ms, s, m, h; no sign)
 *   2026-12-18T05:00:00Z              RFC 3339: a zone (Z or +HH:MM) and
 *   2026-12-18T05:00:00.250+01:00     fractional seconds to the nanosecond
 *   2026-12-18T05:00:00, 2026-12-18T05:00, 2026-12-18T05, 2026-12-18
 *                                      the same without a zone: local time
 *   1766034000, 1766034000.25         Unix seconds
 *
 * Every field is checked for its range (no 31 April, no hour 24), so that
 * a typo is refused rather than moved to another day as mktime would.
 */
#include "cli.h"

#include <cstdio>
#include <ctime>

namespace {

constexpr int64_t US_PER_S = 1000000;
/* The latest time taken, 9999-12-31T23:59:59Z: four-digit years only. */
constexpr int64_t SINCE_MAX_S = 253402300799;

/* Days from 1970-01-01 to the civil date (proleptic Gregorian). */
int64_t days_from_civil(int64_t y, int m, int d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int days_in_month(int y, int m)
{
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

/* Reads exactly n digits at *at into *out. */
bool digits_take(std::string_view text, size_t *at, size_t n, int *out)
{
    if (text.size() - *at < n)
        return false;
    int v = 0;
    for (size_t i = 0; i < n; i++) {
        const char c = text[*at + i];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    *at += n;
    *out = v;
    return true;
}

/* A fraction after its '.', 1 to 9 digits, as nanoseconds. */
bool fraction_take(std::string_view text, size_t *at, int64_t *ns)
{
    size_t n = 0;
    int64_t v = 0;
    while (*at + n < text.size() && text[*at + n] >= '0' && text[*at + n] <= '9') {
        if (n == 9)
            return false;
        v = v * 10 + (text[*at + n] - '0');
        n++;
    }
    if (n == 0)
        return false;
    for (size_t i = n; i < 9; i++)
        v *= 10;
    *at += n;
    *ns = v;
    return true;
}

/* 10s, 1h30m, 1.5h: the sum of its terms, in microseconds. The numbers
 * are read by hand: strtold would follow the locale's decimal point. */
bool duration_parse(std::string_view text, int64_t *out_us)
{
    static constexpr struct {
        std::string_view unit;
        long double us;
    } units[] = {{"ns", 1e-3L}, {"us", 1},    {"\xc2\xb5s", 1}, {"ms", 1e3L},
                 {"s", 1e6L},   {"m", 60e6L}, {"h", 3600e6L}};
    long double total = 0;
    size_t at = 0;
    while (at < text.size()) {
        long double value = 0, scale = 1;
        size_t whole = 0, frac = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && whole < 18) {
            value = value * 10 + (text[at++] - '0');
            whole++;
        }
        if (at < text.size() && text[at] == '.') {
            at++;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9' && frac < 9) {
                scale /= 10;
                value += (text[at++] - '0') * scale;
                frac++;
            }
        }
        if (whole + frac == 0)
            return false;
        /* "ms" comes before "m" in the table. */
        bool found = false;
        for (const auto &u : units) {
            if (text.substr(at, u.unit.size()) == u.unit) {
                total += value * u.us;
                at += u.unit.size();
                found = true;
                break;
            }
        }
        if (!found || total > static_cast<long double>(SINCE_MAX_S) * US_PER_S)
            return false;
    }
    *out_us = static_cast<int64_t>(total);
    return true;
}

/* Unix seconds, with an optional fraction. */
bool unix_parse(std::string_view text, int64_t *out_us)
{
    size_t at = 0;
    int64_t s = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        s = s * 10 + (text[at] - '0');
        if (s > SINCE_MAX_S)
            return false;
        at++;
    }
    if (at == 0)
        return false;
    int64_t ns = 0;
    if (at < text.size() && (text[at] != '.' || !fraction_take(text, &++at, &ns)))
        return false;
    if (at != text.size())
        return false;
    *out_us = s * US_PER_S + ns / 1000;
    return true;
}

/* A date, with a time of day and a zone where given. */
bool date_parse(std::string_view text, int64_t *out_us)
{
    size_t at = 0;
    int y, mo, d, h = 0, mi = 0, s = 0;
    int64_t ns = 0;
    if (!digits_take(text, &at, 4, &y) || at >= text.size() || text[at++] != '-' ||
        !digits_take(text, &at, 2, &mo) || at >= text.size() || text[at++] != '-' ||
        !digits_take(text, &at, 2, &d))
        return false;
    if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo))
        return false;
    if (at < text.size() && (text[at] == 'T' || text[at] == 't' || text[at] == ' ')) {
        at++;
        if (!digits_take(text, &at, 2, &h) || h > 23)
            return false;
        if (at < text.size() && text[at] == ':') {
            at++;
            if (!digits_take(text, &at, 2, &mi) || mi > 59)
                return false;
            if (at < text.size() && text[at] == ':') {
                at++;
                if (!digits_take(text, &at, 2, &s) || s > 59)
                    return false;
                if (at < text.size() && text[at] == '.' && !fraction_take(text, &++at, &ns))
                    return false;
            }
        }
    }
    int64_t seconds;
    if (at == text.size()) {
        /* No zone: the operator's local time, as docker reads it. */
        tm t{};
        t.tm_year = y - 1900;
        t.tm_mon = mo - 1;
        t.tm_mday = d;
        t.tm_hour = h;
        t.tm_min = mi;
        t.tm_sec = s;
        t.tm_isdst = -1;
        /* Years 0 to 9999 always fit a 64-bit time_t; a time that the
         * change to summer time skips is moved past it. */
        seconds = mktime(&t);
    } else {
        seconds = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
        const char z = text[at++];
        if (z == '+' || z == '-') {
            int zh, zm;
            if (!digits_take(text, &at, 2, &zh) || at >= text.size() || text[at++] != ':' ||
                !digits_take(text, &at, 2, &zm) || zh > 23 || zm > 59)
                return false;
            const int64_t offset = zh * 3600 + zm * 60;
            seconds += z == '+' ? -offset : offset;
        } else if (z != 'Z' && z != 'z') {
            return false;
        }
        if (at != text.size())
            return false;
    }
    if (seconds > SINCE_MAX_S)
        return false;
    *out_us = seconds * US_PER_S + ns / 1000;
    return true;
}

} // namespace

bool cli_since_parse(std::string_view text, int64_t now_us, int64_t *out_us)
{
    if (text.empty() || text.size() > 64)
        return false;
    int64_t v;
    if (text.size() >= 10 && text[4] == '-') {
        if (!date_parse(text, &v))
            return false;
    } else if (unix_parse(text, &v)) {
        /* v as it is */
    } else if (duration_parse(text, &v)) {
        v = now_us - v;
    } else {
        return false;
    }
    *out_us = v;
    return true;
}

std::string cli_since_format(int64_t us)
{
    /* Floor, so that a time before the epoch keeps its second. */
    int64_t s = us / US_PER_S, rest = us % US_PER_S;
    if (rest < 0) {
        s--;
        rest += US_PER_S;
    }
    const time_t t = static_cast<time_t>(s);
    tm parts{};
    gmtime_r(&t, &parts);
    char text[64];
    const size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(rest / 1000));
    return text;
}
