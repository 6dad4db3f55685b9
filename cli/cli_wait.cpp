// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_wait.cpp: waiting until the daemon has done what a verb asked, and
 * saying what came of it.
 *
 * The daemon reports nothing back: it acts on the store's change and logs
 * to the system log. So the wait watches what LXC says of each container
 * (its state, whether it still has it) and, for a start, the container's
 * own LXC log file: LXC writes there why a start failed, and the daemon
 * gives up after its attempts without any other trace. A start counts as
 * failed once that file has grown since the wish was written, the
 * container is not running, the file has been quiet for a moment and the
 * daemon's start is over (its attempts follow each other once LXC has let
 * go of the one before, which may take a while, with the file quiet). A
 * start also counts as failed once the daemon has ended its start with LXC
 * running the container (its status file says when) and LXC shows it
 * stopped again with no stop asked: its init ended at once, which LXC logs
 * at no error level. A creation is done once LXC has finished making the
 * container, and failed once the daemon's status file says so (with the
 * template's error output) or once its record is gone.
 *
 * The wait polls ten times a second: LXC offers no event for a state
 * change that a program outside the container's monitor can wait on for
 * several containers at once.
 */
#include "cli.h"

#include <algorithm>
#include <chrono>

#include <poll.h>
#include <unistd.h>

#include <lxc/lxccontainer.h>
#include <orvo_container.h>

#include "container_status.h"
#include "lxc_ref.h"

namespace {

using wait_clock = std::chrono::steady_clock;

constexpr auto poll_step = std::chrono::milliseconds(100);
/* How long a grown log must stay quiet before the start counts as failed. */
constexpr auto log_quiet = std::chrono::milliseconds(1500);
/* How often autostart and apply write the state again while nothing
 * happens. */
constexpr auto rewrite_every = std::chrono::seconds(5);
/* A stop is written again only within this many seconds: the daemon forces
 * a container off 60 s after the latest stop request, so each write
 * postpones that by up to rewrite_every. */
constexpr long stop_rewrite_for_s = 10;
/* How often the wait asks whether the daemon still runs. */
constexpr auto daemon_every = std::chrono::seconds(1);
/* Lines of LXC's log shown for a failed start. */
constexpr size_t cause_lines = 8;

struct wait_entry {
    cli_wait_item item;
    bool done = false;
    bool ok = false;
    std::string state;              /* LXC's last word on it */
    int64_t log_seen = 0;           /* the log's size at the last look */
    wait_clock::time_point grown{}; /* when it last grew */
    wait_clock::time_point written{};
    wait_clock::time_point running_seen{}; /* first look that found it RUNNING */
};

const char *goal_verb(cli_goal goal)
{
    switch (goal) {
    case cli_goal::running:
        return "start";
    case cli_goal::stopped:
        return "stop";
    case cli_goal::gone:
        return "destroy";
    case cli_goal::created:
        return "create";
    }
    return "?";
}

const char *goal_done(cli_goal goal)
{
    switch (goal) {
    case cli_goal::running:
        return "running";
    case cli_goal::stopped:
        return "stopped";
    case cli_goal::gone:
        return "destroyed";
    case cli_goal::created:
        return "created";
    }
    return "?";
}

/* The daemon's word for the work a goal waits for. */
const char *goal_work(cli_goal goal)
{
    return goal == cli_goal::created ? "create" : "start";
}

/* LXC's word, or "creating" (the wait's own) while LXC makes it. */
std::string state_text(const std::string &state)
{
    if (state == "creating")
        return "LXC is still making it";
    return state.empty() ? "LXC does not know it" : "LXC state " + state;
}

/* Clears the progress line before anything else is printed. */
void progress_clear(bool shown)
{
    if (shown) {
        fputs("\r\x1b[K", stdout);
        fflush(stdout);
    }
}

void entry_succeeded(wait_entry &e, long elapsed_s, bool progress)
{
    e.done = e.ok = true;
    progress_clear(progress);
    if (elapsed_s >= 2)
        printf("%s: %s after %ld s\n", e.item.name.c_str(), goal_done(e.item.goal), elapsed_s);
    else
        printf("%s: %s\n", e.item.name.c_str(), goal_done(e.item.goal));
    fflush(stdout);
}

/* The daemon's account of a start or a creation that failed since the
 * wish: its status file holds the first attempt's errors and the attempts
 * made, or the template's error output. True, with *out set, when there is
 * one. */
bool daemon_failure(const wait_entry &e, container_status *out)
{
    container_status st;
    if (!container_status_read(CONTAINER_STATUS_DIR, e.item.name, &st) ||
        !container_status_failed_since(st, goal_work(e.item.goal), e.item.seq_before))
        return false;
    *out = std::move(st);
    return true;
}

/* Shows the daemon's account when LXC's log file has nothing. */
void daemon_cause_show(const wait_entry &e)
{
    container_status st;
    if (!daemon_failure(e, &st))
        return;
    const std::vector<std::string> lines = cli_format_lines(st.failed_cause);
    if (!lines.empty())
        cli_output_detail("orvo_containerd recorded at the first attempt:");
    for (size_t i = 0; i < lines.size() && i < cause_lines; i++)
        cli_output_detail("  " + lines[i]);
    if (st.failed_attempts > 1)
        cli_output_detail("The daemon made " + std::to_string(st.failed_attempts) + " attempts.");
    if (const std::string hint = cli_log_hint(lines); !hint.empty())
        cli_output_detail("Hint: " + hint + ".");
}

/* Shows what LXC wrote to the container's log since the wish: the first
 * attempt's lines (the cause), how many attempts the daemon made, and what
 * to do when the lines say so. The count is the daemon's, as show gives
 * it: the log's lines cannot tell an attempt from LXC's complaints about
 * the one before. */
void cause_show(const wait_entry &e)
{
    const std::vector<std::string> lines = cli_lxc_log_lines(e.item.log_path, e.item.log_offset);
    if (lines.empty()) {
        daemon_cause_show(e);
        return;
    }
    const cli_log_attempts attempts = cli_log_split(lines);
    cli_output_detail("LXC recorded in " + e.item.log_path + ":");
    for (size_t i = 0; i < attempts.first.size() && i < cause_lines; i++)
        cli_output_detail("  " + attempts.first[i]);
    container_status failure;
    if (daemon_failure(e, &failure) && failure.failed_attempts > 1)
        cli_output_detail("The daemon made " + std::to_string(failure.failed_attempts) +
                          " attempts; the first one's lines are shown, all are in the file.");
    if (const std::string hint = cli_log_hint(lines); !hint.empty())
        cli_output_detail("Hint: " + hint + ".");
}

/* What the daemon still has pending for a container the wait gave up on:
 * a stop's forced stop, with its time, or the creation it goes on with. */
std::string pending_text(const wait_entry &e)
{
    container_status st;
    if (e.item.goal == cli_goal::created &&
        container_status_read(CONTAINER_STATUS_DIR, e.item.name, &st) && st.work == "create" &&
        container_status_work_alive(st))
        return "; orvo_containerd has been making it since " + cli_format_time(st.work_since) +
               " and goes on";
    if (e.item.goal != cli_goal::stopped)
        return "";
    if (!container_status_read(CONTAINER_STATUS_DIR, e.item.name, &st) ||
        !container_status_stop_pending(st))
        return "";
    const long left = static_cast<long>(st.stop_due - time(nullptr));
    return "; the daemon forces it off at " + cli_format_time(st.stop_due) +
           (left > 0 ? " (in " + cli_format_duration(left) + ")" : "");
}

void entry_failed(wait_entry &e, bool progress)
{
    e.done = true;
    progress_clear(progress);
    cli_output_error("cannot start container %s: it failed to start (%s)", e.item.name.c_str(),
                     state_text(e.state).c_str());
    cause_show(e);
}

/* The init process of a running container, 0 when there is none. */
long init_pid(const std::string &name)
{
    lxc_ref c(lxc_container_new(name.c_str(), nullptr));
    return c && c->is_running(c.get()) ? static_cast<long>(c->init_pid(c.get())) : 0;
}

/* True while the running instance is the one a pending stop was ending
 * when the start was asked for: the daemon stops it first and starts a
 * new one, so "running" is reported for that one. If the daemon left it
 * running instead (it did not stop within its second), the forced stop is
 * no longer pending and the instance counts after a moment. */
bool instance_dying(const wait_entry &e, wait_clock::time_point now)
{
    if (e.item.dying_pid == 0 || init_pid(e.item.name) != e.item.dying_pid)
        return false;
    container_status st;
    if (container_status_read(CONTAINER_STATUS_DIR, e.item.name, &st) &&
        (container_status_stop_pending(st) ||
         (st.work == "start" && container_status_work_alive(st))))
        return true;
    return now - e.written < std::chrono::seconds(3);
}

/* container_status_started_last, for a start the daemon ended since the
 * wish. */
bool started_and_ended(const wait_entry &e)
{
    container_status st;
    return container_status_read(CONTAINER_STATUS_DIR, e.item.name, &st) &&
           st.started_seq > e.item.seq_before && container_status_started_last(st);
}

/* A start whose instance stopped right after LXC ran it: what LXC logged,
 * else what its init was. */
void entry_init_ended(wait_entry &e, bool progress)
{
    e.done = true;
    progress_clear(progress);
    const std::string &name = e.item.name;
    cli_output_error("cannot start container %s: it stopped right after it started (%s)",
                     name.c_str(), state_text(e.state).c_str());
    std::string init = cli_lxc_config_value(name, "lxc.init.cmd");
    if (init.empty())
        init = "/sbin/init";
    cli_output_detail("LXC ran it, but its init (" + init +
                      ") ended at once, with no stop asked for.");
    if (!cli_lxc_log_lines(e.item.log_path, e.item.log_offset).empty())
        cause_show(e);
    else if (!e.item.log_path.empty())
        cli_output_detail("LXC recorded nothing in " + e.item.log_path +
                          " at the container's log level.");
}

/* A creation: done once LXC has the container and has removed its
 * "partial" marker (it reports the container as soon as its configuration
 * file exists, while the template still runs); failed once the daemon
 * says so, or once the record is gone (a destroy during the creation:
 * the daemon removes what it made). */
void created_check(wait_entry &e, long elapsed_s, bool progress)
{
    const std::string &name = e.item.name;
    container_status failure;
    if (daemon_failure(e, &failure)) {
        e.done = true;
        progress_clear(progress);
        cli_output_error("cannot create container %s: orvo_containerd failed to create it",
                         name.c_str());
        std::vector<std::string> lines = cli_format_lines(failure.failed_cause);
        if (lines.empty()) {
            cli_output_detail("The template gave no error output.");
            return;
        }
        /* The end of a template's output says most: its last lines. */
        cli_output_detail("orvo_containerd recorded:");
        const size_t from = lines.size() > cause_lines ? lines.size() - cause_lines : 0;
        for (size_t i = from; i < lines.size(); i++)
            cli_output_detail("  " + lines[i]);
        return;
    }
    if (cli_store_leaf_gone(name, "name")) {
        e.done = true;
        progress_clear(progress);
        cli_output_error("cannot create container %s: its record was removed while it was being "
                         "created; orvo_containerd removes what it made",
                         name.c_str());
        return;
    }
    if (orvo_container_exists(name.c_str()) == 1 && !cli_lxc_creating(name)) {
        entry_succeeded(e, elapsed_s, progress);
        return;
    }
    e.state = orvo_container_exists(name.c_str()) == 1 ? "creating" : "";
}

/* True while the daemon's start of the container is under way: its
 * attempts wait for LXC to let go of the one before, and the log is quiet
 * meanwhile. */
bool daemon_starting(const wait_entry &e)
{
    container_status st;
    return container_status_read(CONTAINER_STATUS_DIR, e.item.name, &st) && st.work == "start" &&
           container_status_work_alive(st);
}

/* One look at the container; true when it is done with. */
void entry_check(wait_entry &e, wait_clock::time_point now, long elapsed_s, bool progress)
{
    const std::string &name = e.item.name;
    switch (e.item.goal) {
    case cli_goal::created:
        created_check(e, elapsed_s, progress);
        return;
    case cli_goal::gone:
        if (orvo_container_exists(name.c_str()) != 1)
            entry_succeeded(e, elapsed_s, progress);
        else
            e.state = cli_lxc_state(name);
        return;
    case cli_goal::stopped:
        e.state = cli_lxc_state(name);
        if (e.state.empty() || e.state == "STOPPED") {
            entry_succeeded(e, elapsed_s, progress);
        } else if (e.item.rewrite && elapsed_s <= stop_rewrite_for_s &&
                   now - e.written >= rewrite_every) {
            (void)orvo_container_state_set(name.c_str(), false);
            e.written = now;
        }
        return;
    case cli_goal::running:
        break;
    }
    e.state = cli_lxc_state(name);
    if (e.state == "RUNNING" && !instance_dying(e, now)) {
        /* Counted at the second look in a row: LXC shows an instance whose
         * init ends at once RUNNING for a moment, and "running" said then
         * was followed by a stopped container. */
        if (e.running_seen == wait_clock::time_point{}) {
            e.running_seen = now;
            return;
        }
        entry_succeeded(e, elapsed_s, progress);
        return;
    }
    e.running_seen = {};
    const int64_t size = cli_lxc_log_size(e.item.log_path);
    if (size != e.log_seen) {
        e.log_seen = size;
        e.grown = now;
    }
    const bool logged = size > e.item.log_offset;
    if (logged && e.state == "STOPPED" && now - e.grown >= log_quiet && !daemon_starting(e)) {
        entry_failed(e, progress);
        return;
    }
    /* The daemon says so once its attempts are over. */
    container_status failure;
    if ((e.state == "STOPPED" || e.state.empty()) && daemon_failure(e, &failure) &&
        now - e.grown >= log_quiet) {
        entry_failed(e, progress);
        return;
    }
    if (e.state == "STOPPED" && now - e.grown >= log_quiet && started_and_ended(e)) {
        entry_init_ended(e, progress);
        return;
    }
    if (e.item.rewrite && !logged && e.state == "STOPPED" && now - e.written >= rewrite_every) {
        (void)orvo_container_state_set(name.c_str(), true);
        e.written = now;
    }
}

/* What carries out the wishes left when the daemon went: apply, or for a
 * removal (its record already gone, which no pass finds) LXC. */
void daemon_gone_hint(const std::vector<wait_entry> &entries)
{
    std::string removals;
    bool others = false;
    for (const wait_entry &e : entries) {
        if (e.done)
            continue;
        if (e.item.goal == cli_goal::gone)
            removals += " " + e.item.name;
        else
            others = true;
    }
    if (others)
        cli_hint("the wish is recorded; start orvo_containerd ('systemctl start "
                 "orvo_containerd'), then 'orvo-container apply' carries it out");
    if (!removals.empty())
        cli_hint("'orvo-container destroy --force" + removals +
                 "' removes what LXC still has, stopping it first if it runs");
}

} // namespace

cli_wait_item cli_wait_item_new(const std::string &name, cli_goal goal)
{
    cli_wait_item item;
    item.name = name;
    item.goal = goal;
    container_status st;
    if (goal == cli_goal::created && container_status_read(CONTAINER_STATUS_DIR, name, &st))
        item.seq_before = st.seq;
    if (goal == cli_goal::running) {
        item.log_path = cli_lxc_log_file(name);
        item.log_offset = cli_lxc_log_size(item.log_path);
        if (container_status_read(CONTAINER_STATUS_DIR, name, &st)) {
            item.seq_before = st.seq;
            /* A start the daemon is still carrying out ends the running
             * instance first, as a pending stop does. */
            if (container_status_stop_pending(st) ||
                (st.work == "start" && container_status_work_alive(st)))
                item.dying_pid = init_pid(name);
        }
    }
    return item;
}

void cli_wait_note_ended(const std::string &name, bool enabled, container_status *st)
{
    if (!enabled || !container_status_started_last(*st) || cli_lxc_state(name) != "STOPPED")
        return;
    /* LXC logs the end of an init at no error level and keeps no time of
     * it: the daemon watched the init and tells when it ended, unless it
     * was not running then. */
    const bool seen = st->ended_seq > st->started_seq && st->ended_at != 0;
    st->failed_seq = std::max(st->ended_seq, st->started_seq);
    st->failed_at = seen ? st->ended_at : 0;
    st->failed_work = "run";
    st->failed_attempts = 0;
    st->failed_cause = "it stopped by itself after its start at " +
                       cli_format_time(st->started_at) +
                       (seen ? ", at " + cli_format_time(st->ended_at)
                             : ", at a time orvo_containerd did not see") +
                       " (its init ended or was killed, or LXC stopped it outside "
                       "orvo-container); 'orvo-container start' runs it again";
}

bool cli_wait_run(std::vector<cli_wait_item> items, int32_t timeout_s)
{
    const wait_clock::time_point begin = wait_clock::now();
    wait_clock::time_point deadline = begin + std::chrono::seconds(timeout_s);
    const bool progress = cli_output_fancy();
    wait_clock::time_point daemon_seen = begin;
    bool daemon_gone = false;
    std::vector<wait_entry> entries;
    for (cli_wait_item &item : items) {
        wait_entry e;
        e.item = std::move(item);
        e.log_seen = e.item.log_offset;
        e.grown = e.written = begin;
        entries.push_back(std::move(e));
    }
    size_t pending = entries.size();
    for (;;) {
        const wait_clock::time_point now = wait_clock::now();
        const long elapsed_s =
            std::chrono::duration_cast<std::chrono::seconds>(now - begin).count();
        for (wait_entry &e : entries) {
            if (e.done)
                continue;
            entry_check(e, now, elapsed_s, progress);
            if (e.done)
                pending--;
        }
        if (pending == 0 || now >= deadline)
            break;
        /* Nothing carries the wish out once the daemon is gone: that is
         * said now, after one more look, not at the deadline. */
        if (now - daemon_seen >= daemon_every) {
            daemon_seen = now;
            if (!cli_daemon_running()) {
                daemon_gone = true;
                deadline = now;
                continue;
            }
        }
        if (progress) {
            const wait_entry *first = nullptr;
            for (const wait_entry &e : entries)
                if (!e.done && !first)
                    first = &e;
            if (pending == 1)
                printf("\rWaiting for %s to be %s... %ld s\x1b[K", first->item.name.c_str(),
                       goal_done(first->item.goal), elapsed_s);
            else
                printf("\rWaiting for %zu containers... %ld s\x1b[K", pending, elapsed_s);
            fflush(stdout);
        }
        (void)poll(nullptr, 0, static_cast<int>(poll_step.count()));
    }
    progress_clear(progress && pending > 0);
    bool all_ok = true;
    for (wait_entry &e : entries) {
        if (e.done) {
            all_ok = all_ok && e.ok;
            continue;
        }
        all_ok = false;
        if (daemon_gone) {
            cli_output_error("cannot %s container %s: orvo_containerd stopped running (%s)",
                             goal_verb(e.item.goal), e.item.name.c_str(),
                             state_text(e.state).c_str());
            continue;
        }
        cli_output_error("cannot %s container %s: not %s after %d s (%s)%s", goal_verb(e.item.goal),
                         e.item.name.c_str(), goal_done(e.item.goal), timeout_s,
                         state_text(e.state).c_str(), pending_text(e).c_str());
        if (e.item.goal == cli_goal::running)
            cause_show(e);
    }
    if (daemon_gone && !all_ok)
        daemon_gone_hint(entries);
    return all_ok;
}
