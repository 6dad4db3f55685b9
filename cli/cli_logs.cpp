// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_logs.cpp: logs, what LXC wrote about a container and what the
 * container wrote to its console, from the files its configuration names
 * (lxc.log.file, lxc.console.logfile), whichever exist; --follow keeps
 * printing what is appended, as tail -f does, until SIGINT, SIGTERM or
 * SIGHUP ends it with status 0.
 *
 * The files are read as root from places that a container's owner may be
 * able to write (a path of the container's configuration, a directory a
 * container's files are kept in): a link planted there must not make this
 * command show a file of the host's. So a file is opened with no link
 * followed anywhere in its path, without blocking on a FIFO, and only when
 * it is a regular file (cli_lxc_log_open).
 *
 * What a container wrote is its own text: on a terminal it is shown with
 * control characters escaped, as everything else from a container is, so
 * that it cannot drive the operator's terminal; elsewhere the bytes go out
 * as they are.
 */
#include "cli.h"

#include <array>
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <lxc/lxccontainer.h>

#include "glib_ptr.h"
#include "lxc_ref.h"
#include "unique_fd.h"

namespace {

/* One file shown. */
struct log_source {
    std::string path;
    unique_fd fd;
    dev_t dev = 0; /* the file the descriptor holds, to notice a new one at path */
    ino_t ino = 0;
    off_t pos = 0;        /* what has been shown */
    std::string pending;  /* bytes held back on a terminal: an unfinished character */
    bool refused = false; /* its refusal was reported; not again */
};

/* How much is read and written at a time. */
constexpr size_t chunk_size = 64 * 1024;
/* How often a followed file is looked at when no change was reported (a
 * file on a file system that inotify does not see changes on). */
constexpr int follow_poll_ms = 1000;

/* A configuration item of the container as LXC holds it; "" when unset. */
std::string logs_config_item(lxc_container *c, const char *key)
{
    const int len = c->get_config_item(c, key, nullptr, 0);
    if (len <= 0)
        return "";
    std::string value(static_cast<size_t>(len) + 1, '\0');
    if (c->get_config_item(c, key, value.data(), len + 1) < 0)
        return "";
    value.resize(static_cast<size_t>(len));
    return value;
}

/* Opens the source's file when it is there; a refusal is reported once. */
bool source_open(log_source &s)
{
    unique_fd fd(cli_lxc_log_open(s.path));
    if (!fd) {
        if (errno != ENOENT && !s.refused) {
            cli_output_error("cannot read %s: %s", s.path.c_str(),
                             errno == ELOOP ? "it is reached through a symbolic link"
                             : errno == EINVAL || errno == EISDIR ? "it is not a regular file"
                                                                  : g_strerror(errno));
            s.refused = true;
        }
        return false;
    }
    struct stat st {};
    (void)fstat(fd.get(), &st);
    s.fd = std::move(fd);
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.pos = 0;
    s.refused = false;
    return true;
}

/* Where the last n lines of the file begin (a last line without its end
 * counts as one). */
off_t tail_offset(int fd, off_t size, int32_t n)
{
    if (n <= 0)
        return size;
    std::string block(chunk_size, '\0');
    off_t end = size;
    int32_t seen = 0;
    bool last_byte = true;
    while (end > 0) {
        const off_t begin = end > static_cast<off_t>(chunk_size) ? end - chunk_size : 0;
        const ssize_t got = pread(fd, block.data(), static_cast<size_t>(end - begin), begin);
        if (got <= 0)
            return 0;
        for (ssize_t i = got - 1; i >= 0; i--) {
            /* The file's own final newline ends the last line, it does not
             * begin another. */
            if (block[static_cast<size_t>(i)] == '\n' && !(last_byte && begin + i == size - 1) &&
                ++seen == n)
                return begin + i + 1;
            last_byte = false;
        }
        end = begin;
    }
    return 0;
}

/* The bytes at the end of text that may be the start of a character whose
 * rest is yet to come, or a carriage return whose newline is. */
size_t unfinished_tail(std::string_view text)
{
    if (!text.empty() && text.back() == '\r')
        return 1;
    for (size_t back = 1; back <= 3 && back <= text.size(); back++) {
        const auto c = static_cast<unsigned char>(text[text.size() - back]);
        if ((c & 0xc0) == 0x80)
            continue; /* a continuation byte: look further back */
        const size_t need = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
        return need > back ? back : 0;
    }
    return 0;
}

/* Writes bytes of the source to standard output: as they are, or, on a
 * terminal, line by line escaped, a CR before a newline dropped. */
void source_write(log_source &s, std::string_view bytes, bool escape)
{
    if (!escape) {
        (void)fwrite(bytes.data(), 1, bytes.size(), stdout);
        return;
    }
    std::string text = std::move(s.pending) + std::string(bytes);
    s.pending.clear();
    const size_t hold = unfinished_tail(text);
    s.pending = text.substr(text.size() - hold);
    text.resize(text.size() - hold);
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        const bool whole = end != std::string::npos;
        if (!whole)
            end = text.size();
        std::string_view line(text.data() + begin, end - begin);
        if (whole && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        fputs(cli_format_escape(line).c_str(), stdout);
        if (whole)
            fputc('\n', stdout);
        begin = end + 1;
    }
}

/* Shows what the source's file holds past what was shown; false when it
 * could not be read. */
bool source_drain(log_source &s, bool escape)
{
    std::string buf(chunk_size, '\0');
    for (;;) {
        const ssize_t got = pread(s.fd.get(), buf.data(), buf.size(), s.pos);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            cli_output_error("cannot read %s: %s", s.path.c_str(), g_strerror(errno));
            return false;
        }
        if (got == 0)
            break;
        source_write(s, std::string_view(buf.data(), static_cast<size_t>(got)), escape);
        s.pos += got;
    }
    fflush(stdout);
    return true;
}

/* Says which file the lines that follow come from, when several are shown
 * and the file changes. */
void header(const std::vector<log_source> &sources, const log_source &s,
            const log_source **last_shown)
{
    if (*last_shown == &s)
        return;
    size_t open = 0;
    for (const log_source &o : sources)
        open += o.fd ? 1 : 0;
    if (open > 1 || (*last_shown && *last_shown != &s))
        printf("%s==> %s <==\n", *last_shown ? "\n" : "", cli_format_escape(s.path).c_str());
    *last_shown = &s;
}

/* Shows what is new in s, if anything: a file that was replaced at its
 * path or cut short is read again from its start. */
void source_follow(std::vector<log_source> &sources, log_source &s, bool escape,
                   const log_source **last_shown)
{
    if (s.fd) {
        struct stat at_path {};
        if (stat(s.path.c_str(), &at_path) != 0 || at_path.st_dev != s.dev ||
            at_path.st_ino != s.ino) {
            /* What the old file got before it went is shown first. */
            struct stat st {};
            if (fstat(s.fd.get(), &st) == 0 && st.st_size > s.pos) {
                header(sources, s, last_shown);
                (void)source_drain(s, escape);
            }
            s.fd.reset();
        }
    }
    if (!s.fd && !source_open(s))
        return;
    struct stat st {};
    if (fstat(s.fd.get(), &st) != 0)
        return;
    if (st.st_size < s.pos)
        s.pos = 0; /* cut short: what is there now is all new */
    if (st.st_size == s.pos)
        return;
    header(sources, s, last_shown);
    (void)source_drain(s, escape);
}

/* Waits until one of the sources' directories reports a change, or the
 * poll interval passes; a read of the events empties the queue. False when
 * a signal asks the view to end. */
bool follow_wait(int inotify_fd, const cli_signal_holder &signals)
{
    pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {signals.fd, POLLIN, 0}};
    if (poll(fds, 2, follow_poll_ms) <= 0)
        return true;
    if (fds[1].revents && cli_signal_take(signals) != 0)
        return false;
    if (fds[0].revents) {
        alignas(inotify_event) char events[4096];
        while (read(inotify_fd, events, sizeof events) > 0) {
        }
    }
    return true;
}

/* Says on standard error, when every file is absent or empty, that the
 * container has logged nothing; true when it did. LXC makes the file of
 * lxc.log.file as soon as anything loads the container's configuration,
 * this command included, so an empty file is the usual "nothing". */
bool no_log_say(const std::string &name, const std::vector<log_source> &sources)
{
    std::string what;
    for (const log_source &s : sources) {
        struct stat st {};
        if (s.fd && fstat(s.fd.get(), &st) == 0 && st.st_size > 0)
            return false;
        what += (what.empty() ? "" : ", ") + s.path + (s.fd ? " is empty" : " does not exist");
    }
    cli_output_error("container %s has logged nothing yet: %s", name.c_str(), what.c_str());
    return true;
}

} // namespace

cli_status cli_logs_run(const cli_request &req)
{
    const std::string name(req.args[0]);
    if (!cli_record_require_lxc("show the logs of", name))
        return cli_status::failed;
    lxc_ref c(lxc_container_new(name.c_str(), nullptr));
    if (!c || !c->is_defined(c.get())) {
        cli_output_error("cannot show the logs of container %s: it has not been created "
                         "(LXC does not know it)",
                         name.c_str());
        return cli_status::failed;
    }
    std::vector<log_source> sources;
    for (std::string path :
         {cli_lxc_log_file(name), logs_config_item(c.get(), "lxc.console.logfile")})
        if (!path.empty() && path != "none") {
            sources.emplace_back();
            sources.back().path = std::move(path);
        }
    c.reset();
    if (sources.empty()) {
        cli_output_error("cannot show the logs of container %s: its configuration names no log "
                         "file (lxc.log.file, lxc.console.logfile)",
                         name.c_str());
        return cli_status::failed;
    }

    const bool escape = isatty(STDOUT_FILENO) == 1;
    bool ok = true;
    const log_source *last_shown = nullptr;
    for (log_source &s : sources) {
        if (!source_open(s)) {
            ok = ok && !s.refused;
            continue;
        }
        struct stat st {};
        (void)fstat(s.fd.get(), &st);
        if (req.lines >= 0)
            s.pos = tail_offset(s.fd.get(), st.st_size, req.lines);
    }
    for (log_source &s : sources) {
        if (!s.fd)
            continue;
        header(sources, s, &last_shown);
        ok = source_drain(s, escape) && ok;
    }
    /* Nothing printed must not pass for a failure to read. */
    if (ok && req.lines != 0)
        (void)no_log_say(name, sources);
    if (!req.follow)
        return ok ? cli_status::ok : cli_status::failed;

    /* The directories are watched rather than the files: a file that is
     * not there yet, or is replaced, is seen as soon as it appears. */
    unique_fd inotify(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    for (const log_source &s : sources) {
        glib_str_ptr dir(g_path_get_dirname(s.path.c_str()));
        if (inotify)
            (void)inotify_add_watch(inotify.get(), dir.get(),
                                    IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_ATTRIB);
    }
    /* Followed until interrupted, and then ended as top and events end:
     * status 0. */
    cli_signal_holder signals;
    while (follow_wait(inotify.get(), signals)) {
        for (log_source &s : sources)
            source_follow(sources, s, escape, &last_shown);
        if (ferror(stdout))
            return cli_status::failed;
    }
    return ok ? cli_status::ok : cli_status::failed;
}
