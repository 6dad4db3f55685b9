// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_hint.cpp: what an operator can do next, printed after a message
 * that would otherwise leave them stuck. The messages themselves stay
 * as the library and the store client word them; a hint is one more line
 * ("    Hint: ..."), never a change of theirs.
 */
#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <net/if.h>

#include <orvo_container.h>

namespace {

/* Where the framework library reads its areas. */
std::string framework_key_file()
{
    const char *env = getenv("ORVO_FRAMEWORK_CONF");
    return env && *env ? env : "/etc/orvo/framework.conf";
}

std::string joined(const std::vector<std::string> &words)
{
    std::string out;
    for (const std::string &w : words)
        out += (out.empty() ? "" : ", ") + w;
    return out;
}

} // namespace

void cli_hint(std::string_view text)
{
    cli_output_detail("Hint: " + std::string(text));
}

void cli_hint_store()
{
    cli_hint("the configuration store is served by veldrind; check it with "
             "'systemctl status veldrind'");
}

void cli_hint_bridge_groups()
{
    /* The interfaces of this process's network namespace, the one the
     * validator asks: /sys/class/net shows those of the namespace that
     * mounted it. */
    std::vector<std::string> groups;
    struct if_nameindex *interfaces = if_nameindex();
    for (const struct if_nameindex *i = interfaces; i && i->if_index != 0; i++) {
        int64_t n = 0;
        const std::string_view name = i->if_name;
        if (name.substr(0, 2) != "br" || !cli_format_bridge_parse(name.substr(2), &n) || n < 0)
            continue;
        char *msg = nullptr;
        if (orvo_container_bridge_validate(static_cast<int32_t>(n), &msg))
            groups.push_back(std::to_string(n));
        free(msg);
    }
    if (interfaces)
        if_freenameindex(interfaces);
    std::sort(groups.begin(), groups.end(), [](const std::string &a, const std::string &b) {
        return std::stoll(a) < std::stoll(b);
    });
    if (groups.empty())
        cli_hint("no host bridge brN exists; make one (ip link add br0 type bridge), or use none");
    else
        cli_hint("the bridge groups of this host: " + joined(groups) + ", or none");
}

void cli_hint_areas()
{
    GKeyFile *file = g_key_file_new();
    std::vector<std::string> areas;
    if (g_key_file_load_from_file(file, framework_key_file().c_str(), G_KEY_FILE_NONE, nullptr)) {
        gchar **groups = g_key_file_get_groups(file, nullptr);
        for (gchar **g = groups; g && *g; g++) {
            const std::string_view group = *g;
            if (group.substr(0, 5) != "area ")
                continue;
            const std::string area(group.substr(5));
            char *msg = nullptr;
            if (orvo_container_arealink_validate(area.c_str(), &msg))
                areas.push_back(area);
            free(msg);
        }
        g_strfreev(groups);
    }
    g_key_file_free(file);
    if (areas.empty())
        cli_hint("no area can be linked on this appliance; \"\" clears the link");
    else
        cli_hint("the areas that can be linked: " + joined(areas) + "; \"\" clears the link");
}
