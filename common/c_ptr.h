// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * c_ptr.h: owners of what the C library hands out: memory from malloc (or
 * strdup, asprintf, ...) and open FILE streams. Each deleter accepts null.
 */
#ifndef ORVO_COMMON_C_PTR_H
#define ORVO_COMMON_C_PTR_H

#include <cstdio>
#include <cstdlib>
#include <memory>

struct c_free_deleter {
    void operator()(void *p) const noexcept { std::free(p); }
};

/* A string (or any block) allocated with malloc. */
using c_str_ptr = std::unique_ptr<char, c_free_deleter>;

struct c_file_deleter {
    /* A stream opened for reading has nothing to lose on close; writers
     * that must know whether their data reached the file call fclose
     * themselves on release(). */
    void operator()(std::FILE *f) const noexcept
    {
        if (f != nullptr)
            (void)std::fclose(f);
    }
};

using c_file_ptr = std::unique_ptr<std::FILE, c_file_deleter>;

#endif /* ORVO_COMMON_C_PTR_H */
