// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * server_notify.h: telling the service manager that the store serves.
 */
#ifndef VELDRIN_SERVER_NOTIFY_H
#define VELDRIN_SERVER_NOTIFY_H

/* Sends "READY=1" to the service manager's notification socket, named by
 * NOTIFY_SOCKET (a path, or an abstract name written with a leading '@'),
 * once the listening socket accepts clients, so that units ordered after
 * the store find it ready. 0 when sent or when there is no manager to
 * tell; -1 with errno when the socket cannot be reached. */
int server_notify_ready();

#endif
