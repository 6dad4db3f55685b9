// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * orvo.cpp: the framework library's area and network queries.
 *
 * The answers come from the framework key file (ORVO_FRAMEWORK_CONF, else
 * /etc/orvo/framework.conf), read with orvo_keyfile.cpp:
 *
 *   [framework]            network-name, local-area-id, secure-mode
 *   [area NAME]            id, and password where the area has one
 *
 * The file is read afresh by every query, so a changed file is seen at once
 * and no reload call is needed; it is a few lines long. A missing or
 * unreadable file answers as a framework with nothing configured.
 *
 * Strings handed out must outlive any caller, yet each query reads a new
 * copy of the file. They are therefore interned in a list that only grows
 * and is never freed: one copy per distinct text, valid for the life of the
 * process, whatever the file later says.
 */
#include "orvo.h"
#include "orvo_keyfile.h"

#include <cstdlib>
#include <cstring>
#include <pthread.h>

#define ORVO_EXPORT __attribute__((visibility("default")))

namespace {

constexpr const char *ORVO_DEFAULT_CONF = "/etc/orvo/framework.conf";
constexpr std::string_view ORVO_AREA_PREFIX = "area ";
constexpr std::string_view ORVO_FRAMEWORK_GROUP = "framework";
// Longest string value handed out (a name or a password), terminator included.
constexpr std::size_t ORVO_STRING_MAX = 4096;

// The key file, freed when the query ends.
struct orvo_conf {
    orvo_keyfile kf;
    orvo_conf()
    {
        const char *path = std::getenv("ORVO_FRAMEWORK_CONF");
        if (path == nullptr || *path == '\0')
            path = ORVO_DEFAULT_CONF;
        (void)orvo_keyfile_load(path, &kf);
    }
    ~orvo_conf() { orvo_keyfile_clear(&kf); }
    orvo_conf(const orvo_conf &) = delete;
    orvo_conf &operator=(const orvo_conf &) = delete;
};

// One interned text.
struct orvo_interned {
    orvo_interned *next;
    char text[];
};

pthread_mutex_t orvo_intern_lock = PTHREAD_MUTEX_INITIALIZER;
orvo_interned *orvo_intern_list = nullptr;

// A copy of text that lives as long as the process, or null when memory
// ran out.
const char *orvo_intern(const char *text)
{
    (void)pthread_mutex_lock(&orvo_intern_lock);
    const char *found = nullptr;
    for (orvo_interned *i = orvo_intern_list; i != nullptr && found == nullptr; i = i->next) {
        if (std::strcmp(i->text, text) == 0)
            found = i->text;
    }
    if (found == nullptr) {
        const std::size_t size = std::strlen(text) + 1;
        auto *node = static_cast<orvo_interned *>(std::malloc(sizeof(orvo_interned) + size));
        if (node != nullptr) {
            std::memcpy(node->text, text, size);
            node->next = orvo_intern_list;
            orvo_intern_list = node;
            found = node->text;
        }
    }
    (void)pthread_mutex_unlock(&orvo_intern_lock);
    return found;
}

// Reads key of group as an area id: a decimal number in 1..UINT32_MAX, or 0
// when the key is missing or holds anything else.
uint32_t orvo_read_id(const orvo_keyfile &kf, std::string_view group, std::string_view key)
{
    std::int64_t id = 0;
    if (!orvo_keyfile_integer(kf, group, key, 1, UINT32_MAX, &id))
        return 0;
    return static_cast<uint32_t>(id);
}

// The group of area name, written into group (size bytes); false when it
// does not fit.
bool orvo_area_group(const char *name, char *group, std::size_t size)
{
    const std::size_t length = std::strlen(name);
    if (ORVO_AREA_PREFIX.size() + length >= size)
        return false;
    std::memcpy(group, ORVO_AREA_PREFIX.data(), ORVO_AREA_PREFIX.size());
    std::memcpy(group + ORVO_AREA_PREFIX.size(), name, length + 1);
    return true;
}

// Group of the first area whose id is id, or empty when there is none.
std::string_view orvo_group_of_id(const orvo_keyfile &kf, uint32_t id)
{
    if (id == 0)
        return {};
    for (std::size_t i = 0; i < kf.n_groups; i++) {
        const std::string_view group = kf.groups[i];
        if (group.size() <= ORVO_AREA_PREFIX.size() || !group.starts_with(ORVO_AREA_PREFIX))
            continue;
        if (orvo_read_id(kf, group, "id") == id)
            return group;
    }
    return {};
}

// The string of key in group, interned; null when absent or not a string.
const char *orvo_read_string(const orvo_keyfile &kf, std::string_view group, std::string_view key)
{
    char text[ORVO_STRING_MAX];
    if (!orvo_keyfile_string(kf, group, key, text, sizeof text))
        return nullptr;
    return orvo_intern(text);
}

} // namespace

extern "C" ORVO_EXPORT uint32_t orvo_get_area_id_from_name(const char *name)
{
    char group[ORVO_STRING_MAX];
    if (name == nullptr || *name == '\0' || !orvo_area_group(name, group, sizeof group))
        return 0;
    const orvo_conf conf;
    return orvo_read_id(conf.kf, group, "id");
}

extern "C" ORVO_EXPORT uint32_t orvo_get_local_area_id(void)
{
    const orvo_conf conf;
    return orvo_read_id(conf.kf, ORVO_FRAMEWORK_GROUP, "local-area-id");
}

extern "C" ORVO_EXPORT const char *orvo_get_area_name(uint32_t id)
{
    const orvo_conf conf;
    const std::string_view group = orvo_group_of_id(conf.kf, id);
    if (group.empty())
        return nullptr;
    char name[ORVO_STRING_MAX];
    const std::string_view area = orvo_keyfile_sub(group, ORVO_AREA_PREFIX.size());
    if (area.size() >= sizeof name)
        return nullptr;
    std::memcpy(name, area.data(), area.size());
    name[area.size()] = '\0';
    return orvo_intern(name);
}

extern "C" ORVO_EXPORT const char *orvo_get_area_password(uint32_t id)
{
    const orvo_conf conf;
    const std::string_view group = orvo_group_of_id(conf.kf, id);
    if (group.empty())
        return nullptr;
    return orvo_read_string(conf.kf, group, "password");
}

extern "C" ORVO_EXPORT int orvo_get_secure_mode(void)
{
    const orvo_conf conf;
    std::int64_t mode = 0;
    if (!orvo_keyfile_integer(conf.kf, ORVO_FRAMEWORK_GROUP, "secure-mode", INT32_MIN, INT32_MAX,
                              &mode))
        return 0;
    return static_cast<int>(mode);
}

extern "C" ORVO_EXPORT const char *orvo_get_my_network_name(void)
{
    const orvo_conf conf;
    const char *name = orvo_read_string(conf.kf, ORVO_FRAMEWORK_GROUP, "network-name");
    return name != nullptr ? name : orvo_intern("");
}
