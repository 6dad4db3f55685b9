/*
 * lib_e2e.h: what the end-to-end tests of liborvo_container share inside
 * the sandbox: a store and a daemon, the store's view of a record, and the
 * kernel's figures of a container read independently of the library.
 */
#ifndef ORVO_CONTAINER_LIB_E2E_H
#define ORVO_CONTAINER_LIB_E2E_H

#include <cstdint>
#include <optional>
#include <string>

/* The leaf of a container record as the store holds it; none when absent. */
std::optional<std::string> lib_e2e_leaf(const std::string &name, const char *leaf);

/* True when the store lists name among the containers. */
bool lib_e2e_listed(const std::string &name);

/* Microseconds on the monotonic clock. */
int64_t lib_e2e_now_us();

#endif /* ORVO_CONTAINER_LIB_E2E_H */
