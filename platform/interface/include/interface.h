/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * interface.h: the appliance's network interface library, as far as this
 * system uses it: the kernel's interface index of a named interface.
 */
#ifndef INTERFACE_H
#define INTERFACE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Prepares the library; call once before anything else. 0 on success. */
int interface_init(void);

/* Kernel interface index of ifname: greater than 0 when the interface
 * exists, 0 when it does not (or ifname is null). */
int interface_ifindex_get(const char *ifname);

#ifdef __cplusplus
}
#endif

#endif /* INTERFACE_H */
