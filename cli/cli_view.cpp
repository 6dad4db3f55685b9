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

#include <orvo_container.h>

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
};

state_info state_gather(const char *name)
{
    state_info state{name, false, false, false};
    state.enabled = orvo_container_state_enabled(name) == 1;
    state.defined = orvo_container_exists(name) == 1;
    state.running = orvo_container_state_running(name) == 1;
    return state;
}

/* What list shows of one container. */
struct list_row {
    state_info state;
    std::string description; /* "" when not set */
};

const char *status_word(const state_info &state)
{
    if (state.running)
        return "running";
    return state.defined ? "stopped" : "not created";
}

std::string string_or_empty(char *text)
{
    cli_cstr owned(text);
    return text ? std::string(text) : std::string();
}

std::vector<list_row> list_rows()
{
    std::vector<list_row> rows;
    GList *names = orvo_container_list_all();
    for (GList *l = names; l; l = l->next) {
        const char *name = static_cast<const char *>(l->data);
        state_info state = state_gather(name);
        rows.push_back({std::move(state), string_or_empty(orvo_container_description_get(name))});
    }
    orvo_container_list_free(names);
    return rows;
}

/* The members list and show share: name, enabled, created, running. */
void json_state_members(JsonBuilder *b, const state_info &state)
{
    json_builder_set_member_name(b, "name");
    json_builder_add_string_value(b, state.name.c_str());
    json_builder_set_member_name(b, "enabled");
    json_builder_add_boolean_value(b, state.enabled);
    json_builder_set_member_name(b, "created");
    json_builder_add_boolean_value(b, state.defined);
    json_builder_set_member_name(b, "running");
    json_builder_add_boolean_value(b, state.running);
}

cli_status list_json(const std::vector<list_row> &rows)
{
    JsonBuilder *b = json_builder_new();
    json_builder_begin_array(b);
    for (const list_row &r : rows) {
        json_builder_begin_object(b);
        json_state_members(b, r.state);
        json_builder_set_member_name(b, "description");
        if (r.description.empty())
            json_builder_add_null_value(b);
        else
            json_builder_add_string_value(b, r.description.c_str());
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    bool ok = cli_output_json(b);
    g_object_unref(b);
    return ok ? cli_status::ok : cli_status::failed;
}

void list_table(const std::vector<list_row> &rows)
{
    int width = 4;
    for (const list_row &r : rows)
        width = std::max(width, static_cast<int>(r.state.name.size()));
    printf("%-*s  %-8s  %-11s  %s\n", width, "NAME", "WISH", "STATUS", "DESCRIPTION");
    for (const list_row &r : rows)
        printf("%-*s  %-8s  %-11s  %s\n", width, r.state.name.c_str(),
               r.state.enabled ? "enabled" : "disabled", status_word(r.state),
               r.description.c_str());
}

/* Everything show reports about one container. */
struct show_info {
    state_info state;
    cli_cstr description;
    cli_cstr area_link;
    int32_t bridge_group;
    bool simulator;
    bool area_config;
    bool has_usage;
    orvo_container_stats usage;
};

/* A string setting: unset when absent or empty, as the library may hand
 * out either. */
bool is_set(const cli_cstr &text)
{
    return text.get() && text.get()[0] != '\0';
}

void show_gather(const char *name, show_info *info)
{
    info->state = state_gather(name);
    info->description.ptr = orvo_container_description_get(name);
    info->area_link.ptr = orvo_container_arealink_get(name);
    info->bridge_group = orvo_container_bridge_get(name);
    info->simulator = orvo_container_simulator_get(name) == 1;
    info->area_config = orvo_container_autoconfig_exists(name) == 1;
    info->has_usage = false;
    if (!info->state.running)
        return;
    GHashTable *report = orvo_container_report_new(show_interval_ms);
    if (const orvo_container_stats *s = orvo_container_stats_get(report, name)) {
        info->usage = *s;
        info->has_usage = true;
    }
    orvo_container_report_free(report);
}

void json_optional_string(JsonBuilder *b, const char *member, const cli_cstr &text)
{
    json_builder_set_member_name(b, member);
    if (is_set(text))
        json_builder_add_string_value(b, text.get());
    else
        json_builder_add_null_value(b);
}

cli_status show_json(const show_info &info)
{
    JsonBuilder *b = json_builder_new();
    json_builder_begin_object(b);
    json_state_members(b, info.state);
    json_optional_string(b, "description", info.description);
    json_optional_string(b, "area_link", info.area_link);
    json_builder_set_member_name(b, "bridge_group");
    if (info.bridge_group >= 0)
        json_builder_add_int_value(b, info.bridge_group);
    else
        json_builder_add_null_value(b);
    json_builder_set_member_name(b, "simulator");
    json_builder_add_boolean_value(b, info.simulator);
    json_builder_set_member_name(b, "area_config");
    json_builder_add_boolean_value(b, info.area_config);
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
    printf("Name:           %s\n", info.state.name.c_str());
    printf("State:          %s\n", info.state.enabled ? "enabled" : "disabled");
    printf("Status:         %s\n", status_word(info.state));
    printf("Description:    %s\n", is_set(info.description) ? info.description.get() : "-");
    printf("Area link:      %s\n", is_set(info.area_link) ? info.area_link.get() : "-");
    if (info.bridge_group >= 0)
        printf("Bridge group:   %d (br%d)\n", info.bridge_group, info.bridge_group);
    else
        printf("Bridge group:   -\n");
    printf("Simulator:      %s\n", info.simulator ? "on" : "off");
    printf("Area config:    %s\n", info.area_config ? "present" : "absent");
    if (!info.has_usage)
        return;
    printf("Processor:      %.1f %%\n", static_cast<double>(info.usage.cpu_percent));
    printf("Memory:         %s\n", cli_format_bytes(info.usage.memory_bytes).c_str());
    printf("Kernel memory:  %s\n", cli_format_bytes(info.usage.kmem_bytes).c_str());
}

} // namespace

cli_status cli_view_list(const cli_request &req)
{
    std::vector<list_row> rows;
    if (req.names) {
        GList *names = orvo_container_list_all();
        for (GList *l = names; l; l = l->next)
            printf("%s\n", static_cast<const char *>(l->data));
        orvo_container_list_free(names);
        return cli_status::ok;
    }
    rows = list_rows();
    if (req.json)
        return list_json(rows);
    list_table(rows);
    return cli_status::ok;
}

cli_status cli_view_show(const cli_request &req)
{
    std::string name(req.args[0]);
    if (!cli_record_require("show", name))
        return cli_status::failed;
    show_info info{};
    show_gather(name.c_str(), &info);
    if (req.json)
        return show_json(info);
    show_text(info);
    return cli_status::ok;
}
