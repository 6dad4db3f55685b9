// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * container_lifecycle.cpp: a record's name leaf decides whether its LXC
 * container exists. Written, the container is made from the appliance's
 * template if LXC does not know it; deleted, the container is stopped at
 * once and its directory removed. LXC's own destroy is not used: a record
 * may be pruned while its container still runs or is half made, and
 * deleting the directory removes it in every such state.
 */
#include "containerd.h"

#include <syslog.h>
#include <sys/wait.h>

#include "container_name.h"

namespace {

constexpr const char *CONTAINER_TEMPLATE = "/usr/bin/orvo_container_template";
constexpr const char *CONTAINER_RM = "/bin/rm";

// Seconds a removal waits for the container to be reported stopped before
// its directory is deleted all the same.
constexpr int CONTAINER_REMOVE_STOP_WAIT = 1;

} // namespace

bool container_name_change(const char *path, const char *value)
{
    glib_str_ptr name(container_name_from_path(path));
    if (!name)
        return true;
    CONTAINER_TRACE("container_name_change", 381, "container=%s value=%s", name.get(), value);

    if (value == nullptr)
        container_remove(name.get());
    else
        container_create(name.get());
    return true;
}

void container_create(const char *name)
{
    // Such a name would make LXC build the container outside its own
    // directory; refuse it rather than trust the path's origin.
    if (name == nullptr || !container_name_is_component(name)) {
        syslog(LOG_ERR, "Failed to create container %s", name != nullptr ? name : "");
        return;
    }
    CONTAINER_TRACE("container_create", 110, "container=%s", name);

    lxc_ref c(container_open(name));
    if (!c)
        return;
    if (c->is_defined(c.get()))
        return;

    // A fresh appliance may not have the LXC path yet; create decides
    // whether what follows was enough, so neither result is checked here.
    const char *lxcpath = lxc_get_global_config_item("lxc.lxcpath");
    if (lxcpath != nullptr)
        (void)g_mkdir_with_parents(lxcpath, 0755);
    (void)c->load_config(c.get(), nullptr);

    if (!c->create(c.get(), CONTAINER_TEMPLATE, nullptr, nullptr, LXC_CREATE_QUIET, nullptr)) {
        CONTAINER_TRACE("container_create", 119, "lxc: %s", c->error_string);
        syslog(LOG_ERR, "Failed to create container %s", name);
    }
}

void container_remove(const char *name)
{
    // The directory below is handed to "rm -rf": only a name that is one
    // plain component can be allowed to reach it.
    if (name == nullptr || !container_name_is_component(name)) {
        syslog(LOG_ERR, "Failed to destroy container %s ", name != nullptr ? name : "");
        return;
    }

    lxc_ref c(container_open(name));
    if (!c)
        return;
    if (!c->is_defined(c.get()))
        return;

    const char *lxcpath = lxc_get_global_config_item("lxc.lxcpath");
    glib_str_ptr dir(lxcpath != nullptr ? g_build_path("/", lxcpath, name, nullptr) : nullptr);
    if (!dir) {
        syslog(LOG_ERR, "Failed to destroy container %s ", name);
        return;
    }

    // The directory goes whether or not the container stopped in time.
    (void)c->stop(c.get());
    (void)c->wait(c.get(), "STOPPED", CONTAINER_REMOVE_STOP_WAIT);

    const char *argv[] = {CONTAINER_RM, "-rf", dir.get(), nullptr};
    gint status = 0;
    GError *error = nullptr;
    const gboolean ran = g_spawn_sync(
        nullptr, const_cast<gchar **>(argv), nullptr,
        static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
        nullptr, nullptr, nullptr, &status, &error);
    g_clear_error(&error);
    // rm reports files it could not delete through its exit code, which
    // the removal accepts; only a run that never happened or was killed fails.
    if (!ran || !WIFEXITED(status))
        syslog(LOG_ERR, "Failed to destroy container %s ", name);
}
