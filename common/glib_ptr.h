// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * glib_ptr.h: owners of GLib allocations. Each deleter accepts null.
 */
#ifndef ORVO_COMMON_GLIB_PTR_H
#define ORVO_COMMON_GLIB_PTR_H

#include <memory>

#include <glib.h>

struct glib_free_deleter {
    void operator()(void *p) const noexcept { g_free(p); }
};

struct glib_strv_deleter {
    void operator()(char **v) const noexcept { g_strfreev(v); }
};

struct glib_key_file_deleter {
    void operator()(GKeyFile *k) const noexcept
    {
        if (k != nullptr)
            g_key_file_free(k);
    }
};

/* A string allocated by GLib (g_strdup, g_strdup_printf, g_build_filename...). */
using glib_str_ptr = std::unique_ptr<char, glib_free_deleter>;
/* A null-terminated string vector (g_strsplit...). */
using glib_strv_ptr = std::unique_ptr<char *, glib_strv_deleter>;
using glib_key_file_ptr = std::unique_ptr<GKeyFile, glib_key_file_deleter>;

#endif /* ORVO_COMMON_GLIB_PTR_H */
