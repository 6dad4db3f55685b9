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
 * The exit status is the command's, so that scripts can test it. A
 * command that could not be run at all exits 127 (not found) or 126 (found
 * but not runnable), as shells give it, and says why: without that, a
 * mistyped command would end with 127 and not a word, since LXC logs its
 * own exec failure to a log this command keeps quiet. The exec is ours
 * rather than liblxc's lxc_attach_run_command for that reason: its errno
 * comes back through a close-on-exec pipe that a successful exec closes.
 */
#include "cli.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <lxc/attach_options.h>
#include <lxc/lxccontainer.h>

#include "lxc_ref.h"
#include "unique_fd.h"

namespace {

/* What the attached process runs: the command, and where to say why it
 * could not be run. */
struct exec_payload {
    char **argv;
    int error_fd; /* write end of a close-on-exec pipe */
};

/* Runs inside the container, in the process LXC attached. Only
 * async-signal-safe calls: LXC forked it from this process. */
int exec_in_container(void *data)
{
    const auto *payload = static_cast<const exec_payload *>(data);
    execvp(payload->argv[0], payload->argv);
    const int err = errno;
    (void)!write(payload->error_fd, &err, sizeof err);
    _exit(err == ENOENT || err == ENOTDIR ? 127 : 126);
}

/* The errno the attached process left in the pipe, 0 when its exec
 * succeeded (the pipe was closed empty). */
int exec_error(int fd)
{
    int err = 0;
    ssize_t n;
    while ((n = read(fd, &err, sizeof err)) < 0 && errno == EINTR) {
    }
    return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

/* Why the command could not be run, in the words docker and the shells
 * use. */
std::string exec_error_text(const std::string &program, int err)
{
    if (err == ENOENT && program.find('/') == std::string::npos)
        return "executable file not found in $PATH";
    if (err == ENOENT)
        return "no such file or directory";
    if (err == EACCES)
        return "permission denied";
    return g_strerror(err);
}

} // namespace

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
    const std::string name(req.args[0]);
    if (!cli_record_require_lxc("exec in", name))
        return cli_status::failed;
    lxc_ref c(lxc_container_new(name.c_str(), nullptr));
    if (!c || !c->is_defined(c.get())) {
        cli_output_error("cannot exec in container %s: it has not been created "
                         "(LXC does not know it)",
                         name.c_str());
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
    int pipe_fds[2];
    /* Read once the command has ended: never blocks on a holder of the write end. */
    if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        cli_output_error("cannot exec in container %s: cannot make a pipe: %s", name.c_str(),
                         g_strerror(errno));
        return cli_status::failed;
    }
    unique_fd error_read(pipe_fds[0]);
    unique_fd error_write(pipe_fds[1]);
    exec_payload payload{argv.data(), error_write.get()};

    lxc_attach_options_t options = LXC_ATTACH_OPTIONS_DEFAULT;
    options.env_policy = LXC_ATTACH_CLEAR_ENV;
    char term[] = "TERM";
    char *keep[] = {term, nullptr};
    if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
        options.attach_flags |= LXC_ATTACH_TERMINAL;
        options.extra_keep_env = keep;
    }

    pid_t pid = -1;
    if (c->attach(c.get(), exec_in_container, &payload, &options, &pid) < 0 || pid <= 0) {
        cli_output_error("cannot exec in container %s: LXC could not attach to it", name.c_str());
        return cli_status::failed;
    }
    error_write.reset();
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r != pid) {
        cli_output_error("cannot exec in container %s: cannot wait for the command: %s",
                         name.c_str(), g_strerror(errno));
        return cli_status::failed;
    }
    if (const int err = exec_error(error_read.get())) {
        cli_output_error("cannot exec in container %s: %s: %s", name.c_str(), words[0].c_str(),
                         exec_error_text(words[0], err).c_str());
        return static_cast<cli_status>(err == ENOENT || err == ENOTDIR ? 127 : 126);
    }
    return static_cast<cli_status>(cli_exec_status(status));
}
