/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * sandbox.h: helpers for end-to-end tests that run inside sandbox-run.
 *
 * Inside the sandbox the fixed paths of the appliance are the test's own
 * (see README.md); these helpers start the real programs there, read what
 * the sandbox captured (system log, management-script runs) and wait for
 * events with a deadline instead of sleeping a guessed time.
 *
 * Failures to start a program throw std::runtime_error: the helpers are for
 * tests, where an exception fails the test with its message.
 */
#ifndef ORVO_SANDBOX_H
#define ORVO_SANDBOX_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/* A child process, ended (SIGTERM, then SIGKILL after 5 s) and reaped when
 * the holder goes. Move-only. */
struct sandbox_process {
    pid_t pid = -1;

    sandbox_process() = default;
    explicit sandbox_process(pid_t p) : pid(p) {}
    sandbox_process(sandbox_process &&other) noexcept : pid(other.pid) { other.pid = -1; }
    sandbox_process &operator=(sandbox_process &&other) noexcept;
    sandbox_process(const sandbox_process &) = delete;
    sandbox_process &operator=(const sandbox_process &) = delete;
    ~sandbox_process();
};

/* Sends sig and waits for the process; returns its wait status, -1 when
 * there was no process. The holder is empty afterwards. */
int sandbox_process_stop(sandbox_process &process, int sig = 15 /* SIGTERM */,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

/* Starts argv[0] (an absolute path) with argv and the test's environment
 * plus extra_env ("NAME=value" entries, which override; a bare "NAME"
 * removes the variable). */
sandbox_process sandbox_spawn(const std::vector<std::string> &argv,
                              const std::vector<std::string> &extra_env = {});

/* What a program run to its end gave back. */
struct sandbox_result {
    int status = -1;        /* wait status */
    bool timed_out = false; /* killed, with its process group, at the deadline */
    std::string out;
    std::string err;
};

/* How long sandbox_run lets a program run: no program a test runs takes
 * this long unless it hangs. */
inline constexpr std::chrono::milliseconds sandbox_run_timeout = std::chrono::seconds(150);

/* Runs argv in a process group of its own, with standard input from
 * /dev/null and both outputs captured. A run still going at the deadline
 * is killed with its process group, and the kill is reported on standard
 * error with what each of its processes was waiting in. */
sandbox_result sandbox_run_captured(const std::vector<std::string> &argv,
                                    std::chrono::milliseconds timeout = sandbox_run_timeout,
                                    const std::vector<std::string> &extra_env = {});

/* Runs argv to its end, or kills it after sandbox_run_timeout as
 * sandbox_run_captured does; returns the wait status. Standard output goes
 * to *out when out is not null, else it is inherited. */
int sandbox_run(const std::vector<std::string> &argv, std::string *out = nullptr,
                const std::vector<std::string> &extra_env = {});

/* What a program run on a terminal of its own showed, and how it left the
 * terminal. */
struct sandbox_terminal_result : sandbox_result {
    bool terminal_restored = false; /* its modes at the end are those it was given */
};

/* Runs argv as an operator's session runs it: the leader of a new session
 * whose controlling terminal is a new 80x24 pseudo-terminal (its standard
 * input and outputs), with no signal blocked or ignored. After
 * interrupt_after, SIGINT goes to the terminal's foreground group, as ^C
 * sends it. Everything written to the terminal is in out. A run still going
 * at the deadline is killed with its session, and reported on standard
 * error with what each of its processes was waiting in. extra_env as for
 * sandbox_spawn; a bare "NAME" removes the variable. */
sandbox_terminal_result
sandbox_run_on_terminal(const std::vector<std::string> &argv,
                        std::optional<std::chrono::milliseconds> interrupt_after = std::nullopt,
                        const std::vector<std::string> &extra_env = {},
                        std::chrono::milliseconds timeout = sandbox_run_timeout);

/* Waits for the child pid up to timeout; true with *status set when it
 * ended (or is not a child of this process). */
bool sandbox_wait_pid(pid_t pid, int *status, std::chrono::milliseconds timeout);

/* The value of a variable that sandbox-run sets; throws when it is unset. */
std::string sandbox_env(const char *name);

/* True inside sandbox-run (ORVO_SANDBOX is set). */
bool sandbox_active();

/* Starts veldrind on $VELDRIN_SOCKET (in memory unless db_path is given)
 * and returns once it accepts connections. */
sandbox_process sandbox_store_start(const std::string &db_path = "");

/* The same outside a sandbox too (unit tests, benchmarks): the program, the
 * socket and the database are given; extra_args go after them. Throws when
 * the server ends or does not accept within 10 s. */
sandbox_process sandbox_store_start_at(const std::string &veldrind, const std::string &socket_path,
                                       const std::string &db_path = "",
                                       const std::vector<std::string> &extra_args = {});

/* A framework key file of the test's own: while the holder lives,
 * ORVO_FRAMEWORK_CONF names it (in a temporary directory); write() gives it
 * its text. The file, its directory and the variable go with the holder. */
struct sandbox_key_file {
    std::string dir;
    std::string path;

    sandbox_key_file();
    ~sandbox_key_file();
    sandbox_key_file(const sandbox_key_file &) = delete;
    sandbox_key_file &operator=(const sandbox_key_file &) = delete;
    void write(const std::string &text) const;
};

/* True when a UNIX stream socket at path accepts a connection. */
bool sandbox_socket_accepts(const std::string &path);

/* Starts orvo_containerd with extra_env and returns once its five watches are
 * registered with the store. */
sandbox_process sandbox_daemon_start(const std::vector<std::string> &extra_env = {});

/* Polls ready() every step until it is true or timeout passes. */
bool sandbox_wait_until(const std::function<bool()> &ready, std::chrono::milliseconds timeout,
                        std::chrono::milliseconds step = std::chrono::milliseconds(20));

/* A system-log message as the sandbox's receiver wrote it. */
struct sandbox_log_entry {
    std::string level; /* "err", "notice", ... */
    std::string ident; /* program name, without a pid */
    std::string message;
};

/* Every message captured so far, oldest first. */
std::vector<sandbox_log_entry> sandbox_syslog();

/* Messages from ident (empty: any) whose text equals message exactly. */
std::vector<sandbox_log_entry> sandbox_syslog_find(std::string_view ident,
                                                   std::string_view message);

/* Waits until a message equal to message from ident is captured. */
bool sandbox_syslog_wait(std::string_view ident, std::string_view message,
                         std::chrono::milliseconds timeout);

/* Management-script runs so far, one "WORD NAME" entry a run, oldest first. */
std::vector<std::string> sandbox_manage_runs();

/* A container name unique on this host (across parallel sandboxes too):
 * prefix followed by letters and digits, 16 bytes at most. */
std::string sandbox_container_name(std::string_view prefix);

/* LXC's state of the container in the sandbox's LXC path ("RUNNING",
 * "STOPPED", ...), or "" when LXC does not know it. */
std::string sandbox_lxc_state(const std::string &name);

/* Waits until the container's LXC state is state. */
bool sandbox_wait_state(const std::string &name, std::string_view state,
                        std::chrono::milliseconds timeout);

/* The sandbox's LXC path (/flash/containers). */
std::string sandbox_lxcpath();

/* The container's directory below the sandbox's LXC path. */
std::string sandbox_container_dir(const std::string &name);

/* The container's record in the store: "/orvo-container/containers/NAME". */
std::string sandbox_record(const std::string &name);

/* The lines of the file at path; none when it cannot be read. */
std::vector<std::string> sandbox_read_lines(const std::string &path);

/* The whole file at path; "" when it cannot be read. */
std::string sandbox_read_file(const std::string &path);

#endif /* ORVO_SANDBOX_H */
