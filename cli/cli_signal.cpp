// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_signal.cpp: the signals that end a view that runs until interrupted
 * (top, events), taken through a signalfd so that the view's poll() sees
 * them and the verb ends as it always does: the terminal given back, the
 * output flushed, status 0. One rule for every such view; dying of the
 * signal would end events with 130 and top's full-screen view with 0.
 */
#include "cli.h"

#include <sys/signalfd.h>
#include <unistd.h>

cli_signal_holder::cli_signal_holder(bool resize)
{
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGHUP);
    if (resize)
        sigaddset(&blocked, SIGWINCH);
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
    fd = signalfd(-1, &blocked, SFD_CLOEXEC | SFD_NONBLOCK);
}

cli_signal_holder::~cli_signal_holder()
{
    if (fd >= 0)
        close(fd);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

int cli_signal_take(const cli_signal_holder &signals)
{
    signalfd_siginfo si;
    int last = 0;
    while (signals.fd >= 0 && read(signals.fd, &si, sizeof si) == sizeof si)
        if (si.ssi_signo != SIGWINCH || last == 0)
            last = static_cast<int>(si.ssi_signo);
    return last;
}
