/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * container_name.h: the two rules about container names that every program
 * of the tree applies alike (the library, the daemon, the area-link tool,
 * the identity hook), kept here once as inline functions. Not installed;
 * nothing here allocates.
 */
#ifndef ORVO_COMMON_CONTAINER_NAME_H
#define ORVO_COMMON_CONTAINER_NAME_H

#include <cstddef>
#include <optional>
#include <string_view>

/*
 * The container name held in a store path: the piece between the third and
 * fourth "/" (the empty piece before the leading "/" being the first), or to
 * the end when there is no fourth. None when the path has three "/" or
 * fewer. The pieces before the name are not compared: the watch patterns
 * and the listing's search already fix their form.
 */
inline std::optional<std::string_view> container_name_from_store_path(std::string_view path)
{
    size_t start = 0;
    for (int piece = 0; piece < 3; ++piece) {
        const size_t slash = path.find('/', start);
        if (slash == std::string_view::npos)
            return std::nullopt;
        start = slash + 1;
    }
    const size_t end = path.find('/', start);
    return std::string_view(path.data() + start,
                            (end == std::string_view::npos ? path.size() : end) - start);
}

/*
 * True when name can stand as one path component: not empty, not "." or
 * "..", no "/". Names go into store paths, LXC's directory and removals
 * unchanged, so anything else could reach outside the container's own.
 */
inline bool container_name_is_component(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

#endif /* ORVO_COMMON_CONTAINER_NAME_H */
