/*
 * container_name.cpp: the container name carried in a store leaf path, and
 * the test that a name stays one directory below the LXC path.
 */
#include "containerd.h"

#include <memory>

namespace {

struct container_strv_free {
    void operator()(char **v) const noexcept { g_strfreev(v); }
};

} // namespace

char *container_name_from_path(const char *path)
{
    if (path == nullptr)
        return nullptr;
    // The pieces before the name are not compared: the watch patterns
    // already fix their form, and the library's listing reads names the
    // same way, so both must agree on this one rule.
    std::unique_ptr<char *, container_strv_free> pieces(g_strsplit(path, "/", -1));
    if (g_strv_length(pieces.get()) <= 3)
        return nullptr;
    return g_strdup(pieces.get()[3]);
}

bool container_name_is_safe(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos;
}
