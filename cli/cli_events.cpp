// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_events.cpp: events, a live account of what happens to the
 * containers, one line an event with its time.
 *
 * Two sources: a watch of the configuration store on every leaf of every
 * record (each set, each removal, from any program), and LXC's list of
 * active containers, compared with the last one every quarter of a second,
 * and every 20 ms for two seconds after a change, when starts and stops
 * follow (LXC offers no event stream a program outside a container's
 * monitor can follow for all containers at once). One thread: poll() waits
 * on the store client's notification descriptor with the next LXC look as
 * its timeout.
 *
 * A container in LXC's list is not yet a start: LXC lists it from its
 * first step (STARTING) and through a failed start (ABORTING), and after
 * its stop until its monitor ends (cli_events_seen.cpp). "started" is
 * printed once it is seen RUNNING; one that leaves the list without
 * having run is "start failed", once a wish (the daemon makes several
 * attempts for one), and so is a failure the daemon records.
 *
 * The changes read in one turn and what LXC shows at its end are printed
 * in the order they can have happened: a start after the container's
 * latest "state 1" among those changes, else before them all (a start is
 * never caused by a later change); a stop likewise after its latest
 * "state 0" or removal. A stop already asked for in an earlier turn that
 * LXC shows done before this turn's changes are read is printed before
 * them: a removal that follows a finished stop did not cause it.
 */
#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <lxc/lxccontainer.h>
#include <veldrin.h>

#include "container_name.h"
#include "container_state.h"
#include "container_status.h"
#include "glib_ptr.h"

namespace {

constexpr const char *EVENTS_PATTERN = "/orvo-container/containers/*/*";
constexpr int LXC_LOOK_MS = 250;
constexpr int LXC_LOOK_BUSY_MS = 20;
constexpr auto LXC_BUSY_SPELL = std::chrono::seconds(2);

/* One change of a record's leaf, as read from the store. */
struct leaf_change {
    std::string container;
    std::string leaf;
    std::optional<std::string> value; /* none: removed */
};

/* The watch callback takes no data of its own: the setting it needs, and
 * where it leaves the changes of this turn. */
bool events_json = false;
std::vector<leaf_change> events_pending;
/* Set when standard output could no longer be written. */
bool events_write_failed = false;

/* What a look at LXC saw of each active container (cli_events_seen). */
using lxc_view = std::map<std::string, cli_seen>;

/* What the events process knows of each container between turns. */
struct events_memory {
    lxc_view lxc;                   /* the last look at LXC */
    std::set<std::string> stopping; /* wish read as stop (state 0 or removal) */
    std::set<std::string> failed;   /* "start failed" printed for the current wish */
    std::map<std::string, unsigned long long> failures; /* the daemon's last start failure of
                                                           each, by its number */
};

/* The containers whose start the daemon reports failed since the last
 * look (its status files): its attempts can all fall between two looks at
 * LXC. The first call only learns what is there. */
std::vector<std::string> status_failures(events_memory &memory, bool learn_only)
{
    std::vector<std::string> failed;
    DIR *dir = opendir(CONTAINER_STATUS_DIR);
    if (!dir)
        return failed;
    while (const dirent *e = readdir(dir)) {
        if (!container_status_entry_is_container(e->d_name))
            continue;
        container_status st;
        if (!container_status_read(CONTAINER_STATUS_DIR, e->d_name, &st) ||
            st.failed_work != "start" || st.failed_seq == 0)
            continue;
        unsigned long long &known = memory.failures[e->d_name];
        if (st.failed_seq > known && !learn_only)
            failed.emplace_back(e->d_name);
        known = st.failed_seq;
    }
    closedir(dir);
    return failed;
}

std::string now_iso8601()
{
    GDateTime *now = g_date_time_new_now_utc();
    glib_str_ptr text(g_date_time_format_iso8601(now));
    g_date_time_unref(now);
    return text ? text.get() : "";
}

/* Prints one event: what ("set", "removed", "started", "stopped"), of which
 * container, and for a leaf its name and new value. */
void event_print(std::string_view container, const char *what, std::string_view leaf = {},
                 const char *value = nullptr)
{
    const std::string time = now_iso8601();
    if (events_json) {
        JsonBuilder *b = json_builder_new();
        json_builder_begin_object(b);
        json_builder_set_member_name(b, "time");
        json_builder_add_string_value(b, time.c_str());
        json_builder_set_member_name(b, "container");
        cli_output_json_string(b, container);
        json_builder_set_member_name(b, "event");
        json_builder_add_string_value(b, what);
        if (!leaf.empty()) {
            json_builder_set_member_name(b, "leaf");
            cli_output_json_string(b, leaf);
        }
        if (value) {
            json_builder_set_member_name(b, "value");
            cli_output_json_string(b, value);
        }
        json_builder_end_object(b);
        JsonNode *root = json_builder_get_root(b);
        const std::string text = cli_format_json(root, false);
        json_node_unref(root);
        g_object_unref(b);
        printf("%s\n", text.c_str());
    } else {
        std::string line = time + "  " + cli_format_escape(container) + "  " + what;
        if (!leaf.empty())
            line += " " + cli_format_escape(leaf);
        if (value)
            line += " " + cli_format_escape(value);
        printf("%s\n", line.c_str());
    }
    if (fflush(stdout) != 0)
        events_write_failed = true;
}

bool events_leaf_changed(const char *path, const char *value)
{
    const std::string_view full = path;
    const std::optional<std::string_view> name = container_name_from_store_path(full);
    if (!name)
        return true;
    const size_t leaf_at = static_cast<size_t>(name->data() + name->size() - full.data()) + 1;
    const std::string_view leaf = leaf_at < full.size() ? full.substr(leaf_at) : "";
    leaf_change change{std::string(*name), std::string(leaf), std::nullopt};
    if (value)
        change.value = value;
    events_pending.push_back(std::move(change));
    return true;
}

/* Whether a change may have caused a start (started) or a stop. */
bool events_change_causes(const leaf_change &c, bool started)
{
    if (!c.value)
        return !started;
    return c.leaf == "state" && container_state_is_start(c.value->c_str()) == started;
}

/* How view saw name; null when it was not listed. */
const cli_seen *lxc_seen_in(const lxc_view &view, const std::string &name)
{
    const auto at = view.find(name);
    return at != view.end() ? &at->second : nullptr;
}

/* The containers LXC lists now, each as seen against before. */
lxc_view lxc_look(const lxc_view &before)
{
    lxc_view view;
    lxc_container **objects = nullptr;
    const int n =
        list_active_containers(lxc_get_global_config_item("lxc.lxcpath"), nullptr, &objects);
    for (int i = 0; i < n; i++) {
        lxc_container *c = objects[i];
        const char *word = c->state(c);
        const std::string state = word ? word : "";
        const std::string name = c->name;
        lxc_container_put(c);
        view.emplace(name, cli_events_seen_state(state, lxc_seen_in(before, name)));
    }
    free(objects);
    return view;
}

/* What happened to one container between two looks: "started", "stopped",
 * "start failed", or null for nothing worth a line. */
const char *lxc_transition(const events_memory &memory, const std::string &name,
                           const lxc_view &now)
{
    return cli_events_seen_change(lxc_seen_in(memory.lxc, name), lxc_seen_in(now, name),
                                  memory.failed.count(name) != 0);
}

/* Prints the stops that LXC shows before this turn's changes are read, of
 * containers asked to stop in an earlier turn, and takes them into
 * memory; every other difference waits for the look after the changes. */
void events_look_before(events_memory &memory)
{
    const lxc_view now = lxc_look(memory.lxc);
    std::vector<std::string> stopped;
    for (const auto &[name, seen] : memory.lxc)
        if (seen == cli_seen::running && memory.stopping.count(name) &&
            (!now.count(name) || now.at(name) != cli_seen::running))
            stopped.push_back(name);
    for (const std::string &name : stopped) {
        event_print(name, "stopped");
        if (now.count(name))
            memory.lxc[name] = now.at(name);
        else
            memory.lxc.erase(name);
    }
}

/* Prints the changes of this turn with the starts and stops LXC shows
 * now (memory then follows LXC), each start and stop after the latest
 * change that can have caused it, else before them all. */
void events_flush(events_memory &memory)
{
    const lxc_view now = lxc_look(memory.lxc);
    /* (position in the changes, container, event): printed before the
     * change at that position; the changes' count means after them all. */
    struct lxc_event {
        size_t before;
        std::string name;
        const char *what;
    };
    std::vector<lxc_event> seen;
    const std::vector<std::string> reported = status_failures(memory, false);
    std::set<std::string> names(reported.begin(), reported.end());
    for (const auto &entry : memory.lxc)
        names.insert(entry.first);
    for (const auto &entry : now)
        names.insert(entry.first);
    for (const std::string &name : names) {
        const char *what = lxc_transition(memory, name, now);
        /* The daemon's word counts whatever LXC still lists: after a start
         * that failed at once, its monitor's socket can stay listed as
         * STOPPED for a while, never having shown STARTING to a look. */
        const cli_seen *seen_now = lxc_seen_in(now, name);
        if (!what && std::find(reported.begin(), reported.end(), name) != reported.end() &&
            (!seen_now || *seen_now != cli_seen::running) && !memory.failed.count(name))
            what = "start failed";
        if (!what)
            continue;
        const bool started = std::string_view(what) != "stopped";
        size_t before = 0;
        for (size_t i = 0; i < events_pending.size(); i++)
            if (events_pending[i].container == name &&
                events_change_causes(events_pending[i], started))
                before = i + 1;
        seen.push_back({before, name, what});
    }
    memory.lxc = now;

    std::vector<leaf_change> changes;
    changes.swap(events_pending);
    for (size_t i = 0; i <= changes.size(); i++) {
        for (const lxc_event &e : seen) {
            if (e.before != i)
                continue;
            event_print(e.name, e.what);
            if (std::string_view(e.what) == "start failed")
                memory.failed.insert(e.name);
            else if (std::string_view(e.what) == "started")
                memory.failed.erase(e.name);
        }
        if (i < changes.size()) {
            const leaf_change &c = changes[i];
            event_print(c.container, c.value ? "set" : "removed", c.leaf,
                        c.value ? c.value->c_str() : nullptr);
            /* A new wish may fail again, and is reported again. */
            if (c.leaf == "state") {
                memory.failed.erase(c.container);
                if (c.value && container_state_is_start(c.value->c_str()))
                    memory.stopping.erase(c.container);
                else
                    memory.stopping.insert(c.container);
            } else if (c.leaf == "name" && !c.value) {
                memory.stopping.insert(c.container);
            }
        }
    }
}

} // namespace

cli_status cli_events_run(const cli_request &req)
{
    if (!cli_store_reachable())
        return cli_status::failed;
    events_json = req.json;
    if (!veldrin_watch(EVENTS_PATTERN, events_leaf_changed)) {
        cli_output_error("cannot watch the configuration store at %s: %s",
                         cli_store_socket().c_str(), g_strerror(errno));
        return cli_status::failed;
    }
    events_memory memory;
    memory.lxc = lxc_look({});
    (void)status_failures(memory, true);
    const int notify_fd = veldrin_process(true);
    const cli_signal_holder signals;
    auto busy_until = std::chrono::steady_clock::now();
    while (!events_write_failed) {
        pollfd p[2] = {{notify_fd, POLLIN, 0}, {signals.fd, POLLIN, 0}};
        const bool busy = std::chrono::steady_clock::now() < busy_until;
        const int ready = poll(p, 2, busy ? LXC_LOOK_BUSY_MS : LXC_LOOK_MS);
        if (ready < 0 && errno != EINTR) {
            cli_output_error("cannot wait for events: %s", g_strerror(errno));
            return cli_status::failed;
        }
        /* Interrupted: the end an operator asks for, not a failure. */
        if (ready > 0 && (p[1].revents & POLLIN) && cli_signal_take(signals) != 0)
            return cli_status::ok;
        if (ready > 0 && (p[0].revents & POLLIN)) {
            char byte;
            (void)read(notify_fd, &byte, 1);
            events_look_before(memory);
        }
        /* Every change the client holds already, then one look at LXC. */
        (void)veldrin_process(true);
        if (!events_pending.empty())
            busy_until = std::chrono::steady_clock::now() + LXC_BUSY_SPELL;
        events_flush(memory);
    }
    cli_output_error("cannot write the events: %s", g_strerror(errno));
    return cli_status::failed;
}
