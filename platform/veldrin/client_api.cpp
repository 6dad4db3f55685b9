// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * client_api.cpp: libveldrin's reading and writing calls. Each checks its
 * path here, so that a path that can name no leaf never costs a round trip,
 * then makes one synchronous call. On failure errno says why: EINVAL for a
 * bad path, ENOENT for an absent leaf, a socket error when the server
 * cannot be reached, or the error the server answered with.
 */
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "veldrin.h"
#include "client.h"

namespace {

/* record + "/" + leaf, or false (errno EINVAL) when they make no leaf path. */
bool client_api_leaf_path(const char *record, const char *leaf, std::string &path)
{
    if (!record || !leaf) {
        errno = EINVAL;
        return false;
    }
    path.assign(record).append("/").append(leaf);
    if (!path_leaf_valid(path)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

/* A malloc'd copy of the bytes, or null (errno set) when they hold a NUL,
 * which no C string can carry, or memory runs out. */
char *client_api_strdup(const ProtobufCBinaryData &b)
{
    if (memchr(b.data, '\0', b.len)) {
        errno = EBADMSG;
        return nullptr;
    }
    char *s = static_cast<char *>(malloc(b.len + 1));
    if (!s)
        return nullptr;
    memcpy(s, b.data, b.len);
    s[b.len] = '\0';
    return s;
}

bool client_api_set(const char *record, const char *leaf, std::string_view value)
{
    std::string path;
    if (!client_api_leaf_path(record, leaf, path))
        return false;
    if (value.size() > VALUE_MAX_BYTES) {
        errno = E2BIG;
        return false;
    }
    Veldrin__Request req = VELDRIN__REQUEST__INIT;
    req.op = VELDRIN__REQUEST__OP__SET;
    req.has_path = true;
    req.path = pb_bytes(path);
    req.has_value = true;
    req.value = pb_bytes(value);
    return call_request(req) != nullptr;
}

} // namespace

extern "C" {

bool veldrin_init(bool wait)
try {
    /* Waiting has no event to wait on (the server may not even have made
     * its socket yet), so it retries with a growing pause. */
    useconds_t pause = 1000;
    while (!call_ensure()) {
        if (!wait)
            return false;
        usleep(pause);
        if (pause < 200000)
            pause *= 2;
    }
    return true;
} catch (...) {
    errno = client_exception_errno();
    return false;
}

bool veldrin_set_string(const char *record, const char *leaf, const char *value)
try {
    return client_api_set(record, leaf, value ? value : "");
} catch (...) {
    errno = client_exception_errno();
    return false;
}

bool veldrin_set_int(const char *record, const char *leaf, int32_t value)
try {
    char text[16];
    int n = snprintf(text, sizeof text, "%" PRId32, value);
    return client_api_set(record, leaf, std::string_view(text, size_t(n)));
} catch (...) {
    errno = client_exception_errno();
    return false;
}

char *veldrin_get_string(const char *record, const char *leaf)
try {
    std::string path;
    if (!client_api_leaf_path(record, leaf, path))
        return nullptr;
    reply_ptr reply = call_path_request(VELDRIN__REQUEST__OP__GET, path.c_str());
    if (!reply)
        return nullptr;
    if (!reply->has_value) {
        errno = ENOENT;
        return nullptr;
    }
    return client_api_strdup(reply->value);
} catch (...) {
    errno = client_exception_errno();
    return nullptr;
}

int32_t veldrin_get_int(const char *record, const char *leaf)
try {
    char *text = veldrin_get_string(record, leaf);
    if (!text) {
        errno = ERANGE;
        return 0;
    }
    /* The whole value must be one decimal number in range: "12abc", " 1"
     * and "" hold no number (strtoll alone would take the first two). */
    const char *digits = text + (text[0] == '-' || text[0] == '+');
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    bool ok = *digits >= '0' && *digits <= '9' && *end == '\0' && errno == 0 && v >= INT32_MIN &&
              v <= INT32_MAX;
    free(text);
    if (!ok) {
        errno = ERANGE;
        return 0;
    }
    errno = 0;
    return int32_t(v);
} catch (...) {
    errno = ERANGE;
    return 0;
}

GList *veldrin_search(const char *path)
try {
    if (!path || !path_node_valid(path)) {
        errno = EINVAL;
        return nullptr;
    }
    /* The list is built back to front, then turned round. */
    Veldrin__Request req = VELDRIN__REQUEST__INIT;
    req.op = VELDRIN__REQUEST__OP__SEARCH;
    req.has_path = true;
    req.path = pb_bytes(path);
    GList *list = nullptr;
    bool whole = call_listing(req, [&](const Veldrin__Reply &reply) {
        for (size_t i = 0; i < reply.n_paths; i++) {
            char *s = client_api_strdup(reply.paths[i]);
            if (!s)
                return false;
            list = g_list_prepend(list, s);
        }
        return true;
    });
    if (!whole) {
        int err = errno;
        g_list_free_full(list, free);
        errno = err;
        return nullptr;
    }
    errno = 0;
    return g_list_reverse(list);
} catch (...) {
    errno = client_exception_errno();
    return nullptr;
}

bool veldrin_prune(const char *path)
try {
    if (!path || !path_node_valid(path)) {
        errno = EINVAL;
        return false;
    }
    return call_path_request(VELDRIN__REQUEST__OP__PRUNE, path) != nullptr;
} catch (...) {
    errno = client_exception_errno();
    return false;
}

} // extern "C"
