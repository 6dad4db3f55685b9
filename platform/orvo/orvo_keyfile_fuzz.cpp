// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * Fuzz target: the framework key file's reader, against GLib's. The input
 * is a key file; each of a few group and key names must read alike.
 */
#include "orvo_keyfile_compare.h"

#include <cstdlib>

namespace {

// Whether a key of text names a locale with bytes beyond ASCII, where GLib
// goes by Unicode's letters and the reader keeps to ASCII on purpose.
bool orvo_keyfile_fuzz_wide_locale(const std::string &text)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        const std::size_t equals = line.find('=');
        const std::size_t bracket = line.find('[');
        if (equals != std::string::npos && bracket != std::string::npos && bracket < equals) {
            for (std::size_t i = bracket; i < equals; i++) {
                if (static_cast<unsigned char>(line[i]) >= 0x80)
                    return true;
            }
        }
        start = end + 1;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    if (orvo_keyfile_fuzz_wide_locale(text))
        return 0;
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
