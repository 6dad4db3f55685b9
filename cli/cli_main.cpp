// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_main.cpp: orvo-container, the command through which an operator
 * creates, configures, starts, stops, inspects and removes the containers
 * of the appliance.
 *
 * Every change goes through liborvo_container; the store client and LXC are
 * asked directly only for facts the library does not give (whether the
 * store answers, its changes, LXC's state, process and log file). The
 * library takes the
 * framework's area queries and the interface lookup from the process that
 * loads it, which is why this program links liborvo and libinterface and
 * prepares the interface library before anything else.
 *
 * The verb's status becomes the exit status here and nowhere else.
 */
#include "cli.h"

#include <cerrno>

#include <interface.h>

#ifndef ORVO_CLI_VERSION
#define ORVO_CLI_VERSION "unknown"
#endif

namespace {

cli_status verb_run(const cli_request &req)
{
    switch (req.verb->verb) {
    case cli_verb::create:
        return cli_record_create(req);
    case cli_verb::destroy:
        return cli_record_destroy(req);
    case cli_verb::start:
        return cli_record_start(req);
    case cli_verb::stop:
        return cli_record_stop(req);
    case cli_verb::list:
        return cli_view_list(req);
    case cli_verb::show:
        return cli_view_show(req);
    case cli_verb::get:
        return cli_settings_get(req);
    case cli_verb::set:
        return cli_settings_set(req);
    case cli_verb::top:
        return cli_top_run(req);
    case cli_verb::autostart:
        return cli_record_autostart(req);
    case cli_verb::events:
        return cli_events_run(req);
    case cli_verb::apply:
        return cli_apply_run(req);
    case cli_verb::restart:
        return cli_restart_run(req);
    case cli_verb::exec:
        return cli_exec_run(req);
    case cli_verb::console:
        return cli_console_run(req);
    case cli_verb::logs:
        return cli_logs_run(req);
    case cli_verb::help:
        fputs(cli_args_help(req.args.empty() ? nullptr : cli_args_find_verb(req.args[0])).c_str(),
              stdout);
        return cli_status::ok;
    }
    return cli_status::failed;
}

/* Where a usage error points the operator. */
void usage_hint(const cli_request &req)
{
    if (req.verb)
        fprintf(stderr, "Try 'orvo-container %.*s --help'.\n",
                static_cast<int>(req.verb->word.size()), req.verb->word.data());
    else
        fputs("Try 'orvo-container --help'.\n", stderr);
}

cli_status command_run(int argc, char **argv)
{
    cli_request req;
    std::string error;
    if (cli_args_parse(argc, argv, &req, &error) != cli_status::ok) {
        cli_output_error("%s", error.c_str());
        usage_hint(req);
        return cli_status::usage;
    }
    if (req.version) {
        printf("orvo-container %s\n", ORVO_CLI_VERSION);
        return cli_status::ok;
    }
    if (req.help) {
        fputs(cli_args_help(req.verb).c_str(), stdout);
        return cli_status::ok;
    }
    cli_status status = verb_run(req);
    if (status == cli_status::usage)
        usage_hint(req);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    /* The interface lookup the library borrows needs the library prepared;
     * its result only matters to the bridge-group check, which then says
     * that no bridge exists. */
    interface_init();
    cli_lxc_quiet();

    cli_status status = command_run(argc, argv);

    /* Output that could not be written (a full disk, /dev/full) must not
     * end in success. */
    if (fflush(stdout) != 0 || ferror(stdout)) {
        if (status == cli_status::ok)
            cli_output_error("cannot write standard output: %s", g_strerror(errno));
        status = cli_status::failed;
    }
    return static_cast<int>(status);
}
