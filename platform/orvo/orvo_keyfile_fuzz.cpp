// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * Fuzz target: the framework key file's reader, against GLib's. The input
 * is a key file; each of a few group and key names must read alike.
 */
#include "orvo_keyfile_compare.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    static const char *const probes[][2] = {
        {"framework", "network-name"},
        {"framework", "secure-mode"},
        {"area core", "id"},
        {"area core", "password"},
        {"g", "k"},
    };
    for (const auto &probe : probes) {
        if (!(orvo_keyfile_read_own(text, probe[0], probe[1]) ==
              orvo_keyfile_read_glib(text, probe[0], probe[1])))
            std::abort();
    }
    return 0;
}
