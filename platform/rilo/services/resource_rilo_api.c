/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * resource_rilo_api.c: the resource service's binding to the RPC library.
 */
#include "resource_rilo_api.h"

const rilo_api_descriptor cml_orvo_resource_rilo_api_descriptor = {
    RILO_API_DESCRIPTOR_MAGIC,
    &cml_orvo__resource__descriptor,
};
