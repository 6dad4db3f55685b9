// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * server_tree.cpp: the tree as veldrind holds it, one ordered map from full
 * path to value. Inner nodes are not stored: a node exists while a leaf
 * lies below it. The order puts "/" below every other byte, which makes a
 * node's subtree, and each child's subtree within it, one range: a search
 * steps from child to child in O(children log n) without visiting
 * grandchildren.
 */
#include <algorithm>
#include <cerrno>

#include "server.h"

bool server_tree_order::operator()(std::string_view a, std::string_view b) const
{
    size_t n = std::min(a.size(), b.size());
    auto [pa, pb] = std::mismatch(a.begin(), a.begin() + ptrdiff_t(n), b.begin());
    if (pa == a.begin() + ptrdiff_t(n))
        return a.size() < b.size();
    auto rank = [](char c) { return c == '/' ? 0u : unsigned(static_cast<unsigned char>(c)); };
    return rank(*pa) < rank(*pb);
}

const std::string *server_tree_get(const server_tree &tree, std::string_view path)
{
    auto it = tree.leaves.find(path);
    return it == tree.leaves.end() ? nullptr : &it->second;
}

int server_tree_room(const server_tree &tree, std::string_view path, std::string_view value)
{
    const std::string *old = server_tree_get(tree, path);
    size_t bytes = tree.bytes + value.size() + (old ? 0 : path.size());
    if (old)
        bytes -= old->size();
    if (bytes > STORE_BYTES_MAX || (!old && tree.leaves.size() >= STORE_LEAVES_MAX))
        return -ENOSPC;
    return 0;
}

void server_tree_set(server_tree &tree, std::string_view path, std::string_view value)
{
    auto it = tree.leaves.find(path);
    if (it == tree.leaves.end()) {
        tree.leaves.emplace(std::string(path), std::string(value));
        tree.bytes += path.size() + value.size();
        return;
    }
    tree.bytes = tree.bytes - it->second.size() + value.size();
    it->second.assign(value);
}

int server_tree_load(server_tree &tree, std::string_view path, std::string_view value)
{
    if (tree.leaves.size() >= STORE_LEAVES_MAX ||
        tree.bytes + path.size() + value.size() > STORE_BYTES_MAX)
        return -ENOSPC;
    /* Rows come in the database's bytewise key order, which mostly agrees
     * with the tree's: where it does, the hint saves the search for the
     * place, and where it does not, the insert searches as usual. */
    tree.leaves.emplace_hint(tree.leaves.end(), std::string(path), std::string(value));
    tree.bytes += path.size() + value.size();
    return 0;
}

bool server_tree_remove(server_tree &tree, std::string_view path)
{
    auto it = tree.leaves.find(path);
    if (it == tree.leaves.end())
        return false;
    tree.bytes -= it->first.size() + it->second.size();
    tree.leaves.erase(it);
    return true;
}

/* The first key after the subtree of node: "\x01" ranks above "/" and below
 * every other byte a path can hold. */
static std::string server_tree_subtree_end(std::string_view node)
{
    std::string end(node);
    end.push_back('\x01');
    return end;
}

std::vector<std::string> server_tree_children(const server_tree &tree, std::string_view node,
                                              std::string_view after, size_t budget, bool *more)
{
    std::string prefix(path_node_trim(node));
    prefix.push_back('/');
    std::vector<std::string> children;
    size_t bytes = 0;
    if (more)
        *more = false;
    auto it = after.empty() ? tree.leaves.lower_bound(prefix)
                            : tree.leaves.lower_bound(server_tree_subtree_end(after));
    if (it != tree.leaves.end() && server_tree_order()(it->first, prefix))
        it = tree.leaves.lower_bound(prefix);
    while (it != tree.leaves.end() && it->first.starts_with(prefix)) {
        if (bytes >= budget) {
            if (more)
                *more = true;
            break;
        }
        std::string_view child =
            std::string_view(it->first).substr(0, it->first.find('/', prefix.size()));
        children.emplace_back(child);
        bytes += child.size();
        /* A leaf child is usually followed by its next sibling; only a
         * subtree below the child is worth a search to skip. */
        ++it;
        if (it != tree.leaves.end() && it->first.size() > child.size() &&
            it->first.starts_with(child) && it->first[child.size()] == '/')
            it = tree.leaves.lower_bound(server_tree_subtree_end(children.back()));
    }
    return children;
}

std::pair<server_tree_iter, server_tree_iter> server_tree_subtree(const server_tree &tree,
                                                                  std::string_view node)
{
    std::string_view trimmed = path_node_trim(node);
    if (trimmed.empty())
        return {tree.leaves.begin(), tree.leaves.end()};
    return {tree.leaves.lower_bound(trimmed),
            tree.leaves.lower_bound(server_tree_subtree_end(trimmed))};
}

std::vector<std::string> server_tree_prune(server_tree &tree, std::string_view node)
{
    auto [first, last] = server_tree_subtree(tree, node);
    std::vector<std::string> removed;
    for (auto it = first; it != last; ++it) {
        tree.bytes -= it->first.size() + it->second.size();
        removed.push_back(it->first);
    }
    tree.leaves.erase(first, last);
    return removed;
}
