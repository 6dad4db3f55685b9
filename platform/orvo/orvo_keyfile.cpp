// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * orvo_keyfile.cpp: the framework key file's reader (see orvo_keyfile.h).
 */
#include "orvo_keyfile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// GLib's ASCII white space: no vertical tab.
bool orvo_keyfile_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool orvo_keyfile_ascii_alnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether key is a key name: no "=", "[" or "]" but for one trailing
// "[LOCALE]" (ASCII letters and digits, "-_.@": GLib would take letters of
// other scripts too, which no locale name holds), not empty, no blank at
// either end of the name.
bool orvo_keyfile_key_name(std::string_view key)
{
    const std::size_t end = key.find_first_of("=[]");
    const std::string_view name = orvo_keyfile_sub(key, 0, end);
    if (name.empty() || name.front() == ' ' || name.back() == ' ')
        return false;
    if (end == std::string_view::npos)
        return true;
    if (key[end] != '[')
        return false;
    std::size_t i = end + 1;
    while (i < key.size() && (orvo_keyfile_ascii_alnum(key[i]) || key[i] == '-' || key[i] == '_' ||
                              key[i] == '.' || key[i] == '@'))
        i++;
    return i + 1 == key.size() && key[i] == ']';
}

bool orvo_keyfile_ascii_case_equal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::string_view orvo_keyfile_trim_front(std::string_view s)
{
    while (!s.empty() && orvo_keyfile_space(s.front()))
        s.remove_prefix(1);
    return s;
}

std::string_view orvo_keyfile_trim_back(std::string_view s)
{
    while (!s.empty() && orvo_keyfile_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// The name of a group line "[NAME]" followed by nothing but blanks, or
// false when line is not one (or names no valid group).
bool orvo_keyfile_group_line(std::string_view line, std::string_view *name)
{
    const std::size_t close = line.find(']');
    if (line.front() != '[' || close == std::string_view::npos)
        return false;
    // Blanks may follow, and GLib steps over them a character at a time,
    // passing over UTF-8 continuation bytes as part of the one before.
    std::size_t i = close + 1;
    for (;;) {
        while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xc0) == 0x80)
            i++;
        if (i == line.size() || (line[i] != ' ' && line[i] != '\t'))
            break;
        i++;
    }
    if (i != line.size())
        return false;
    const std::string_view n = orvo_keyfile_sub(line, 1, close - 1);
    if (n.empty())
        return false;
    for (char c : n) {
        if (c == '[' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    }
    *name = n;
    return true;
}

// The index of group name in kf, added when new.
std::size_t orvo_keyfile_group(orvo_keyfile *kf, std::string_view name)
{
    for (std::size_t i = 0; i < kf->n_groups; i++) {
        if (kf->groups[i] == name)
            return i;
    }
    kf->groups[kf->n_groups] = name;
    return kf->n_groups++;
}

// Parses one line (leading white space already skipped) into kf. false
// when it is not a comment, a group or a key of a group.
bool orvo_keyfile_line(orvo_keyfile *kf, std::string_view line, std::string_view after_zero,
                       bool *in_group, std::size_t *group)
{
    if (line.empty() || line.front() == '#')
        return true;
    std::string_view name;
    if (line.front() == '[') {
        // GLib takes a group's name to the last "]" of the whole line, past
        // a zero byte, and then finds the first "]" inside the name.
        if (!orvo_keyfile_group_line(line, &name) || after_zero.find(']') != std::string_view::npos)
            return false;
        *group = orvo_keyfile_group(kf, name);
        *in_group = true;
        return true;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || equals == 0 || !*in_group)
        return false;
    const std::string_view key = orvo_keyfile_trim_back(orvo_keyfile_sub(line, 0, equals));
    if (!orvo_keyfile_key_name(key))
        return false;
    // Trailing blanks stay part of the value, as GLib keeps them.
    const std::string_view value = orvo_keyfile_trim_front(orvo_keyfile_sub(line, equals + 1));
    // The first group may name the file's encoding, which must be UTF-8 and
    // nothing else: GLib counts the bytes past a zero byte into this value.
    if (*group == 0 && key == "Encoding" &&
        (!after_zero.empty() || !orvo_keyfile_ascii_case_equal(value, "UTF-8")))
        return false;
    kf->entries[kf->n_entries++] = {*group, key, value};
    return true;
}

// Whether s is well-formed UTF-8 (no overlong forms, no surrogates).
bool orvo_keyfile_utf8(std::string_view s)
{
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const unsigned char *end = p + s.size();
    while (p < end) {
        const unsigned char c = *p;
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            p++;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            n = 1;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            n = 2;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) <= n)
            return false;
        for (std::size_t i = 1; i <= n; i++) {
            if ((p[i] & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3f);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        p += n + 1;
    }
    return true;
}

} // namespace

bool orvo_keyfile_parse(char *text, std::size_t size, orvo_keyfile *kf)
{
    orvo_keyfile_clear(kf);
    kf->text = text;
    // Every group and every entry takes a line of its own.
    std::size_t lines = 1;
    for (std::size_t i = 0; i < size; i++)
        lines += text[i] == '\n';
    kf->groups = static_cast<std::string_view *>(std::calloc(lines, sizeof *kf->groups));
    kf->entries = static_cast<orvo_keyfile_entry *>(std::calloc(lines, sizeof *kf->entries));
    if (kf->groups == nullptr || kf->entries == nullptr) {
        orvo_keyfile_clear(kf);
        return false;
    }
    std::string_view rest(text, size);
    bool in_group = false;
    std::size_t group = 0;
    while (!rest.empty()) {
        const std::size_t newline = rest.find('\n');
        std::string_view line = orvo_keyfile_sub(rest, 0, newline);
        rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
        // One carriage return before a line's newline belongs to the end (not
        // so on a last line without one); a zero byte ends the line's text.
        if (newline != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const std::size_t zero = line.find('\0');
        const std::string_view after_zero =
            zero == std::string_view::npos ? std::string_view() : orvo_keyfile_sub(line, zero);
        line = orvo_keyfile_sub(line, 0, zero);
        if (!orvo_keyfile_line(kf, orvo_keyfile_trim_front(line), after_zero, &in_group, &group)) {
            orvo_keyfile_clear(kf);
            return false;
        }
    }
    return true;
}

bool orvo_keyfile_load(const char *path, orvo_keyfile *kf)
{
    orvo_keyfile_clear(kf);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st;
    char *text = nullptr;
    std::size_t size = 0;
    bool read_whole = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) <= ORVO_KEYFILE_MAX) {
        // One byte more than the file holds, to see that it did not grow.
        const std::size_t room = static_cast<std::size_t>(st.st_size) + 1;
        text = static_cast<char *>(std::malloc(room));
        while (text != nullptr) {
            const ssize_t n = ::read(fd, text + size, room - size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                read_whole = n == 0;
                break;
            }
            size += static_cast<std::size_t>(n);
            if (size == room)
                break;
        }
    }
    (void)::close(fd);
    if (!read_whole) {
        std::free(text);
        return false;
    }
    return orvo_keyfile_parse(text, size, kf);
}

void orvo_keyfile_clear(orvo_keyfile *kf)
{
    std::free(kf->text);
    std::free(kf->groups);
    std::free(kf->entries);
    *kf = orvo_keyfile{};
}

bool orvo_keyfile_value(const orvo_keyfile &kf, std::string_view group, std::string_view key,
                        std::string_view *value)
{
    for (std::size_t i = kf.n_entries; i-- > 0;) {
        const orvo_keyfile_entry &e = kf.entries[i];
        if (e.key == key && kf.groups[e.group] == group) {
            *value = e.value;
            return true;
        }
    }
    return false;
}

bool orvo_keyfile_string(const orvo_keyfile &kf, std::string_view group, std::string_view key,
                         char *out, std::size_t size)
{
    std::string_view raw;
    if (size == 0 || !orvo_keyfile_value(kf, group, key, &raw))
        return false;
    if (!orvo_keyfile_utf8(raw))
        return false;
    std::size_t n = 0;
    for (std::size_t i = 0; i < raw.size(); i++) {
        char c = raw[i];
        if (c == '\\') {
            // A backslash at the end is dropped; one before any other
            // character is kept with it, as GLib keeps them.
            if (++i == raw.size())
                break;
            switch (raw[i]) {
            case 's':
                c = ' ';
                break;
            case 'n':
                c = '\n';
                break;
            case 't':
                c = '\t';
                break;
            case 'r':
                c = '\r';
                break;
            case '\\':
                c = '\\';
                break;
            default:
                if (n + 2 >= size)
                    return false;
                out[n++] = '\\';
                c = raw[i];
                break;
            }
        }
        if (n + 1 >= size)
            return false;
        out[n++] = c;
    }
    out[n] = '\0';
    return true;
}

bool orvo_keyfile_integer(const orvo_keyfile &kf, std::string_view group, std::string_view key,
                          std::int64_t min, std::int64_t max, std::int64_t *number)
{
    std::string_view raw;
    if (!orvo_keyfile_value(kf, group, key, &raw))
        return false;
    std::string_view digits = orvo_keyfile_trim_back(orvo_keyfile_trim_front(raw));
    // GLib's conversion also passes over vertical tabs before the number.
    while (!digits.empty() && (digits.front() == '\v' || orvo_keyfile_space(digits.front())))
        digits.remove_prefix(1);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
        if (min >= 0)
            return false;
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty())
        return false;
    while (digits.size() > 1 && digits.front() == '0')
        digits.remove_prefix(1);
    if (digits.size() > 19)
        return false;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // 19 digits fit in 64 bits; min and max are well inside.
    if (value > static_cast<std::uint64_t>(INT64_MAX))
        return false;
    const std::int64_t signed_value =
        negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
    if (signed_value < min || signed_value > max)
        return false;
    *number = signed_value;
    return true;
}
