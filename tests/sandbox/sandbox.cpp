// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * sandbox.cpp: the helpers of sandbox.h.
 */
#include "sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <lxc/lxccontainer.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

/* A test killed at its time limit shows how far it got: its report lines
 * reach the log as they are written, not when a buffer fills. */
[[maybe_unused]] const bool sandbox_stdout_line_buffered = setvbuf(stdout, nullptr, _IOLBF, 0) == 0;

} // namespace

// Polls waitpid without blocking every 5 ms. Any failure but EINTR, such as ECHILD, also ends the
// wait; waitpid stores nothing then, so *status keeps the caller's value.
bool sandbox_wait_pid(pid_t pid, int *status, std::chrono::milliseconds timeout)
{
    return sandbox_wait_until(
        [&] {
            pid_t r = waitpid(pid, status, WNOHANG);
            /* r < 0: not our child any more, nothing to wait for */
            return r == pid || (r < 0 && errno != EINTR);
        },
        timeout, std::chrono::milliseconds(5));
}

bool sandbox_socket_accepts(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path that, with its NUL, does not fit sun_path is refused, not cut short.
    if (path.size() >= sizeof addr.sun_path) {
        close(fd);
        return false;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // The probe connection is closed at once, so the server sees a client that connects and hangs
    // up.
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

namespace {

/* Parses "Dec 15 04:07:03 host facility.level ident[pid]: message". */
bool sandbox_parse_log_line(const std::string &line, sandbox_log_entry *entry)
{
    // Skips month, day, time and host. find_first_not_of lets a run of spaces, as in "Dec  5",
    // count as one separator, and a line that is too short gives npos and is refused. Example:
    // "... host daemon.err veldrind[42]: lost" gives level "err", ident "veldrind" and message
    // "lost".
    size_t pos = 0;
    for (int field = 0; field < 4; field++) { /* month, day, time, host */
        pos = line.find_first_not_of(' ', pos);
        pos = line.find(' ', pos);
        if (pos == std::string::npos)
            return false;
    }
    size_t start = line.find_first_not_of(' ', pos);
    if (start == std::string::npos)
        return false;
    size_t space = line.find(' ', start);
    if (space == std::string::npos)
        return false;
    std::string priority = line.substr(start, space - start);
    size_t dot = priority.find('.');
    entry->level = dot == std::string::npos ? priority : priority.substr(dot + 1);
    // The first ": " ends the ident, so any later colons stay in the message.
    size_t colon = line.find(": ", space + 1);
    if (colon == std::string::npos)
        return false;
    std::string ident = line.substr(space + 1, colon - space - 1);
    size_t bracket = ident.find('[');
    entry->ident = bracket == std::string::npos ? ident : ident.substr(0, bracket);
    entry->message = line.substr(colon + 2);
    return true;
}

} // namespace

// Stops the process this holder owns before taking other's pid; the self-check keeps a self-move
// from stopping that process.
sandbox_process &sandbox_process::operator=(sandbox_process &&other) noexcept
{
    if (this != &other) {
        sandbox_process_stop(*this);
        pid = other.pid;
        other.pid = -1;
    }
    return *this;
}

sandbox_process::~sandbox_process()
{
    sandbox_process_stop(*this);
}

int sandbox_process_stop(sandbox_process &process, int sig, std::chrono::milliseconds timeout)
{
    // A pid of 0 or below is refused, because kill reads 0 as this process's group and -1 as every
    // process.
    if (process.pid <= 0)
        return -1;
    pid_t pid = process.pid;
    // Cleared first, so the holder is empty whatever the waits give back.
    process.pid = -1;
    int status = 0;
    kill(pid, sig);
    // If even the wait after SIGKILL fails, the status returned is the 0 it started with.
    if (!sandbox_wait_pid(pid, &status, timeout)) {
        kill(pid, SIGKILL);
        sandbox_wait_pid(pid, &status, std::chrono::seconds(5));
    }
    return status;
}


std::string sandbox_env(const char *name)
{
    const char *value = getenv(name);
    if (!value || !*value)
        throw std::runtime_error(std::string(name) +
                                 " is not set: run the test through sandbox-run");
    return value;
}

bool sandbox_active()
{
    const char *value = getenv("ORVO_SANDBOX");
    return value && *value;
}

// ready runs before the deadline test, so a zero timeout still calls it once. The full step is
// slept even past the deadline, so false can come up to one step late.
bool sandbox_wait_until(const std::function<bool()> &ready, std::chrono::milliseconds timeout,
                        std::chrono::milliseconds step)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (ready())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(step);
    }
}

sandbox_process sandbox_store_start_at(const std::string &veldrind, const std::string &socket_path,
                                       const std::string &db_path,
                                       const std::vector<std::string> &extra_args)
{
    // Example: db_path "" with extra_args {"-v"} gives veldrind --socket S --memory -v.
    std::vector<std::string> argv = {veldrind, "--socket", socket_path};
    if (db_path.empty()) {
        argv.push_back("--memory");
    } else {
        argv.push_back("--db");
        argv.push_back(db_path);
    }
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    sandbox_process store = sandbox_spawn(argv);
    pid_t pid = store.pid;
    bool ended = false;
    // The probe reaps a server that ends early and tests for that first, so a dead server is not
    // waited on for the full 10 s.
    if (!sandbox_wait_until(
            [&] {
                int status = 0;
                ended = waitpid(pid, &status, WNOHANG) == pid;
                return ended || sandbox_socket_accepts(socket_path);
            },
            std::chrono::seconds(10), std::chrono::milliseconds(2))) {
        // Unwinding destroys store, and its destructor stops the server.
        throw std::runtime_error("veldrind did not start on " + socket_path);
    }
    if (ended) {
        // The probe already reaped the child, so the holder is emptied; otherwise its destructor
        // would signal a pid that may have been reused.
        store.pid = -1;
        throw std::runtime_error("veldrind ended while starting on " + socket_path);
    }
    return store;
}

sandbox_process sandbox_store_start(const std::string &db_path)
{
    return sandbox_store_start_at(sandbox_env("ORVO_VELDRIND"), sandbox_env("VELDRIN_SOCKET"),
                                  db_path);
}

namespace {

/* Watch registrations of pid, as `veldrin watches` lists them. */
int sandbox_watch_count(pid_t pid)
{
    std::string out;
    // A failed listing counts as no watches, so the caller keeps polling.
    int status = sandbox_run({sandbox_env("ORVO_VELDRIN"), "watches"}, &out);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 0;
    std::string wanted = std::to_string(pid);
    int count = 0;
    std::istringstream lines(out);
    // Each line counts once, when any word equals the pid either bare or after "pid=". For pid 42,
    // "w pid=42 /a" and "42 x 42" each add 1.
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        for (std::string word; words >> word;) {
            if (word.rfind("pid=", 0) == 0)
                word.erase(0, 4);
            if (word == wanted) {
                count++;
                break;
            }
        }
    }
    return count;
}

} // namespace

sandbox_process sandbox_daemon_start(const std::vector<std::string> &extra_env)
{
    sandbox_process daemon = sandbox_spawn({sandbox_env("ORVO_CONTAINERD")}, extra_env);
    pid_t pid = daemon.pid;
    // Each 20 ms poll runs a whole veldrin listing; throwing destroys daemon, which stops the
    // program.
    if (!sandbox_wait_until([&] { return sandbox_watch_count(pid) >= 5; },
                            std::chrono::seconds(10)))
        throw std::runtime_error("orvo_containerd did not register its watches");
    return daemon;
}

std::vector<sandbox_log_entry> sandbox_syslog()
{
    std::vector<sandbox_log_entry> entries;
    // Reads and parses the whole log on each call; lines the parser refuses are dropped.
    for (const auto &line : sandbox_read_lines(sandbox_env("ORVO_SANDBOX_SYSLOG"))) {
        sandbox_log_entry entry;
        if (sandbox_parse_log_line(line, &entry))
            entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<sandbox_log_entry> sandbox_syslog_find(std::string_view ident, std::string_view message)
{
    std::vector<sandbox_log_entry> found;
    for (auto &entry : sandbox_syslog())
        if ((ident.empty() || entry.ident == ident) && entry.message == message)
            found.push_back(std::move(entry));
    return found;
}

bool sandbox_syslog_wait(std::string_view ident, std::string_view message,
                         std::chrono::milliseconds timeout)
{
    return sandbox_wait_until([&] { return !sandbox_syslog_find(ident, message).empty(); },
                              timeout);
}

std::vector<std::string> sandbox_manage_runs()
{
    return sandbox_read_lines(sandbox_env("ORVO_SANDBOX_MANAGE_LOG"));
}

std::string sandbox_container_name(std::string_view prefix)
{
    static std::atomic<unsigned> counter{0};
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::random_device random;
    /* pid, a counter and random bits: unique across parallel test processes. */
    unsigned long long value = (static_cast<unsigned long long>(getpid()) << 20) ^
                               (static_cast<unsigned long long>(counter++) << 12) ^
                               (random() & 0xfff);
    // Writes the value in base 36, putting each remainder in front. For example, 71 gives 35
    // ('z'), then 1 ('1'), so "1z"; a value of 0 gives no suffix at all.
    std::string suffix;
    while (value) {
        suffix.insert(suffix.begin(), digits[value % 36]);
        value /= 36;
    }
    // The prefix is cut so the whole suffix fits within 16 bytes: a 7-byte suffix keeps
    // "test-cont" of "test-container". A 64-bit value has at most 13 digits, so room for at least
    // 3 prefix bytes remains.
    std::string name(prefix.substr(0, 16 > suffix.size() ? 16 - suffix.size() : 0));
    name += suffix;
    return name.substr(0, 16);
}

std::string sandbox_lxcpath()
{
    const char *value = getenv("ORVO_LXCPATH");
    return value && *value ? value : "/flash/containers";
}

std::string sandbox_container_dir(const std::string &name)
{
    return sandbox_lxcpath() + "/" + name;
}

std::string sandbox_record(const std::string &name)
{
    return "/orvo-container/containers/" + name;
}

std::vector<std::string> sandbox_read_lines(const std::string &path)
{
    std::vector<std::string> lines;
    // A file that cannot be opened fails the first getline, giving no lines; a last line without a
    // newline is still kept.
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string sandbox_read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string sandbox_lxc_state(const std::string &name)
{
    std::string lxcpath = sandbox_lxcpath();
    // A new handle on each call, put back by lxc_container_put on every path that got one.
    lxc_container *c = lxc_container_new(name.c_str(), lxcpath.c_str());
    if (!c)
        return "";
    std::string state;
    if (c->is_defined(c)) {
        const char *s = c->state(c);
        state = s ? s : "";
    }
    lxc_container_put(c);
    return state;
}

bool sandbox_wait_state(const std::string &name, std::string_view state,
                        std::chrono::milliseconds timeout)
{
    // Each poll opens a new handle every 50 ms, so a state held for less than that may never be
    // seen.
    return sandbox_wait_until([&] { return sandbox_lxc_state(name) == state; }, timeout,
                              std::chrono::milliseconds(50));
}

sandbox_key_file::sandbox_key_file()
{
    char pattern[] = "/tmp/orvo_key_file.XXXXXX";
    // mkdtemp fills in the XXXXXX in place; the file itself appears only on write().
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error(std::string("cannot make a directory for a key file: ") +
                                 strerror(errno));
    dir = pattern;
    path = dir + "/framework.conf";
    // The setting is process-wide, so children spawned later through sandbox_make_env inherit it.
    setenv("ORVO_FRAMEWORK_CONF", path.c_str(), 1);
}

// The results of unlink and rmdir are ignored, and rmdir fails if other files remain in the
// directory. The variable is removed outright, not set back to any earlier value.
sandbox_key_file::~sandbox_key_file()
{
    (void)unlink(path.c_str());
    (void)rmdir(dir.c_str());
    unsetenv("ORVO_FRAMEWORK_CONF");
}

void sandbox_key_file::write(const std::string &text) const
{
    // Truncates and rewrites the file on each call. The temporary stream closes at the end of the
    // statement, so the text is written when write returns; errors go unreported.
    std::ofstream(path) << text;
}
