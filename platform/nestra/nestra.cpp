// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * nestra.cpp: the trace facility stand-in. Chooses by module from the
 * environment and writes each trace as one line with a single append, so
 * that lines of several processes sharing a trace file never interleave.
 */
#include "nestra.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#define NESTRA_EXPORT __attribute__((visibility("default")))

namespace {

// Keeps errno as the caller left it: a trace must never change what the
// traced code reports next.
struct nestra_errno_keeper {
    // The value is taken when the keeper is constructed. It must therefore be created before
    // vsnprintf, open or write can touch errno.
    int saved = errno;
    ~nestra_errno_keeper() { errno = saved; }
};

// Splits list at commas and trims blanks around each item. Returns true when an item is "*" or
// equals module exactly, so "orvo" never matches "orvo-container", and the empty items of ",,"
// match nothing.
bool nestra_list_names(std::string_view list, std::string_view module)
{
    while (!list.empty()) {
        const size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ')
            item.remove_suffix(1);
        if (item == "*" || item == module)
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// Loops because write may take fewer bytes than asked. It retries on EINTR and gives up silently
// on any other failure or a zero-byte write, since a trace has no way to report errors.
void nestra_write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

} // namespace

extern "C" NESTRA_EXPORT int tracelog_is_wanted(const char *module, const char *file)
{
    (void)file;
    const char *list = getenv("NESTRA_TRACE");
    if (module == nullptr || list == nullptr)
        return 0;
    return nestra_list_names(list, module) ? 1 : 0;
}

extern "C" NESTRA_EXPORT void _tracelog_internal_(const char *module, const char *routine, int line,
                                                  const char *fmt, ...)
{
    nestra_errno_keeper keeper;

    std::string text;
    if (fmt != nullptr) {
        va_list args;
        va_start(args, fmt);
        va_list again;
        va_copy(again, args);
        // The first pass only measures the text and uses up args, which is why the copy for the
        // second pass is made before it.
        const int size = vsnprintf(nullptr, 0, fmt, args);
        va_end(args);
        if (size > 0) {
            // One extra byte holds vsnprintf's terminator and is then trimmed away. For example,
            // "web1" gives size 4, a buffer of 5 and a length of 4.
            text.resize(static_cast<size_t>(size) + 1);
            vsnprintf(text.data(), text.size(), fmt, again);
            text.resize(static_cast<size_t>(size));
        }
        va_end(again);
    }
    for (char &c : text) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }

    std::string out;
    out.reserve(text.size() + 64);
    out += module != nullptr ? module : "(null)";
    out += ' ';
    out += routine != nullptr ? routine : "(null)";
    out += ':';
    out += std::to_string(line);
    out += ' ';
    out += text;
    out += '\n';

    const char *path = getenv("NESTRA_TRACE_FILE");
    if (path == nullptr || *path == '\0') {
        nestra_write_all(STDERR_FILENO, out);
        return;
    }
    // The file is opened anew for every trace, so a changed NESTRA_TRACE_FILE takes effect at
    // once. O_APPEND writes each line at the current end. If the open fails, the trace is dropped.
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0)
        return;
    nestra_write_all(fd, out);
    close(fd);
}
