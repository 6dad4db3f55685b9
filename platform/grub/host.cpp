// SPDX-License-Identifier: GPL-3.0-or-later
/*
 * host.cpp: bringing the whole stand-in back to a fresh loader's state
 * between tests.
 */
#include "host.h"

#include <grub_host.h>

extern "C" void grub_host_reset(void)
{
    error_reset();
    file_reset();
    env_reset();
}
