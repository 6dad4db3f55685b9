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

/* Method positions of the resource service that callers address by index. */
enum {
    CML_ORVO_RESOURCE_METHOD_SET_LINK = 5,
    CML_ORVO_RESOURCE_METHOD_REMOVE_LINK = 6,
};

extern const rilo_api_descriptor cml_orvo_resource_rilo_api_descriptor;

#ifdef __cplusplus
}
#endif

#endif /* RESOURCE_RILO_API_H */
