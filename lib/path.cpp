// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * path.cpp: the store and file paths that every operation builds afresh;
 * the library keeps nothing between calls.
 */
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "orvo_container_internal.h"

c_str_ptr path_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *out = nullptr;
    int n = vasprintf(&out, fmt, ap);
    va_end(ap);
    if (n < 0)
        return nullptr;
    return c_str_ptr(out);
}

c_str_ptr path_record(const char *name)
{
    if (name == nullptr || !container_name_is_component(name))
        return nullptr;
    return path_printf("%s%s", PATH_CONTAINERS_ROOT, name);
}

const char *path_lxc(void)
{
    return lxc_get_global_config_item("lxc.lxcpath");
}

glib_str_ptr path_lxc_file(const char *name, const char *rest)
{
    const char *lxcpath = path_lxc();
    if (lxcpath == nullptr || name == nullptr || !container_name_is_component(name))
        return nullptr;
    return glib_str_ptr(g_build_filename(lxcpath, name, rest, nullptr));
}
