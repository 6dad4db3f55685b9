/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * daemon_e2e.h: shared steps of the daemon's end-to-end tests. They run
 * inside sandbox-run with the real store and the real daemon, and drive the
 * daemon only through store writes, as the container library does.
 */
#ifndef ORVO_TESTS_DAEMON_E2E_H
#define ORVO_TESTS_DAEMON_E2E_H

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "container_status.h"
#include "sandbox.h"

using namespace std::chrono_literals;

/* The identity under which the daemon's system-log messages appear. */
inline constexpr const char *E2E_IDENT = "orvo_containerd";

/* Writes one leaf of a record through the store client; false on failure. */
bool e2e_set(const std::string &name, const char *leaf, const char *value);

/* Removes one leaf of a record (the watchers see it deleted). */
bool e2e_unset(const std::string &name, const char *leaf);

/* Prunes a whole record. */
bool e2e_prune(const std::string &name);

/*
 * Returns once the daemon has handled every change written before the call:
 * it writes a bridge-group leaf of a fresh record and waits for the
 * management-script run it causes, then until no creation, removal or
 * start is under way (they run beside the loop). The daemon takes changes
 * in order, so nothing written earlier is still pending after it, and what
 * it logged for those changes is in the captured system log.
 */
void e2e_barrier();

/* Processes whose parent is a running orvo_containerd (its works and scripts). */
size_t e2e_daemon_children();

/* True while the daemon tells of a creation, removal or start under way. */
bool e2e_work_under_way();

/* How many times the daemon logged exactly message. */
size_t e2e_logged(const std::string &message);

/*
 * The daemon's messages so far that name the container (all of them when
 * name is empty), one "level: text" line each; "" when there are none.
 */
std::string e2e_daemon_log(const std::string &name = "");

/* Writes the name leaf and waits until the daemon has made the container. */
bool e2e_create(const std::string &name);

/*
 * Writes state value and waits for the LXC state; for RUNNING also until
 * the container's init is ready to take a clean-shutdown request.
 */
bool e2e_state(const std::string &name, const char *value, const char *lxc_state);

/*
 * Waits until the container's init takes a clean-shutdown request (see
 * e2e_state); false when it does not within 10 s.
 */
bool e2e_wait_init_ready(const std::string &name);

/* Appends one line to the container's LXC configuration. */
void e2e_config_append(const std::string &name, const std::string &line);

/* PID of the container's init as LXC reports it, -1 when not running. */
int e2e_init_pid(const std::string &name);

/*
 * A template that waits, laid over the sample one while the holder lives:
 * each run waits until release() (or forever), then runs the sample
 * template. runs() tells how many have begun.
 */
struct e2e_held_template {
    std::string dir;

    e2e_held_template();
    ~e2e_held_template();
    e2e_held_template(const e2e_held_template &) = delete;
    e2e_held_template &operator=(const e2e_held_template &) = delete;
    void release() const;
    size_t runs() const;
};

/*
 * Waits until the daemon tells of a creation of the container under way
 * in a process that runs; false (with what the daemon told and logged on
 * standard error) when it does not within 30 s.
 */
bool e2e_creating(const std::string &name);

/* The daemon's status of the container (common/container_status.h). */
struct container_status e2e_status(const std::string &name);

/*
 * Removes the positions the daemon keeps of its watches, as a boot does
 * (its runtime directory is in memory): the next daemon acts on changes
 * from its start only.
 */
void e2e_forget_positions();

/* How many descriptors process pid has open. */
size_t e2e_fd_count(pid_t pid);

/*
 * A running store and daemon for each test. Tests outside the sandbox are
 * skipped: they need its fixed paths.
 */
struct DaemonTest : testing::Test {
    sandbox_process store;
    sandbox_process daemon;

    void SetUp() override;
    /* Starts the daemon (again), with extra environment. */
    void start_daemon(const std::vector<std::string> &env = {});
};

#endif /* ORVO_TESTS_DAEMON_E2E_H */
