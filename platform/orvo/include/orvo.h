/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * orvo.h: area and network queries of the management framework.
 *
 * Answers come from the framework's key file (ORVO_FRAMEWORK_CONF, else
 * /etc/orvo/framework.conf). Strings handed out belong to the library and
 * stay valid for the life of the process; callers never free them.
 */
#ifndef ORVO_H
#define ORVO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Id of the area named name, or 0 when no area has that name (or name is null). */
uint32_t orvo_get_area_id_from_name(const char *name);

/* Id of the appliance's own area; 0 when it is not configured. */
uint32_t orvo_get_local_area_id(void);

/* Name of the area whose id is id, or null when there is none. */
const char *orvo_get_area_name(uint32_t id);

/* Password configured for the area whose id is id, or null when none is. */
const char *orvo_get_area_password(uint32_t id);

/* Nonzero when the framework runs in secure mode. */
int orvo_get_secure_mode(void);

/* Name of the framework network; "" when it is not configured. */
const char *orvo_get_my_network_name(void);

#ifdef __cplusplus
}
#endif

#endif /* ORVO_H */
