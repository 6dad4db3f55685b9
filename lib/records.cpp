// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * records.cpp: container records as a whole: listing, creation, removal,
 * and what LXC and the container directory say about a container.
 *
 * Creation only writes the name leaf (records_request.h, shared with the
 * command); the daemon makes the container and this side waits for LXC to
 * see it, or for the daemon to say that it failed. Removal only prunes the
 * record; the daemon removes the container afterwards.
 */
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include <veldrin.h>

#include "beneath_file.h"
#include "container_status.h"
#include "orvo_container_internal.h"
#include "records_request.h"
#include "unique_fd.h"

namespace {

/* How long creation waits for the daemon, in counted one-second sleeps. */
constexpr int RECORDS_CREATE_WAIT_SECONDS = 30;

int records_path_compare(gconstpointer a, gconstpointer b)
{
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

/* True when the daemon has failed the creation of name since its status
 * file stood at seq_before: no sleep can make the container then. */
bool records_create_failed(const char *name, const container_seq *seq_before)
{
    container_status st;
    return seq_before != nullptr && container_status_read(CONTAINER_STATUS_DIR, name, &st) &&
           container_status_failed_since(st, "create", *seq_before);
}

} // namespace

bool container_wait_defined(const char *name, int seconds, const container_seq *seq_before)
{
    lxc_ref c(lxc_container_new(name, nullptr));
    if (!c)
        return false;
    if (c->is_defined(c.get()))
        return true;
    /* A sleep cut short by a signal does not count, so that a caller's
     * signals cannot shorten the daemon's time to create the container.
     * nanosleep says so itself; sleep() reports 0 seconds left for a sleep
     * cut short in its last second, which would count it. */
    for (int counted = 0; counted < seconds;) {
        const struct timespec one_second = {1, 0};
        if (nanosleep(&one_second, nullptr) == 0)
            ++counted;
        if (c->is_defined(c.get()))
            return true;
        if (records_create_failed(name, seq_before))
            return false;
    }
    return false;
}

GList *orvo_container_list_all(void)
{
    GList *paths = veldrin_search(PATH_CONTAINERS_ROOT);
    paths = g_list_sort(paths, records_path_compare);
    GList *names = nullptr;
    for (GList *p = paths; p != nullptr; p = p->next) {
        if (p->data == nullptr)
            continue;
        const char *path = static_cast<const char *>(p->data);
        std::optional<std::string_view> piece = container_name_from_store_path(path);
        if (!piece)
            continue;
        char *name = strndup(piece->data(), piece->size());
        if (name != nullptr)
            names = g_list_prepend(names, name);
    }
    g_list_free_full(paths, free);
    return g_list_reverse(names);
}

void orvo_container_list_free(GList *list)
{
    g_list_free_full(list, free);
}

int32_t orvo_container_exists(const char *name)
{
    if (name == nullptr || !container_name_is_component(name))
        return 0;
    return container_wait_defined(name, 0, nullptr) ? 1 : 0;
}

int32_t orvo_container_create(const char *name)
{
    c_str_ptr record = path_record(name);
    if (!record)
        return -1;
    /* A failure the daemon told before the request is not this one's. */
    container_status before;
    (void)container_status_read(CONTAINER_STATUS_DIR, name, &before);
    if (!records_request_create(record.get(), name))
        return -1;
    /* A container that never shows up leaves its record: the daemon may
     * still be catching up, and undoing here would race with it. */
    return container_wait_defined(name, RECORDS_CREATE_WAIT_SECONDS, &before.seq) ? 0 : -1;
}

int32_t orvo_container_destroy(const char *name)
{
    c_str_ptr record = path_record(name);
    if (!record)
        return -1;
    return veldrin_prune(record.get()) ? 0 : -1;
}

int32_t orvo_container_autoconfig_exists(const char *name)
{
    const char *lxcpath = path_lxc();
    if (lxcpath == nullptr || name == nullptr || !container_name_is_component(name))
        return 0;
    /* The container can plant links in its flashfs/ (access() would follow
     * one to any host file and say "present"), so the file is looked up
     * beneath LXC's directory with no link followed, and only a regular
     * file counts. LXC's directory itself is the host's setting and may be
     * reached through a link. */
    const unique_fd containers(open(lxcpath, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!containers)
        return 0;
    glib_str_ptr path(g_build_filename(name, "flashfs", ".area_config", nullptr));
    const unique_fd file(beneath_file_find(containers.get(), path.get()));
    return file ? 1 : 0;
}
