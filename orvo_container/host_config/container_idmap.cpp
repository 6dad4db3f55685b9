// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * container_idmap.cpp: who the container's root is on the host, read from
 * the lxc.idmap entries of the container's LXC configuration.
 *
 * The area configuration file holds the area password and must be readable
 * by the container's own root and by no other user of the container. In a
 * container with a user namespace its root is not host root: it is the host
 * id that the entry "u 0 HOSTID RANGE" (and "g 0 ..." for the group) maps
 * container id 0 to, and a file owned by host root with mode 0600 is one it
 * cannot open. The configuration is read rather than asked of LXC because
 * the tool links nothing but the framework's libraries, and because the
 * only thing needed is that one entry.
 *
 * LXC writes the configuration and reads it back with these rules: one
 * "key = value" a line, blanks around both trimmed, a value in matching
 * quotes unquoted, '#' at the start of a line for a comment, repeated
 * lxc.idmap entries adding up and an empty one clearing those before it.
 * Entries of files that the configuration includes (lxc.include) are not
 * read: LXC's own shipped files carry no id map, and a container's map is
 * its own.
 *
 * The file lies in a directory that the container's root owns, so it is
 * treated as any file a container can change: read beneath the container
 * root without following links, a bounded size, and any entry that is not
 * exactly what LXC would take makes the whole map unusable. Unusable means
 * host root keeps the area file, which no user of the container can read:
 * the container goes without its configuration rather than anyone else
 * getting the password.
 */
#include "host_config.h"

#include "beneath_file.h"
#include "unique_fd.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>

namespace {

// An LXC configuration is a page or two; anything larger is not one.
constexpr std::size_t CONTAINER_IDMAP_CONFIG_MAX = 64 * 1024;

// The largest id a map may reach: (uid_t)-1 means "no id" to the kernel.
constexpr std::uint64_t CONTAINER_IDMAP_ID_LAST = 0xfffffffeu;

constexpr std::string_view CONTAINER_IDMAP_KEY = "lxc.idmap";

// The first n bytes of text (n at most its size). string_view's substr
// would do, but it can throw, and the tool does without the C++ runtime.
std::string_view container_idmap_head(std::string_view text, std::size_t n)
{
    return {text.data(), n};
}

// text without its first n bytes (n at most its size).
std::string_view container_idmap_tail(std::string_view text, std::size_t n)
{
    text.remove_prefix(n);
    return text;
}

bool container_idmap_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view container_idmap_trim(std::string_view text)
{
    while (!text.empty() && container_idmap_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && container_idmap_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// The next word of *text (blanks before it skipped), removed from *text.
std::string_view container_idmap_word(std::string_view *text)
{
    std::string_view rest = *text;
    while (!rest.empty() && container_idmap_blank(rest.front()))
        rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && !container_idmap_blank(rest[end]))
        end++;
    *text = container_idmap_tail(rest, end);
    return container_idmap_head(rest, end);
}

// A decimal id of at most 32 bits, digits only (no sign, no base prefix).
bool container_idmap_number(std::string_view word, std::uint64_t *value)
{
    if (word.empty() || word.size() > 10)
        return false;
    std::uint64_t n = 0;
    for (char c : word) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (n > 0xffffffffu)
        return false;
    *value = n;
    return true;
}

// What the entries read so far say about container id 0.
struct container_idmap_state {
    bool any = false;      // an entry is in force
    bool uid_seen = false; // container uid 0 is mapped
    bool gid_seen = false;
    container_idmap_root root;
};

// Takes one lxc.idmap value into *state; false when LXC would not take it,
// or when it maps container id 0 a second time (the kernel refuses a map
// whose ranges overlap).
bool container_idmap_entry(std::string_view value, container_idmap_state *state)
{
    if (value.empty()) {
        *state = {};
        return true;
    }
    const std::string_view type = container_idmap_word(&value);
    std::uint64_t ns_id = 0, host_id = 0, range = 0;
    if (type.size() != 1 || (type[0] != 'u' && type[0] != 'g') ||
        !container_idmap_number(container_idmap_word(&value), &ns_id) ||
        !container_idmap_number(container_idmap_word(&value), &host_id) ||
        !container_idmap_number(container_idmap_word(&value), &range) ||
        !container_idmap_trim(value).empty())
        return false;
    if (range == 0 || ns_id + range - 1 > CONTAINER_IDMAP_ID_LAST ||
        host_id + range - 1 > CONTAINER_IDMAP_ID_LAST)
        return false;
    state->any = true;
    if (ns_id != 0)
        return true;
    bool &seen = type[0] == 'u' ? state->uid_seen : state->gid_seen;
    if (seen)
        return false;
    seen = true;
    if (type[0] == 'u')
        state->root.uid = static_cast<uid_t>(host_id);
    else
        state->root.gid = static_cast<gid_t>(host_id);
    return true;
}

// The value of a "lxc.idmap = value" line, unquoted; false for any other line.
bool container_idmap_line(std::string_view line, std::string_view *value)
{
    line = container_idmap_trim(line);
    if (line.empty() || line.front() == '#')
        return false;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos ||
        container_idmap_trim(container_idmap_head(line, equals)) != CONTAINER_IDMAP_KEY)
        return false;
    std::string_view v = container_idmap_trim(container_idmap_tail(line, equals + 1));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = container_idmap_head(container_idmap_tail(v, 1), v.size() - 2);
    *value = v;
    return true;
}

} // namespace

int container_idmap_parse(std::string_view config, container_idmap_root *root)
{
    container_idmap_state state;
    while (!config.empty()) {
        const std::size_t end = config.find('\n');
        std::string_view line;
        if (end == std::string_view::npos) {
            line = config;
            config = {};
        } else {
            line = container_idmap_head(config, end);
            config = container_idmap_tail(config, end + 1);
        }
        std::string_view value;
        if (container_idmap_line(line, &value) && !container_idmap_entry(value, &state))
            return -1;
    }
    if (!state.any) {
        *root = {};
        return 0;
    }
    // A map that leaves container root unmapped is no container LXC starts.
    if (!state.uid_seen || !state.gid_seen)
        return -1;
    *root = state.root;
    return 1;
}

int container_idmap_read(int containers, const char *container, container_idmap_root *root)
{
    char relative[AREA_CONFIG_PATH_SIZE];
    const int length = std::snprintf(relative, sizeof relative, "%s/config", container);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof relative) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // One byte more than the bound, to tell a file at the bound from a larger one.
    static std::array<char, CONTAINER_IDMAP_CONFIG_MAX + 1> text;
    const ssize_t got = beneath_file_read(containers, relative, {text.data(), text.size()});
    if (got < 0) {
        if (errno != ENOENT)
            return -1;
        // No configuration: no container LXC knows, nor any id map.
        *root = {};
        return 0;
    }
    if (static_cast<std::size_t>(got) > CONTAINER_IDMAP_CONFIG_MAX) {
        errno = EFBIG;
        return -1;
    }
    const int mapped = container_idmap_parse({text.data(), static_cast<std::size_t>(got)}, root);
    if (mapped < 0)
        errno = EINVAL;
    return mapped;
}
