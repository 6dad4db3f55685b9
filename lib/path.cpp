// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * path.cpp: the store and file paths that every operation builds afresh;
 * the library keeps nothing between calls.
 */
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "orvo_container_internal.h"

lib_str path_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *out = nullptr;
    int n = vasprintf(&out, fmt, ap);
    va_end(ap);
    if (n < 0)
        return nullptr;
    return lib_str(out);
}

bool path_name_is_component(const char *name)
{
    return name != nullptr && container_name_is_component(name);
}

lib_str path_record(const char *name)
{
    if (!path_name_is_component(name))
        return nullptr;
    return path_printf("%s%s", path_containers_root, name);
}

const char *path_lxc(void)
{
    return lxc_get_global_config_item("lxc.lxcpath");
}

lib_gstr path_lxc_file(const char *name, const char *rest)
{
    const char *lxcpath = path_lxc();
    if (lxcpath == nullptr || !path_name_is_component(name))
        return nullptr;
    return lib_gstr(g_build_filename(lxcpath, name, rest, nullptr));
}
