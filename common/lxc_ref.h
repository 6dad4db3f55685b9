// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * lxc_ref.h: the owner of one reference to an LXC container object, from
 * lxc_container_new or lxc_container_get; dropped with lxc_container_put.
 */
#ifndef ORVO_COMMON_LXC_REF_H
#define ORVO_COMMON_LXC_REF_H

#include <memory>

#include <lxc/lxccontainer.h>

struct lxc_ref_deleter {
    void operator()(lxc_container *c) const noexcept
    {
        if (c != nullptr)
            (void)lxc_container_put(c);
    }
};

using lxc_ref = std::unique_ptr<lxc_container, lxc_ref_deleter>;

#endif /* ORVO_COMMON_LXC_REF_H */
