// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_apply.cpp: apply, which brings every container to its record's wish
 * in both directions.
 *
 * The daemon acts on changes only and makes no pass over the records when
 * it starts; when it ends it drops the forced stops it had pending. So
 * after every start of the daemon (a boot, a restart, an upgrade) some
 * wishes are nobody's: an enabled container that does not run, a disabled
 * one whose stop was cut short. apply writes each such wish again through
 * the library, so the daemon does the work as for any change: a start with
 * its attempts, a stop with its clean shutdown and its forced stop 60 s
 * later. A record whose container LXC lacks (its creation was asked while
 * the daemon could not act on it) has its name written again first, which
 * the daemon takes as the request to create it; the starts follow once
 * it is made. Containers already as wished are not written to, so that
 * apply changes nothing on a healthy appliance. autostart is the same pass
 * limited to the starts.
 *
 * apply never removes a container that no record names (an orphan): the
 * leftover of a destroy the daemon missed looks the same as every
 * container of a store that lost its records, and removing those would
 * lose their root file systems. It names each orphan and the command that
 * removes it.
 */
#include "cli.h"

#include <algorithm>

#include <orvo_container.h>

#include "records_request.h"

namespace {

/* Long enough for the daemon's forced stop 60 s after the stop request,
 * postponed by the rewrites of the first 10 s. */
constexpr int32_t apply_timeout_s = 90;

/* Asks a running container whose record says disabled to stop, and queues
 * the wait for it. */
bool apply_stop(const cli_request &req, const std::string &name, std::vector<cli_wait_item> &items)
{
    cli_wait_item item = cli_wait_item_new(name, cli_goal::stopped);
    item.rewrite = true;
    if (orvo_container_state_set(name.c_str(), false) != 0) {
        cli_output_error("cannot stop container %s: the configuration store refused the change",
                         name.c_str());
        return false;
    }
    if (req.no_wait)
        printf("%s: stop requested\n", name.c_str());
    items.push_back(std::move(item));
    return true;
}

/* Writes the name leaf again of each record whose container LXC does not
 * have and is not making, and queues the waits for their creation. */
bool apply_creations(const cli_request &req, std::vector<cli_wait_item> &items)
{
    bool ok = true;
    GList *names = orvo_container_list_all();
    for (GList *l = names; l; l = l->next) {
        const std::string name(static_cast<const char *>(l->data));
        if (cli_lxc_defined(name) || cli_lxc_creating(name))
            continue;
        cli_wait_item item = cli_wait_item_new(name, cli_goal::created);
        if (!records_request_create(cli_store_record(name).c_str(), name.c_str())) {
            cli_output_error("cannot create container %s: the configuration store refused the "
                             "record",
                             name.c_str());
            ok = false;
            continue;
        }
        if (req.no_wait)
            printf("%s: creation requested\n", name.c_str());
        items.push_back(std::move(item));
    }
    orvo_container_list_free(names);
    return ok;
}

/* Names every orphan: apply leaves them (see the top of the file). */
void apply_orphans_say()
{
    const std::vector<std::string> orphans = cli_orphan_list();
    for (const std::string &name : orphans)
        cli_output_error("container %s has no record and is left as it is", name.c_str());
    if (orphans.empty())
        return;
    std::string shown;
    for (const std::string &name : orphans)
        shown += " " + name;
    cli_hint("'orvo-container destroy --force" + shown +
             "' removes them through LXC; 'orvo-container create NAME' gives one a record "
             "again");
}

} // namespace

bool cli_apply_pass(const cli_request &req, bool starts_only, std::vector<cli_wait_item> &items,
                    const std::vector<std::string> &skip)
{
    bool ok = true;
    GList *names = orvo_container_list_all();
    for (GList *l = names; l; l = l->next) {
        const std::string name(static_cast<const char *>(l->data));
        if (std::find(skip.begin(), skip.end(), name) != skip.end())
            continue;
        const bool enabled = orvo_container_state_enabled(name.c_str()) == 1;
        if (starts_only && !enabled)
            continue;
        /* autostart writes a running container's start again too: the
         * daemon leaves it alone, and autostart reports it as running. */
        const std::string state = starts_only ? "" : cli_lxc_state(name);
        if (enabled && state != "RUNNING") {
            if (!cli_record_start_one(req, name, true, items))
                ok = false;
        } else if (!enabled && !state.empty() && state != "STOPPED") {
            /* Running, starting or stopping: the wish written again gives it
             * the daemon's clean stop and forced stop, whichever it needs. */
            if (!apply_stop(req, name, items))
                ok = false;
        }
    }
    orvo_container_list_free(names);
    return ok;
}

cli_status cli_apply_run(const cli_request &req)
{
    if (!cli_store_reachable())
        return cli_status::failed;
    /* Nothing would carry a wish out: nothing is written. */
    if (!cli_daemon_wait(cli_daemon_grace_ms)) {
        cli_output_error("cannot apply the records' wishes: orvo_containerd is not running");
        cli_hint("start orvo_containerd ('systemctl start orvo_containerd'), then apply again");
        return cli_status::failed;
    }
    const int32_t timeout_s = req.timeout_s > 0 ? req.timeout_s : apply_timeout_s;
    std::vector<cli_wait_item> creations;
    bool ok = apply_creations(req, creations);
    /* Without the wait the creations are still under way: a start written
     * now would find no container, which the daemon ignores for good. Their
     * starts are left to the next apply. */
    std::vector<std::string> skip;
    if (req.no_wait)
        for (const cli_wait_item &item : creations)
            skip.push_back(item.name);
    else if (!creations.empty())
        ok = cli_wait_run(std::move(creations), timeout_s) && ok;
    std::vector<cli_wait_item> items;
    ok = cli_apply_pass(req, false, items, skip) && ok;
    apply_orphans_say();
    if (req.no_wait || items.empty())
        return ok ? cli_status::ok : cli_status::failed;
    const bool waited = cli_wait_run(std::move(items), timeout_s);
    return ok && waited ? cli_status::ok : cli_status::failed;
}
