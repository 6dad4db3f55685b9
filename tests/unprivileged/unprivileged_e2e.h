/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * unprivileged_e2e.h: what the end-to-end tests of containers with a user
 * namespace share. The containers are made the product's way (a record,
 * the daemon, the shipped template) through the operator's command; these
 * helpers read back, independently of the programs under test, what the
 * kernel and LXC say about them: the host ids of the container's root, the
 * ids its processes run as, and what is left of it after its removal.
 */
#ifndef ORVO_TESTS_UNPRIVILEGED_E2E_H
#define ORVO_TESTS_UNPRIVILEGED_E2E_H

#include <sys/types.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_test_run.h"
#include "sandbox.h"

/* Host ids of a container's ids 0..count-1, from LXC's reading of its
 * configuration (lxc.idmap). */
struct unpriv_ids {
    uid_t uid = 0;
    gid_t gid = 0;
    unsigned long count = 0; /* 0: no map, the container is host root's */
};

/* The container's map as LXC reads it; a failure is recorded when LXC
 * cannot load the configuration. */
unpriv_ids unpriv_ids_of(const std::string &name);

/* Runs command with /bin/sh -c inside the container as container ids uid
 * and gid (lxc-attach, so that the command's own path is not in question). */
cli_result unpriv_attach(const std::string &name, const std::string &command, uid_t uid = 0,
                         gid_t gid = 0);

/* The real, effective, saved and file-system user ids of process pid (the
 * Uid: line of its status), empty when it is gone. */
std::vector<uid_t> unpriv_process_uids(pid_t pid);

/* Everything of the container that a clean removal leaves nowhere, one
 * description a thing: its directory, its control groups in every
 * hierarchy, LXC's knowledge of it, processes running as its host ids
 * (ids as given before the removal) and files of those ids in /tmp; its
 * log files excepted. */
std::vector<std::string> unpriv_leftovers(const std::string &name, const unpriv_ids &ids);

/* The container's control groups in every hierarchy (its payload and
 * monitor groups, LXC's other names for them included), empty or not. */
std::vector<std::string> unpriv_groups(const std::string &name);

/* Waits (bounded) until nothing of the container is left; fails the test
 * with what is left otherwise. */
void unpriv_expect_gone(const std::string &name, const unpriv_ids &ids);

/* Appends text to the container's LXC configuration. */
void unpriv_config_add(const std::string &name, const std::string &text);

/* Appends lines to the container's /etc/inittab (written from the host). */
void unpriv_inittab_add(const std::string &name, const std::string &lines);

/* A sandbox group with the store and the daemon started once. */
class UnprivilegedSandbox : public CliSandbox {
protected:
    static void SetUpTestSuite() { start(true, false); }
};

#endif /* ORVO_TESTS_UNPRIVILEGED_E2E_H */
