// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_stop_now.cpp: a stop that does not wait for the container's consent.
 *
 * The daemon's stop asks the container to halt and forces it off only 60 s
 * later; an operator facing a hung container wants it off now. That is the
 * one change this command makes through LXC itself: the record's wish is
 * still written afterwards by the caller, so that the daemon, the record
 * and LXC agree once the verb is done. Writing the wish first would make
 * the daemon ask for a clean shutdown and arm a forced stop for a container
 * that is about to be gone.
 */
#include "cli.h"

#include <lxc/lxccontainer.h>

#include "lxc_ref.h"

bool cli_stop_now(std::string_view operation, const std::string &name)
{
    const int op_len = static_cast<int>(operation.size());
    lxc_ref c(lxc_container_new(name.c_str(), nullptr));
    if (!c || !c->is_defined(c.get()))
        return true; /* nothing runs; the wish alone is left to write */
    if (!c->is_running(c.get()))
        return true;
    /* stop kills the init through the container's monitor and waits until
     * LXC reports it stopped. */
    if (c->stop(c.get()) && !c->is_running(c.get()))
        return true;
    const char *state = c->state(c.get());
    cli_output_error("cannot %.*s container %s: LXC could not stop it (LXC state %s)", op_len,
                     operation.data(), name.c_str(), state ? state : "unknown");
    return false;
}
