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
 * later. Containers already as wished are not written to, so that apply
 * changes nothing on a healthy appliance. autostart is the same pass
 * limited to the starts.
 */
#include "cli.h"

#include <orvo_container.h>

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

} // namespace

bool cli_apply_pass(const cli_request &req, bool starts_only, std::vector<cli_wait_item> &items)
{
    bool ok = true;
    GList *names = orvo_container_list_all();
    for (GList *l = names; l; l = l->next) {
        const std::string name(static_cast<const char *>(l->data));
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
    std::vector<cli_wait_item> items;
    const bool ok = cli_apply_pass(req, false, items);
    if (req.no_wait || items.empty())
        return ok ? cli_status::ok : cli_status::failed;
    const bool waited =
        cli_wait_run(std::move(items), req.timeout_s > 0 ? req.timeout_s : apply_timeout_s);
    return ok && waited ? cli_status::ok : cli_status::failed;
}
