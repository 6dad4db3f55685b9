// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * container_child_test.cpp: a child the daemon could not watch has done
 * nothing, however few descriptors are left.
 */
#include "containerd.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Lowers the descriptor limit and fills every free slot below it but the
// last `spare`; undoes both when it goes.
struct child_test_fd_squeeze {
    rlimit saved{};
    std::vector<int> fillers;

    explicit child_test_fd_squeeze(int spare)
    {
        EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit tight = saved;
        tight.rlim_cur = 256;
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            fillers.push_back(fd);
        for (int i = 0; i < spare && !fillers.empty(); ++i) {
            close(fillers.back());
            fillers.pop_back();
        }
    }
    ~child_test_fd_squeeze()
    {
        for (const int fd : fillers)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &saved);
    }
};

// Waits for a child that was started and reaps it: its wait status.
int child_test_reap(container_child &child)
{
    pollfd p{child.pidfd.get(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 30000), 1);
    return container_child_reap(&child);
}

// Where the body's runs are told. Once set, the parent's side of every fork
// waits (500 ms at most) for the body to run before it goes on, as a loaded
// machine can hold a parent up: a child that does not wait for its watcher
// runs its body in that time.
int child_test_ran_fd = -1;

void child_test_parent_holds()
{
    if (child_test_ran_fd < 0)
        return;
    pollfd p{child_test_ran_fd, POLLIN, 0};
    (void)poll(&p, 1, 500);
}

// With 0 to 3 descriptors left, a start either succeeds and the body runs,
// or fails and the body never ran: the failure is logged for a run that
// must not have happened (a script half run, or run, once the daemon's
// kill came late).
TEST(ContainerChild, AChildThatCannotBeWatchedNeverRunsItsBody)
{
    int ran[2];
    ASSERT_EQ(pipe2(ran, O_CLOEXEC | O_NONBLOCK), 0);
    const unique_fd ran_r(ran[0]), ran_w(ran[1]);
    ASSERT_EQ(pthread_atfork(nullptr, child_test_parent_holds, nullptr), 0);
    child_test_ran_fd = ran_r.get();
    int failed = 0, started = 0;
    for (int spare = 0; spare < 4; ++spare) {
        container_child child;
        bool ok;
        int err = 0;
        {
            const child_test_fd_squeeze squeeze(spare);
            ok = container_child_start(&child, container_capture::none, false, [&] {
                const char b = 'r';
                return write(ran_w.get(), &b, 1) == 1 ? 0 : 1;
            });
            err = errno;
        }
        char b;
        if (ok) {
            ++started;
            EXPECT_EQ(child_test_reap(child), 0) << "spare " << spare;
            EXPECT_EQ(read(ran_r.get(), &b, 1), 1) << "spare " << spare;
        } else {
            ++failed;
            EXPECT_EQ(err, EMFILE) << "spare " << spare;
            EXPECT_EQ(read(ran_r.get(), &b, 1), -1)
                << "spare " << spare << ": the body ran though the start failed";
        }
    }
    child_test_ran_fd = -1;
    // Both outcomes were seen, or the squeeze missed its aim.
    EXPECT_GT(failed, 0);
    EXPECT_GT(started, 0);
}

} // namespace
