// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_view.cpp: list and show, what the library knows about the
 * containers put together for people and, with --json, for programs.
 *
 * The wish comes from the configuration store, "created" from LXC and
 * "running" from the kernel's control groups; the three may disagree for a
 * while (the daemon acts after the wish is written), and showing all three
 * is what lets an operator see that.
 */
#include "cli.h"

#include <algorithm>

#include <lxc/lxccontainer.h>
#include <orvo_container.h>

#include "c_ptr.h"
#include "container_status.h"

namespace {

/* How long show measures a running container's processor use. */
constexpr int32_t show_interval_ms = 500;

/* What list and show both report of one container: the wish, whether it
 * is created and whether it runs. */
struct state_info {
    std::string name;
    bool enabled;
    bool defined;
    bool running;
    container_status status;             /* what the daemon tells beyond LXC and the store */
    bool creating;                       /* a creation under way */
    bool incomplete;                     /* a creation cut short */
    bool stopping;                       /* running, its forced stop pending */
    bool orphan;                         /* LXC has it, no record names it (cli_orphan) */
    int64_t root_id = CLI_LXC_NO_CONFIG; /* host id of its root (cli_lxc_root_id) */
};

state_info state_gather(const char *name)
{
    state_info state{name, false, false, false, {}, false, false, false, false};
    state.enabled = orvo_container_state_enabled(name) == 1;
    state.defined = cli_lxc_defined(name);
    state.running = orvo_container_state_running(name) == 1;
    (void)container_status_read(CONTAINER_STATUS_DIR, name, &state.status);
    /* Only a stopped container can have ended by itself; asking LXC of a
     * running one would cost a round trip to its monitor each. */
    if (!state.running)
        cli_wait_note_ended(name, state.enabled, &state.status);
    state.creating = state.status.work == "create" && container_status_work_alive(state.status);
    state.incomplete =
        !state.creating &&
        container_status_incomplete(lxc_get_global_config_item("lxc.lxcpath"), name, state.status);
    state.stopping = state.running && container_status_stop_pending(state.status);
    state.root_id = cli_lxc_root_id(name);
    return state;
}

/* A container's settings, as list --json and show give them. */
struct settings_info {
    std::string description; /* "" when not set */
    std::string area_link;   /* "" when not set */
    int32_t bridge_group;    /* -1 when not set */
    bool simulator;
    std::string bridge_invalid; /* a stored bridge group that is no number */
};

/* What list shows of one container. */
struct list_row {
    state_info state;
    settings_info settings;
};

/* One word for the container's status: what LXC shows, told apart by
 * what the daemon reports (a stop pending its forced stop, the last
 * failure, a creation under way or cut short). */
const char *status_word(const state_info &state)
{
    if (state.orphan)
        return "orphan";
    if (state.creating)
        return "creating";
    if (state.incomplete)
        return "incomplete";
    if (state.running)
        return state.stopping ? "stopping" : "running";
    if (!state.defined)
        return "not created";
    return container_status_has_failure(state.status) ? "failed" : "stopped";
}

std::string string_or_empty(char *text)
{
    c_str_ptr owned(text);
    return text ? std::string(text) : std::string();
}

/* The settings; with description_only, the description alone (what the
 * table shows: every store call is a round trip, a hundred records many). */
settings_info settings_gather(const char *name, bool description_only = false)
{
    settings_info info{string_or_empty(orvo_container_description_get(name)), "", -1, false, ""};
    if (description_only)
        return info;
    info.area_link = string_or_empty(orvo_container_arealink_get(name));
    info.bridge_group = orvo_container_bridge_get(name);
    info.simulator = orvo_container_simulator_get(name) == 1;
    info.bridge_invalid = cli_store_bridge_invalid(name, info.bridge_group);
    return info;
}

std::vector<list_row> list_rows(bool description_only)
{
    std::vector<list_row> rows;
    std::vector<std::string> records;
    GList *names = orvo_container_list_all();
    for (GList *l = names; l; l = l->next)
        records.emplace_back(static_cast<const char *>(l->data));
    orvo_container_list_free(names);
    for (const std::string &name : records)
        rows.push_back(
            {state_gather(name.c_str()), settings_gather(name.c_str(), description_only)});
    /* After the records, so that a script reading the table's records in
     * order is not thrown by them. */
    for (const std::string &name : cli_orphan_list_beside(records)) {
        rows.push_back(
            {state_gather(name.c_str()), settings_gather(name.c_str(), description_only)});
        rows.back().state.orphan = true;
    }
    return rows;
}

void json_optional_text(JsonBuilder *b, const char *member, const std::string &text)
{
    json_builder_set_member_name(b, member);
    if (text.empty())
        json_builder_add_null_value(b);
    else
        cli_output_json_string(b, text);
}

/* The settings' members: description, area_link, bridge_group, simulator. */
void json_settings_members(JsonBuilder *b, const settings_info &settings)
{
    json_optional_text(b, "description", settings.description);
    json_optional_text(b, "area_link", settings.area_link);
    json_builder_set_member_name(b, "bridge_group");
    if (settings.bridge_group >= 0)
        json_builder_add_int_value(b, settings.bridge_group);
    else
        json_builder_add_null_value(b);
    json_builder_set_member_name(b, "simulator");
    json_builder_add_boolean_value(b, settings.simulator);
    /* bridge_group stays what the daemon acts on (none); the stored text
     * is given beside it, so that it is not mistaken for unset. */
    if (!settings.bridge_invalid.empty()) {
        json_builder_set_member_name(b, "bridge_group_invalid");
        cli_output_json_string(b, settings.bridge_invalid);
    }
}

/* The members list and show share: name, enabled, created, running. */
void json_state_members(JsonBuilder *b, const state_info &state)
{
    json_builder_set_member_name(b, "name");
    cli_output_json_string(b, state.name);
    json_builder_set_member_name(b, "enabled");
    json_builder_add_boolean_value(b, state.enabled);
    json_builder_set_member_name(b, "created");
    json_builder_add_boolean_value(b, state.defined);
    json_builder_set_member_name(b, "running");
    json_builder_add_boolean_value(b, state.running);
    json_builder_set_member_name(b, "status");
    json_builder_add_string_value(b, status_word(state));
    json_builder_set_member_name(b, "orphan");
    json_builder_add_boolean_value(b, state.orphan);
    /* Whether its root is the host's: containers made before the template
     * mapped ids keep their configuration. null when LXC has none. */
    json_builder_set_member_name(b, "privileged");
    if (state.root_id == CLI_LXC_NO_CONFIG)
        json_builder_add_null_value(b);
    else
        json_builder_add_boolean_value(b, state.root_id <= 0);
}

/* The daemon's report for show: the forced stop's time while one is
 * pending and the last failure, each null when there is none. */
void json_report_members(JsonBuilder *b, const state_info &state)
{
    const container_status &st = state.status;
    json_builder_set_member_name(b, "forced_stop_at");
    if (state.stopping)
        json_builder_add_string_value(b, cli_format_time(st.stop_due).c_str());
    else
        json_builder_add_null_value(b);
    json_builder_set_member_name(b, "last_failure");
    if (!container_status_has_failure(st)) {
        json_builder_add_null_value(b);
        return;
    }
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "time");
    if (st.failed_at != 0)
        json_builder_add_string_value(b, cli_format_time(st.failed_at).c_str());
    else
        json_builder_add_null_value(b); /* an end no one saw */
    json_builder_set_member_name(b, "work");
    cli_output_json_string(b, st.failed_work);
    json_builder_set_member_name(b, "attempts");
    json_builder_add_int_value(b, st.failed_attempts);
    json_builder_set_member_name(b, "cause");
    cli_output_json_string(b, st.failed_cause);
    json_builder_end_object(b);
}

cli_status list_json(const std::vector<list_row> &rows)
{
    JsonBuilder *b = json_builder_new();
    json_builder_begin_array(b);
    for (const list_row &r : rows) {
        json_builder_begin_object(b);
        json_state_members(b, r.state);
        json_settings_members(b, r.settings);
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    bool ok = cli_output_json(b);
    g_object_unref(b);
    return ok ? cli_status::ok : cli_status::failed;
}

/* A description cut to columns, "..." marking the cut (show gives it
 * whole). */
std::string description_cut(const std::string &description, int columns)
{
    const std::string text = cli_format_escape(description);
    if (cli_format_width(text) <= columns)
        return text;
    return columns > 3 ? cli_format_cut(text, columns - 3) + "..." : "";
}

void list_table(const std::vector<list_row> &rows)
{
    bool orphans = false;
    int width = 4;
    for (const list_row &r : rows)
        width = std::max(width, cli_format_width(cli_format_escape(r.state.name)));
    /* name, wish and status with their gaps; the description gets the rest. */
    const int room = cli_output_columns() - (width + 2 + 8 + 2 + 11 + 2);
    printf("%s  %-8s  %-11s  %s\n", cli_format_pad("NAME", width).c_str(), "WISH", "STATUS",
           "DESCRIPTION");
    for (const list_row &r : rows)
        printf("%s  %-8s  %-11s  %s\n",
               cli_format_pad(cli_format_escape(r.state.name), width).c_str(),
               r.state.orphan    ? "-"
               : r.state.enabled ? "enabled"
                                 : "disabled",
               status_word(r.state), description_cut(r.settings.description, room).c_str());
    for (const list_row &r : rows)
        orphans = orphans || r.state.orphan;
    if (orphans) {
        fflush(stdout);
        cli_hint("an orphan has no record (it was removed while orvo_containerd could not act "
                 "on it): 'orvo-container destroy --force NAME' removes it, 'orvo-container "
                 "create NAME' gives it a record again");
    }
}

/* Everything show reports about one container. */
struct show_info {
    state_info state;
    settings_info settings;
    bool area_config;
    cli_lxc_facts facts;
    bool has_usage;
    orvo_container_stats usage;
};

void show_gather(const char *name, show_info *info)
{
    info->state = state_gather(name);
    info->settings = settings_gather(name);
    info->area_config = orvo_container_autoconfig_exists(name) == 1;
    info->has_usage = false;
    if (!info->state.running)
        return;
    info->facts = cli_lxc_facts_get(name);
    GHashTable *report = orvo_container_report_new(show_interval_ms);
    if (const orvo_container_stats *s = orvo_container_stats_get(report, name)) {
        info->usage = *s;
        info->has_usage = true;
    }
    orvo_container_report_free(report);
}

/* The facts of a running container: pid, uptime_s, serial_number,
 * mac_address (null when unknown) and addresses (an array). */
void json_facts_members(JsonBuilder *b, const cli_lxc_facts &facts)
{
    json_builder_set_member_name(b, "pid");
    if (facts.pid > 0)
        json_builder_add_int_value(b, facts.pid);
    else
        json_builder_add_null_value(b);
    json_builder_set_member_name(b, "uptime_s");
    if (facts.uptime_s >= 0)
        json_builder_add_int_value(b, facts.uptime_s);
    else
        json_builder_add_null_value(b);
    json_optional_text(b, "serial_number", facts.serial_number);
    json_optional_text(b, "mac_address", facts.mac_address);
    json_builder_set_member_name(b, "addresses");
    json_builder_begin_array(b);
    for (const std::string &address : facts.addresses)
        cli_output_json_string(b, address);
    json_builder_end_array(b);
}

/* A text for the plain view: escaped, "-" when unset. */
std::string shown(const std::string &text)
{
    return text.empty() ? "-" : cli_format_escape(text);
}

cli_status show_json(const show_info &info)
{
    JsonBuilder *b = json_builder_new();
    json_builder_begin_object(b);
    json_state_members(b, info.state);
    json_settings_members(b, info.settings);
    json_report_members(b, info.state);
    json_builder_set_member_name(b, "area_config");
    json_builder_add_boolean_value(b, info.area_config);
    json_facts_members(b, info.facts);
    json_builder_set_member_name(b, "usage");
    if (info.has_usage) {
        json_builder_begin_object(b);
        cli_output_json_usage(b, info.usage.cpu_percent, info.usage.cpu_usage_ns,
                              info.usage.memory_bytes, info.usage.kmem_bytes);
        json_builder_end_object(b);
    } else {
        json_builder_add_null_value(b);
    }
    json_builder_end_object(b);
    bool ok = cli_output_json(b);
    g_object_unref(b);
    return ok ? cli_status::ok : cli_status::failed;
}

void show_text(const show_info &info)
{
    const settings_info &set = info.settings;
    printf("Name:           %s\n", cli_format_escape(info.state.name).c_str());
    printf("State:          %s\n", info.state.enabled ? "enabled" : "disabled");
    printf("Status:         %s\n", status_word(info.state));
    if (info.state.root_id == -1 || info.state.root_id == 0)
        printf("Privileged:     yes (its root is the host's root)\n");
    else if (info.state.root_id > 0)
        printf("Privileged:     no (its root is host user %lld)\n",
               static_cast<long long>(info.state.root_id));
    const container_status &st = info.state.status;
    if (info.state.stopping)
        printf("Forced stop:    at %s\n", cli_format_time(st.stop_due).c_str());
    if (container_status_has_failure(st)) {
        printf("Last failure:   %s, %s",
               st.failed_at != 0 ? cli_format_time(st.failed_at).c_str() : "time not known",
               cli_format_escape(st.failed_work).c_str());
        if (st.failed_attempts > 1)
            printf(" (%d attempts)", st.failed_attempts);
        printf("\n");
        for (const std::string &line : cli_format_lines(st.failed_cause))
            printf("                %s\n", cli_format_escape(line).c_str());
    }
    printf("Description:    %s\n", shown(set.description).c_str());
    printf("Area link:      %s\n", shown(set.area_link).c_str());
    if (set.bridge_group >= 0)
        printf("Bridge group:   %d (br%d)\n", set.bridge_group, set.bridge_group);
    else if (!set.bridge_invalid.empty())
        printf("Bridge group:   %s (invalid: not a number; taken as none)\n",
               cli_format_escape(set.bridge_invalid).c_str());
    else
        printf("Bridge group:   -\n");
    printf("Simulator:      %s\n", set.simulator ? "on" : "off");
    printf("Area config:    %s\n", info.area_config ? "present" : "absent");
    const cli_lxc_facts &facts = info.facts;
    if (facts.pid > 0) {
        printf("PID:            %ld\n", facts.pid);
        printf("Uptime:         %s\n",
               facts.uptime_s >= 0 ? cli_format_duration(facts.uptime_s).c_str() : "-");
        printf("Serial number:  %s\n", shown(facts.serial_number).c_str());
        printf("MAC address:    %s\n", shown(facts.mac_address).c_str());
        std::string addresses;
        for (const std::string &a : facts.addresses)
            addresses += (addresses.empty() ? "" : ", ") + cli_format_escape(a);
        printf("Addresses:      %s\n", shown(addresses).c_str());
    }
    if (!info.has_usage)
        return;
    printf("Processor:      %.1f %%\n", cli_format_percent(info.usage.cpu_percent));
    printf("Memory:         %s\n", cli_format_bytes(info.usage.memory_bytes).c_str());
    printf("Kernel memory:  %s\n", cli_format_bytes(info.usage.kmem_bytes).c_str());
}

} // namespace

cli_status cli_view_list(const cli_request &req)
{
    if (!cli_store_reachable())
        return cli_status::failed;
    std::vector<list_row> rows;
    if (req.names) {
        GList *names = orvo_container_list_all();
        for (GList *l = names; l; l = l->next)
            printf("%s\n", cli_format_escape(static_cast<const char *>(l->data)).c_str());
        orvo_container_list_free(names);
        return cli_status::ok;
    }
    if (req.orphans) {
        for (const std::string &name : cli_orphan_list())
            printf("%s\n", cli_format_escape(name).c_str());
        return cli_status::ok;
    }
    rows = list_rows(!req.json);
    if (req.json)
        return list_json(rows);
    list_table(rows);
    return cli_status::ok;
}

cli_status cli_view_show(const cli_request &req)
{
    std::string name(req.args[0]);
    if (!cli_store_reachable() || !cli_record_require("show", name))
        return cli_status::failed;
    show_info info{};
    show_gather(name.c_str(), &info);
    if (req.json)
        return show_json(info);
    show_text(info);
    return cli_status::ok;
}
