// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * store_position_fuzz.cpp: the daemon's positions file, whatever it holds,
 * is parsed without fault, and what parses formats back to the same text.
 */
#include "containerd.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    store_position p[5];
    if (store_position_parse(text, p) && store_position_format(p) != text)
        abort();
    return 0;
}
