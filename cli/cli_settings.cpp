// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_settings.cpp: get and set, one setting of one container at a time.
 *
 * set checks the value with the library's validator before it writes
 * anything, and shows the validator's own message when the value is
 * refused; the library's setters would store any value unchecked.
 */
#include "cli.h"

#include <cerrno>

#include <unistd.h>

#include <orvo_container.h>

#include "c_ptr.h"

namespace {

constexpr size_t description_max = 128;

cli_status setting_parse(const cli_request &req, cli_setting *setting)
{
    if (cli_format_setting_parse(req.args[1], setting))
        return cli_status::ok;
    cli_output_error("%.*s: unknown setting '%.*s' (description, area-link, bridge-group, "
                     "simulator)",
                     static_cast<int>(req.verb->word.size()), req.verb->word.data(),
                     static_cast<int>(req.args[1].size()), req.args[1].data());
    return cli_status::usage;
}

/* Prints "cannot set <setting> of container <name>: <cause>"; failed. */
cli_status set_refused(cli_setting setting, const std::string &name, const char *cause)
{
    std::string_view word = cli_format_setting_word(setting);
    cli_output_error("cannot set %.*s of container %s: %s", static_cast<int>(word.size()),
                     word.data(), name.c_str(), cause);
    return cli_status::failed;
}

/* Shows a validator's refusal; msg is the validator's message (owned). */
cli_status validator_refused(char *msg, cli_setting setting, const std::string &name)
{
    c_str_ptr owned(msg);
    return set_refused(setting, name, msg ? msg : "invalid value");
}

/* Where the framework library reads its areas: a missing key file makes
 * every area "not exist", which says nothing of the real cause. */
std::string framework_key_file()
{
    const char *env = getenv("ORVO_FRAMEWORK_CONF");
    return env && *env ? env : "/etc/orvo/framework.conf";
}

/* The validator's refusal of an area link, with the missing key file
 * named when that is why no area exists. */
cli_status area_refused(char *msg, const std::string &name)
{
    c_str_ptr owned(msg);
    std::string text = msg ? msg : "invalid value";
    const std::string file = framework_key_file();
    const bool readable = access(file.c_str(), R_OK) == 0;
    if (!readable)
        text += " (cannot read the framework's key file " + file + ": " + g_strerror(errno) + ")";
    set_refused(cli_setting::area_link, name, text.c_str());
    if (readable)
        cli_hint_areas();
    return cli_status::failed;
}

/* Text settings are kept as UTF-8, so that every output of them, JSON
 * included, stays valid. */
bool text_valid(const std::string &value)
{
    return g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr);
}

/* A stored text as plain output shows it. */
void text_print(const char *text)
{
    printf("%s\n", text ? cli_format_escape(text).c_str() : "");
}

} // namespace

cli_status cli_settings_get(const cli_request &req)
{
    cli_setting setting;
    if (cli_status s = setting_parse(req, &setting); s != cli_status::ok)
        return s;
    const std::string name(req.args[0]);
    if (!cli_store_reachable() || !cli_record_require("get", name))
        return cli_status::failed;
    switch (setting) {
    case cli_setting::description: {
        c_str_ptr text(orvo_container_description_get(name.c_str()));
        text_print(text.get());
        break;
    }
    case cli_setting::area_link: {
        c_str_ptr text(orvo_container_arealink_get(name.c_str()));
        text_print(text.get());
        break;
    }
    case cli_setting::bridge_group: {
        int32_t group = orvo_container_bridge_get(name.c_str());
        const std::string invalid = cli_store_bridge_invalid(name, group);
        if (!invalid.empty()) {
            /* What is stored, not an empty line that reads as unset. */
            text_print(invalid.c_str());
            cli_output_error("bridge-group of container %s is invalid: '%s' is not a number "
                             "(taken as none); set it again",
                             name.c_str(), invalid.c_str());
            return cli_status::failed;
        }
        if (group < 0)
            printf("\n");
        else
            printf("%d\n", group);
        break;
    }
    case cli_setting::simulator:
        printf("%s\n", orvo_container_simulator_get(name.c_str()) ? "on" : "off");
        break;
    }
    return cli_status::ok;
}

cli_status cli_settings_set(const cli_request &req)
{
    cli_setting setting;
    if (cli_status s = setting_parse(req, &setting); s != cli_status::ok)
        return s;
    const std::string value(req.args[2]);
    int64_t group = CLI_BRIDGE_NONE;
    bool on = false;
    if (setting == cli_setting::bridge_group && !cli_format_bridge_parse(value, &group)) {
        cli_output_error("set: invalid bridge group '%s' (a number, or none)", value.c_str());
        return cli_status::usage;
    }
    if (setting == cli_setting::simulator && !cli_format_switch_parse(value, &on)) {
        cli_output_error("set: invalid simulator value '%s' (on or off)", value.c_str());
        return cli_status::usage;
    }
    const std::string name(req.args[0]);
    if (!cli_store_reachable() || !cli_record_require("set", name))
        return cli_status::failed;
    if ((setting == cli_setting::description || setting == cli_setting::area_link) &&
        !text_valid(value))
        return set_refused(setting, name, "the text is not valid UTF-8");

    char *msg = nullptr;
    int32_t rc = -1;
    switch (setting) {
    case cli_setting::description:
        if (value.size() > description_max)
            return set_refused(setting, name, "Description is longer than 128 bytes");
        rc = orvo_container_description_set(name.c_str(), value.c_str());
        break;
    case cli_setting::area_link:
        if (!value.empty() && !orvo_container_arealink_validate(value.c_str(), &msg))
            return area_refused(msg, name);
        rc = orvo_container_arealink_set(name.c_str(), value.c_str());
        break;
    case cli_setting::bridge_group:
        /* None clears the group; any number, negative too, is the
         * validator's to judge. */
        if (!(value.empty() || value == "none") &&
            !orvo_container_bridge_validate(static_cast<int32_t>(group), &msg)) {
            validator_refused(msg, setting, name);
            cli_hint_bridge_groups();
            return cli_status::failed;
        }
        rc = orvo_container_bridge_set(name.c_str(), static_cast<int32_t>(group));
        break;
    case cli_setting::simulator:
        rc = orvo_container_simulator_set(name.c_str(), on);
        break;
    }
    if (rc != 0)
        return set_refused(setting, name, "the configuration store refused the change");
    return cli_status::ok;
}
