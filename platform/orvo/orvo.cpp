// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * orvo.cpp: the framework library's area and network queries.
 *
 * The answers come from the framework key file (ORVO_FRAMEWORK_CONF, else
 * /etc/orvo/framework.conf):
 *
 *   [framework]            network-name, local-area-id, secure-mode
 *   [area NAME]            id, and password where the area has one
 *
 * The file is read afresh by every query, so a changed file is seen at once
 * and no reload call is needed; it is a few lines long. A missing or
 * unreadable file answers as a framework with nothing configured.
 *
 * Strings handed out must outlive any caller, yet each query reads a new
 * copy of the file. They are therefore interned in a set that only grows and
 * is never freed: one copy per distinct text, valid for the life of the
 * process, whatever the file later says.
 */
#include "orvo.h"

#include <glib.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#define ORVO_EXPORT __attribute__((visibility("default")))

namespace {

constexpr std::string_view orvo_default_conf = "/etc/orvo/framework.conf";
constexpr std::string_view orvo_area_prefix = "area ";
constexpr const char *orvo_framework_group = "framework";

struct KeyFileFree {
    void operator()(GKeyFile *kf) const { g_key_file_free(kf); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

struct GFree {
    void operator()(void *p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree>;

struct StrvFree {
    void operator()(char **v) const { g_strfreev(v); }
};
using Strv = std::unique_ptr<char *, StrvFree>;

// Loads the key file; an empty key file when it cannot be read or parsed.
KeyFile orvo_load()
{
    KeyFile kf(g_key_file_new());
    const char *path = std::getenv("ORVO_FRAMEWORK_CONF");
    if (path == nullptr || *path == '\0')
        path = orvo_default_conf.data();
    if (!g_key_file_load_from_file(kf.get(), path, G_KEY_FILE_NONE, nullptr))
        return KeyFile(g_key_file_new());
    return kf;
}

// Returns a copy of text that lives as long as the process.
const char *orvo_intern(std::string_view text)
{
    static std::mutex lock;
    // Never destroyed: the strings must survive static destructors too.
    static auto *strings = new std::unordered_set<std::string>;
    std::lock_guard guard(lock);
    // Elements of a node-based set keep their address across rehashing.
    return strings->emplace(text).first->c_str();
}

// Reads key of group as an area id: a decimal number in 1..UINT32_MAX, or 0
// when the key is missing or holds anything else.
uint32_t orvo_read_id(GKeyFile *kf, const char *group, const char *key)
{
    GString_ text(g_key_file_get_value(kf, group, key, nullptr));
    if (!text)
        return 0;
    guint64 id = 0;
    if (!g_ascii_string_to_unsigned(g_strstrip(text.get()), 10, 1, UINT32_MAX, &id, nullptr))
        return 0;
    return static_cast<uint32_t>(id);
}

// Name of the area of group, or empty when group is not an area group.
std::string_view orvo_area_of_group(std::string_view group)
{
    if (!group.starts_with(orvo_area_prefix))
        return {};
    return group.substr(orvo_area_prefix.size());
}

// Group of the first area whose id is id, or empty when there is none.
std::string orvo_group_of_id(GKeyFile *kf, uint32_t id)
{
    if (id == 0)
        return {};
    Strv groups(g_key_file_get_groups(kf, nullptr));
    for (char **g = groups.get(); *g != nullptr; g++) {
        if (orvo_area_of_group(*g).empty())
            continue;
        if (orvo_read_id(kf, *g, "id") == id)
            return *g;
    }
    return {};
}

} // namespace

extern "C" ORVO_EXPORT uint32_t orvo_get_area_id_from_name(const char *name)
{
    if (name == nullptr || *name == '\0')
        return 0;
    KeyFile kf = orvo_load();
    const std::string group = std::string(orvo_area_prefix) + name;
    return orvo_read_id(kf.get(), group.c_str(), "id");
}

extern "C" ORVO_EXPORT uint32_t orvo_get_local_area_id(void)
{
    KeyFile kf = orvo_load();
    return orvo_read_id(kf.get(), orvo_framework_group, "local-area-id");
}

extern "C" ORVO_EXPORT const char *orvo_get_area_name(uint32_t id)
{
    KeyFile kf = orvo_load();
    const std::string group = orvo_group_of_id(kf.get(), id);
    if (group.empty())
        return nullptr;
    return orvo_intern(orvo_area_of_group(group));
}

extern "C" ORVO_EXPORT const char *orvo_get_area_password(uint32_t id)
{
    KeyFile kf = orvo_load();
    const std::string group = orvo_group_of_id(kf.get(), id);
    if (group.empty())
        return nullptr;
    GString_ password(g_key_file_get_string(kf.get(), group.c_str(), "password", nullptr));
    if (!password)
        return nullptr;
    return orvo_intern(password.get());
}

extern "C" ORVO_EXPORT int orvo_get_secure_mode(void)
{
    KeyFile kf = orvo_load();
    GString_ text(g_key_file_get_value(kf.get(), orvo_framework_group, "secure-mode", nullptr));
    if (!text)
        return 0;
    gint64 mode = 0;
    if (!g_ascii_string_to_signed(g_strstrip(text.get()), 10, INT32_MIN, INT32_MAX, &mode, nullptr))
        return 0;
    return static_cast<int>(mode);
}

extern "C" ORVO_EXPORT const char *orvo_get_my_network_name(void)
{
    KeyFile kf = orvo_load();
    GString_ name(g_key_file_get_string(kf.get(), orvo_framework_group, "network-name", nullptr));
    return orvo_intern(name ? name.get() : "");
}
