/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * containerd.h: internal interface of orvo_containerd, the daemon that turns
 * the container records of the configuration store into LXC containers.
 *
 * The daemon keeps no container list: every store change arrives as (leaf
 * path, new value) at one of the watch handlers below, which derive the
 * container name from the path and act on LXC's container of that name.
 *
 * Who runs what, and what each may touch:
 *
 *   main loop (the main thread, GLib's default context)
 *       every handler and timer, the queue of works and scripts, stop_timers,
 *       the status files, the positions file, syslog and traces; the only
 *       thread that forks. Blocks on nothing: no store call, no wait.
 *   store worker (store_worker.cpp, one thread)
 *       the blocking store calls only: connecting and the notification
 *       descriptor, the store's revision at a fresh start, registering and
 *       unregistering the watches, a reset's reading of the records. Takes
 *       copies in; gives results back one way, a done callback run on the
 *       loop. At shutdown it may be left waiting on a store that does not
 *       answer (the process ends over it).
 *   libveldrin's thread (inside the client)
 *       notices a lost stream, connects again and renews the watches; the
 *       callbacks themselves run on the loop, inside veldrin_process.
 *   work program (orvo_container_work, work_main.cpp; started by the loop)
 *       one per creation, removal, start, stop request and forced stop:
 *       the LXC calls, the template, rm. posix_spawn'd, so nothing of the
 *       daemon's memory (a lock another thread held) reaches it; it waits
 *       at a gate until the loop holds its process descriptor, leads a
 *       process group and ends with the daemon. It tells each message as
 *       it happens, then one result, on a pipe (container_result.cpp); the
 *       loop logs each message as its frame arrives.
 *       Objects of the caller's own (only tests replace container_open)
 *       run the same work in a fork of the caller instead.
 *   script children (container_network.cpp, forked by the loop)
 *       the management script: between fork and exec only system calls
 *       (signal dispositions, descriptors, the gate); output to /dev/null.
 *   LXC's monitors
 *       forked by LXC inside a start child, they outlive it and the daemon;
 *       they share nothing with the daemon but its name (never its lock).
 */
#ifndef ORVO_CONTAINERD_H
#define ORVO_CONTAINERD_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>
#include <lxc/lxccontainer.h>
#include <sys/types.h>

#include "container_state.h"
#include "container_status.h"
#include "glib_ptr.h"
#include "lxc_ref.h"
#include "nestra.h"
#include "unique_fd.h"
#include "veldrin.h"

/* Module name under which the daemon's traces are chosen and written. */
inline constexpr const char *CONTAINER_TRACE_MODULE = "orvo-container";

/*
 * True when tracing of the module is wanted. A macro so that the trace
 * facility is told the calling file.
 */
#define CONTAINER_TRACE_WANTED() (tracelog_is_wanted(CONTAINER_TRACE_MODULE, __FILE__) == 1)

/*
 * Emits one trace point when tracing of the module is wanted. routine and
 * line are the values the trace consumers know this point by, not where it
 * sits in the source.
 */
#define CONTAINER_TRACE(routine, line, ...)                                                        \
    do {                                                                                           \
        if (CONTAINER_TRACE_WANTED())                                                              \
            _tracelog_internal_(CONTAINER_TRACE_MODULE, (routine), (line), __VA_ARGS__);           \
    } while (0)

/*
 * The one place the daemon obtains an LXC container object for a name:
 * lxc_container_new(name, NULL), that is in LXC's default container
 * directory. Every handler and the forced stop go through it, so tests can
 * hand the decisions an object of their own and see what was asked of it.
 */
extern lxc_container *(*container_open)(const char *name);

/*
 * c when container_open was pointed elsewhere (tests): an object whose
 * operations exist only in this process, for a work to run on in a fork of
 * it; null otherwise, when the work program opens its own.
 */
lxc_container *container_object_own(lxc_container *c);

/* --- container_name.cpp --------------------------------------------------- */

/*
 * The container name of a leaf path: a new copy of the piece at index 3 when
 * the path is split at every "/" (the empty piece before the leading "/" is
 * index 0); null for a null path or one of three pieces or fewer. The caller
 * frees the result with g_free.
 */
char *container_name_from_path(const char *path);

/* --- stop_timers.cpp ------------------------------------------------------ */

/*
 * Pending forced stops: container name (owned copy) to the source id of its
 * 60-second timer, kept with GUINT_TO_POINTER. Every way an entry leaves the
 * table (removal, replacement, destruction) cancels its timer.
 * Null outside the daemon's running phase.
 */
extern GHashTable *stop_timers;

/* Creates an empty table of pending forced stops with the release functions above. */
GHashTable *stop_timers_new();

/* Value-release function of stop_timers: removes the timer source whose id is value. */
void stop_timer_cancel(gpointer value);

/* --- container_lifecycle.cpp ---------------------------------------------- */

/* Watch handler of the name leaf: value present creates, absent removes. Always true. */
bool container_name_change(const char *path, const char *value);

/*
 * Makes sure LXC knows the container, creating it quietly from the template.
 * A name that is not one path component (container_name_is_component) is
 * only logged.
 */
void container_create(const char *name);

/* Stops the container at once and deletes its directory below the LXC path. */
void container_remove(const char *name);

/* --- container_state.cpp -------------------------------------------------- */

/* Watch handler of the state leaf: start or clean stop with a forced stop later. Always true. */
bool container_state_change(const char *path, const char *value);

/*
 * Applies a state value to container name when its turn comes: a start
 * (in a child, up to five attempts) or a clean stop (asked in a child)
 * with a forced stop later. A container LXC does not know is left alone.
 */
void container_state_apply(const char *name, const char *value);

/*
 * Schedules the forced stop of c 60 seconds from now under name,
 * replacing (and so cancelling) a pending one. The timer holds its own
 * reference to c, released exactly once when the timer ends in any way.
 */
void container_stop_schedule(lxc_container *c, const char *name);

/*
 * Timer callback of a forced stop: queues the stop of c's container, which
 * runs beside the loop; always false.
 */
gboolean container_stop_timeout(gpointer data);

/* Stops container name at once, in a child, if it still runs: the forced stop's turn. */
void container_forced_stop_apply(const char *name);

/* --- container_network.cpp ------------------------------------------------ */

/* Watch handler of the bridge-group leaf: runs the management script with "bridge". Always true. */
bool container_bridge_change(const char *path, const char *value);

/* Watch handler of the area-link and simulator leaves: script with "arealink". Always true. */
bool container_link_change(const char *path, const char *value);

/*
 * Starts the management script with word and name without waiting for it:
 * at once, or after the run of the same word and name that is going, or
 * when one of the CONTAINER_SCRIPTS_MAX runs ends.
 */
void container_update(const char *word, const char *name);

/* Management scripts running now. */
size_t container_scripts_count();

/* Runs at once of all scripts; changes beyond wait. */
inline constexpr size_t CONTAINER_SCRIPTS_MAX = 64;
/* Runs owed to one word and name beyond the one going; more changes fold in. */
inline constexpr int CONTAINER_SCRIPT_PENDING_MAX = 8;
/* Seconds a script may run before it is ended. */
inline constexpr int CONTAINER_SCRIPT_LIMIT_S = 600;

/* --- container_child.cpp -------------------------------------------------- */

/*
 * Where a child's standard error goes: /dev/null; a pipe the loop reads
 * while it runs (a template may write much); or a memory file read once it
 * has ended, for a child whose descendants may keep writing after it (the
 * monitor a background start leaves behind must never meet a closed pipe).
 */
enum class container_capture {
    none,
    pipe,
    file
};

/* A process the daemon started and watches through its process descriptor. */
struct container_child {
    pid_t pid = -1;   /* also its process group */
    unique_fd pidfd;  /* readable once it has ended; empty once reaped */
    unique_fd output; /* its standard error: the pipe's read end, or the memory file */
    container_capture capture = container_capture::none;
};

/*
 * Forks a child that leads a process group of its own, with standard input
 * and output on /dev/null and standard error as capture says, every other descriptor close-on-exec, and runs body there; its
 * result is the exit code. With die_with_daemon the child and its group end
 * when the daemon does, however it ends. False, errno set, when no child
 * could be started and watched; nothing is left behind then.
 */
bool container_child_start(container_child *child, container_capture capture, bool die_with_daemon,
                           const std::function<int()> &body);

/*
 * As container_child_start, with program run as argv instead of a body:
 * posix_spawn, so that the child runs nothing of this process before the
 * exec. result becomes the program's descriptor 3. The program
 * itself waits on descriptor 4 for the go-ahead and, with die_with_daemon,
 * arranges to end with the daemon (work_main.cpp).
 */
bool container_child_spawn(container_child *child, container_capture capture, const char *program,
                           const std::vector<std::string> &argv, int result);

/* Reaps an ended child: its wait status, -1 when it has not ended. */
int container_child_reap(container_child *child);

/* Ends the child's whole process group at once (SIGKILL). */
void container_child_kill(const container_child &child);

/* --- container_work.cpp, container_result.cpp ----------------------------- */

/* What a work program is asked to do. */
enum class container_task : uint8_t {
    create,       /* the container from the template */
    remove,       /* stop it at once, then rm -rf its directory */
    clean,        /* rm -rf what a failed creation made */
    start,        /* up to five attempts */
    stop_request, /* a clean shutdown, when it runs */
    forced_stop   /* LXC's stop, when it runs */
};
inline constexpr int CONTAINER_TASKS = 6;

/* "create", "remove", "clean", "start", "stop-request", "forced-stop". */
const char *container_task_name(container_task task);

/* The task of a name above; false for any other. */
bool container_task_parse(std::string_view name, container_task *task);

struct container_request {
    container_task task = container_task::create;
    std::string name;
    std::string dir;      /* remove, clean: the directory rm deletes */
    bool pending = false; /* start: a forced stop was pending (stop first) */
    bool trace = false;   /* start: LXC logs the start to /var/log/lxc/NAME.log */
    /* Objects of the caller's own (tests): the work runs on this one in a
     * fork of the caller; null: the work program opens its own. */
    lxc_container *object = nullptr;
};

enum class container_outcome : uint8_t {
    done,       /* the work was done */
    failed,     /* it was tried and failed: cause (and attempts) say why */
    not_needed, /* a start found it running, a stop request found it stopped */
    not_stopped /* a start with a forced stop pending could not stop it first */
};

/* A system-log message (trace false: priority, text) or a trace point
 * (routine, line, text) that the daemon writes for the work, in order. */
struct container_message {
    bool trace = false;
    int priority_or_line = 0;
    std::string routine;
    std::string text;
};

/* What a work program tells the daemon, once, as it ends (after the
 * messages it told as they happened). */
struct container_result {
    container_task task = container_task::create;
    container_outcome outcome = container_outcome::failed;
    int attempts = 0;  /* start: the attempts made */
    int code = 0;      /* remove, clean: rm's exit status */
    pid_t monitor = 0; /* start done: LXC's monitor of the run (0: not found) */
    unsigned long long monitor_started = 0;
    std::string cause;
    std::vector<container_message> messages;
};

/* Bounds of a result and of each frame: the whole, the messages of a
 * result and of a stream, each text. */
inline constexpr size_t CONTAINER_RESULT_MAX = 64 * 1024;
inline constexpr size_t CONTAINER_RESULT_MESSAGES_MAX = 16;
inline constexpr size_t CONTAINER_RESULT_TEXT_MAX = 4096;

/* The result's bytes (within the bounds above: longer texts are cut). */
std::string container_result_encode(const container_result &result);

/*
 * Reads a result from bytes, which hold it exactly: false, out untouched,
 * for anything else (short, long, out of bounds, unknown values, a text
 * holding a NUL byte).
 */
bool container_result_decode(std::string_view bytes, container_result *out);

/* The frame of one message, told as it happens (longer texts are cut). */
std::string container_message_encode(const container_message &message);

/* A work's frames as they arrive: messages, then one result. */
struct container_stream {
    std::string pending; /* the start of a frame not whole yet */
    bool broken = false; /* a frame was refused: nothing more counts */
    size_t messages = 0; /* message frames taken */
    std::optional<container_result> result;
};

/*
 * Takes bytes read from the pipe: each whole message appended to told, in
 * order (a result's own messages after it). False, and from then on, once
 * the stream was refused: a frame unknown, out of bounds or not decoding,
 * more messages than the bound, anything after the result.
 */
bool container_stream_take(container_stream *s, std::string_view bytes,
                           std::vector<container_message> *told);

/*
 * The stream has ended: its result, when one came whole and last with no
 * partial frame after it; false, out untouched, otherwise.
 */
bool container_stream_result(const container_stream &s, container_result *out);

/*
 * Carries out request on c, an object for request.name, in the calling
 * process (the work program, or a fork of a test), telling each message
 * on tell as it happens. Its standard error is what the daemon captures.
 */
container_result container_work_run(const container_request &request, lxc_container *c, int tell);

/* Writes all of bytes to fd, waiting while the pipe is full; false when it cannot. */
bool container_work_tell(int fd, std::string_view bytes);

/* The work program's path: beside the running program, else installed, else built. */
const char *container_work_program();

/* --- container_queue.cpp -------------------------------------------------- */

enum class container_work {
    create = 0,
    remove = 1,
    start = 2,
    stop = 3 /* the forced stop */
};

/* Default time limits of each work, seconds. Generous: a template that
 * downloads its image over a slow link, a removal of a large root file
 * system on flash, five starts. */
inline constexpr int CONTAINER_CREATE_LIMIT_S = 30 * 60;
inline constexpr int CONTAINER_REMOVE_LIMIT_S = 10 * 60;
inline constexpr int CONTAINER_START_LIMIT_S = 5 * 60;
inline constexpr int CONTAINER_STOP_LIMIT_S = 5 * 60;
/* Works running at once; the containers beyond wait their turn. */
inline constexpr size_t CONTAINER_JOBS_MAX = 128;

/* The limits in force, indexed by container_work (tests shorten them). */
extern int container_job_limits[4];

/* A work running in a child for one container. */
struct container_job {
    std::string name;
    container_work work = container_work::create;
    container_child child;
    time_t since = 0;
    guint pid_source = 0, output_source = 0, limit_source = 0;
    bool limit_reached = false; /* ended for taking too long */
    std::string output_head;    /* the start of what it wrote, bounded */
    std::string output_tail;    /* the end of it, bounded */
    std::string made_dir;       /* the directory it made or removes (container_job_made_dir) */
    unique_fd result_fd;        /* the read end of the result's pipe */
    guint result_source = 0;
    container_stream stream;                /* its frames, each message logged as it came */
    std::optional<container_result> result; /* once it ended; none: no whole result */
    void (*done)(container_job &job, int status) = nullptr;
};

/*
 * Queues a change of container name's name leaf (state false) or state
 * leaf (state true) with its value (null: deleted), and applies it at once
 * when no work of that container runs.
 */
void container_queue_push(const char *name, bool state, const char *value);

/*
 * Queues the forced stop of container name, which falls due now: it is
 * carried out (container_forced_stop_apply) in the container's turn.
 */
void container_queue_push_forced_stop(const char *name);

/*
 * Starts work for container name: the work program carrying out request.
 * Each message it tells is written as it comes; once it ends (or was ended
 * at the limit) done runs on the loop with its wait status and job.result.
 * Later changes of the container wait until then. False, errno set, when
 * no child could be started.
 */
bool container_job_start(const char *name, container_work work, const container_request &request,
                         void (*done)(container_job &job, int status), container_capture capture);

/*
 * The running work of container name is about directory dir: the one a
 * creation made (it was not there before), or the one the removal of what
 * it made deletes.
 */
void container_job_made_dir(const char *name, const char *dir);

/* True while a work of container name runs. */
bool container_job_running(const char *name);

/* Works running now. */
size_t container_jobs_count();

/* Runs the loop until every queued change and work is done (tests). */
void container_jobs_settle();

/* At shutdown: ends every work's process group and tells it as cut short. */
void container_jobs_end();

/* --- container_report.cpp ------------------------------------------------- */

/* Where the status files go (CONTAINER_STATUS_DIR; tests point elsewhere). */
extern const char *container_report_dir;

/* The wall clock of the times told (time; tests step it). Order is told by
 * the sequence numbers, never by these times. */
extern time_t (*container_report_clock)(time_t *);

/* "create", "remove", "start", "stop". */
const char *container_work_name(container_work work);

/* Work of container name runs in process pid (its group's leader). */
void container_report_work(const char *name, container_work work, pid_t pid);

/*
 * The work ended: ok, or failed with attempts (start only) and cause. A
 * success clears an earlier failure of the same work.
 */
void container_report_work_done(const char *name, container_work work, bool ok, int attempts,
                                const std::string &cause);

/*
 * Adds more to the cause of the last failure of container name (a failed
 * creation whose leftovers could not be removed) and tells no work under way.
 */
void container_report_cause_add(const char *name, const std::string &more);

/*
 * The start just told done left LXC's monitor pid (its start time started)
 * holding the container: kept while the start is the last one, so that
 * the end of the run can be told.
 */
void container_report_monitor(const char *name, pid_t pid, unsigned long long started);

/*
 * That monitor ended, and the run with it: now when seen, else (it ended
 * while no daemon ran) at a time not known. Told unless another start, a
 * stop or a removal came since.
 */
void container_report_ended(const char *name, pid_t pid, unsigned long long started, bool seen);

/* A forced stop of container name is pending, asked then, due then. */
void container_report_stop(const char *name, time_t asked, time_t due);

/* No forced stop of container name is pending any more. */
void container_report_stop_done(const char *name);

/* The container is gone: nothing is told about it any more. */
void container_report_forget(const char *name);

/* --- daemon_lock.cpp ----------------------------------------------------- */

/* The daemon's lock file (CONTAINER_DAEMON_LOCK; the order test's build points elsewhere). */
extern const char *daemon_lock_path;

/*
 * Takes the daemon's lock, a POSIX write lock held for the rest of the
 * process's life (its directory is made when missing). False with the
 * message to log in why when another daemon holds it or it cannot be taken.
 */
bool daemon_lock_take(std::string *why);

/* --- container_end.cpp ---------------------------------------------------- */

/*
 * Watches LXC's monitor pid (its start time started) of container name,
 * which the start just told done left running it, and tells its end
 * (container_report_ended) as it happens; replaces the watch of an earlier
 * run of the name.
 */
void container_end_watch(const char *name, pid_t pid, unsigned long long started);

/*
 * After the daemon's start: watches again the monitor of every container
 * whose status tells a start and no end yet; one that ended while no
 * daemon ran is told ended, at an unknown time.
 */
void container_end_resume();

/* --- store_watch.cpp ------------------------------------------------------ */

struct container_watch {
    const char *pattern;
    veldrin_watch_cb handler;     /* the leaf's handler */
    veldrin_watch_rev_cb deliver; /* registered: hands each change to handler once */
};

/* The five watches, in the order of registration and unregistration. */
extern const container_watch container_watches[5];

/* How far the daemon has acted on one watch (store_position.cpp). */
struct store_position {
    uint64_t revision = 0; /* the store's revision of the last change acted on */
    uint64_t parts = 0;    /* changes of that revision acted on; 0: none of it */
};

/*
 * Sets where each watch stands before the watches are registered: resumed
 * from the daemon's file (the changes of each position's own revision are
 * handed over again and those acted on dropped), or, on a fresh start,
 * the store's revision of now. store_now is the store's revision when it
 * was asked (0: not asked, or no write yet). Keeps them in the file.
 */
void store_watch_positions_set(const store_position positions[5], bool resumed, uint64_t store_now);

/* The watches are registered: a watch that cannot be resumed is reconciled now. */
void store_watch_registered();

/* The revision watch i is registered after (veldrin_watch_after). */
uint64_t store_watch_after(size_t i);

/*
 * Reset callback of every watch: the store no longer holds the changes
 * after its position; the records are read and each container reconciled
 * with its record for that watch's leaf, and it is logged.
 */
void store_watch_reset(const char *pattern, uint64_t revision);

/* --- store_position.cpp --------------------------------------------------- */

/* The positions' file in container_report_dir ('.' is in no container name). */
inline constexpr const char *STORE_POSITION_FILE = "daemon.positions";

/* Parses the file's text: true and out set when it is whole and well formed. */
bool store_position_parse(std::string_view text, store_position out[5]);

/* The file's text for positions. */
std::string store_position_format(const store_position positions[5]);

/* Reads the file: 0, or a negative errno (-ENOENT: none; -EBADMSG: not one of ours). */
int store_position_read(store_position out[5]);

/* Replaces the file whole with positions: 0, or a negative errno. */
int store_position_write(const store_position positions[5]);

/* --- store_worker.cpp ----------------------------------------------------- */

/*
 * Runs work on the store worker, after the works given before it; then
 * done, when given, on the loop.
 */
void store_worker_run(std::function<void()> work, std::function<void()> done);

/* Ends the worker once the work it runs now is over (at shutdown, when idle). */
void store_worker_stop();

#endif /* ORVO_CONTAINERD_H */
