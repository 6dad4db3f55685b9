// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * path.cpp: the rules for paths and watch patterns, shared by the client
 * (which refuses a bad path without asking the server) and the server
 * (which must not trust the client to have done so).
 *
 * A path is printed one a line by the command (dump, watch, search), so it
 * holds UTF-8 text without control characters: a newline in a path would
 * make two lines of one, and bytes that are no text cannot be read back
 * the same. A component "*" is the wildcard of a pattern and names no leaf
 * or node, so a pattern always means what it says.
 */
#include "veldrin_shared.h"

namespace {

/* Calls fn with each component of an absolute path ("/a/b" gives a, b);
 * stops early and returns false as soon as fn does. */
template <typename Fn>
bool path_each(std::string_view path, Fn fn)
{
    size_t start = 1;
    for (;;) {
        size_t end = path.find('/', start);
        std::string_view comp =
            path.substr(start, end == std::string_view::npos ? end : end - start);
        if (!fn(comp))
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

/* Length of the UTF-8 sequence at the start of s (not empty) when it is
 * one well-formed character that is no control character (C0, DEL, C1),
 * else 0. */
size_t path_char_length(std::string_view s)
{
    auto b = [&](size_t i) { return uint8_t(s[i]); };
    uint8_t c = b(0);
    if (c < 0x80)
        return c >= 0x20 && c != 0x7f ? 1 : 0;
    size_t n = c >= 0xc2 && c <= 0xdf   ? 2
               : c >= 0xe0 && c <= 0xef ? 3
               : c >= 0xf0 && c <= 0xf4 ? 4
                                        : 0;
    if (n == 0 || s.size() < n)
        return 0;
    uint32_t cp = c & (0x7f >> n);
    for (size_t i = 1; i < n; i++) {
        if ((b(i) & 0xc0) != 0x80)
            return 0;
        cp = cp << 6 | (b(i) & 0x3f);
    }
    /* Overlong forms, surrogates, past the last code point, C1 controls. */
    static constexpr uint32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < LEAST[n] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff || cp <= 0x9f)
        return 0;
    return n;
}

/* True when the component is printable UTF-8 text. */
bool path_text_valid(std::string_view comp)
{
    while (!comp.empty()) {
        size_t n = path_char_length(comp);
        if (n == 0)
            return false;
        comp.remove_prefix(n);
    }
    return true;
}

bool path_component_valid(std::string_view comp)
{
    return !comp.empty() && comp != "." && comp != ".." && comp != "*" && path_text_valid(comp);
}

/* As path_component_valid, and "*" too. */
bool path_pattern_component_valid(std::string_view comp)
{
    return comp == "*" || path_component_valid(comp);
}

/* True when path is absolute, of at most the limit, without NUL, and each
 * of its components passes valid. */
bool path_valid_with(std::string_view path, bool (*valid)(std::string_view))
{
    if (path.size() < 2 || path.size() > PATH_MAX_BYTES || path[0] != '/')
        return false;
    if (path.find('\0') != std::string_view::npos)
        return false;
    return path_each(path, valid);
}

} // namespace

bool path_leaf_valid(std::string_view path)
{
    return path_valid_with(path, path_component_valid);
}

bool path_node_valid(std::string_view path)
{
    if (path == "/")
        return true;
    if (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    return path_leaf_valid(path);
}

std::string_view path_node_trim(std::string_view node)
{
    if (!node.empty() && node.back() == '/')
        node.remove_suffix(1);
    return node;
}

bool path_pattern_valid(std::string_view pattern)
{
    return path_valid_with(pattern, path_pattern_component_valid);
}

bool path_match(std::string_view pattern, std::string_view path)
{
    size_t p = 0, q = 0;
    while (p < pattern.size() && q < path.size()) {
        /* Both sides stand on a "/" here. */
        size_t pe = pattern.find('/', p + 1);
        size_t qe = path.find('/', q + 1);
        if (pe == std::string_view::npos)
            pe = pattern.size();
        if (qe == std::string_view::npos)
            qe = path.size();
        std::string_view pc = pattern.substr(p + 1, pe - p - 1);
        std::string_view qc = path.substr(q + 1, qe - q - 1);
        if (pc != "*" && pc != qc)
            return false;
        p = pe;
        q = qe;
    }
    return p == pattern.size() && q == path.size();
}
