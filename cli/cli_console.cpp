// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_console.cpp: console, the operator's terminal joined to a running
 * container's console through liblxc's console call.
 *
 * LXC relays between this terminal and the container's /dev/console, with
 * the terminal in raw mode, until the escape key (Ctrl+a, then q) is typed;
 * it gives the terminal back itself then, and on SIGTERM. A ^C typed is a
 * byte for the container, but a SIGINT or SIGHUP sent to this process (a
 * closed window, a kill) would end it inside LXC's loop with the terminal
 * still raw: the handler below puts the modes saved before back first.
 */
#include "cli.h"

#include <csignal>

#include <termios.h>
#include <unistd.h>

#include <lxc/lxccontainer.h>

#include "lxc_ref.h"

namespace {

/* The terminal's modes before LXC made it raw, for the signal handler. */
termios console_saved_modes;
volatile sig_atomic_t console_has_modes = 0;

/* SIGINT and SIGHUP end the command as SIGTERM does inside LXC (and as
 * they end top and events): the terminal given back, status 0. SIGQUIT
 * keeps its own meaning once the terminal is back. */
void console_signal(int sig)
{
    if (console_has_modes)
        (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &console_saved_modes);
    if (sig != SIGQUIT)
        _exit(0);
    signal(sig, SIG_DFL);
    (void)raise(sig);
}

/* True when the container's configuration gives it a console; LXC's own
 * error for one without says only that no terminal could be had. */
bool console_configured(lxc_container *c)
{
    const int len = c->get_config_item(c, "lxc.console.path", nullptr, 0);
    if (len <= 0)
        return true; /* unset: LXC makes one */
    std::string value(static_cast<size_t>(len) + 1, '\0');
    if (c->get_config_item(c, "lxc.console.path", value.data(), len + 1) < 0)
        return true;
    value.resize(static_cast<size_t>(len));
    return value != "none";
}

} // namespace

cli_status cli_console_run(const cli_request &req)
{
    const std::string name(req.args[0]);
    if (!cli_record_require_lxc("attach to", name))
        return cli_status::failed;
    lxc_ref c(lxc_container_new(name.c_str(), nullptr));
    if (!c || !c->is_defined(c.get())) {
        cli_output_error("cannot attach to container %s: it has not been created "
                         "(LXC does not know it)",
                         name.c_str());
        return cli_status::failed;
    }
    if (!c->is_running(c.get())) {
        cli_output_error("cannot attach to container %s: it is not running", name.c_str());
        return cli_status::failed;
    }
    if (!console_configured(c.get())) {
        cli_output_error("cannot attach to container %s: it has no console "
                         "(its configuration sets lxc.console.path = none)",
                         name.c_str());
        return cli_status::failed;
    }

    /* LXC's loop cannot watch a file or /dev/null, and a console wants a
     * terminal anyway. */
    if (tcgetattr(STDIN_FILENO, &console_saved_modes) != 0) {
        cli_output_error("cannot attach to container %s: standard input is not a terminal",
                         name.c_str());
        return cli_status::failed;
    }
    console_has_modes = 1;
    struct sigaction sa {};
    sa.sa_handler = console_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGHUP, SIGQUIT})
        (void)sigaction(sig, &sa, nullptr);
    /* ttynum 0 is the console itself; escape 1 is Ctrl+a. LXC states the
     * escape key on entry ("Type <Ctrl+a q> to exit the console"). */
    const int rc = c->console(c.get(), 0, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, 1);
    if (rc != 0) {
        cli_output_error("cannot attach to container %s: LXC could not open its console",
                         name.c_str());
        return cli_status::failed;
    }
    fputs("\r\n", stderr);
    return cli_status::ok;
}
