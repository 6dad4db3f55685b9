// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * container_result_fuzz.cpp: a work program's result, whatever the pipe
 * held, is decoded without fault or refused, and what decodes encodes back
 * to the same bytes (nothing of it was skipped or guessed).
 */
#include "containerd.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    container_result r;
    if (container_result_decode(bytes, &r) && container_result_encode(r) != bytes)
        abort();
    return 0;
}
