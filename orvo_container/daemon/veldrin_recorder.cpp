// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * veldrin_recorder.cpp: a store client that only records, for testing the
 * daemon's start-up and shutdown order. The real store cannot tell in which
 * order a client's registrations went; this one writes each call as a line
 * to the file named by VELDRIN_RECORD. Callbacks are shown as h1, h2, ... in
 * the order they are first seen, so that a shared one shows as such.
 */
#include "veldrin.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

void recorder_line(const std::string &line)
{
    const char *path = getenv("VELDRIN_RECORD");
    if (path == nullptr)
        return;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const std::string out = line + "\n";
    // A line lost here shows as a failed order test; say why.
    if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
        perror(path);
    close(fd);
}

std::string recorder_handler(veldrin_watch_rev_cb cb)
{
    static std::vector<veldrin_watch_rev_cb> seen;
    for (size_t i = 0; i < seen.size(); ++i)
        if (seen[i] == cb)
            return "h" + std::to_string(i + 1);
    seen.push_back(cb);
    return "h" + std::to_string(seen.size());
}

} // namespace

extern "C" bool veldrin_init(bool wait)
{
    recorder_line(std::string("init ") + (wait ? "true" : "false"));
    return true;
}

extern "C" int veldrin_process(bool all)
{
    static int fds[2] = {-1, -1};
    recorder_line(std::string("process ") + (all ? "true" : "false"));
    if (fds[0] < 0 && pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    return fds[0];
}

extern "C" bool veldrin_watch_after(const char *pattern, veldrin_watch_rev_cb cb, veldrin_reset_cb,
                                    uint64_t after)
{
    recorder_line(std::string("watch ") + pattern + " " + recorder_handler(cb) + " after " +
                  std::to_string(after));
    return true;
}

extern "C" bool veldrin_unwatch_rev(const char *pattern, veldrin_watch_rev_cb cb)
{
    recorder_line(std::string("unwatch ") + pattern + " " + recorder_handler(cb));
    return true;
}

// A store that has had no write yet.
extern "C" uint64_t veldrin_revision(void)
{
    recorder_line("revision");
    errno = 0;
    return 0;
}

// The daemon reads the tree only after a reset, which never comes here.
extern "C" GList *veldrin_search(const char *)
{
    errno = 0;
    return nullptr;
}

extern "C" char *veldrin_get_string(const char *, const char *)
{
    errno = ENOENT;
    return nullptr;
}
