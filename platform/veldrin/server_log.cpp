// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * server_log.cpp: veldrind's log, one line a message on standard error
 * (the service manager's journal takes it).
 */
#include <cstdarg>
#include <cstdio>

#include "server.h"

void server_log(const char *fmt, ...)
{
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    fprintf(stderr, "veldrind: %s\n", line);
}
