// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_events.cpp: events, a live account of what happens to the
 * containers, one line an event with its time.
 *
 * Two sources: a watch of the configuration store on every leaf of every
 * record (each set, each removal, from any program), and LXC's list of
 * active containers, compared with the last one every quarter of a second
 * (LXC offers no event stream a program outside a container's monitor can
 * follow for all containers at once). One thread: poll() waits on the
 * store client's notification descriptor with the next LXC look as its
 * timeout.
 */
#include "cli.h"

#include <cerrno>
#include <set>

#include <poll.h>
#include <unistd.h>

#include <lxc/lxccontainer.h>
#include <veldrin.h>

#include "container_name.h"
#include "glib_ptr.h"

namespace {

constexpr const char *events_pattern = "/orvo-container/containers/*/*";
constexpr int lxc_look_ms = 250;

/* The watch callback takes no data of its own: the one setting it needs. */
bool events_json = false;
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
    event_print(*name, value ? "set" : "removed", leaf, value);
    return true;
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

void lxc_compare(std::set<std::string> &known)
{
    std::set<std::string> now = lxc_active();
    for (const std::string &name : now)
        if (!known.count(name))
            event_print(name, "started");
    for (const std::string &name : known)
        if (!now.count(name))
            event_print(name, "stopped");
    known = std::move(now);
}

} // namespace

cli_status cli_events_run(const cli_request &req)
{
    if (!cli_store_reachable())
        return cli_status::failed;
    events_json = req.json;
    if (!veldrin_watch(events_pattern, events_leaf_changed)) {
        cli_output_error("cannot watch the configuration store at %s: %s",
                         cli_store_socket().c_str(), g_strerror(errno));
        return cli_status::failed;
    }
    std::set<std::string> active = lxc_active();
    const int notify_fd = veldrin_process(true);
    while (!events_write_failed) {
        pollfd p{notify_fd, POLLIN, 0};
        const int ready = poll(&p, notify_fd >= 0 ? 1 : 0, lxc_look_ms);
        if (ready < 0 && errno != EINTR) {
            cli_output_error("cannot wait for events: %s", g_strerror(errno));
            return cli_status::failed;
        }
        if (ready > 0 && (p.revents & POLLIN)) {
            char byte;
            (void)read(notify_fd, &byte, 1);
        }
        /* The store's changes first, on every turn: a change the client
         * holds already was made before this look at LXC, and the start or
         * stop it asks the daemon for shows in LXC only after it. */
        (void)veldrin_process(true);
        lxc_compare(active);
    }
    cli_output_error("cannot write the events: %s", g_strerror(errno));
    return cli_status::failed;
}
