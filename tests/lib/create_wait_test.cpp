// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * create_wait_test.cpp: creation while no daemon runs. The library waits
 * its 30 counted seconds, which signals arriving meanwhile do not shorten,
 * and leaves the record it wrote.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <thread>

#include "lib_e2e.h"
#include "orvo_container.h"
#include "sandbox.h"

namespace {

void ignore_signal(int) {}

TEST(CreateWithoutDaemon, WaitsThirtyCountedSecondsAndKeepsTheRecord)
{
    sandbox_process store = sandbox_store_start();
    const std::string name = sandbox_container_name("lib");

    /* A signal every 200 ms cuts every sleep short; were those sleeps
     * counted, the wait would end after about 6 s. */
    struct sigaction action {};
    action.sa_handler = ignore_signal;
    ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
    std::atomic<bool> done{false};
    pthread_t waiter = pthread_self();
    std::thread interrupter([&] {
        for (int i = 0; i < 30 && !done; ++i) {
            pthread_kill(waiter, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });

    int64_t start = lib_e2e_now_us();
    int32_t result = orvo_container_create(name.c_str());
    int64_t elapsed = lib_e2e_now_us() - start;
    done = true;
    interrupter.join();

    EXPECT_EQ(result, -1);
    EXPECT_GE(elapsed, 30000000);
    EXPECT_LT(elapsed, 45000000);
    EXPECT_EQ(lib_e2e_leaf(name, "name"), name);
    EXPECT_TRUE(lib_e2e_listed(name));
    EXPECT_EQ(orvo_container_exists(name.c_str()), 0);
}

} // namespace
