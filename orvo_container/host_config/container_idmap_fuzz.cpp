// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * Fuzz target: the lxc.idmap entries of a container's LXC configuration.
 * The input is the configuration's text. A map that is taken must give the
 * same root when read again with blank lines and comments around it, and
 * an input without any "lxc.idmap" text can only mean host root.
 */
#include "host_config.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view config(reinterpret_cast<const char *>(data), size);
    container_idmap_root root{7, 7};
    const int result = container_idmap_parse(config, &root);
    if (result < -1 || result > 1)
        std::abort();
    if (result < 0 && (root.uid != 7 || root.gid != 7))
        std::abort();
    if (result == 0 && (root.uid != 0 || root.gid != 0))
        std::abort();
    if (config.find("lxc.idmap") == std::string_view::npos && result != 0)
        std::abort();
    if (result == 1 && (root.uid == static_cast<uid_t>(-1) || root.gid == static_cast<gid_t>(-1)))
        std::abort();
    const std::string padded = "# comment\n\n" + std::string(config) + "\n\n# end\n";
    container_idmap_root again{};
    if (container_idmap_parse(padded, &again) != result)
        std::abort();
    if (result >= 0 && (again.uid != root.uid || again.gid != root.gid))
        std::abort();
    return 0;
}
