// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_events.cpp: events, a live account of what happens to the
 * containers, one line an event with its time to the millisecond.
 *
 * Everything comes pushed, one thread waiting in poll() on:
 *  - the store's watch of every leaf of every record (revisioned: after a
 *    restart of the store it resumes after the last change received);
 *    a change reads as the wish it is (cli_events_wish.cpp);
 *  - LXC's own notifications: lxc-monitor, run as a child on a pipe, prints
 *    every state change of every container of LXC's path, whoever caused
 *    it (the daemon, lxc-start from a shell, an init that ended);
 *    cli_events_seen.cpp turns them into lines;
 *  - the daemon's status files, through inotify on their directory (each
 *    write is a rename into place): a failed start, creation or removal
 *    with its cause, once, told by the failure's sequence number;
 *  - a connection of our own to the store, idle, whose end tells that the
 *    store has gone; it is tried again once a second until it answers.
 *
 * Changes read in one turn and LXC's notes of the same turn are printed in
 * the order they can have happened: a note after the latest change of its
 * container that can have caused it (a start after "enabled", a stop after
 * "disabled" or the removal of a record that was still enabled), else
 * before them all: a removal that follows a finished stop did not cause it.
 *
 * A change's line carries the time the store took its write, an LXC note's
 * and a live failure's the time events read it. With --since the store's
 * watch resumes where its history since then begins (veldrin_watch_since),
 * so that the replay and the live changes meet with nothing lost or twice;
 * LXC's notes and the status files wait unread until the replay has
 * reached the last change the store held when it began, and the daemon's
 * last failure of each container joins the replay in its place when its
 * time (a second) is known to be after WHEN. LXC keeps no history.
 */
#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <lxc/lxccontainer.h>
#include <veldrin.h>

#include "container_name.h"
#include "container_state.h"
#include "container_status.h"
#include "glib_ptr.h"

extern char **environ;

namespace {

constexpr const char *EVENTS_PATTERN = "/orvo-container/containers/*/*";
constexpr const char *LXC_MONITOR = "/usr/bin/lxc-monitor";
constexpr int RETRY_MS = 1000;

/* One change of a record's leaf, as read from the store. */
struct leaf_change {
    std::string container;
    std::string leaf;
    std::optional<std::string> value; /* none: removed */
    uint64_t revision = 0;
    int64_t time_us = 0; /* when the store took the write; 0: not known */
};

/* What --since replays before events goes live. */
struct events_replay {
    bool active = false; /* replaying: LXC's notes and the status files wait */
    int64_t since = 0;   /* WHEN, microseconds since the epoch */
    uint64_t last = 0;   /* the last change the store held of the pattern when it began */
    bool reset = false;  /* the store's window let go of the rest meanwhile */
    bool done = false;   /* printed; live from now on */
    std::vector<leaf_change> changes; /* received so far, in order */
};
events_replay events_replaying;

bool events_json = false;
std::set<std::string> events_names; /* the names asked for; empty: all */
std::vector<leaf_change> events_pending;
bool events_write_failed = false;

int64_t now_us()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

/* One event: of container (empty for events itself), a word and what
 * follows it, at time_us (0: now). member names detail in JSON ("value",
 * "cause"). */
void event_print(std::string_view container, std::string_view what, std::string_view detail = {},
                 const char *member = nullptr, int64_t time_us = 0)
{
    if (!container.empty() && !events_names.empty() && !events_names.count(std::string(container)))
        return;
    const std::string time = cli_since_format(time_us ? time_us : now_us());
    if (events_json) {
        JsonBuilder *b = json_builder_new();
        json_builder_begin_object(b);
        json_builder_set_member_name(b, "time");
        json_builder_add_string_value(b, time.c_str());
        if (!container.empty()) {
            json_builder_set_member_name(b, "container");
            cli_output_json_string(b, container);
        }
        json_builder_set_member_name(b, "event");
        cli_output_json_string(b, what);
        if (member) {
            json_builder_set_member_name(b, member);
            cli_output_json_string(b, detail);
        }
        json_builder_end_object(b);
        JsonNode *root = json_builder_get_root(b);
        const std::string text = cli_format_json(root, false);
        json_node_unref(root);
        g_object_unref(b);
        printf("%s\n", text.c_str());
    } else {
        std::string line = time + "  ";
        if (!container.empty())
            line += cli_format_escape(container) + "  ";
        line += cli_format_escape(what);
        if (member && !detail.empty())
            line += (std::string_view(member) == "value" ? " " : ": ") + cli_format_escape(detail);
        printf("%s\n", line.c_str());
    }
    if (fflush(stdout) != 0)
        events_write_failed = true;
}

/* What events knows of each container between turns. */
struct events_memory {
    std::map<std::string, cli_seen> lxc;
    std::map<std::string, bool> enabled;           /* the wish, from the store */
    std::map<std::string, container_seq> failures; /* the daemon's last failure of each */
    std::set<std::string> failed;                  /* "start failed" printed for the wish */
};

bool events_leaf_changed(const char *path, const char *value, uint64_t revision)
{
    const std::string_view full = path;
    const std::optional<std::string_view> name = container_name_from_store_path(full);
    if (!name)
        return true;
    const size_t leaf_at = static_cast<size_t>(name->data() + name->size() - full.data()) + 1;
    const std::string_view leaf = leaf_at < full.size() ? full.substr(leaf_at) : "";
    leaf_change change{std::string(*name), std::string(leaf), std::nullopt, revision,
                       veldrin_change_time()};
    if (value)
        change.value = value;
    events_pending.push_back(std::move(change));
    return true;
}

/* The store's window no longer holds what came after our last change: what
 * happened meanwhile is not known change by change. */
void events_store_reset(const char * /*pattern*/, uint64_t /*revision*/)
{
    /* In the replay's place: what follows the reset comes live. */
    if (events_replaying.active) {
        events_replaying.reset = true;
        return;
    }
    event_print("", "store changes missed");
}

void failure_print(events_memory &memory, const std::string &name, const container_status &st,
                   int64_t time_us);

/* The daemon's failures recorded since the last look at name's status
 * file, printed; learn_only takes them in silently. */
void status_look(events_memory &memory, const std::string &name, bool learn_only)
{
    container_status st;
    if (!container_status_read(CONTAINER_STATUS_DIR, name, &st) || st.failed_seq == 0)
        return;
    container_seq &known = memory.failures[name];
    if (st.failed_seq <= known) // NOLINT: also the first look
        return;
    known = st.failed_seq;
    if (!learn_only)
        failure_print(memory, name, st, 0);
}

/* The failure st tells of, at time_us (0: now). */
void failure_print(events_memory &memory, const std::string &name, const container_status &st,
                   int64_t time_us)
{
    /* On a line of its own, the cause's first line; JSON has it whole. */
    std::string cause = st.failed_cause;
    if (!events_json && cause.find('\n') != std::string::npos)
        cause.erase(cause.find('\n'));
    if (st.failed_work == "start") {
        if (memory.failed.count(name))
            return;
        memory.failed.insert(name);
        if (st.failed_attempts > 1)
            cause += " (" + std::to_string(st.failed_attempts) + " attempts)";
        memory.lxc[name].last_word = "start failed";
    }
    event_print(name, st.failed_work + " failed", cause, "cause", time_us);
}

void status_look_all(events_memory &memory, bool learn_only)
{
    DIR *dir = opendir(CONTAINER_STATUS_DIR);
    if (!dir)
        return;
    while (const dirent *e = readdir(dir))
        if (container_status_entry_is_container(e->d_name))
            status_look(memory, e->d_name, learn_only);
    closedir(dir);
}

/* ---- LXC's monitor as a child ---- */

struct lxc_monitor {
    pid_t pid = -1;
    int fd = -1;
    std::string partial;
};

void lxc_monitor_end(lxc_monitor &m)
{
    if (m.fd >= 0)
        close(m.fd);
    if (m.pid > 0) {
        kill(m.pid, SIGKILL);
        (void)waitpid(m.pid, nullptr, 0);
    }
    m = {};
}

/* True once the child has connected to LXC's monitor daemon (a socket
 * among its descriptors): it starts that daemon first and what it sends
 * before then is lost. Bounded: a machine under load is slow, not stuck. */
bool lxc_monitor_connected(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (int i = 0; i < 2000; i++) {
        DIR *d = opendir(dir.c_str());
        if (!d)
            return false;
        bool found = false;
        while (const dirent *e = readdir(d)) {
            char target[64];
            const ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
            if (n > 0 && std::string_view(target, static_cast<size_t>(n)).rfind("socket:", 0) == 0)
                found = true;
        }
        closedir(d);
        if (found)
            return true;
        usleep(10000);
    }
    return false;
}

bool lxc_monitor_start(lxc_monitor &m)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const char *lxcpath = lxc_get_global_config_item("lxc.lxcpath");
    const std::string path = lxcpath ? lxcpath : "/var/lib/lxc";
    const char *argv[] = {LXC_MONITOR, "-P", path.c_str(), "-n", ".*", nullptr};
    /* The monitor would run with the signals events holds for its
     * signalfd blocked, and outlive it. */
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t ending;
    sigemptyset(&ending);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaddset(&ending, sig);
    posix_spawnattr_setsigdefault(&attr, &ending);
    /* In a process group of its own, a terminal's ^C ends events alone,
     * which ends the monitor; a monitor that outlives a killed events
     * ends at its next write into the pipe. */
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                        POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int err = posix_spawn(&pid, LXC_MONITOR, &fa, &attr, const_cast<char **>(argv), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    if (err != 0) {
        close(p[0]);
        errno = err;
        return false;
    }
    m.pid = pid;
    m.fd = p[0];
    /* Not yet connected after the bound: what it sends once it is still
     * comes, and a monitor that fails ends, which is told. */
    (void)lxc_monitor_connected(pid);
    return true;
}

/* LXC's view now, for a start or a return of the monitor: what ran and
 * what was on its way up, without a line. */
void lxc_learn(events_memory &memory)
{
    lxc_container **objects = nullptr;
    const int n =
        list_active_containers(lxc_get_global_config_item("lxc.lxcpath"), nullptr, &objects);
    for (int i = 0; i < n; i++) {
        lxc_container *c = objects[i];
        const char *word = c->state(c);
        const std::string state = word ? word : "";
        cli_seen &seen = memory.lxc[c->name];
        seen.ran =
            state == "RUNNING" || state == "FROZEN" || state == "FREEZING" || state == "THAWED";
        seen.starting = state == "STARTING";
        lxc_container_put(c);
    }
    free(objects);
}

/* Reads what the monitor has; false at its end. */
bool lxc_monitor_read(lxc_monitor &m, std::vector<cli_lxc_note> *notes)
{
    char buf[4096];
    const ssize_t n = read(m.fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (n <= 0)
        return false;
    m.partial.append(buf, static_cast<size_t>(n));
    size_t at;
    while ((at = m.partial.find('\n')) != std::string::npos) {
        if (std::optional<cli_lxc_note> note =
                cli_events_seen_parse(std::string_view(m.partial).substr(0, at)))
            notes->push_back(std::move(*note));
        m.partial.erase(0, at + 1);
    }
    if (m.partial.size() > 8192)
        m.partial.clear();
    return true;
}

/* ---- the store's own end ---- */

int store_connect()
{
    const std::string path = cli_store_socket();
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path)
        return -1;
    memcpy(a.sun_path, path.c_str(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* ---- one turn ---- */

/* Whether a change may have caused note (a start or a stop of its
 * container), given the wish before it. */
bool change_causes(const leaf_change &c, const cli_lxc_note &note, bool was_enabled)
{
    const bool up = note.state == "STARTING" || note.state == "RUNNING";
    if (c.leaf == "state" && c.value)
        return container_state_is_start(c.value->c_str()) == up;
    /* A record's removal takes its state leaf too: it stops a container
     * only while that was still to run. */
    return (c.leaf == "state" || c.leaf == "name") && !c.value && !up && was_enabled;
}

cli_seen_context seen_context(const events_memory &memory, const std::string &name)
{
    cli_seen_context ctx;
    const auto wish = memory.enabled.find(name);
    container_status st;
    const bool read = container_status_read(CONTAINER_STATUS_DIR, name, &st);
    ctx.stop_asked = wish == memory.enabled.end() || !wish->second || (read && st.stop_asked);
    ctx.daemon_starting = read && st.work == "start" && container_status_work_alive(st);
    return ctx;
}

void note_print(events_memory &memory, const cli_lxc_note &note)
{
    std::string detail;
    const std::string word = cli_events_seen_step(
        memory.lxc[note.name], note, [&] { return seen_context(memory, note.name); }, &detail);
    /* The daemon told its failure first (the status file came before
     * LXC's last note). */
    if (word.empty() || (word == "start failed" && memory.failed.count(note.name)))
        return;
    if (word == "started")
        memory.failed.erase(note.name);
    else if (word == "start failed")
        memory.failed.insert(note.name);
    if (word == "start failed" || word == "ended") {
        /* The daemon's word, if it has one already, is the cause. */
        status_look(memory, note.name, true);
    }
    event_print(note.name, word, detail, detail.empty() ? nullptr : "cause");
}

/* The records removed, each with the revision of its removal: the leaves
 * one prune removes share it. */
using removals = std::set<std::pair<std::string, uint64_t>>;

removals removals_of(const std::vector<leaf_change> &changes)
{
    removals removed;
    for (const leaf_change &c : changes)
        if (c.leaf == "name" && !c.value)
            removed.emplace(c.container, c.revision);
    return removed;
}

void change_print(events_memory &memory, const leaf_change &c, const removals &removed)
{
    /* The leaves a record's removal takes say nothing more than "removed". */
    if (!c.value && c.leaf != "name" &&
        (c.leaf == "state" || removed.count({c.container, c.revision})))
        return;
    const cli_wish_words w = cli_events_wish(c.leaf, c.value ? c.value->c_str() : nullptr);
    event_print(c.container, w.word, w.value, w.has_value ? "value" : nullptr, c.time_us);
    if (c.leaf == "state") {
        memory.failed.erase(c.container);
        memory.enabled[c.container] =
            container_state_is_start(c.value ? c.value->c_str() : nullptr);
    } else if (c.leaf == "name" && !c.value) {
        memory.enabled.erase(c.container);
        memory.failed.erase(c.container);
    }
}

void turn_print(events_memory &memory, const std::vector<cli_lxc_note> &notes)
{
    std::vector<leaf_change> changes;
    changes.swap(events_pending);
    const removals removed = removals_of(changes);
    /* Before which change each note goes; the changes' count: after all. */
    std::vector<size_t> before(notes.size(), 0);
    std::map<std::string, size_t> floor;
    for (size_t n = 0; n < notes.size(); n++) {
        bool enabled = memory.enabled.count(notes[n].name) && memory.enabled[notes[n].name];
        size_t at = 0;
        for (size_t i = 0; i < changes.size(); i++) {
            if (changes[i].container != notes[n].name)
                continue;
            if (change_causes(changes[i], notes[n], enabled))
                at = i + 1;
            if (changes[i].leaf == "state")
                enabled = container_state_is_start(changes[i].value ? changes[i].value->c_str()
                                                                    : nullptr);
        }
        size_t &f = floor[notes[n].name];
        before[n] = std::max(at, f);
        f = before[n];
    }
    for (size_t i = 0; i <= changes.size(); i++) {
        for (size_t n = 0; n < notes.size(); n++)
            if (before[n] == i)
                note_print(memory, notes[n]);
        if (i < changes.size())
            change_print(memory, changes[i], removed);
    }
}

/* Whether change c asked for the work of the daemon that failed: a
 * creation by the name's write, a removal by its removal, a start or a
 * stop by the state's. */
bool failure_asked_by(std::string_view work, const leaf_change &c)
{
    if (work == "create" || work == "remove")
        return c.leaf == "name" && bool(c.value) == (work == "create");
    return c.leaf == "state" &&
           container_state_is_start(c.value ? c.value->c_str() : nullptr) == (work == "start");
}

/* One failure of the replay, at the time it is shown. */
struct replay_failure {
    std::string name;
    container_status st;
    int64_t time_us;
};

/* The daemon's last failure of each container known to be after since (its
 * second began then or later); every failure there is learnt, so that none
 * is told again live. */
std::vector<replay_failure> replay_failures(events_memory &memory, int64_t since)
{
    std::vector<replay_failure> out;
    DIR *dir = opendir(CONTAINER_STATUS_DIR);
    if (!dir)
        return out;
    while (const dirent *e = readdir(dir)) {
        container_status st;
        if (!container_status_entry_is_container(e->d_name) ||
            !container_status_read(CONTAINER_STATUS_DIR, e->d_name, &st) || st.failed_seq == 0)
            continue;
        memory.failures[e->d_name] = st.failed_seq;
        if (int64_t(st.failed_at) * 1000000 >= since)
            out.push_back({e->d_name, st, int64_t(st.failed_at) * 1000000});
    }
    closedir(dir);
    return out;
}

/* Prints the replay: the store's changes since WHEN in order, and the
 * daemon's failures each in its place. A failure's time is known to the
 * second: it goes after the latest change of its second that asked for the
 * work that failed (a start's failure after "enabled"), at that change's
 * time, so that the lines stay in order. */
void replay_print(events_memory &memory, events_replay &replay,
                  std::vector<replay_failure> failures)
{
    std::vector<leaf_change> shown;
    size_t untimed = 0;
    for (leaf_change &c : replay.changes) {
        if (c.time_us == 0)
            untimed++;
        else if (c.time_us >= replay.since)
            shown.push_back(std::move(c));
    }
    replay.changes.clear();
    if (untimed)
        event_print("", "store changes missed",
                    std::to_string(untimed) + " changes were kept without their times", "cause",
                    replay.since);
    for (replay_failure &f : failures)
        for (const leaf_change &c : shown)
            if (c.container == f.name && failure_asked_by(f.st.failed_work, c) &&
                c.time_us >= f.time_us && c.time_us < f.time_us + 1000000)
                f.time_us = c.time_us;
    std::stable_sort(
        failures.begin(), failures.end(),
        [](const replay_failure &a, const replay_failure &b) { return a.time_us < b.time_us; });
    const removals removed = removals_of(shown);
    size_t f = 0;
    for (const leaf_change &c : shown) {
        for (; f < failures.size() && failures[f].time_us < c.time_us; f++)
            failure_print(memory, failures[f].name, failures[f].st, failures[f].time_us);
        change_print(memory, c, removed);
        /* A failure at the time of the change it follows. */
        for (; f < failures.size() && failures[f].time_us == c.time_us &&
               failures[f].name == c.container;
             f++)
            failure_print(memory, failures[f].name, failures[f].st, failures[f].time_us);
    }
    for (; f < failures.size(); f++)
        failure_print(memory, failures[f].name, failures[f].st, failures[f].time_us);
    if (replay.reset)
        event_print("", "store changes missed");
}

/* The line that says where the store's history begins, when it does not
 * reach back to since. */
void history_print(const veldrin_history &h, int64_t since)
{
    if (h.complete)
        return;
    std::string cause;
    if (h.untimed)
        cause = std::to_string(h.untimed) + " changes were kept without their times";
    else if (h.held_from)
        cause = "the store holds its changes from " + cli_since_format(h.held_from) + " on";
    else
        cause = "the store holds none of that time";
    event_print("", "store changes missed", cause, "cause", since);
}

/* The wishes of the records there are now. */
void wishes_learn(events_memory &memory)
{
    GList *children = veldrin_search("/orvo-container/containers/");
    for (GList *l = children; l; l = l->next) {
        const std::string path = static_cast<const char *>(l->data);
        const std::string name = path.substr(path.rfind('/') + 1);
        memory.enabled[name] = container_state_is_start(cli_store_leaf(name, "state").c_str());
        free(l->data);
    }
    g_list_free(children);
}

/* The replay printed: live from now on. */
void replay_end(events_memory &memory, events_replay &replay, std::vector<replay_failure> failures)
{
    replay.active = false;
    replay.done = true;
    replay_print(memory, replay, std::move(failures));
    /* The replay's wishes are the past's; the present ones follow. */
    wishes_learn(memory);
}

int status_watch(int ino)
{
    return inotify_add_watch(ino, CONTAINER_STATUS_DIR,
                             IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_ONLYDIR);
}

} // namespace

cli_status cli_events_run(const cli_request &req)
{
    if (!cli_store_reachable())
        return cli_status::failed;
    events_json = req.json;
    for (const std::string_view name : req.args)
        events_names.emplace(name);

    /* Before anything that takes time: a ^C while events starts is the
     * end asked for too. */
    const cli_signal_holder signals;
    events_memory memory;
    /* LXC first: once the store's watch is there, what is asked is seen. */
    lxc_monitor monitor;
    if (!lxc_monitor_start(monitor)) {
        cli_output_error("cannot follow LXC's notifications through %s: %s", LXC_MONITOR,
                         g_strerror(errno));
        return cli_status::failed;
    }
    lxc_learn(memory);

    const int ino = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    int status_wd = ino >= 0 ? status_watch(ino) : -1;
    /* Without the daemon's directory yet, its making is watched for. */
    const int run_wd = ino >= 0 && status_wd < 0
                           ? inotify_add_watch(ino, "/run", IN_CREATE | IN_MOVED_TO | IN_ONLYDIR)
                           : -1;
    (void)run_wd;
    std::vector<replay_failure> failures;
    if (req.has_since)
        failures = replay_failures(memory, req.since_us);
    else
        status_look_all(memory, true);

    veldrin_history history{};
    const bool watching =
        req.has_since
            ? veldrin_watch_since(EVENTS_PATTERN, events_leaf_changed, events_store_reset,
                                  req.since_us, &history)
            : veldrin_watch_after(EVENTS_PATTERN, events_leaf_changed, events_store_reset, 0);
    if (!watching) {
        cli_output_error("cannot watch the configuration store at %s: %s",
                         cli_store_socket().c_str(), g_strerror(errno));
        lxc_monitor_end(monitor);
        return cli_status::failed;
    }
    wishes_learn(memory);
    events_replay &replay = events_replaying;
    if (req.has_since) {
        replay.since = req.since_us;
        replay.last = history.last;
        replay.active = history.last > history.after;
        history_print(history, req.since_us);
        if (!replay.active)
            replay_end(memory, replay, std::move(failures));
    }
    int store_fd = store_connect();
    const int notify_fd = veldrin_process(true);
    auto retry_at = std::chrono::steady_clock::now();

    while (!events_write_failed) {
        /* While replaying, the rest waits unread: it is live, and comes after. */
        const bool live = !replay.active;
        pollfd p[5] = {{notify_fd, POLLIN, 0},
                       {signals.fd, POLLIN, 0},
                       {live ? monitor.fd : -1, POLLIN, 0},
                       {live ? ino : -1, POLLIN, 0},
                       {live ? store_fd : -1, POLLIN, 0}};
        const bool waiting = live && (monitor.fd < 0 || store_fd < 0);
        int timeout = -1;
        if (waiting)
            timeout = static_cast<int>(
                std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      retry_at - std::chrono::steady_clock::now())
                                      .count()));
        /* Changes taken already (by the first veldrin_process, which a
         * replay's first ones may have reached) are not rung for again. */
        if (!events_pending.empty())
            timeout = 0;
        const int ready = poll(p, 5, timeout);
        if (ready < 0 && errno != EINTR) {
            cli_output_error("cannot wait for events: %s", g_strerror(errno));
            break;
        }
        /* Interrupted: the end an operator asks for, not a failure. */
        if (ready > 0 && (p[1].revents & POLLIN) && cli_signal_take(signals) != 0) {
            lxc_monitor_end(monitor);
            return cli_status::ok;
        }
        if (ready > 0 && (p[0].revents & POLLIN)) {
            char byte;
            (void)read(notify_fd, &byte, 1);
        }
        std::vector<cli_lxc_note> notes;
        if (ready > 0 && p[2].fd >= 0 && (p[2].revents & (POLLIN | POLLHUP | POLLERR)) &&
            !lxc_monitor_read(monitor, &notes)) {
            lxc_monitor_end(monitor);
            event_print("", "lxc lost", "its monitor ended", "cause");
            retry_at = std::chrono::steady_clock::now();
        }
        if (ready > 0 && p[3].fd >= 0 && (p[3].revents & POLLIN)) {
            alignas(inotify_event) char buf[4096];
            std::set<std::string> touched;
            ssize_t n;
            while ((n = read(ino, buf, sizeof buf)) > 0)
                for (char *at = buf; at < buf + n;) {
                    const auto *e = reinterpret_cast<const inotify_event *>(at);
                    if (e->wd == status_wd && e->len > 0 &&
                        container_status_entry_is_container(e->name))
                        touched.insert(e->name);
                    else if (e->wd != status_wd && e->len > 0 &&
                             std::string_view(e->name) == "orvo_containerd" && status_wd < 0)
                        status_wd = status_watch(ino);
                    at += sizeof(inotify_event) + e->len;
                }
            for (const std::string &name : touched)
                status_look(memory, name, false);
        }
        if (ready > 0 && p[4].fd >= 0 && (p[4].revents & (POLLIN | POLLHUP | POLLERR))) {
            char byte;
            if (read(store_fd, &byte, 1) <= 0) {
                close(store_fd);
                store_fd = -1;
                event_print("", "store lost", cli_store_socket(), "cause");
                retry_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(RETRY_MS);
            }
        }
        if (waiting && std::chrono::steady_clock::now() >= retry_at) {
            retry_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(RETRY_MS);
            if (monitor.fd < 0 && lxc_monitor_start(monitor)) {
                lxc_learn(memory);
                event_print("", "lxc back");
            }
            if (store_fd < 0 && (store_fd = store_connect()) >= 0)
                event_print("", "store back");
        }
        /* Every change the client holds already, then this turn's lines. */
        (void)veldrin_process(true);
        if (replay.active) {
            for (leaf_change &c : events_pending) {
                replay.active = replay.active && c.revision < replay.last;
                replay.changes.push_back(std::move(c));
            }
            events_pending.clear();
            if (replay.active && !replay.reset)
                continue;
            replay.active = false;
        }
        if (req.has_since && !replay.done)
            replay_end(memory, replay, std::move(failures));
        turn_print(memory, notes);
    }
    if (events_write_failed)
        cli_output_error("cannot write the events: %s", g_strerror(errno));
    lxc_monitor_end(monitor);
    return cli_status::failed;
}
