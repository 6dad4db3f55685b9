// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * path.cpp: the rules for paths and watch patterns, shared by the client
 * (which refuses a bad path without asking the server) and the server
 * (which must not trust the client to have done so).
 */
#include "veldrin_internal.h"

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

bool path_component_valid(std::string_view comp)
{
    return !comp.empty() && comp != "." && comp != "..";
}

} // namespace

bool path_leaf_valid(std::string_view path)
{
    if (path.size() < 2 || path.size() > kPathMax || path[0] != '/')
        return false;
    if (path.find('\0') != std::string_view::npos)
        return false;
    return path_each(path, path_component_valid);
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
    return path_leaf_valid(pattern);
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
