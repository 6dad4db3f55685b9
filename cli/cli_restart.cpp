// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_restart.cpp: restart, a stop and then a start of each container.
 *
 * The start is written only once LXC shows the container stopped: the
 * daemon takes a start that arrives while its stop is pending as a reason
 * to stop the container at once, and a wait for "running" written before
 * the old instance is gone would report the instance about to die. So
 * restart waits out the clean stop (the daemon forces the container off 60
 * s after asking), and --force stops it now through LXC instead. A
 * container that does not run is simply started, whatever its record said.
 */
#include "cli.h"

#include <orvo_container.h>

namespace {

/* Each phase's own wait, as stop and start have them. */
constexpr int32_t restart_stop_timeout_s = 90;
constexpr int32_t restart_start_timeout_s = 30;

bool stopped(const std::string &name)
{
    const std::string state = cli_lxc_state(name);
    return state.empty() || state == "STOPPED";
}

/* Stops name the way req asks; false, with the message printed, when it
 * cannot be asked. A clean stop's wait is queued in stops; a forced stop
 * is done when this returns. */
bool restart_stop(const cli_request &req, const std::string &name,
                  std::vector<cli_wait_item> &stops)
{
    if (req.force) {
        if (!cli_stop_now("restart", name))
            return false;
        printf("%s: stopped\n", name.c_str());
        return true;
    }
    cli_wait_item item = cli_wait_item_new(name, cli_goal::stopped);
    if (orvo_container_state_set(name.c_str(), false) != 0) {
        cli_output_error("cannot restart container %s: the configuration store refused the "
                         "change",
                         name.c_str());
        return false;
    }
    stops.push_back(std::move(item));
    return true;
}

} // namespace

cli_status cli_restart_run(const cli_request &req)
{
    if (!cli_store_reachable())
        return cli_status::failed;
    /* Without the daemon the stop would be written and the start never
     * follow: nothing is written then. */
    if (!cli_daemon_running()) {
        cli_record_daemon_down(req, std::vector<std::string>(req.args.begin(), req.args.end()));
        return cli_status::failed;
    }
    bool ok = true;
    std::vector<std::string> names;
    std::vector<cli_wait_item> stops;
    for (std::string_view arg : req.args) {
        const std::string name(arg);
        if (!cli_record_require("restart", name)) {
            ok = false;
            continue;
        }
        /* Checked before the stop: a start that cannot follow must not
         * leave the container stopped. */
        if (!orvo_container_exists(name.c_str())) {
            cli_output_error("cannot restart container %s: it has not been created "
                             "(LXC does not know it)",
                             name.c_str());
            cli_hint("make it with 'orvo-container create " + cli_format_escape(name) + "'");
            ok = false;
            continue;
        }
        if (!restart_stop(req, name, stops)) {
            ok = false;
            continue;
        }
        names.push_back(name);
    }
    if (!stops.empty() &&
        !cli_wait_run(std::move(stops), req.timeout_s > 0 ? req.timeout_s : restart_stop_timeout_s))
        ok = false;

    std::vector<cli_wait_item> starts;
    for (const std::string &name : names)
        if (stopped(name) && !cli_record_start_one(req, name, false, starts))
            ok = false;
    if (!starts.empty() &&
        !cli_wait_run(std::move(starts),
                      req.timeout_s > 0 ? req.timeout_s : restart_start_timeout_s))
        ok = false;
    return ok ? cli_status::ok : cli_status::failed;
}
