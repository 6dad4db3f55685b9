/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * container_status.h: what the daemon tells the command about each
 * container, beyond what LXC and the store hold. The daemon writes through
 * container_status_write, the command reads through container_status_read;
 * nothing else touches the files. Not installed.
 *
 * Where: one file per container, CONTAINER_STATUS_DIR/NAME, in the unit's
 * runtime directory (RuntimeDirectory=orvo_containerd with
 * RuntimeDirectoryPreserve=yes), so it outlives a restart and a kill -9 of
 * the daemon but not a reboot, which also ends whatever it described. A file
 * is replaced whole (written beside, then renamed), so a reader sees the old
 * or the new text, never a mix; a container with nothing to tell has none.
 *
 * Format: text, one "KEY VALUE" a line, unknown keys ignored, at most
 * CONTAINER_STATUS_MAX bytes:
 *
 *   work create|remove|start|stop   slow work under way (stop: the forced stop)
 *   work_pid PID                 the process doing it (group leader)
 *   work_started TICKS           its start time (/proc/PID/stat, field 22)
 *   work_since SECONDS           when it began (Unix time)
 *   stop_asked SECONDS           a stop was asked then and its forced stop
 *   stop_due SECONDS             falls due then, while the daemon that
 *   stop_pid PID                 asked (this pid, this start time) runs;
 *   stop_started TICKS           a daemon that ends cancels its forced stops
 *   failed_at SECONDS            the last failure: when,
 *   failed_work create|start|remove|stop   what failed,
 *   failed_attempts N            start attempts made (start only),
 *   failed_cause TEXT            its cause: the template's error output for
 *                                a creation, the first attempt's for a
 *                                start; "\\" and "\n" escaped, one line
 *   started_at SECONDS           the last start that ended with LXC running
 *                                the container; a container that the wish
 *                                keeps running and is stopped since, with
 *                                no stop asked, ended by itself
 *
 * A work whose process no longer runs was cut short (the daemon was killed
 * with it): container_status_work_alive tells. A creation cut short leaves
 * the container incomplete; so does one that LXC marks with its "partial"
 * file while no creation is under way (container_status_incomplete).
 */
#ifndef ORVO_COMMON_CONTAINER_STATUS_H
#define ORVO_COMMON_CONTAINER_STATUS_H

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "container_name.h"
#include "unique_fd.h"

/* The daemon's runtime directory, where the status files live. */
inline constexpr const char *CONTAINER_STATUS_DIR = "/run/orvo_containerd";

/*
 * The daemon's lock: orvo_containerd holds a POSIX write lock (fcntl
 * F_SETLK) on this file for as long as it runs. Such a lock belongs to the
 * process that took it and is not inherited by its children, so LXC's
 * monitors (forked from the daemon, and named like it) never hold it: a
 * reader learns whether the daemon runs, and its pid, with F_GETLK.
 */
inline constexpr const char *CONTAINER_DAEMON_LOCK = "/run/orvo_containerd/daemon.lock";

/* Bound of a status file, and of a failure's cause within it. */
inline constexpr size_t CONTAINER_STATUS_MAX = 16384;
inline constexpr size_t CONTAINER_STATUS_CAUSE_MAX = 4096;

struct container_status {
    std::string work;                    /* "create", "remove", "start"; "" for none */
    pid_t work_pid = 0;                  /* leader of the work's process group */
    unsigned long long work_started = 0; /* its start time, clock ticks after boot */
    time_t work_since = 0;               /* Unix time the work began */
    time_t stop_asked = 0;               /* Unix time of the stop request; 0: none pending */
    time_t stop_due = 0;                 /* when the forced stop falls due */
    pid_t stop_pid = 0;                  /* the daemon that holds the forced stop */
    unsigned long long stop_started = 0; /* its start time */
    time_t failed_at = 0;                /* Unix time of the last failure; 0: none */
    std::string failed_work;             /* "create", "start", "remove" */
    int failed_attempts = 0;             /* start attempts made */
    std::string failed_cause;            /* what went wrong, as told by the failed step */
    time_t started_at = 0;               /* Unix time LXC last ran it after a start; 0: none */
};

/* Start time of process pid (clock ticks after boot), 0 when it does not run. */
inline unsigned long long container_status_process_started(pid_t pid)
{
    if (pid <= 0)
        return 0;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return 0;
    char buf[1024];
    const ssize_t n = read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0)
        return 0;
    buf[n] = '\0';
    // "PID (COMM) STATE ..." where COMM may hold anything: count fields
    // after its closing parenthesis. A zombie has ended its work.
    const char *p = strrchr(buf, ')');
    if (p == nullptr || p[1] != ' ' || p[2] == 'Z' || p[2] == 'X')
        return 0;
    p += 2;
    for (int field = 3; field < 22; ++field) {
        p = strchr(p, ' ');
        if (p == nullptr)
            return 0;
        ++p;
    }
    return strtoull(p, nullptr, 10);
}

/* True while the recorded work's process still runs (same pid, same start). */
inline bool container_status_work_alive(const container_status &s)
{
    return !s.work.empty() && s.work_started != 0 &&
           container_status_process_started(s.work_pid) == s.work_started;
}

/* True while a forced stop is pending: asked, and its daemon still runs. */
inline bool container_status_stop_pending(const container_status &s)
{
    return s.stop_asked != 0 && s.stop_started != 0 &&
           container_status_process_started(s.stop_pid) == s.stop_started;
}

/*
 * True when s holds a failure of work ("create", "start") other than the
 * one recorded at failed_before (failed_at read before the work was asked
 * for): the daemon has failed the work asked for since.
 */
inline bool container_status_failed_since(const container_status &s, std::string_view work,
                                          time_t failed_before)
{
    return s.failed_at != 0 && s.failed_at != failed_before && s.failed_work == work;
}

/* One line of text: "\\" and "\n" escaped, other control bytes as blanks. */
inline std::string container_status_escape(std::string_view text)
{
    std::string out;
    for (const char ch : text) {
        if (ch == '\\')
            out += "\\\\";
        else if (ch == '\n')
            out += "\\n";
        else if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
            out += ' ';
        else
            out += ch;
    }
    return out;
}

inline std::string container_status_unescape(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            out += text[i + 1] == 'n' ? '\n' : text[i + 1];
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

/* The text of s as a status file holds it; "" when there is nothing to tell. */
inline std::string container_status_format(const container_status &s)
{
    std::string out;
    auto line = [&](const char *key, const std::string &value) {
        out += key;
        out += ' ';
        out += value;
        out += '\n';
    };
    if (!s.work.empty()) {
        line("work", s.work);
        line("work_pid", std::to_string(s.work_pid));
        line("work_started", std::to_string(s.work_started));
        line("work_since", std::to_string(static_cast<long long>(s.work_since)));
    }
    if (s.stop_asked != 0) {
        line("stop_asked", std::to_string(static_cast<long long>(s.stop_asked)));
        line("stop_due", std::to_string(static_cast<long long>(s.stop_due)));
        line("stop_pid", std::to_string(s.stop_pid));
        line("stop_started", std::to_string(s.stop_started));
    }
    if (s.failed_at != 0) {
        line("failed_at", std::to_string(static_cast<long long>(s.failed_at)));
        line("failed_work", s.failed_work);
        line("failed_attempts", std::to_string(s.failed_attempts));
        std::string_view cause(s.failed_cause);
        if (cause.size() > CONTAINER_STATUS_CAUSE_MAX) // the end says most
            cause = cause.substr(cause.size() - CONTAINER_STATUS_CAUSE_MAX);
        line("failed_cause", container_status_escape(cause));
    }
    if (s.started_at != 0)
        line("started_at", std::to_string(static_cast<long long>(s.started_at)));
    return out;
}

/* Reads status text; unknown keys and malformed lines are skipped. */
inline container_status container_status_parse(std::string_view text)
{
    container_status s;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const size_t blank = line.find(' ');
        if (blank == std::string_view::npos)
            continue;
        const std::string_view key = line.substr(0, blank);
        const std::string value(line.substr(blank + 1));
        const long long number = strtoll(value.c_str(), nullptr, 10);
        if (key == "work")
            s.work = value;
        else if (key == "work_pid")
            s.work_pid = static_cast<pid_t>(number);
        else if (key == "work_started")
            s.work_started = strtoull(value.c_str(), nullptr, 10);
        else if (key == "work_since")
            s.work_since = static_cast<time_t>(number);
        else if (key == "stop_asked")
            s.stop_asked = static_cast<time_t>(number);
        else if (key == "stop_due")
            s.stop_due = static_cast<time_t>(number);
        else if (key == "stop_pid")
            s.stop_pid = static_cast<pid_t>(number);
        else if (key == "stop_started")
            s.stop_started = strtoull(value.c_str(), nullptr, 10);
        else if (key == "failed_at")
            s.failed_at = static_cast<time_t>(number);
        else if (key == "failed_work")
            s.failed_work = value;
        else if (key == "failed_attempts")
            s.failed_attempts = static_cast<int>(number);
        else if (key == "failed_cause")
            s.failed_cause = container_status_unescape(value);
        else if (key == "started_at")
            s.started_at = static_cast<time_t>(number);
    }
    return s;
}

/*
 * The status of container name in dir (CONTAINER_STATUS_DIR unless a test
 * gives another). A container without a file, or a name that is not one
 * path component, has an empty status. False, errno set, when the file is
 * there and cannot be read.
 */
inline bool container_status_read(const char *dir, std::string_view name, container_status *out)
{
    *out = container_status();
    if (!container_name_is_component(name))
        return true;
    unique_fd dirfd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirfd)
        return errno == ENOENT;
    unique_fd fd(openat(dirfd.get(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return errno == ENOENT;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    std::string text(CONTAINER_STATUS_MAX, '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    *out = container_status_parse(text);
    return true;
}

/*
 * Replaces the status file of container name in dir with s, or removes it
 * when s has nothing to tell; dir is made (0755) when missing. 0, or a
 * negative errno.
 */
inline int container_status_write(const char *dir, std::string_view name, const container_status &s)
{
    if (!container_name_is_component(name))
        return -EINVAL;
    if (mkdir(dir, 0755) != 0 && errno != EEXIST)
        return -errno;
    unique_fd dirfd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirfd)
        return -errno;
    const std::string file(name);
    const std::string text = container_status_format(s);
    if (text.empty()) {
        if (unlinkat(dirfd.get(), file.c_str(), 0) != 0 && errno != ENOENT)
            return -errno;
        return 0;
    }
    // Container names never start with ".", so the file being written
    // cannot be taken for a container's.
    const std::string temp = "." + file + ".new";
    unique_fd fd(openat(dirfd.get(), temp.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd)
        return -errno;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            (void)unlinkat(dirfd.get(), temp.c_str(), 0);
            return -err;
        }
        done += static_cast<size_t>(n);
    }
    fd.reset();
    if (renameat(dirfd.get(), temp.c_str(), dirfd.get(), file.c_str()) != 0) {
        const int err = errno;
        (void)unlinkat(dirfd.get(), temp.c_str(), 0);
        return -err;
    }
    return 0;
}

/*
 * True when the container is incomplete: a creation was cut short (its
 * process is gone), or LXC's "partial" marker is in its directory below
 * lxcpath while no creation of it is under way.
 */
inline bool container_status_incomplete(const char *lxcpath, std::string_view name,
                                        const container_status &s)
{
    const bool creating = s.work == "create";
    if (creating && container_status_work_alive(s))
        return false;
    if (creating)
        return true;
    if (!container_name_is_component(name))
        return false;
    const std::string partial = std::string(lxcpath) + "/" + std::string(name) + "/partial";
    struct stat st {};
    return lstat(partial.c_str(), &st) == 0;
}

/*
 * The containers in lxcpath that no record names: directories holding an
 * LXC configuration ("config") or LXC's "partial" marker, whose name is one
 * path component and not in records. Sorted as the directory lists them.
 * Such a container was left by a record pruned while the daemon could not
 * remove it (killed, or stopped); the command offers to destroy it.
 */
inline std::vector<std::string> container_status_orphans(const char *lxcpath,
                                                         const std::vector<std::string> &records)
{
    std::vector<std::string> orphans;
    unique_fd dirfd(open(lxcpath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirfd)
        return orphans;
    DIR *dir = fdopendir(dirfd.get());
    if (dir == nullptr)
        return orphans;
    const int fd = dirfd.release(); // the stream owns it now
    while (const dirent *e = readdir(dir)) {
        const std::string_view name(e->d_name);
        if (!container_name_is_component(name) || name[0] == '.')
            continue;
        bool recorded = false;
        for (const std::string &r : records)
            recorded = recorded || r == name;
        if (recorded)
            continue;
        struct stat st {};
        const std::string config = std::string(name) + "/config";
        const std::string partial = std::string(name) + "/partial";
        if (fstatat(fd, config.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
            fstatat(fd, partial.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            orphans.emplace_back(name);
    }
    closedir(dir);
    return orphans;
}

#endif /* ORVO_COMMON_CONTAINER_STATUS_H */
