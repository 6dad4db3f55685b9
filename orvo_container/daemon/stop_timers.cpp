// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * stop_timers.cpp: the table of pending forced stops. The table owns the
 * timers through its value-release function, so no path that drops an
 * entry can leave a timer behind that would force a restarted container off.
 */
#include "containerd.h"

GHashTable *stop_timers = nullptr;

void stop_timer_cancel(gpointer value)
{
    g_source_remove(GPOINTER_TO_UINT(value));
}

GHashTable *stop_timers_new()
{
    return g_hash_table_new_full(g_str_hash, g_str_equal, g_free, stop_timer_cancel);
}
