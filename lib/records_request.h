/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * records_request.h: asking for a container, the first half of creation:
 * the record's name leaf written (the daemon makes the container when it
 * sees it) and LXC's configuration updater run on a configuration file
 * that is already there. orvo_container_create is this and its wait for
 * LXC; the command makes the same request and then waits in its own loop,
 * which it can end at its --timeout, skip with --no-wait and fill with the
 * daemon's causes, none of which a call blocking for 30 seconds allows.
 * Header-only, as report_cpu.h is, so that the command does not reach for
 * a symbol the library does not export. Not installed.
 */
#ifndef ORVO_RECORDS_REQUEST_H
#define ORVO_RECORDS_REQUEST_H

#include <glib.h>
#include <lxc/lxccontainer.h>
#include <unistd.h>
#include <veldrin.h>

#include "container_name.h"
#include "glib_ptr.h"

/*
 * Runs LXC's configuration updater on a container's config file, which
 * brings a config of an older LXC up to date. Started directly, without a
 * shell, so that nothing in the path is interpreted; its output would land
 * on the caller's terminal, so it goes nowhere, and its outcome is not ours
 * to judge.
 */
inline void records_request_update_config(const char *config)
{
    const char *argv[] = {"/usr/bin/lxc-update-config", "-c", config, nullptr};
    g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr,
                 static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

/*
 * Writes the name leaf of record (name's record path) and, when LXC's
 * config file of the container exists at that moment (an existence test
 * only) and no creation is writing it, runs the updater on it. False, with nothing else done, when name
 * is not one path component or the store refused the write. Does not wait
 * for the daemon.
 */
inline bool records_request_create(const char *record, const char *name)
{
    if (record == nullptr || name == nullptr || !container_name_is_component(name))
        return false;
    if (!veldrin_set_string(record, "name", name))
        return false;
    const char *lxcpath = lxc_get_global_config_item("lxc.lxcpath");
    if (lxcpath == nullptr)
        return true;
    glib_str_ptr config(g_build_filename(lxcpath, name, "config", nullptr));
    /* A config beside LXC's "partial" marker is one a creation is still
     * writing: the daemon may have begun it on the name just written, and
     * the template appends to the file while the updater's sed -i passes
     * rename copies over it, so the template's lines (the id map, the
     * confinement) would be lost. Such a config is new, with nothing to
     * bring up to date. */
    glib_str_ptr partial(g_build_filename(lxcpath, name, "partial", nullptr));
    if (config && partial && access(config.get(), F_OK) == 0 && access(partial.get(), F_OK) != 0)
        records_request_update_config(config.get());
    return true;
}

#endif /* ORVO_RECORDS_REQUEST_H */
