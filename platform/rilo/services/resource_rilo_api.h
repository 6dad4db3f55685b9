/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * resource_rilo_api.h: the resource service's binding to the RPC library.
 */
#ifndef RESOURCE_RILO_API_H
#define RESOURCE_RILO_API_H

#include "resource.pb-c.h"
#include "rilo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Method positions of the resource service, by which callers address its
 * methods; they follow the order of resource.proto. */
enum {
    CML_ORVO_RESOURCE_METHOD_LIST_LINKS = 0,
    CML_ORVO_RESOURCE_METHOD_GET_LINK = 1,
    CML_ORVO_RESOURCE_METHOD_SET_BRIDGE = 2,
    CML_ORVO_RESOURCE_METHOD_REMOVE_BRIDGE = 3,
    CML_ORVO_RESOURCE_METHOD_SET_LINK_STATE = 4,
    CML_ORVO_RESOURCE_METHOD_SET_LINK = 5,
    CML_ORVO_RESOURCE_METHOD_REMOVE_LINK = 6,
    CML_ORVO_RESOURCE_METHOD_COUNT = 7, /* one past the last */
};

/* The VLAN ids an area link may carry; others are refused. */
enum {
    CML_ORVO_RESOURCE_VLAN_ID_MIN = 2,
    CML_ORVO_RESOURCE_VLAN_ID_MAX = 4094,
};

extern const rilo_api_descriptor cml_orvo_resource_rilo_api_descriptor;

#ifdef __cplusplus
}
#endif

#endif /* RESOURCE_RILO_API_H */
