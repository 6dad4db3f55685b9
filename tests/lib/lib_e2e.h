/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * lib_e2e.h: what the end-to-end tests of liborvo_container share inside
 * the sandbox: a store and a daemon, the store's view of a record, and the
 * kernel's figures of a container read independently of the library.
 */
#ifndef ORVO_CONTAINER_LIB_E2E_H
#define ORVO_CONTAINER_LIB_E2E_H

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "sandbox.h"

/* A suite whose tests share one store and one daemon. */
class LibE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        store_ = new sandbox_process(sandbox_store_start());
        daemon_ = new sandbox_process(sandbox_daemon_start());
    }
    static void TearDownTestSuite()
    {
        delete daemon_;
        delete store_;
    }
    static inline sandbox_process *store_ = nullptr, *daemon_ = nullptr;
};

/* The leaf of a container record as the store holds it; none when absent. */
std::optional<std::string> lib_e2e_leaf(const std::string &name, const char *leaf);

/* True when the store lists name among the containers. */
bool lib_e2e_listed(const std::string &name);

/* A container made and started through the library (the daemon does the
 * work); a busy one runs a processor loop from its init. Returns its name
 * once LXC shows it running; fails the test otherwise. */
std::string lib_e2e_start_container(bool busy);

/* Microseconds on the monotonic clock. */
int64_t lib_e2e_now_us();

#endif /* ORVO_CONTAINER_LIB_E2E_H */
