/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * test_store.h: a real veldrind, in memory, on a socket of the test's own,
 * for the unit tests of the store operations. VELDRIN_SOCKET is pointed at
 * it before the first store call, so the client connects there.
 */
#ifndef ORVO_CONTAINER_TEST_STORE_H
#define ORVO_CONTAINER_TEST_STORE_H

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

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
        if (DIR *d = opendir(dir_.c_str())) {
            while (dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                    unlink((dir_ + "/" + e->d_name).c_str());
            closedir(d);
        }
        rmdir(dir_.c_str());
    }

    /* Starts the server and returns once it accepts connections. */
    void start()
    {
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            execl(ORVO_VELDRIND, ORVO_VELDRIND, "--socket", socket_.c_str(), "--memory",
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 1000; ++i) {
            if (accepts())
                return;
            int status = 0;
            ASSERT_EQ(waitpid(pid_, &status, WNOHANG), 0) << "veldrind ended at start";
            usleep(5000);
        }
        FAIL() << "veldrind did not start on " << socket_;
    }

    /* Ends the server, so that every store call fails until start(). */
    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    bool accepts() const
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
        bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        close(fd);
        return ok;
    }

    std::string dir_, socket_;
    pid_t pid_ = -1;
};

#endif /* ORVO_CONTAINER_TEST_STORE_H */
