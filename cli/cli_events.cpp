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
 * The changes read in one turn and what LXC shows at its end are printed
 * in the order they can have happened: a start after the container's
 * latest "state 1" among those changes, else before them all (a start is
 * never caused by a later change); a stop likewise after its latest
 * "state 0" or removal.
 */
#include "cli.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <lxc/lxccontainer.h>
#include <veldrin.h>

#include "container_name.h"
#include "container_state.h"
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
        JsonGenerator *gen = json_generator_new();
        JsonNode *root = json_builder_get_root(b);
        json_generator_set_root(gen, root);
        glib_str_ptr text(json_generator_to_data(gen, nullptr));
        json_node_unref(root);
        g_object_unref(gen);
        g_object_unref(b);
        printf("%s\n", text.get());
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

/* The containers LXC has running now. */
std::set<std::string> lxc_active()
{
    std::set<std::string> active;
    char **names = nullptr;
    const int n =
        list_active_containers(lxc_get_global_config_item("lxc.lxcpath"), &names, nullptr);
    for (int i = 0; i < n; i++) {
        active.emplace(names[i]);
        free(names[i]);
    }
    free(names);
    return active;
}

/* Prints the changes of this turn with the starts and stops LXC shows
 * now (against known, which then follows LXC), each start and stop after
 * the latest change that can have caused it, else before them all. */
void events_flush(std::set<std::string> &known)
{
    std::set<std::string> now = lxc_active();
    /* (position in the changes, container, started): printed before the
     * change at that position; the changes' count means after them all. */
    struct lxc_event {
        size_t before;
        std::string name;
        bool started;
    };
    std::vector<lxc_event> seen;
    auto place = [&](const std::string &name, bool started) {
        size_t before = 0;
        for (size_t i = 0; i < events_pending.size(); i++)
            if (events_pending[i].container == name &&
                events_change_causes(events_pending[i], started))
                before = i + 1;
        seen.push_back({before, name, started});
    };
    for (const std::string &name : now)
        if (!known.count(name))
            place(name, true);
    for (const std::string &name : known)
        if (!now.count(name))
            place(name, false);
    known = std::move(now);

    std::vector<leaf_change> changes;
    changes.swap(events_pending);
    for (size_t i = 0; i <= changes.size(); i++) {
        for (const lxc_event &e : seen)
            if (e.before == i)
                event_print(e.name, e.started ? "started" : "stopped");
        if (i < changes.size()) {
            const leaf_change &c = changes[i];
            event_print(c.container, c.value ? "set" : "removed", c.leaf,
                        c.value ? c.value->c_str() : nullptr);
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
    std::set<std::string> active = lxc_active();
    const int notify_fd = veldrin_process(true);
    auto busy_until = std::chrono::steady_clock::now();
    while (!events_write_failed) {
        pollfd p{notify_fd, POLLIN, 0};
        const bool busy = std::chrono::steady_clock::now() < busy_until;
        const int ready = poll(&p, notify_fd >= 0 ? 1 : 0, busy ? LXC_LOOK_BUSY_MS : LXC_LOOK_MS);
        if (ready < 0 && errno != EINTR) {
            cli_output_error("cannot wait for events: %s", g_strerror(errno));
            return cli_status::failed;
        }
        if (ready > 0 && (p.revents & POLLIN)) {
            char byte;
            (void)read(notify_fd, &byte, 1);
        }
        /* Every change the client holds already, then one look at LXC. */
        (void)veldrin_process(true);
        if (!events_pending.empty())
            busy_until = std::chrono::steady_clock::now() + LXC_BUSY_SPELL;
        events_flush(active);
    }
    cli_output_error("cannot write the events: %s", g_strerror(errno));
    return cli_status::failed;
}
