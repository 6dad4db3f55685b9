// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_format.cpp: the values an operator types and the text the command
 * prints, kept apart from the library and the terminal so that they can be
 * tested alone.
 *
 * Numbers are parsed strictly (whole text, no sign, no blanks): "3x" or
 * " 3" are typing errors, and taking their leading digits would write a
 * setting the operator did not mean.
 */
#include "cli.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace {

/* A table of the words an operator types for the values of one kind. */
template <typename T, size_t N>
using word_table = std::array<std::pair<std::string_view, T>, N>;

// The words `set` takes for each setting; word_name returns the first match, so each setting is
// printed by its single word here.
constexpr word_table<cli_setting, 4> setting_words = {{
    {"description", cli_setting::description},
    {"area-link", cli_setting::area_link},
    {"bridge-group", cli_setting::bridge_group},
    {"simulator", cli_setting::simulator},
}};

// Every word is lower case because cli_format_switch_parse lowers the text before the lookup; the
// longest word, "false", sets its five-character limit.
constexpr word_table<bool, 8> switch_words = {{
    {"on", true},
    {"off", false},
    {"yes", true},
    {"no", false},
    {"true", true},
    {"false", false},
    {"1", true},
    {"0", false},
}};

constexpr word_table<cli_sort, 3> sort_words = {{
    {"name", cli_sort::name},
    {"cpu", cli_sort::cpu},
    {"memory", cli_sort::memory},
}};

/* The value of word in table; out is left alone when the table lacks it. */
template <typename T, size_t N>
bool word_parse(const word_table<T, N> &table, std::string_view word, T *out)
{
    // A linear search: the tables are a handful of entries, and the first match wins.
    for (const auto &[w, value] : table) {
        if (w == word) {
            *out = value;
            return true;
        }
    }
    return false;
}

/* The first word for value in table, "?" when it has none. */
template <typename T, size_t N>
std::string_view word_name(const word_table<T, N> &table, T value)
{
    // When a value appears more than once, as true and false do in switch_words, the earliest word
    // is the one returned.
    for (const auto &[w, v] : table)
        if (v == value)
            return w;
    return "?";
}

/* Whole-text unsigned decimal, at most max. */
bool decimal_parse(std::string_view text, uint64_t max, uint64_t *out)
{
    // At most 19 digits: 19 nines is below 2^64, so v * 10 + digit can never overflow, and longer
    // text is refused before any arithmetic. The loop also refuses a sign, a blank or a dot, so
    // "+3", " 3" and "1.5" all fail.
    if (text.empty() || text.size() > 19)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    // Checked only after the whole text is read, so "86401" fails the timeout limit rather than
    // being cut to a prefix.
    if (v > max)
        return false;
    *out = v;
    return true;
}

} // namespace

bool cli_format_setting_parse(std::string_view word, cli_setting *out)
{
    return word_parse(setting_words, word, out);
}

std::string_view cli_format_setting_word(cli_setting setting)
{
    return word_name(setting_words, setting);
}

// On success out gets a group or CLI_BRIDGE_NONE; on failure it is left untouched, which the tests
// rely on.
bool cli_format_bridge_parse(std::string_view text, int64_t *out)
{
    // Empty text and "none" both clear the group.
    if (text.empty() || text == "none") {
        *out = CLI_BRIDGE_NONE;
        return true;
    }
    /* A sign is kept so that the validator, not the parser, refuses a
     * negative group; "none" is the way to clear one. */
    const bool negative = text[0] == '-';
    uint64_t v;
    // The limit is 2^31 for a negative number and INT32_MAX otherwise, the range of a 32-bit
    // signed value: "-2147483648" is taken, "2147483648" and "-2147483649" are not. "-" alone and
    // "--1" fail because what follows the sign is empty or not digits.
    if (!decimal_parse(negative ? text.substr(1) : text,
                       negative ? uint64_t{1} << 31 : uint64_t{INT32_MAX}, &v))
        return false;
    *out = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    return true;
}

bool cli_format_switch_parse(std::string_view text, bool *out)
{
    // Longer text cannot be any of the words, so it is refused before it is copied and lowered.
    if (text.size() > 5)
        return false;
    // Lowered, so "ON" and "True" match "on" and "true"; only ASCII letters change.
    std::string lower(text);
    for (char &c : lower)
        c = g_ascii_tolower(c);
    return word_parse(switch_words, lower, out);
}

// A timeout is whole seconds from 1 to 86400; zero is refused, as are a sign and a fraction.
bool cli_format_timeout_parse(std::string_view text, int32_t *out_s)
{
    uint64_t v;
    if (!decimal_parse(text, 86400, &v) || v == 0)
        return false;
    *out_s = static_cast<int32_t>(v);
    return true;
}

// Unlike the timeout, zero lines is allowed; the limit is one million.
bool cli_format_lines_parse(std::string_view text, int32_t *out)
{
    uint64_t v;
    if (!decimal_parse(text, 1000000, &v))
        return false;
    *out = static_cast<int32_t>(v);
    return true;
}

std::string cli_format_escape(std::string_view text)
{
    // Two characters per escape, from 0x07 to 0x0d: byte 0x0a takes the pair at offset (0x0a -
    // 0x07) * 2 = 6, which is "\n".
    static constexpr std::string_view named = "\\a\\b\\t\\n\\v\\f\\r";
    std::string out;
    out.reserve(text.size());
    const char *p = text.data();
    const char *end = p + text.size();
    char buf[8];
    while (p < end) {
        // Unsigned, so bytes from 0x80 up compare above 0x7f and reach the UTF-8 branch.
        const auto c = static_cast<unsigned char>(*p);
        /* Doubled, so that a stored "a\\nb" never reads as an escaped
         * newline. */
        if (c == '\\') {
            out += "\\\\";
            p++;
            continue;
        }
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
            p++;
            continue;
        }
        if (c >= 0x07 && c <= 0x0d) {
            out += named.substr((c - 0x07) * 2, 2);
            p++;
            continue;
        }
        if (c == 0x1b) {
            out += "\\e";
            p++;
            continue;
        }
        // What is left below 0x80 is NUL, DEL and the other controls, so "\0" prints as "\x00" and
        // 0x7f as "\x7f".
        if (c < 0x80) {
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
            p++;
            continue;
        }
        // g_utf8_get_char_validated gives -1 for an invalid sequence and -2 for one cut short by
        // the end of the text. Either way only the first byte is escaped and decoding resumes at
        // the next, so a truncated "\xe2\x82" prints as two \x escapes.
        const gunichar u = g_utf8_get_char_validated(p, end - p);
        if (u == static_cast<gunichar>(-1) || u == static_cast<gunichar>(-2)) {
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
            p++;
            continue;
        }
        const char *next = g_utf8_next_char(p);
        if (u >= 0x80 && u <= 0x9f) {
            snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(u));
            out += buf;
        } else {
            out.append(p, next);
        }
        p = next;
    }
    return out;
}

namespace {

/* Columns one character takes on a terminal. */
int char_width(gunichar u)
{
    // Combining marks take no column, East Asian wide characters two, all others one.
    if (g_unichar_iszerowidth(u))
        return 0;
    return g_unichar_iswide(u) ? 2 : 1;
}

} // namespace

// An invalid or truncated UTF-8 byte counts as one column and decoding moves on by one byte, so
// bad bytes never stop the count.
int cli_format_width(std::string_view text)
{
    int width = 0;
    const char *p = text.data();
    const char *end = p + text.size();
    while (p < end) {
        const gunichar u = g_utf8_get_char_validated(p, end - p);
        if (u == static_cast<gunichar>(-1) || u == static_cast<gunichar>(-2)) {
            width++;
            p++;
            continue;
        }
        width += char_width(u);
        p = g_utf8_next_char(p);
    }
    return width;
}

// Pads with spaces up to columns, counted by cli_format_width; text already that wide or wider
// comes back unchanged, never cut.
std::string cli_format_pad(std::string_view text, int columns)
{
    std::string out(text);
    const int width = cli_format_width(text);
    if (width < columns)
        out.append(static_cast<size_t>(columns - width), ' ');
    return out;
}

// Keeps whole characters while they fit: with three columns, two wide characters keep only the
// first (two columns), since the second would reach four. A zero-width character after a full
// prefix still fits, so "e" with a combining accent then "x" is kept whole.
std::string cli_format_cut(std::string_view text, int columns)
{
    int width = 0;
    const char *p = text.data();
    const char *end = p + text.size();
    while (p < end) {
        const gunichar u = g_utf8_get_char_validated(p, end - p);
        const bool valid = u != static_cast<gunichar>(-1) && u != static_cast<gunichar>(-2);
        const int w = valid ? char_width(u) : 1;
        if (width + w > columns)
            break;
        width += w;
        p = valid ? g_utf8_next_char(p) : p + 1;
    }
    // The kept prefix is a slice of the original bytes, so characters are never split.
    return std::string(text.substr(0, static_cast<size_t>(p - text.data())));
}

// Valid UTF-8 is returned as is; otherwise g_utf8_make_valid replaces each bad byte with U+FFFD,
// as "\xff\xfe" becomes two replacement characters.
std::string cli_format_json_text(std::string_view text)
{
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return std::string(text);
    gchar *valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out(valid);
    g_free(valid);
    return out;
}

// Two decimals, and 0 for NaN or infinity: 23.716819... times 100 is 2371.68, which rounds to
// 2372, giving 23.72.
double cli_format_percent(double percent)
{
    if (!std::isfinite(percent))
        return 0.0;
    return std::round(percent * 100.0) / 100.0;
}

// NaN and infinity have no JSON form, so they print as "0.0".
std::string cli_format_json_number(double value)
{
    if (!std::isfinite(value))
        return "0.0";
    /* The shortest text that reads back as the same double: a percentage
     * rounded to 23.72 is printed so, where %.17g (json-glib's way) gives
     * 23.719999999999999. */
    /* g_ascii_*: a decimal point whatever the locale. */
    char text[64];
    char format[8];
    // Fixed notation for moderate magnitudes, with decimals added until the text reads back as the
    // same double: 23.72 gives "23.7" (no match) then "23.72". Zero and 100 stop at one decimal,
    // "0.0" and "100.0".
    if (std::fabs(value) < 1e15 && (value == 0 || std::fabs(value) >= 1e-4))
        for (int decimals = 1; decimals <= 20; decimals++) {
            snprintf(format, sizeof format, "%%.%df", decimals);
            g_ascii_formatd(text, sizeof text, format, value);
            if (g_ascii_strtod(text, nullptr) == value)
                return text;
        }
    // Otherwise, significant digits in %g form, up to 17, which is enough for any double to read
    // back: 1e300 prints as "1e+300".
    for (int digits = 1; digits <= 17; digits++) {
        snprintf(format, sizeof format, "%%.%dg", digits);
        g_ascii_formatd(text, sizeof text, format, value);
        if (g_ascii_strtod(text, nullptr) == value)
            break;
    }
    std::string out = text;
    /* Always a number with a fraction, so that a reader sees the same type
     * whether the value happens to be whole or not. */
    if (out.find_first_of(".en") == std::string::npos)
        out += ".0";
    return out;
}

namespace {

void json_string_write(std::string &out, const char *text)
{
    out += '"';
    for (const char *p = text; *p; p++) {
        const unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char escaped[8];
                snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

// Declared ahead because objects and arrays write their members through it recursively.
void json_node_write(std::string &out, JsonNode *node, bool pretty, int depth);

/* A line break and the indent of depth, when pretty. */
void json_break(std::string &out, bool pretty, int depth)
{
    // Two spaces per level of depth.
    if (pretty)
        out += "\n" + std::string(static_cast<size_t>(depth) * 2, ' ');
}

void json_value_write(std::string &out, JsonNode *node)
{
    switch (json_node_get_value_type(node)) {
    case G_TYPE_BOOLEAN:
        out += json_node_get_boolean(node) ? "true" : "false";
        return;
    // Integers are written as 64-bit text, so a value such as -9007199254740993, beyond a double's
    // exact range, keeps every digit.
    case G_TYPE_INT64:
        out += std::to_string(json_node_get_int(node));
        return;
    case G_TYPE_DOUBLE:
        out += cli_format_json_number(json_node_get_double(node));
        return;
    case G_TYPE_STRING:
        json_string_write(out, json_node_get_string(node));
        return;
    // Any other value type is written as null.
    default:
        out += "null";
    }
}

void json_node_write(std::string &out, JsonNode *node, bool pretty, int depth)
{
    switch (json_node_get_node_type(node)) {
    case JSON_NODE_OBJECT: {
        JsonObject *object = json_node_get_object(node);
        // json-glib hands back a list the caller frees, while the member names stay owned by the
        // object.
        GList *members = json_object_get_members(object);
        out += '{';
        for (GList *m = members; m; m = m->next) {
            const char *member = static_cast<const char *>(m->data);
            json_break(out, pretty, depth + 1);
            json_string_write(out, member);
            // Pretty output puts blanks around the colon, as in "\"cpu_percent\" : 49.87".
            out += pretty ? " : " : ":";
            json_node_write(out, json_object_get_member(object, member), pretty, depth + 1);
            if (m->next)
                out += ',';
        }
        // An empty object closes on the same line as "{}"; a full one puts its closing brace on
        // its own line at the parent's depth.
        if (members)
            json_break(out, pretty, depth);
        out += '}';
        g_list_free(members);
        return;
    }
    case JSON_NODE_ARRAY: {
        JsonArray *array = json_node_get_array(node);
        const guint n = json_array_get_length(array);
        out += '[';
        for (guint i = 0; i < n; i++) {
            json_break(out, pretty, depth + 1);
            json_node_write(out, json_array_get_element(array, i), pretty, depth + 1);
            if (i + 1 < n)
                out += ',';
        }
        // The same for arrays: an empty one prints "[]".
        if (n > 0)
            json_break(out, pretty, depth);
        out += ']';
        return;
    }
    case JSON_NODE_VALUE:
        json_value_write(out, node);
        return;
    case JSON_NODE_NULL:
        out += "null";
        return;
    }
}

} // namespace

// Returns an empty string for a null root.
std::string cli_format_json(JsonNode *root, bool pretty)
{
    std::string out;
    if (root)
        json_node_write(out, root, pretty, 0);
    return out;
}

// UTC in ISO 8601 form ending in Z; "?" when GLib cannot represent the time or format it.
std::string cli_format_time(time_t when)
{
    GDateTime *t = g_date_time_new_from_unix_utc(static_cast<gint64>(when));
    if (!t)
        return "?";
    gchar *text = g_date_time_format(t, "%Y-%m-%dT%H:%M:%SZ");
    g_date_time_unref(t);
    std::string out = text ? text : "?";
    g_free(text);
    return out;
}

// The host id that container user 0 maps to, from the first entry of type u or b that maps it, or
// -1 when none does: "u 0 100000 65536" gives 100000, while a g entry alone gives -1.
int64_t cli_format_idmap_root(const std::vector<std::string> &entries)
{
    for (const std::string &entry : entries) {
        char type = 0;
        unsigned long long first = 0, host = 0, count = 0;
        int used = -1;
        // Exactly four fields, and %n (read after trailing blanks) must land on the end of the
        // text, so "u 0 100000 65536 junk" and a three-field entry are skipped; used stays -1 when
        // %n is never reached.
        if (sscanf(entry.c_str(), " %c %llu %llu %llu %n", &type, &first, &host, &count, &used) !=
                4 ||
            used < 0 || entry[static_cast<size_t>(used)] != '\0' || (type != 'u' && type != 'b'))
            continue;
        /* Ids are 32 bits; a range past them maps nothing LXC would take. */
        constexpr unsigned long long id_end = 1ull << 32;
        // The range must start at id 0, hold at least one id and end within 32 bits: "u 0
        // 4294967295 1" is taken but a count of 2 is not. %llu turns "-1" into a huge value, which
        // the host limit then refuses.
        if (first != 0 || count == 0 || host >= id_end || count > id_end - host)
            continue;
        return static_cast<int64_t>(host);
    }
    return -1;
}

// Splits on newlines and drops empty lines, so "a\n\nb\n" gives {"a", "b"}.
std::vector<std::string> cli_format_lines(std::string_view text)
{
    std::vector<std::string> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        if (end != 0)
            lines.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The two largest units, each truncated: 3725 s is "1 h 2 min" and 90000 s is "1 d 1 h". Negative
// values read as 0 s.
std::string cli_format_duration(int64_t seconds)
{
    if (seconds < 0)
        seconds = 0;
    char buf[48];
    if (seconds < 60)
        snprintf(buf, sizeof buf, "%lld s", static_cast<long long>(seconds));
    else if (seconds < 3600)
        snprintf(buf, sizeof buf, "%lld min %lld s", static_cast<long long>(seconds / 60),
                 static_cast<long long>(seconds % 60));
    else if (seconds < 86400)
        snprintf(buf, sizeof buf, "%lld h %lld min", static_cast<long long>(seconds / 3600),
                 static_cast<long long>(seconds % 3600 / 60));
    else
        snprintf(buf, sizeof buf, "%lld d %lld h", static_cast<long long>(seconds / 86400),
                 static_cast<long long>(seconds % 86400 / 3600));
    return buf;
}

bool cli_format_sort_parse(std::string_view text, cli_sort *out)
{
    return word_parse(sort_words, text, out);
}

std::string_view cli_format_sort_word(cli_sort sort)
{
    return word_name(sort_words, sort);
}

// Seconds with up to three decimals, between 0.1 and 3600: ".5" gives 500 ms, "1.250" gives 1250.
// "1.", "." and "1.2345" are refused.
bool cli_format_interval_parse(std::string_view text, int32_t *out_ms)
{
    size_t dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    std::string_view frac = dot == std::string_view::npos ? "" : text.substr(dot + 1);
    if (dot != std::string_view::npos && (frac.empty() || frac.size() > 3))
        return false;
    uint64_t secs = 0;
    if (!whole.empty() && !decimal_parse(whole, 3600, &secs))
        return false;
    if (whole.empty() && frac.empty())
        return false;
    uint64_t ms = 0;
    if (!frac.empty()) {
        if (!decimal_parse(frac, 999, &ms))
            return false;
        // The fraction is padded to milliseconds: "5" becomes 500 and "25" becomes 250.
        for (size_t n = frac.size(); n < 3; n++)
            ms *= 10;
    }
    // At most 3600 * 1000 + 999 before the check, so "3600.001" (3600001) is refused here rather
    // than overflowing.
    uint64_t total = secs * 1000 + ms;
    if (total < 100 || total > 3600 * 1000)
        return false;
    *out_ms = static_cast<int32_t>(total);
    return true;
}

// Below 1024 the exact count; above, one decimal in the largest unit under 1024, as 1536 gives
// "1.5 KiB". Past PiB the unit stays PiB and the number grows.
std::string cli_format_bytes(int64_t bytes)
{
    static constexpr std::array<const char *, 5> units = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    double v = static_cast<double>(bytes);
    size_t u = 0;
    v /= 1024.0;
    while (v >= 1024.0 && u + 1 < units.size()) {
        v /= 1024.0;
        u++;
    }
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return buf;
}

std::string cli_format_bar(double value, double full, int width)
{
    if (width < 1)
        width = 1;
    // An unknown total (full at or below 0) or a non-finite value gives an empty bar; otherwise
    // the share is clamped, so 250 of 100 fills every cell.
    double share = full > 0 && std::isfinite(value) ? value / full : 0.0;
    share = std::clamp(share, 0.0, 1.0);
    /* Round to the nearest cell, but show any use at all as one cell: an
     * empty bar must mean idle. */
    int filled = static_cast<int>(std::lround(share * width));
    // 0.01 of 100 over 10 cells rounds to 0 cells, so it is raised to 1.
    if (filled == 0 && share > 0)
        filled = 1;
    std::string bar = "[";
    bar.append(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(width - filled), ' ');
    bar += "]";
    return bar;
}

// CPU and memory sort highest first; equal figures, and every row when sorting by name, fall back
// to the name in ascending order.
void cli_format_sort_rows(std::vector<cli_usage_row> &rows, cli_sort sort)
{
    std::sort(rows.begin(), rows.end(), [sort](const cli_usage_row &a, const cli_usage_row &b) {
        switch (sort) {
        case cli_sort::cpu:
            if (a.cpu_percent != b.cpu_percent)
                return a.cpu_percent > b.cpu_percent;
            break;
        case cli_sort::memory:
            if (a.memory_bytes != b.memory_bytes)
                return a.memory_bytes > b.memory_bytes;
            break;
        case cli_sort::name:
            break;
        }
        return a.name < b.name;
    });
}
