/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * cli.h: internal header of orvo-container, the operator's command.
 *
 * The command is a thin front end over liborvo_container: it parses its
 * arguments from a fixed verb table (cli_args), runs one verb (cli_record,
 * cli_settings, cli_view, cli_top) and turns the verb's status into the
 * exit status in one place, main (cli_main). Messages and JSON go through
 * cli_output. Pure helpers that need neither the library
 * nor a terminal live in cli_args and cli_format so that they can be tested
 * alone.
 */
#ifndef ORVO_CLI_H
#define ORVO_CLI_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <signal.h>

#include <glib.h>
#include <json-glib/json-glib.h>

/* Exit statuses of the command; main is the only place that returns them.
 * exec alone returns other values: the status of the command it ran inside
 * the container, as cli_exec_status makes it. */
enum class cli_status : int {
    ok = 0,     /* the verb did what was asked */
    failed = 1, /* the verb failed; a message naming it was printed */
    usage = 2,  /* the command line is wrong; a message and a hint were printed */
};

enum class cli_verb {
    create,
    destroy,
    start,
    stop,
    list,
    show,
    get,
    set,
    top,
    autostart,
    events,
    apply,
    restart,
    exec,
    console,
    logs,
    help,
};

/* Options a verb may accept; a verb's table entry holds the allowed set. */
enum cli_option : unsigned {
    CLI_OPT_JSON = 1u << 0,     /* --json */
    CLI_OPT_ONCE = 1u << 1,     /* --once */
    CLI_OPT_SORT = 1u << 2,     /* --sort=KEY */
    CLI_OPT_INTERVAL = 1u << 3, /* --interval=SECONDS */
    CLI_OPT_NAMES = 1u << 4,    /* --names */
    CLI_OPT_FORCE = 1u << 5,    /* --force, -f */
    CLI_OPT_TIMEOUT = 1u << 6,  /* --timeout=SECONDS */
    CLI_OPT_NO_WAIT = 1u << 7,  /* --no-wait */
    CLI_OPT_FOLLOW = 1u << 8,   /* --follow */
    CLI_OPT_LINES = 1u << 9,    /* --lines=N */
    CLI_OPT_ORPHANS = 1u << 10, /* --orphans */
    CLI_OPT_SINCE = 1u << 11,   /* --since=WHEN */
};

/* max_args of a verb that takes any number of names. */
inline constexpr int CLI_ARGS_MANY = 1 << 20;

/* Orders of the usage report. */
enum class cli_sort {
    name,
    cpu,
    memory
};

/* The four settings an operator reads and writes. */
enum class cli_setting {
    description,
    area_link,
    bridge_group,
    simulator
};

struct cli_request;
struct cli_wait_item;

/* One row of the verb table: everything the parser and the help need. */
struct cli_verb_info {
    std::string_view word; /* the verb as typed */
    cli_verb verb;
    int min_args; /* operands after the verb */
    int max_args;
    unsigned options;          /* CLI_OPT_* the verb accepts */
    std::string_view synopsis; /* operands and options, for usage lines */
    std::string_view summary;  /* one line for the command's help */
    std::string_view help;     /* the verb's own help body */
};

/* What the command line asks for, once parsed. Views point into argv. */
struct cli_request {
    const cli_verb_info *verb = nullptr;
    std::vector<std::string_view> args; /* operands after the verb */
    bool help = false;                  /* --help given: print help, do nothing */
    bool version = false;               /* --version given */
    bool json = false;
    bool once = false;
    bool names = false;
    bool force = false;
    bool no_wait = false;
    bool follow = false;
    bool orphans = false;   /* list --orphans: the orphans' names only */
    int32_t timeout_s = -1; /* --timeout; -1: the verb's own default */
    int32_t lines = -1;     /* --lines; -1: every line */
    cli_sort sort = cli_sort::cpu;
    int32_t interval_ms = 1000;
    bool has_since = false; /* --since given */
    int64_t since_us = 0;   /* its time, microseconds since the epoch */
};

/* ---- cli_args.cpp: verb table, parsing, help texts --------------------- */

/* Name under which the command reports. */
inline constexpr std::string_view cli_program = "orvo-container";

/* The fixed verb table, in help order. */
const std::vector<cli_verb_info> &cli_args_verbs();

/* The table row for word, or null when no verb is spelt so. */
const cli_verb_info *cli_args_find_verb(std::string_view word);

/* Parses argv (argv[0] is the program). On success fills *req and returns
 * ok; on a usage error returns usage and sets *error to what is wrong
 * (without the program name); *req is then undefined. */
cli_status cli_args_parse(int argc, const char *const *argv, cli_request *req, std::string *error);

/* The command's help (verb null) or one verb's help, ready to print. */
std::string cli_args_help(const cli_verb_info *verb);

/* ---- cli_format.cpp: values and text, without the library -------------- */

/* The setting named word ("description", "area-link", "bridge-group",
 * "simulator"); false when there is none. */
bool cli_format_setting_parse(std::string_view word, cli_setting *out);

/* The setting's word as typed. */
std::string_view cli_format_setting_word(cli_setting setting);

/* A bridge group as typed: a decimal number in the range of int32_t, which
 * may be negative (the validator then says that no such group exists), or
 * "none" / "" for no group (*out = CLI_BRIDGE_NONE). False for anything
 * else; *out is then unchanged. */
inline constexpr int64_t CLI_BRIDGE_NONE = -1;
bool cli_format_bridge_parse(std::string_view text, int64_t *out);

/* A switch as typed, in any case: on/off, yes/no, true/false, 1/0. False
 * otherwise. */
bool cli_format_switch_parse(std::string_view text, bool *out);

/* A sort key: name, cpu, memory. False otherwise. */
bool cli_format_sort_parse(std::string_view text, cli_sort *out);

std::string_view cli_format_sort_word(cli_sort sort);

/* A refresh interval in seconds with at most three decimals, from 0.1 to
 * 3600, as milliseconds. False for anything else. */
bool cli_format_interval_parse(std::string_view text, int32_t *out_ms);

/* A wait in whole seconds, 1 to 86400. False for anything else. */
bool cli_format_timeout_parse(std::string_view text, int32_t *out_s);

/* A count of lines, 0 to 1000000. False for anything else. */
bool cli_format_lines_parse(std::string_view text, int32_t *out);

/* A byte count for people: "512 B", "1.5 KiB", "12.3 MiB", "2.0 GiB". */
std::string cli_format_bytes(int64_t bytes);

/* A bar of width cells between brackets, filled in proportion to
 * value / full (clamped to 0..1): "[#####     ]". */
std::string cli_format_bar(double value, double full, int width);

/* One container's usage, as the top view orders it. */
struct cli_usage_row {
    std::string name;
    float cpu_percent;
    uint64_t cpu_usage_ns;
    int64_t memory_bytes;
    int64_t kmem_bytes;
};

/* text as plain output may show it: printable UTF-8 unchanged; control
 * characters as C escapes (\n, \t, \e, ...) or \xNN; C1 controls as
 * \u0080 to \u009f; each byte of an invalid UTF-8 sequence as \xNN. So
 * nothing from a record can move the cursor, retitle the terminal or break
 * a table row. */
std::string cli_format_escape(std::string_view text);

/* Columns text takes on a terminal: wide (East Asian) characters two,
 * combining ones none, each byte of an invalid sequence one. Tables align
 * by this, not by bytes, so that a non-ASCII name keeps its row straight. */
int cli_format_width(std::string_view text);

/* text followed by blanks up to columns (unchanged when wider). */
std::string cli_format_pad(std::string_view text, int columns);

/* The longest start of text that fits in columns, never splitting a
 * character. */
std::string cli_format_cut(std::string_view text, int columns);

/* text as a JSON string may hold it: unchanged when it is valid UTF-8
 * (the JSON writer escapes control characters), else with every invalid
 * sequence replaced by U+FFFD. */
std::string cli_format_json_text(std::string_view text);

/* A processor percentage rounded to two decimals, so that JSON carries
 * 23.72 rather than the float's 23.716819763183594. */
double cli_format_percent(double percent);

/* A double as JSON text: the shortest decimal that reads back as the same
 * double, always with a fraction or an exponent ("23.72", "50.0"); "0.0"
 * for a value JSON cannot carry (NaN, infinities). */
std::string cli_format_json_number(double value);

/* The JSON text of root: pretty-printed with an indent of two, or on one
 * line. Doubles as cli_format_json_number writes them (json-glib's writer
 * gives 17 digits, so a rounded 23.72 would read 23.719999999999999);
 * strings are expected to be valid UTF-8 (cli_format_json_text). */
std::string cli_format_json(JsonNode *root, bool pretty);

/* A Unix time as ISO 8601 in UTC ("2026-12-16T05:40:00Z"). */
std::string cli_format_time(time_t when);

/* The host user id that a container's root (user id 0) is mapped to by
 * its lxc.idmap entries ("u 0 100000 65536": type u or b, the container's
 * first id, the host's first id, the count), or -1 when no entry maps it.
 * A container whose root maps to a host id other than 0 is unprivileged;
 * one without such an entry runs as the host's root. Entries that are not
 * four numbers of that form map nothing. */
int64_t cli_format_idmap_root(const std::vector<std::string> &entries);

/* The non-empty lines of text. */
std::vector<std::string> cli_format_lines(std::string_view text);

/* A duration for people: "45 s", "12 min 5 s", "3 h 2 min", "2 d 4 h". */
std::string cli_format_duration(int64_t seconds);

/* Sorts rows: by name ascending, or by cpu or memory descending with the
 * name breaking ties, so that the view does not jitter between refreshes. */
void cli_format_sort_rows(std::vector<cli_usage_row> &rows, cli_sort sort);

/* ---- cli_name.cpp: container names beyond the validator's answer ------ */

/* The name rule in words, said after the validator's message. */
inline constexpr std::string_view cli_name_rule =
    "A name has 2 to 16 bytes: letters, digits, _ and -, not starting with -.";

/* Why a name that is not plain ASCII is trouble. */
inline constexpr std::string_view cli_name_not_ascii =
    "LXC, host names and the tools around them may not take it.";

/* True when every byte of name is ASCII. */
bool cli_name_ascii(std::string_view name);

/* The lines said after the validator refused name: the rule, and for a
 * name that is not plain ASCII its size in bytes and why that is trouble. */
std::vector<std::string> cli_name_notes(std::string_view name);

/* ---- cli_log.cpp: what LXC's log of a failed start tells -------------- */

/* A log line without its program, container and time stamp
 * ("lxc-monitord web1 20261215114957.283 ERROR ..."): what tells one
 * message from another. */
std::string_view cli_log_message(std::string_view line);

/* The lines of a failed start, split by the daemon's attempts. */
struct cli_log_attempts {
    std::vector<std::string> first; /* the first attempt's lines: the cause */
    int count = 0;                  /* attempts seen in the lines (0: no lines) */
};
cli_log_attempts cli_log_split(const std::vector<std::string> &lines);

/* What the operator can do about a failure these lines show (what to
 * install, ...), or "" when there is nothing to add to LXC's words. */
std::string cli_log_hint(const std::vector<std::string> &lines);

/* ---- cli_events_seen.cpp: LXC's notifications, one container's run ---- */

/* One line of LXC's monitor (lxc-monitor): a container's new state word,
 * or the exit status of its init. */
struct cli_lxc_note {
    std::string name;
    std::string state; /* "STARTING", "RUNNING"...; "" for an exit status */
    int exit_status = -1;
};

/* The note a line of lxc-monitor's output holds; none for any other line. */
std::optional<cli_lxc_note> cli_events_seen_parse(std::string_view line);

/* What events knows of one container's run from LXC's notes. */
struct cli_seen {
    bool starting = false; /* STARTING seen, not yet RUNNING or ended */
    bool ran = false;      /* RUNNING seen since the last start */
    int exit_status = -1;  /* the init's, once LXC has told it */
    std::string last_word; /* the last line printed of it, to print none twice */
};

/* What the rest of the system says when LXC shows a container STOPPED:
 * whether a stop of it was asked for (its wish, a stop request), and
 * whether the daemon's start of it is still under way (its attempts
 * follow one another; the daemon then tells the failure). */
struct cli_seen_context {
    bool stop_asked = false;
    bool daemon_starting = false;
};

/* The event a note calls for ("starting", "started", "stopping",
 * "stopped", "ended", "start failed", "frozen", "thawed"), with detail set
 * to what follows the word (the exit status), or "" for none. context is
 * asked only for a STOPPED note. */
std::string cli_events_seen_step(cli_seen &seen, const cli_lxc_note &note,
                                 const std::function<cli_seen_context()> &context,
                                 std::string *detail);

/* ---- cli_since.cpp: the time of events --since, and times printed --- */

/* WHEN as events --since takes it: a duration back from now_us (10s, 5m,
 * 2h, 1h30m), a time in RFC 3339 (2026-12-18T05:00:00Z), the same without
 * a zone in local time (also shortened to the minute, the hour, the day),
 * or Unix seconds. *out_us (microseconds since the epoch) is set only on
 * success. */
bool cli_since_parse(std::string_view text, int64_t now_us, int64_t *out_us);

/* A time as events prints it: UTC, ISO 8601, to the millisecond. */
std::string cli_since_format(int64_t us);

/* ---- cli_events_wish.cpp: a record's change in words ------------------ */

/* What a change of a record's leaf says: the event word ("created",
 * "removed", "enabled", "disabled", "bridge group", "area link",
 * "description", "simulator", else "set LEAF") and its value ("" for
 * none). value is null for a removed leaf. */
struct cli_wish_words {
    std::string word;
    std::string value;
    bool has_value = false;
};
cli_wish_words cli_events_wish(std::string_view leaf, const char *value);

/* ---- cli_output.cpp: messages and JSON -------------------------------- */

/* Prints "orvo-container: <message>\n" on standard error, the message
 * escaped as cli_format_escape does (it may quote what was typed or
 * stored). */
void cli_output_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Prints one more line of a failure's detail, indented and escaped, on
 * standard error. */
void cli_output_detail(std::string_view line);

/* True when standard output is a terminal that takes cursor movements:
 * a tty, and TERM is set and not "dumb". */
bool cli_output_fancy();

/* The columns a table may take: the terminal's width when standard output
 * is one, else 80, so that a table read later in an 80-column window or a
 * mail does not wrap. */
int cli_output_columns();

/* True unless NO_COLOR is set to a non-empty value. */
bool cli_output_colour();

/* Adds a string member or value as valid JSON (cli_format_json_text). */
void cli_output_json_string(JsonBuilder *builder, std::string_view text);

/* Writes the JSON value built by builder to standard output, pretty-printed,
 * followed by a newline. False when standard output could not be written. */
bool cli_output_json(JsonBuilder *builder);

/* Adds the members of one container's usage, as show and top give them:
 * cpu_percent, cpu_usage_ns, memory_bytes, kmem_bytes. */
void cli_output_json_usage(JsonBuilder *builder, double cpu_percent, uint64_t cpu_usage_ns,
                           int64_t memory_bytes, int64_t kmem_bytes);

/* Owner of a malloc'd string handed out by the library. */
struct cli_cstr {
    char *ptr = nullptr;
    cli_cstr() = default;
    explicit cli_cstr(char *p) : ptr(p) {}
    cli_cstr(const cli_cstr &) = delete;
    cli_cstr &operator=(const cli_cstr &) = delete;
    ~cli_cstr() { free(ptr); }
    const char *get() const { return ptr; }
};

/* ---- cli_record.cpp: record verbs and the checks every verb shares ----- */

/* Checks name with the library's validator; on failure prints
 * "cannot <operation> container <name>: <validator's message>" and returns
 * false. */
bool cli_record_name_check(std::string_view operation, const std::string &name);

/* Writes state 1 of a created container and queues the wait for it in
 * items (with rewrite, its state is written again while nothing happens);
 * false, with the message printed, when it is not created or the store
 * refuses. */
bool cli_record_start_one(const cli_request &req, const std::string &name, bool rewrite,
                          std::vector<cli_wait_item> &items);

/* True when name has a record in the configuration store. */
bool cli_record_known(const std::string &name);

/* The name check, then the record check ("no such container"): what every
 * verb on an existing container does first. */
bool cli_record_require(std::string_view operation, const std::string &name);

/* Says that orvo_containerd does not run, for each of names (or once,
 * after --no-wait), and how the verb's wish is carried out all the same. */
void cli_record_daemon_down(const cli_request &req, const std::vector<std::string> &names);

/* What exec, console and logs check first: they only enter or read a
 * container LXC has, so they need no store. With the store answering,
 * cli_record_require; without it, the name check alone (LXC then says
 * whether it has the container). */
bool cli_record_require_lxc(std::string_view operation, const std::string &name);

/* ---- cli_orphan.cpp: containers in LXC's path that no record names ---- */

/* The orphans' names, sorted: directories of LXC's path that hold a
 * container (or LXC's partial marker), are one path component and have no
 * record, leaving out those the daemon is working on. */
std::vector<std::string> cli_orphan_list();

/* The same, with the records' names already read. */
std::vector<std::string> cli_orphan_list_beside(const std::vector<std::string> &records);

/* True when name is exactly one of cli_orphan_list's names. */
bool cli_orphan_is(const std::string &name);

/* Prints "cannot <operation> container <name>: it has no record ..." and
 * what the operator can do (destroying: that --force removes it). */
void cli_orphan_refuse(std::string_view operation, const std::string &name, bool destroying);

/* Removes the orphan through LXC, stopped first if it runs; prints
 * "<name>: destroyed", or the failure, and says which. */
bool cli_orphan_destroy(const std::string &name);

/* ---- cli_orphan_scan.cpp: the directories of LXC's path ---------------- */

/* The names in lxcpath, sorted, of directories that hold an LXC
 * configuration ("config") or LXC's "partial" marker, are one path
 * component not starting with "." and are not in records. Such a container
 * was left by a record pruned while the daemon could not remove it. */
std::vector<std::string> cli_orphan_scan(const char *lxcpath,
                                         const std::vector<std::string> &records);

/* ---- cli_apply.cpp: each record brought to its wish -------------------- */

/* Writes the wish of every record but those in skip again where LXC does
 * not show it done,
 * and queues the waits in items: the start of each enabled container that
 * does not run and, unless starts_only, the stop of each disabled one that
 * does. starts_only (autostart) writes the start of a running enabled
 * container too. False when a write failed (its message printed). */
bool cli_apply_pass(const cli_request &req, bool starts_only, std::vector<cli_wait_item> &items,
                    const std::vector<std::string> &skip = {});

/* ---- cli_store.cpp: read-only facts from the configuration store ------- */

/* True when the configuration store answers. Otherwise prints
 * "cannot reach the configuration store at <socket>: <reason>" and
 * returns false: every verb on records checks this first, so that an
 * unreachable store never reads as an empty one. */
bool cli_store_reachable();

/* True when the configuration store answers; says nothing. */
bool cli_store_answers();

/* The socket the store client connects to. */
std::string cli_store_socket();

/* The store path of name's record. */
std::string cli_store_record(const std::string &name);

/* The text of a leaf of name's record as stored, "" when absent. */
std::string cli_store_leaf(const std::string &name, const char *leaf);

/* True when the leaf of name's record is absent while the store answers:
 * gone, not merely unread. */
bool cli_store_leaf_gone(const std::string &name, const char *leaf);

/* The stored bridge-group text when the library read it as no group
 * (group < 0) though the leaf holds something: a value another program
 * wrote that is not a number, which the daemon takes as none. "" else. */
std::string cli_store_bridge_invalid(const std::string &name, int32_t group);

/* ---- cli_lxc.cpp: read-only facts from LXC ---------------------------- */

/* Sends what LXC logs in this process to /dev/null. Without it, LXC writes
 * its complaints about this command's own questions (a state asked while a
 * start fails) into the log file the container's configuration names,
 * where they would read as part of the container's failure. */
void cli_lxc_quiet();

/* LXC's state word of the container ("RUNNING", "STOPPED", ...), or ""
 * when LXC does not know it. */
std::string cli_lxc_state(const std::string &name);

/* What LXC and the kernel tell of a running container. */
struct cli_lxc_facts {
    long pid = -1;                      /* its init, -1 when not running */
    int64_t uptime_s = -1;              /* since its init started; -1 unknown */
    std::string serial_number;          /* as the container sees its board; "" unknown */
    std::string mac_address;            /* likewise */
    std::vector<std::string> addresses; /* its global addresses */
};

/* Facts of name; all unknown when it does not run. */
cli_lxc_facts cli_lxc_facts_get(const std::string &name);

/* True when LXC has the container defined: its configuration file exists
 * in LXC's path, the test LXC's is_defined makes, without the object that
 * parses the configuration (list asks it of every container). */
bool cli_lxc_defined(const std::string &name);

/* The host user id the container's root is mapped to, as the lxc.idmap
 * entries of its configuration file say (cli_format_idmap_root): -1 when
 * none maps it (it runs as the host's root), CLI_LXC_NO_CONFIG when LXC
 * has no configuration of it. Entries that an lxc.include brings in are
 * not read: LXC's templates and ours write the map into the file itself. */
inline constexpr int64_t CLI_LXC_NO_CONFIG = -2;
int64_t cli_lxc_root_id(const std::string &name);

/* True while LXC is still making the container: it is defined as soon as
 * its configuration file exists, before the template has run to its end. */
bool cli_lxc_creating(const std::string &name);

/* The LXC log file the container's configuration names (lxc.log.file),
 * or "" when it names none. */
std::string cli_lxc_log_file(const std::string &name);

/* Opens a log file a container's configuration names for reading: every
 * component walked below "/" with no link followed, and only a regular
 * file opened, never a FIFO or a device (beneath_file.h). The descriptor
 * (the caller's), or -1 with errno (ELOOP for a link, EISDIR or EINVAL for
 * a file that is not regular). */
int cli_lxc_log_open(const std::string &path);

/* The value of key in the container's configuration file (the last line
 * for it wins, as LXC reads it), or "" when it has none. */
std::string cli_lxc_config_value(const std::string &name, std::string_view key);

/* The size of the file at path, 0 when it cannot be read. */
int64_t cli_lxc_log_size(const std::string &path);

/* The lines written to the file at path after offset (at most the first
 * 64 KiB of them). */
std::vector<std::string> cli_lxc_log_lines(const std::string &path, int64_t offset);

/* ---- cli_wait.cpp: waiting for the daemon ----------------------------- */

/* What a wait waits for. */
enum class cli_goal {
    running,
    stopped,
    gone,
    created, /* LXC has finished making it (create) */
};

/* One container a verb waits for. */
struct cli_wait_item {
    std::string name;
    cli_goal goal;
    bool rewrite = false;    /* write the state leaf again while nothing happens
                                (autostart, apply: the daemon may not watch
                                yet); a stop only in its first 10 s */
    std::string log_path;    /* the container's LXC log file, "" when none */
    int64_t log_offset = 0;  /* its size before the wish was written */
    uint64_t seq_before = 0; /* the daemon's sequence number of it before the
                                wish: what it tells later is numbered higher */
    long dying_pid = 0;      /* init of an instance whose forced stop was pending */
};

struct container_status;

/* Fills *st (name's status from the daemon) with a failure of work "run"
 * when name, enabled, stopped by itself: the daemon's last start left it
 * running, no stop or removal was asked since, nothing is under way and
 * LXC shows it STOPPED. A stop asked through the store disables it first,
 * and a host restart empties the daemon's status files, so neither shows
 * as one. Its time is its end's as the daemon saw it (LXC records none);
 * 0 when the daemon did not see it end. */
void cli_wait_note_ended(const std::string &name, bool enabled, container_status *st);

/* An item for name, with its log file's size taken now: call it before the
 * wish is written, so that only what LXC writes afterwards counts. */
cli_wait_item cli_wait_item_new(const std::string &name, cli_goal goal);

/* Waits until every item reached its goal or timeout_s passed; prints one
 * line a container on standard output as it gets there ("web1: started")
 * and a failure message for each that did not, with the cause LXC
 * recorded for a start that failed. Shows progress on a terminal. True
 * when every item got there. */
bool cli_wait_run(std::vector<cli_wait_item> items, int32_t timeout_s);

/* ---- cli_hint.cpp: what to do next, after a message -------------------- */

/* Prints "    Hint: <text>" on standard error. */
void cli_hint(std::string_view text);

/* Which service serves the store. */
void cli_hint_store();

/* The bridge groups the validator takes on this host (bridges brN). */
void cli_hint_bridge_groups();

/* The areas the validator takes as a link. */
void cli_hint_areas();

/* ---- cli_daemon.cpp: whether orvo_containerd runs ---------------------- */

enum class cli_daemon_state {
    running, /* a process holds the daemon's lock */
    stopped, /* none does, or there is no lock file */
    unknown, /* the lock cannot be asked */
};

/* What the daemon's lock says; *pid is its holder when it runs and is
 * visible from here, else 0. */
cli_daemon_state cli_daemon_find(pid_t *pid);

/* True unless the lock says that orvo_containerd does not run: a verb
 * never claims it is down when that cannot be told. */
bool cli_daemon_running();

/* How long apply and autostart wait for the daemon to take its lock: the
 * service manager starts them right after it started the daemon. */
inline constexpr int cli_daemon_grace_ms = 2000;

/* cli_daemon_running, asked until it is true or timeout_ms passed. */
bool cli_daemon_wait(int timeout_ms);

/* ---- cli_signal.cpp: ending a view on a signal ------------------------ */

/* Blocks SIGINT, SIGTERM, SIGHUP (and SIGWINCH with resize) for its life
 * and hands them out through a signalfd (fd, -1 when it could not be
 * made). A view polls fd and ends with status 0 on any of the first three. */
struct cli_signal_holder {
    sigset_t blocked{};
    sigset_t old{};
    int fd = -1;
    explicit cli_signal_holder(bool resize = false);
    cli_signal_holder(const cli_signal_holder &) = delete;
    cli_signal_holder &operator=(const cli_signal_holder &) = delete;
    ~cli_signal_holder();
};

/* Reads every pending signal; the last that ends the view (SIGWINCH only
 * when nothing else came), 0 when none. */
int cli_signal_take(const cli_signal_holder &signals);

/* ---- verbs ------------------------------------------------------------- */

cli_status cli_record_create(const cli_request &req);
cli_status cli_record_destroy(const cli_request &req);
cli_status cli_record_start(const cli_request &req);
cli_status cli_record_stop(const cli_request &req);
cli_status cli_settings_get(const cli_request &req);
cli_status cli_settings_set(const cli_request &req);
cli_status cli_view_list(const cli_request &req);
cli_status cli_view_show(const cli_request &req);
cli_status cli_top_run(const cli_request &req);
cli_status cli_record_autostart(const cli_request &req);
cli_status cli_events_run(const cli_request &req);
cli_status cli_apply_run(const cli_request &req);
cli_status cli_restart_run(const cli_request &req);
cli_status cli_exec_run(const cli_request &req);
cli_status cli_console_run(const cli_request &req);
cli_status cli_logs_run(const cli_request &req);

/* ---- cli_stop_now.cpp: the one change made through LXC directly ------- */

/* Stops the container at once through LXC (its init is killed), for
 * stop --force and restart --force; the record's wish is written by the
 * caller as for any stop. True when it does not run afterwards; false,
 * with a message naming operation, when LXC could not stop it. */
bool cli_stop_now(std::string_view operation, const std::string &name);

/* ---- cli_exec.cpp ----------------------------------------------------- */

/* The exit status that stands for a command's wait status: its own exit
 * status, or 128 + the signal that ended it, as shells give it. */
int cli_exec_status(int wait_status);

#endif /* ORVO_CLI_H */
