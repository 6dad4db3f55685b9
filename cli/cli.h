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
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>
#include <json-glib/json-glib.h>

/* Exit statuses of the command; main is the only place that returns them. */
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
    help,
};

/* Options a verb may accept; a verb's table entry holds the allowed set. */
enum cli_option : unsigned {
    CLI_OPT_JSON = 1u << 0,     /* --json */
    CLI_OPT_ONCE = 1u << 1,     /* --once */
    CLI_OPT_SORT = 1u << 2,     /* --sort=KEY */
    CLI_OPT_INTERVAL = 1u << 3, /* --interval=SECONDS */
    CLI_OPT_NAMES = 1u << 4,    /* --names */
};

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
    cli_sort sort = cli_sort::cpu;
    int32_t interval_ms = 1000;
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

/* A bridge group as typed: a decimal number 0..2147483647, or "" / "none"
 * for no group (-1). False for anything else; *out is then unchanged. */
bool cli_format_bridge_parse(std::string_view text, int32_t *out);

/* A switch as typed: on/off, yes/no, true/false, 1/0. False otherwise. */
bool cli_format_switch_parse(std::string_view text, bool *out);

/* A sort key: name, cpu, memory. False otherwise. */
bool cli_format_sort_parse(std::string_view text, cli_sort *out);

std::string_view cli_format_sort_word(cli_sort sort);

/* A refresh interval in seconds with at most three decimals, from 0.1 to
 * 3600, as milliseconds. False for anything else. */
bool cli_format_interval_parse(std::string_view text, int32_t *out_ms);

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

/* Sorts rows: by name ascending, or by cpu or memory descending with the
 * name breaking ties, so that the view does not jitter between refreshes. */
void cli_format_sort_rows(std::vector<cli_usage_row> &rows, cli_sort sort);

/* ---- cli_output.cpp: messages and JSON -------------------------------- */

/* Prints "orvo-container: <message>\n" on standard error. */
void cli_output_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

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

/* True when name has a record in the configuration store. */
bool cli_record_known(const std::string &name);

/* The name check, then the record check ("no such container"): what every
 * verb on an existing container does first. */
bool cli_record_require(std::string_view operation, const std::string &name);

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

#endif /* ORVO_CLI_H */
