// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_record.cpp: the verbs that make, remove, start and stop a container,
 * and the checks every verb on a container makes first.
 *
 * The library's setters create a leaf for any name, record or not, and the
 * daemon ignores a start for a container LXC does not know: left alone, a
 * typing error would leave a stray record or a wish that nothing acts on.
 * So every verb but create asks for an existing record, and start for a
 * container that LXC has.
 */
#include "cli.h"

#include <orvo_container.h>

#include "c_ptr.h"
#include "records_request.h"

namespace {

constexpr const char *store_refused = "the configuration store refused the change";

} // namespace

bool cli_record_name_check(std::string_view operation, const std::string &name)
{
    char *msg = nullptr;
    if (orvo_container_name_validate(name.c_str(), &msg))
        return true;
    c_str_ptr owned(msg);
    cli_output_error("cannot %.*s container %s: %s", static_cast<int>(operation.size()),
                     operation.data(), name.c_str(), msg ? msg : "Invalid container name");
    for (const std::string &note : cli_name_notes(name))
        cli_output_detail(note);
    return false;
}

bool cli_record_known(const std::string &name)
{
    GList *names = orvo_container_list_all();
    bool found = false;
    for (GList *l = names; l && !found; l = l->next)
        found = name == static_cast<const char *>(l->data);
    orvo_container_list_free(names);
    return found;
}

bool cli_record_require(std::string_view operation, const std::string &name)
{
    if (!cli_record_name_check(operation, name))
        return false;
    if (cli_record_known(name))
        return true;
    if (cli_orphan_is(name)) {
        cli_orphan_refuse(operation, name, false);
        return false;
    }
    cli_output_error("cannot %.*s container %s: no such container",
                     static_cast<int>(operation.size()), operation.data(), name.c_str());
    return false;
}

void cli_record_daemon_down(const cli_request &req, const std::vector<std::string> &names)
{
    const cli_verb verb = req.verb->verb;
    const std::string_view word = verb == cli_verb::autostart ? "start" : req.verb->word;
    const int len = static_cast<int>(word.size());
    if (req.no_wait)
        cli_output_error("orvo_containerd is not running: nothing carries the %s out until it "
                         "runs",
                         names.size() == 1 ? "wish" : "wishes");
    else
        for (const std::string &name : names)
            cli_output_error("cannot %.*s container %s: orvo_containerd is not running", len,
                             word.data(), name.c_str());
    std::string shown;
    for (const std::string &name : names)
        shown += " " + name;
    switch (verb) {
    case cli_verb::destroy:
        /* The record is gone: no pass over the records can find the
         * container again, LXC can remove it. */
        cli_hint("the record is removed and the container is left in LXC; 'orvo-container "
                 "destroy --force" +
                 shown + "' removes it now, stopping it first if it runs");
        return;
    case cli_verb::restart:
        cli_hint("nothing was written; start orvo_containerd ('systemctl start "
                 "orvo_containerd'), then restart again");
        return;
    default:
        cli_hint("the wish is recorded; start orvo_containerd ('systemctl start "
                 "orvo_containerd'), then 'orvo-container apply' carries it out");
        return;
    }
}

bool cli_record_require_lxc(std::string_view operation, const std::string &name)
{
    return cli_store_answers() ? cli_record_require(operation, name)
                               : cli_record_name_check(operation, name);
}

namespace {

/* Default waits, in seconds. A stop covers the daemon's 60 s grace before
 * it forces the container off; a destroy stops at once. */
constexpr int32_t start_timeout_s = 30;
constexpr int32_t stop_timeout_s = 90;
constexpr int32_t destroy_timeout_s = 30;
constexpr int32_t autostart_timeout_s = 60;
constexpr int32_t create_timeout_s = 30;

int32_t timeout_or(const cli_request &req, int32_t fallback)
{
    return req.timeout_s > 0 ? req.timeout_s : fallback;
}

/* Prints "NAME: <what>" for a wish written without waiting. */
void requested(const std::string &name, const char *what)
{
    printf("%s: %s\n", name.c_str(), what);
}

/* Waits for items unless --no-wait; the verb's status. Without the daemon
 * nothing would happen within the wait: that is said at once, with what
 * carries the wish out (cli_record_daemon_down). */
cli_status wait_or_return(const cli_request &req, std::vector<cli_wait_item> items,
                          int32_t fallback_s, bool ok_so_far)
{
    if (items.empty())
        return ok_so_far ? cli_status::ok : cli_status::failed;
    const bool grace = req.verb->verb == cli_verb::autostart;
    if (!(grace ? cli_daemon_wait(cli_daemon_grace_ms) : cli_daemon_running())) {
        std::vector<std::string> names;
        for (const cli_wait_item &item : items)
            names.push_back(item.name);
        cli_record_daemon_down(req, names);
        /* --no-wait promised the record alone, and it is written. */
        return req.no_wait && ok_so_far ? cli_status::ok : cli_status::failed;
    }
    if (req.no_wait)
        return ok_so_far ? cli_status::ok : cli_status::failed;
    bool ok = cli_wait_run(std::move(items), timeout_or(req, fallback_s));
    return ok && ok_so_far ? cli_status::ok : cli_status::failed;
}

/* Writes state 1 of a created container and queues the wait for it (with
 * rewrite, its state is written again while nothing happens); false, with
 * the message printed, when it is not created or the store refuses. */
bool start_one(const cli_request &req, const std::string &name, bool rewrite,
               std::vector<cli_wait_item> &items)
{
    if (!orvo_container_exists(name.c_str())) {
        cli_output_error("cannot start container %s: it has not been created "
                         "(LXC does not know it)",
                         name.c_str());
        cli_hint("make it with 'orvo-container create " + cli_format_escape(name) + "'");
        return false;
    }
    cli_wait_item item = cli_wait_item_new(name, cli_goal::running);
    item.rewrite = rewrite;
    if (orvo_container_state_set(name.c_str(), true) != 0) {
        cli_output_error("cannot start container %s: %s", name.c_str(), store_refused);
        return false;
    }
    if (req.no_wait)
        requested(name, "start requested");
    items.push_back(std::move(item));
    return true;
}

/* Writes the name leaf of a container not yet made (the library's own
 * request, without its wait) and queues the wait for it; false, with the
 * message printed, when the name is refused, the container exists or the
 * store refuses. */
bool create_one(const cli_request &req, const std::string &name, std::vector<cli_wait_item> &items)
{
    if (!cli_record_name_check("create", name))
        return false;
    if (!cli_name_ascii(name)) {
        cli_output_error("cannot create container %s: the name is not plain ASCII", name.c_str());
        cli_output_detail(std::string(cli_name_not_ascii) +
                          " Use ASCII letters and digits, _ and - (2 to 16 bytes, not "
                          "starting with -).");
        return false;
    }
    /* A record whose container LXC lacks is a creation that failed or was
     * cut short: writing the name again is how it is retried. One that LXC
     * is still making (a create that stopped waiting) is waited for again. */
    if (cli_record_known(name) && orvo_container_exists(name.c_str()) && !cli_lxc_creating(name)) {
        cli_output_error("cannot create container %s: it already exists", name.c_str());
        return false;
    }
    cli_wait_item item = cli_wait_item_new(name, cli_goal::created);
    const std::string record = cli_store_record(name);
    if (!records_request_create(record.c_str(), name.c_str())) {
        cli_output_error("cannot create container %s: the configuration store refused the record",
                         name.c_str());
        return false;
    }
    if (req.no_wait)
        requested(name, "creation requested");
    items.push_back(std::move(item));
    return true;
}

} // namespace

bool cli_record_start_one(const cli_request &req, const std::string &name, bool rewrite,
                          std::vector<cli_wait_item> &items)
{
    return start_one(req, name, rewrite, items);
}

cli_status cli_record_create(const cli_request &req)
{
    if (!cli_store_reachable())
        return cli_status::failed;
    bool ok = true;
    std::vector<cli_wait_item> items;
    for (std::string_view arg : req.args)
        if (!create_one(req, std::string(arg), items))
            ok = false;
    return wait_or_return(req, std::move(items), create_timeout_s, ok);
}

cli_status cli_record_destroy(const cli_request &req)
{
    if (!cli_store_reachable())
        return cli_status::failed;
    bool ok = true;
    std::vector<cli_wait_item> items;
    for (std::string_view arg : req.args) {
        const std::string name(arg);
        /* No record to prune: LXC removes it, or nothing does. Its name
         * need not pass the validator, only be one LXC's path holds. */
        if (!cli_record_known(name) && cli_orphan_is(name)) {
            if (!req.force)
                cli_orphan_refuse("destroy", name, true);
            ok = req.force && cli_orphan_destroy(name) && ok;
            continue;
        }
        if (!cli_record_require("destroy", name)) {
            ok = false;
            continue;
        }
        /* The daemon stops a removed container at once and deletes its
         * root file system with it: never on a slip of the keyboard. */
        if (!req.force &&
            (orvo_container_state_running(name.c_str()) == 1 || cli_lxc_state(name) == "RUNNING")) {
            cli_output_error("cannot destroy container %s: it is running (stop it first, or "
                             "use --force)",
                             name.c_str());
            ok = false;
            continue;
        }
        if (orvo_container_destroy(name.c_str()) != 0) {
            cli_output_error("cannot destroy container %s: %s", name.c_str(), store_refused);
            ok = false;
            continue;
        }
        if (req.no_wait)
            requested(name, "removal requested");
        items.push_back(cli_wait_item_new(name, cli_goal::gone));
    }
    return wait_or_return(req, std::move(items), destroy_timeout_s, ok);
}

cli_status cli_record_start(const cli_request &req)
{
    if (!cli_store_reachable())
        return cli_status::failed;
    bool ok = true;
    std::vector<cli_wait_item> items;
    for (std::string_view arg : req.args) {
        const std::string name(arg);
        if (!cli_record_require("start", name) || !start_one(req, name, false, items))
            ok = false;
    }
    return wait_or_return(req, std::move(items), start_timeout_s, ok);
}

cli_status cli_record_stop(const cli_request &req)
{
    if (!cli_store_reachable())
        return cli_status::failed;
    bool ok = true;
    std::vector<cli_wait_item> items;
    for (std::string_view arg : req.args) {
        const std::string name(arg);
        if (!cli_record_require("stop", name)) {
            ok = false;
            continue;
        }
        if (req.force && !cli_stop_now("stop", name)) {
            ok = false;
            continue;
        }
        if (orvo_container_state_set(name.c_str(), false) != 0) {
            cli_output_error("cannot stop container %s: %s", name.c_str(), store_refused);
            ok = false;
            continue;
        }
        /* LXC has stopped it: nothing is left to wait for, the daemon's
         * part included (it finds it stopped). */
        if (req.force) {
            printf("%s: stopped\n", name.c_str());
            continue;
        }
        if (req.no_wait)
            requested(name, "stop requested");
        items.push_back(cli_wait_item_new(name, cli_goal::stopped));
    }
    return wait_or_return(req, std::move(items), stop_timeout_s, ok);
}

cli_status cli_record_autostart(const cli_request &req)
{
    if (!cli_store_reachable())
        return cli_status::failed;
    std::vector<cli_wait_item> items;
    const bool ok = cli_apply_pass(req, true, items);
    return wait_or_return(req, std::move(items), autostart_timeout_s, ok);
}
