/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * orvo_keyfile_compare.h: for the test and the fuzz target only: what GLib
 * and orvo_keyfile make of one key file, key by key, so that the two can be
 * compared. Empty text stands for "no value".
 */
#ifndef ORVO_KEYFILE_COMPARE_H
#define ORVO_KEYFILE_COMPARE_H

#include "glib_ptr.h"
#include "orvo_keyfile.h"

#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// One reading of a key: whether the file loaded, the string value and the
// number values as the framework library takes them.
struct orvo_keyfile_reading {
    bool loaded = false;
    bool has_string = false;
    std::string string;
    bool has_id = false; // 1..UINT32_MAX
    std::int64_t id = 0;
    bool has_mode = false; // INT32_MIN..INT32_MAX
    std::int64_t mode = 0;

    bool operator==(const orvo_keyfile_reading &) const = default;
};

inline orvo_keyfile_reading orvo_keyfile_read_glib(const std::string &text, const char *group,
                                                   const char *key)
{
    orvo_keyfile_reading r;
    const glib_key_file_ptr kf(g_key_file_new());
    r.loaded =
        g_key_file_load_from_data(kf.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr);
    if (!r.loaded)
        return r;
    if (const glib_str_ptr s{g_key_file_get_string(kf.get(), group, key, nullptr)}) {
        r.has_string = std::string(s.get()).size() < 4096;
        r.string = r.has_string ? s.get() : "";
    }
    if (const glib_str_ptr v{g_key_file_get_value(kf.get(), group, key, nullptr)}) {
        guint64 id;
        gint64 mode;
        r.has_id = g_ascii_string_to_unsigned(g_strstrip(v.get()), 10, 1, UINT32_MAX, &id, nullptr);
        r.id = r.has_id ? static_cast<std::int64_t>(id) : 0;
        r.has_mode = g_ascii_string_to_signed(v.get(), 10, INT32_MIN, INT32_MAX, &mode, nullptr);
        r.mode = r.has_mode ? mode : 0;
    }
    return r;
}

inline orvo_keyfile_reading orvo_keyfile_read_own(const std::string &text, const char *group,
                                                  const char *key)
{
    orvo_keyfile_reading r;
    orvo_keyfile kf;
    // The reader takes the text over, as orvo_keyfile_load hands it a
    // malloc'd copy of the file.
    char *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (copy == nullptr)
        return r;
    std::memcpy(copy, text.data(), text.size());
    r.loaded = orvo_keyfile_parse(copy, text.size(), &kf);
    if (r.loaded) {
        char s[4096];
        r.has_string = orvo_keyfile_string(kf, group, key, s, sizeof s);
        r.string = r.has_string ? s : "";
        r.has_id = orvo_keyfile_integer(kf, group, key, 1, UINT32_MAX, &r.id);
        r.id = r.has_id ? r.id : 0;
        r.has_mode = orvo_keyfile_integer(kf, group, key, INT32_MIN, INT32_MAX, &r.mode);
        r.mode = r.has_mode ? r.mode : 0;
    }
    orvo_keyfile_clear(&kf);
    return r;
}

#endif /* ORVO_KEYFILE_COMPARE_H */
