// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * path_fuzz.cpp: the rules for paths and watch patterns, and that they agree
 * with each other: a leaf is a node and a pattern, matches itself, holds
 * printable UTF-8 only, and a pattern matches a leaf made of it by putting
 * a name in for each "*".
 */
#include <cstdint>
#include <cstdlib>
#include <string>

#include <glib.h>

#include "veldrin_shared.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view path(reinterpret_cast<const char *>(data), size);
    bool leaf = path_leaf_valid(path), node = path_node_valid(path),
         pattern = path_pattern_valid(path);
    if (leaf && (!node || !pattern || !path_match(path, path)))
        abort();
    if ((leaf || node || pattern) && !g_utf8_validate(path.data(), gssize(path.size()), nullptr))
        abort();
    for (unsigned char c : path)
        if ((leaf || node || pattern) && (c < 0x20 || c == 0x7f))
            abort();
    if (node && !path_node_trim(path).empty() && !path_leaf_valid(path_node_trim(path)))
        abort();
    if (pattern) {
        std::string made;
        size_t start = 1;
        for (;;) {
            size_t end = path.find('/', start);
            std::string_view comp =
                path.substr(start, end == std::string_view::npos ? end : end - start);
            made += "/";
            made += comp == "*" ? std::string_view("x") : comp;
            if (end == std::string_view::npos)
                break;
            start = end + 1;
        }
        if (made.size() <= PATH_MAX_BYTES && (!path_leaf_valid(made) || !path_match(path, made)))
            abort();
    }
    return 0;
}
