/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * tenant_e2e.h: shared steps of the tenant tests. They run inside
 * sandbox-run with the real store, the real daemon and containers made
 * from the shipped template, and put the static programs tenant_attack and
 * tenant_press into a container's root file system before it starts.
 */
#ifndef ORVO_TESTS_TENANT_E2E_H
#define ORVO_TESTS_TENANT_E2E_H

#include <string>
#include <vector>

/* Copies program into the container's /bin (before it starts), as host root
 * does with a container that is not running. */
void tenant_install(const std::string &name, const std::string &program);

/* The command line that runs argv as root inside the running container, as
 * the operator's exec does (LXC's attach: its namespaces, capabilities and
 * seccomp profile). */
std::vector<std::string> tenant_inside(const std::string &name,
                                       const std::vector<std::string> &argv);

/* The path of one of the container's control-group files: below the
 * version 1 hierarchy of controller where the host has one, else in the
 * unified hierarchy. */
std::string tenant_group_file(const std::string &name, const std::string &controller,
                              const std::string &file);

/* The first line of a file, "" when it cannot be read. */
std::string tenant_read_line(const std::string &path);

#endif /* ORVO_TESTS_TENANT_E2E_H */
