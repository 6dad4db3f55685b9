// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_orphan.cpp: containers that LXC has in its path and no record names.
 *
 * The daemon removes a container when its record goes. A record pruned
 * while the daemon was stopped or killed leaves the container behind with
 * nothing that says it exists: the verbs on records do not see it and the
 * daemon never acts on it again. So list shows such orphans, the verbs on
 * one container say what it is and what to do, and destroy --force
 * removes it through LXC, stopped first if it runs: there is no record to
 * prune and no work of the daemon's to wait for.
 *
 * The names come from the LXC path's directory, where anything may have
 * been put: only a directory whose name is one path component and that
 * holds an LXC configuration or LXC's "partial" marker counts
 * (cli_orphan_scan), and a name typed on the command line is an orphan
 * only when it is exactly one of those.
 */
#include "cli.h"

#include <algorithm>

#include <lxc/lxccontainer.h>
#include <orvo_container.h>

#include "container_name.h"
#include "container_status.h"
#include "lxc_ref.h"

std::vector<std::string> cli_orphan_list()
{
    std::vector<std::string> records;
    GList *names = orvo_container_list_all();
    for (GList *l = names; l; l = l->next)
        records.emplace_back(static_cast<const char *>(l->data));
    orvo_container_list_free(names);
    return cli_orphan_list_beside(records);
}

std::vector<std::string> cli_orphan_list_beside(const std::vector<std::string> &records)
{
    const char *lxcpath = lxc_get_global_config_item("lxc.lxcpath");
    if (lxcpath == nullptr)
        return {};
    std::vector<std::string> orphans = cli_orphan_scan(lxcpath, records);
    /* One the daemon is removing (its record just pruned) or making is its
     * work under way, not an orphan. */
    std::erase_if(orphans, [](const std::string &name) {
        container_status st;
        return container_status_read(CONTAINER_STATUS_DIR, name, &st) &&
               container_status_work_alive(st);
    });
    return orphans;
}

bool cli_orphan_is(const std::string &name)
{
    if (!container_name_is_component(name))
        return false;
    const std::vector<std::string> orphans = cli_orphan_list();
    return std::find(orphans.begin(), orphans.end(), name) != orphans.end();
}

void cli_orphan_refuse(std::string_view operation, const std::string &name, bool destroying)
{
    cli_output_error("cannot %.*s container %s: it has no record (LXC has it, but its record "
                     "was removed while orvo_containerd could not act on it)",
                     static_cast<int>(operation.size()), operation.data(), name.c_str());
    /* cli_hint escapes what it prints: the name goes in as it is. */
    const std::string &shown = name;
    if (destroying)
        cli_hint("'orvo-container destroy --force " + shown +
                 "' removes it through LXC, stopping it first if it runs");
    else
        cli_hint("remove it with 'orvo-container destroy --force " + shown +
                 "', or give it a record again with 'orvo-container create " + shown + "'");
}

bool cli_orphan_destroy(const std::string &name)
{
    lxc_ref c(lxc_container_new(name.c_str(), nullptr));
    if (!c || !c->is_defined(c.get())) {
        /* Only LXC's "partial" marker: a creation cut short before LXC
         * wrote the configuration, which LXC's destroy will not take. */
        const char *lxcpath = lxc_get_global_config_item("lxc.lxcpath");
        cli_output_error("cannot destroy container %s: LXC does not take it as a container "
                         "(it has no configuration: its creation was cut short)",
                         name.c_str());
        cli_hint("remove its directory " + std::string(lxcpath ? lxcpath : "") + "/" + name +
                 " by hand");
        return false;
    }
    if (c->is_running(c.get()) && !cli_stop_now("destroy", name))
        return false;
    if (!c->destroy(c.get())) {
        cli_output_error("cannot destroy container %s: LXC could not remove it%s%s", name.c_str(),
                         c->error_string ? ": " : "", c->error_string ? c->error_string : "");
        return false;
    }
    printf("%s: destroyed\n", cli_format_escape(name).c_str());
    return true;
}
