/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * test_store.h: a real veldrind, in memory, on a socket of the test's own,
 * for the unit tests of the store operations. VELDRIN_SOCKET is pointed at
 * it before the first store call, so the client connects there.
 */
#ifndef ORVO_CONTAINER_TEST_STORE_H
#define ORVO_CONTAINER_TEST_STORE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "sandbox.h"

class TestStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/orvo_container_store.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        socket_ = dir_ + "/veldrin.sock";
        setenv("VELDRIN_SOCKET", socket_.c_str(), 1);
        start();
    }

    /* The server leaves files of its own beside the socket. */
    void TearDown() override
    {
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    /* Starts the server and returns once it accepts connections. */
    void start() { ASSERT_NO_THROW(store_ = sandbox_store_start_at(ORVO_VELDRIND, socket_)); }

    /* Ends the server, so that every store call fails until start(). */
    void stop() { (void)sandbox_process_stop(store_); }

private:
    std::string dir_, socket_;
    sandbox_process store_;
};

#endif /* ORVO_CONTAINER_TEST_STORE_H */
