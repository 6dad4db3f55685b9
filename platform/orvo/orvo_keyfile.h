/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * orvo_keyfile.h: a reader of the framework key file, in GLib's key-file
 * format, without GLib: the framework library is loaded by short-lived
 * programs, whose start would pay for GLib and what it pulls in.
 *
 * What is read as GLib reads it: lines split at "\n" (a "\r" before it
 * dropped); leading white space skipped; empty lines and lines starting
 * with "#" are comments; "[NAME]" (blanks allowed after "]") starts a group,
 * groups of the same name are one group; "KEY=VALUE" with white space
 * around "=" dropped (trailing blanks stay in the value); the last of
 * repeated keys wins; a key before any group, an invalid group or key name,
 * an encoding other than UTF-8, or a line that is none of these makes the
 * whole file unreadable. Values are taken raw (numbers) or as strings with
 * GLib's escapes (\s \n \t \r \\; another escape is kept as it stands),
 * where text that is not UTF-8 is no string.
 *
 * Nothing here allocates with new or throws: the library needs no C++
 * runtime.
 */
#ifndef ORVO_KEYFILE_H
#define ORVO_KEYFILE_H

#include <cstddef>
#include <cstdint>
#include <string_view>

// s from pos (at most s.size()) for at most n bytes. string_view's own
// substr may throw, which would tie the library to the C++ runtime.
inline std::string_view orvo_keyfile_sub(std::string_view s, std::size_t pos,
                                         std::size_t n = std::string_view::npos)
{
    const std::size_t left = s.size() - pos;
    return std::string_view(s.data() + pos, n < left ? n : left);
}

// Files larger than this are not read: a framework file is a few lines.
inline constexpr std::size_t ORVO_KEYFILE_MAX = 1u << 20;

struct orvo_keyfile_entry {
    std::size_t group; // index in groups
    std::string_view key;
    std::string_view value; // raw: the escapes still in it
};

// A parsed file. Every view points into text.
struct orvo_keyfile {
    char *text = nullptr;
    std::string_view *groups = nullptr; // distinct names, first seen first
    std::size_t n_groups = 0;
    orvo_keyfile_entry *entries = nullptr; // in file order
    std::size_t n_entries = 0;
};

// Parses size bytes of text, which kf takes over (malloc'd; freed by
// orvo_keyfile_clear). false when the text is not a key file, or memory
// ran out; kf is then empty.
bool orvo_keyfile_parse(char *text, std::size_t size, orvo_keyfile *kf);

// Reads and parses the file at path. false when it cannot be read or is not
// a key file; kf is then empty.
bool orvo_keyfile_load(const char *path, orvo_keyfile *kf);

// Frees what kf holds and leaves it empty. Accepts an empty one.
void orvo_keyfile_clear(orvo_keyfile *kf);

// The raw value of key in group (the last one given), or false.
bool orvo_keyfile_value(const orvo_keyfile &kf, std::string_view group, std::string_view key,
                        std::string_view *value);

// The value of key in group as a string, escapes resolved, in out (size
// bytes, terminated). false when absent, not a valid string, or too long.
bool orvo_keyfile_string(const orvo_keyfile &kf, std::string_view group, std::string_view key,
                         char *out, std::size_t size);

// The value of key in group as a decimal integer in min..max (white space
// around it allowed, no sign when min is not negative), or false.
bool orvo_keyfile_integer(const orvo_keyfile &kf, std::string_view group, std::string_view key,
                          std::int64_t min, std::int64_t max, std::int64_t *number);

#endif /* ORVO_KEYFILE_H */
