// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * orvod.cpp: stand-in for the framework's management daemon. It serves the
 * resource service on its RPC socket until SIGTERM or SIGINT, keeps its
 * links in memory, and with --record FILE appends one line per request to
 * FILE (see orvod_record_line) so that tests can see what arrived.
 */
#include "orvod.h"
#include "unique_fd.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <sys/signalfd.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr const char *ORVOD_USAGE_TEXT = "Usage: orvod [--record FILE]\n";

struct orvod_options {
    const char *record = nullptr;
};

// Parses the command line into options; false after saying what is wrong.
bool orvod_parse(int argc, char **argv, orvod_options &options)
{
    static const option table[] = {
        {"record", required_argument, nullptr, 'r'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "", table, nullptr)) != -1) {
        switch (c) {
        case 'r':
            options.record = optarg;
            break;
        case 'h':
            std::fputs(ORVOD_USAGE_TEXT, stdout);
            std::exit(0);
        default:
            std::fputs(ORVOD_USAGE_TEXT, stderr);
            return false;
        }
    }
    if (optind != argc) {
        std::fprintf(stderr, "orvod: unexpected argument %s\n%s", argv[optind], ORVOD_USAGE_TEXT);
        return false;
    }
    return true;
}

int orvod_run(const orvod_options &options)
{
    orvod_state state;
    unique_fd record;
    if (options.record != nullptr) {
        record = unique_fd(::open(options.record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        if (!record) {
            std::fprintf(stderr, "orvod: cannot open record %s: %s\n", options.record,
                         std::strerror(errno));
            return 1;
        }
        state.record_fd = record.get();
    }

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    unique_fd stop(::signalfd(-1, &stop_signals, SFD_CLOEXEC));
    if (!stop) {
        std::fprintf(stderr, "orvod: cannot watch for signals: %s\n", std::strerror(errno));
        return 1;
    }

    char path[sizeof(sockaddr_un::sun_path)] = "";
    rilo_unix_socket_path(&cml_orvo__resource__descriptor, path, sizeof path);
    unique_fd listener(rilo_server_unix_listen(&cml_orvo__resource__descriptor));
    if (!listener) {
        std::fprintf(stderr, "orvod: cannot listen on %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    const int rc = rilo_server_run(listener.get(), &cml_orvo_resource_rilo_api_descriptor,
                                   orvod_links_handle, &state, stop.get());
    const int saved = errno;
    ::unlink(path);
    if (rc != 0) {
        std::fprintf(stderr, "orvod: cannot serve %s: %s\n", path, std::strerror(saved));
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    orvod_options options;
    if (!orvod_parse(argc, argv, options))
        return 1;
    return orvod_run(options);
}
