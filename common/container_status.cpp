// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * container_status.cpp: the status files of container_status.h, their
 * text and the facts read from them. Built once as the static library
 * orvo_container_status, below the daemon, the library and the command.
 */
#include "container_status.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "container_name.h"
#include "unique_fd.h"

// Reads /proc/PID/stat and returns field 22, the process's start time. Pairing it with the pid
// tells a process apart from a later one given the same pid. A pid of 0 or below, a missing or
// unreadable file, or a process in state Z or X all give 0, and 0 never matches a recorded start
// time.
unsigned long long container_status_process_started(pid_t pid)
{
    if (pid <= 0)
        return 0;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return 0;
    char buf[1024];
    // One read of at most 1023 bytes, which leaves room for the terminator written below. The
    // fields up to field 22 come well within that.
    const ssize_t n = read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0)
        return 0;
    buf[n] = '\0';
    // "PID (COMM) STATE ..." where COMM may hold anything: count fields
    // after its closing parenthesis. A zombie has ended its work.
    const char *p = strrchr(buf, ')');
    // Searches for the last ")" because COMM can itself hold ")" or blanks. p[1] must be the blank
    // after it, and p[2] is then the one-letter state, field 3.
    if (p == nullptr || p[1] != ' ' || p[2] == 'Z' || p[2] == 'X')
        return 0;
    p += 2;
    // p starts on field 3. Each pass moves it past one blank, so the 19 passes for fields 3 to 21
    // leave it on field 22.
    for (int field = 3; field < 22; ++field) {
        p = strchr(p, ' ');
        if (p == nullptr)
            return 0;
        ++p;
    }
    // strtoull stops at the blank that ends field 22.
    return strtoull(p, nullptr, 10);
}

// Requires a named work and a recorded start time. The start time must also equal the one now read
// for the pid, so a pid reused by another process counts as gone.
bool container_status_work_alive(const container_status &s)
{
    return !s.work.empty() && s.work_started != 0 &&
           container_status_process_started(s.work_pid) == s.work_started;
}

// Checked like the work, but keyed on stop_asked, and against the daemon that holds the forced
// stop.
bool container_status_stop_pending(const container_status &s)
{
    return s.stop_asked != 0 && s.stop_started != 0 &&
           container_status_process_started(s.stop_pid) == s.stop_started;
}

bool container_status_has_failure(const container_status &s)
{
    return !s.failed_work.empty();
}

// Strictly greater: with seq_before 7, a failure numbered 7 was already on file before the wish,
// so it gives false.
bool container_status_failed_since(const container_status &s, std::string_view work,
                                   container_seq seq_before)
{
    return container_status_has_failure(s) && s.failed_seq > seq_before && s.failed_work == work;
}

// For example, started_seq 12 and failed_seq 9, with no live work and no pending stop, gives true.
// A started_seq of 0 always gives false.
bool container_status_started_last(const container_status &s)
{
    return s.started_seq != 0 && s.started_seq > s.failed_seq && !container_status_work_alive(s) &&
           !container_status_stop_pending(s);
}

// The cast to unsigned char keeps bytes of 0x80 and up, which are negative where char is signed,
// out of the control-byte test. Tabs and carriage returns become blanks and do not come back on
// unescape.
std::string container_status_escape(std::string_view text)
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

// A backslash followed by "n" gives a newline, and a backslash followed by any other byte gives
// that byte. A lone backslash at the end is kept. For example, the text a\\b\n reads back as a\b
// followed by a newline.
std::string container_status_unescape(std::string_view text)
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

namespace {

// The value must not hold a newline, or the parser would split it. Callers pass numbers, words run
// through container_status_word, or escaped text.
void container_status_line(std::string &out, const char *key, std::string_view value)
{
    out += key;
    out += ' ';
    out += value;
    out += '\n';
}

template <typename T>
void container_status_number(std::string &out, const char *key, T value)
{
    container_status_line(out, key, std::to_string(value));
}

// Longest word kept (a work's name is one of four short ones): with the
// cause's bound it keeps every file within what a reader takes.
constexpr size_t CONTAINER_STATUS_WORD_MAX = 32;

// A word of the file (a work's name) as one line holds it, read back as
// it stands: no escapes, control bytes as blanks.
std::string container_status_word(std::string_view word)
{
    // Truncates first, then blanks control bytes, so a newline in a work's name cannot add a line
    // to the file.
    std::string out(word.substr(0, CONTAINER_STATUS_WORD_MAX));
    for (char &ch : out)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
            ch = ' ';
    return out;
}

// A count: digits only, anything else (a sign, a blank) reads as none.
unsigned long long container_status_count(const std::string &value)
{
    // On an empty value, value[0] is the string's terminating null, so the result is 0. The digit
    // test keeps strtoull from taking "-1", which it would wrap to the largest unsigned value.
    return value[0] >= '0' && value[0] <= '9' ? strtoull(value.c_str(), nullptr, 10) : 0;
}

} // namespace

// Each group is written only when its marking field is set (work, stop_asked, failed_work,
// started_seq, ended_seq). An empty result is what makes container_status_write remove the file.
std::string container_status_format(const container_status &s)
{
    std::string out;
    if (!s.work.empty()) {
        container_status_line(out, "work", container_status_word(s.work));
        container_status_number(out, "work_pid", s.work_pid);
        container_status_number(out, "work_started", s.work_started);
        container_status_number(out, "work_since", static_cast<long long>(s.work_since));
    }
    if (s.stop_asked != 0) {
        container_status_number(out, "stop_asked", static_cast<long long>(s.stop_asked));
        container_status_number(out, "stop_due", static_cast<long long>(s.stop_due));
        container_status_number(out, "stop_pid", s.stop_pid);
        container_status_number(out, "stop_started", s.stop_started);
    }
    if (container_status_has_failure(s)) {
        container_status_number(out, "failed_seq", s.failed_seq);
        container_status_number(out, "failed_at", static_cast<long long>(s.failed_at));
        container_status_line(out, "failed_work", container_status_word(s.failed_work));
        container_status_number(out, "failed_attempts", s.failed_attempts);
        std::string_view cause(s.failed_cause);
        // The bound applies before escaping. Each backslash or newline doubles, so the written
        // cause line can reach 8192 bytes.
        if (cause.size() > CONTAINER_STATUS_CAUSE_MAX) // the end says most
            cause = cause.substr(cause.size() - CONTAINER_STATUS_CAUSE_MAX);
        container_status_line(out, "failed_cause", container_status_escape(cause));
    }
    if (s.started_seq != 0) {
        container_status_number(out, "started_seq", s.started_seq);
        container_status_number(out, "started_at", static_cast<long long>(s.started_at));
        container_status_number(out, "monitor_pid", s.monitor_pid);
        container_status_number(out, "monitor_started", s.monitor_started);
    }
    if (s.ended_seq != 0) {
        container_status_number(out, "ended_seq", s.ended_seq);
        container_status_number(out, "ended_at", static_cast<long long>(s.ended_at));
    }
    // Kept on its own too: the command compares the numbers it reads
    // before a wish with the later ones.
    if (s.seq != 0)
        out.insert(0, "seq " + std::to_string(s.seq) + "\n");
    return out;
}

// A key runs up to the first blank, and the value is the rest, blanks included. A line with no
// blank, an empty line among them, is skipped. A key seen twice keeps its last value, and
// non-numeric numbers read as 0.
container_status container_status_parse(std::string_view text)
{
    container_status s;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // A last line with no newline is still handled, and the empty rest ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const size_t blank = line.find(' ');
        if (blank == std::string_view::npos)
            continue;
        const std::string_view key = line.substr(0, blank);
        // Copied into a std::string so that strtoll and strtoull get a terminated string.
        const std::string value(line.substr(blank + 1));
        const long long number = strtoll(value.c_str(), nullptr, 10);
        const unsigned long long count = container_status_count(value);
        if (key == "seq")
            s.seq = count;
        else if (key == "work")
            s.work = value;
        else if (key == "work_pid")
            s.work_pid = static_cast<pid_t>(number);
        else if (key == "work_started")
            s.work_started = count;
        else if (key == "work_since")
            s.work_since = static_cast<time_t>(number);
        else if (key == "stop_asked")
            s.stop_asked = static_cast<time_t>(number);
        else if (key == "stop_due")
            s.stop_due = static_cast<time_t>(number);
        else if (key == "stop_pid")
            s.stop_pid = static_cast<pid_t>(number);
        else if (key == "stop_started")
            s.stop_started = count;
        else if (key == "failed_seq")
            s.failed_seq = count;
        else if (key == "failed_at")
            s.failed_at = static_cast<time_t>(number);
        else if (key == "failed_work")
            s.failed_work = value;
        else if (key == "failed_attempts")
            s.failed_attempts = static_cast<int>(number);
        else if (key == "failed_cause")
            s.failed_cause = container_status_unescape(value);
        else if (key == "started_seq")
            s.started_seq = count;
        else if (key == "started_at")
            s.started_at = static_cast<time_t>(number);
        else if (key == "monitor_pid")
            s.monitor_pid = static_cast<pid_t>(number);
        else if (key == "monitor_started")
            s.monitor_started = count;
        else if (key == "ended_seq")
            s.ended_seq = count;
        else if (key == "ended_at")
            s.ended_at = static_cast<time_t>(number);
    }
    return s;
}

// out is reset before the first return, so every outcome leaves either the file's status or an
// empty one.
bool container_status_read(const char *dir, std::string_view name, container_status *out)
{
    *out = container_status();
    if (!container_name_is_component(name))
        return true;
    unique_fd dirfd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirfd)
        return errno == ENOENT;
    // With O_NOFOLLOW, a symbolic link at the name fails the open with an error other than ENOENT,
    // so the call returns false.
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
    // Reads at most CONTAINER_STATUS_MAX bytes. A longer file is cut there, and its last kept line
    // may be partial. A read interrupted by a signal is retried.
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

// A name that is not one path component gives -EINVAL before anything is made. An existing dir is
// accepted as it is.
int container_status_write(const char *dir, std::string_view name, const container_status &s)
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
    // O_TRUNC empties a temporary file left by an earlier write that stopped midway. O_NOFOLLOW
    // refuses a link planted at that name.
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
    // The rename is within one directory, so a reader opening the name sees either the old file or
    // the new one. On failure the temporary file is removed, and the old file stays.
    if (renameat(dirfd.get(), temp.c_str(), dirfd.get(), file.c_str()) != 0) {
        const int err = errno;
        (void)unlinkat(dirfd.get(), temp.c_str(), 0);
        return -err;
    }
    return 0;
}

// A recorded creation decides alone: while its process runs, the container is not incomplete, and
// once the process is gone, it is. The partial marker is consulted only when no creation is
// recorded.
bool container_status_incomplete(const char *lxcpath, std::string_view name,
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
    // lstat does not follow links, so a symbolic link named partial also counts as the marker.
    return lstat(partial.c_str(), &st) == 0;
}

// Any "." is refused, which covers ".", "..", daemon.lock and the temporary ".NAME.new" files. A
// container whose name holds a dot is skipped here too.
bool container_status_entry_is_container(std::string_view entry)
{
    return !entry.empty() && entry.find('.') == std::string_view::npos &&
           entry.find('/') == std::string_view::npos;
}

// An unreadable directory gives 0. A file that cannot be read is passed over rather than ending
// the scan.
container_seq container_status_seq_max(const char *dir)
{
    container_seq max = 0;
    DIR *d = opendir(dir);
    if (d == nullptr)
        return 0;
    while (const dirent *e = readdir(d)) {
        container_status s;
        if (container_status_entry_is_container(e->d_name) &&
            container_status_read(dir, e->d_name, &s) && s.seq > max)
            max = s.seq;
    }
    closedir(d);
    return max;
}
