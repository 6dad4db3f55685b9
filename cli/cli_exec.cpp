// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_exec.cpp: exec, a command run inside a running container through
 * liblxc's attach.
 *
 * The command gets the container's namespaces, control groups, security
 * profile and capabilities, and a cleared environment (as lxc-attach
 * --clear-env gives it: LXC sets container=lxc and a default PATH), so that
 * nothing of the operator's session leaks into the container. When both
 * standard input and output are a terminal, LXC gives the command a
 * terminal of its own inside the container and relays it, and TERM is kept
 * so that full-screen programs work; elsewhere the command reads and
 * writes this process's own descriptors, so pipes and redirections work.
 *
 * The exit status is the command's, so that scripts can test it.
 */
#include "cli.h"

#include <cerrno>

#include <sys/wait.h>
#include <unistd.h>

#include <lxc/attach_options.h>
#include <lxc/lxccontainer.h>

#include "lxc_ref.h"

int cli_exec_status(int wait_status)
{
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    return static_cast<int>(cli_status::failed);
}

cli_status cli_exec_run(const cli_request &req)
{
    if (!cli_store_reachable())
        return cli_status::failed;
    const std::string name(req.args[0]);
    if (!cli_record_require("exec in", name))
        return cli_status::failed;
    lxc_ref c(lxc_container_new(name.c_str(), nullptr));
    if (!c || !c->is_defined(c.get())) {
        cli_output_error("cannot exec in container %s: it has not been created", name.c_str());
        return cli_status::failed;
    }
    if (!c->is_running(c.get())) {
        cli_output_error("cannot exec in container %s: it is not running", name.c_str());
        return cli_status::failed;
    }

    std::vector<std::string> words(req.args.begin() + 1, req.args.end());
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    lxc_attach_command_t command{argv[0], argv.data()};

    lxc_attach_options_t options = LXC_ATTACH_OPTIONS_DEFAULT;
    options.env_policy = LXC_ATTACH_CLEAR_ENV;
    char term[] = "TERM";
    char *keep[] = {term, nullptr};
    if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
        options.attach_flags |= LXC_ATTACH_TERMINAL;
        options.extra_keep_env = keep;
    }

    pid_t pid = -1;
    if (c->attach(c.get(), lxc_attach_run_command, &command, &options, &pid) < 0 || pid <= 0) {
        cli_output_error("cannot exec in container %s: LXC could not attach to it", name.c_str());
        return cli_status::failed;
    }
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r != pid) {
        cli_output_error("cannot exec in container %s: cannot wait for the command: %s",
                         name.c_str(), g_strerror(errno));
        return cli_status::failed;
    }
    return static_cast<cli_status>(cli_exec_status(status));
}
