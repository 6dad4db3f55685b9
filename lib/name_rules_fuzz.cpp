// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * name_rules_fuzz.cpp: the rules a container name meets before it reaches a
 * store path, LXC or a file: the validator's, the one-component rule and the
 * name taken from a store path; and that they agree (a name the validator
 * passes is always one path component and makes a record path that gives the
 * same name back).
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orvo_container_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* Names reach the library as C strings: up to the first zero byte. */
    std::string bytes(reinterpret_cast<const char *>(data), size);
    const std::string name(bytes.c_str());

    char *msg = reinterpret_cast<char *>(1);
    int32_t valid = orvo_container_name_validate(name.c_str(), &msg);
    if (valid != 0 && valid != 1)
        abort();
    /* The message is null exactly when valid (or when it could not be
     * allocated), and fits its bound. */
    if (valid == 1 && msg != nullptr)
        abort();
    if (msg != nullptr && strlen(msg) > 119)
        abort();
    free(msg);
    (void)orvo_container_name_validate(name.c_str(), nullptr);

    if (valid == 1) {
        if (!container_name_is_component(name))
            abort();
        c_str_ptr record = path_record(name.c_str());
        if (!record)
            abort();
        std::optional<std::string_view> back = container_name_from_store_path(record.get());
        if (!back || *back != name)
            abort();
    }

    /* A record path is made for one component only. */
    c_str_ptr record = path_record(name.c_str());
    if (record && !container_name_is_component(name.c_str()))
        abort();

    (void)container_name_from_store_path(bytes);
    return 0;
}
