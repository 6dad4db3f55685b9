// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_args.cpp: the verb table of orvo-container, its argument parser and
 * its help texts.
 *
 * One table row per verb says how many operands it takes, which options it
 * accepts and what its help says, so that parsing, usage errors and help
 * can never disagree. Options may stand anywhere after the verb; "--" ends
 * them, so that a description may begin with "-".
 */
#include "cli.h"

#include <array>
#include <ctime>

namespace {

// Appended by cli_args_help to the help of get and set and to the general help, after the verb
// list.
constexpr std::string_view settings_help =
    "Settings:\n"
    "  description   free text of at most 128 bytes; \"\" clears it\n"
    "  area-link     a framework area other than the appliance's own; \"\" clears it\n"
    "  bridge-group  N, for the host bridge brN; \"none\" (or \"\") clears it\n"
    "  simulator     on or off\n";

// One row per verb, in the order the general help lists them: word, verb, least and most operands,
// mask of accepted CLI_OPT_ bits, synopsis, one-line summary and full help. The help row's full
// text is empty; cli_args_help adds its line.
const std::vector<cli_verb_info> verbs = {
    {"create", cli_verb::create, 1, CLI_ARGS_MANY, CLI_OPT_TIMEOUT | CLI_OPT_NO_WAIT,
     "NAME... [--timeout=SECONDS] [--no-wait]", "create containers and wait until they are ready",
     "Records each container; the container daemon makes it from the template.\n"
     "Waits until LXC has finished making it. When the daemon fails the\n"
     "creation (the template failed, the disk is full), says so at once with\n"
     "the template's error output. On a terminal the elapsed seconds are shown.\n"
     "\n"
     "Options:\n"
     "  --timeout=SECONDS   how long to wait (default 30)\n"
     "  --no-wait           return once the record is written\n"},
    {"destroy", cli_verb::destroy, 1, CLI_ARGS_MANY,
     CLI_OPT_FORCE | CLI_OPT_TIMEOUT | CLI_OPT_NO_WAIT,
     "NAME... [--force] [--timeout=SECONDS] [--no-wait]",
     "remove containers with their records and their files",
     "Removes each container's record; the container daemon then stops the\n"
     "container and deletes its directory. A running container is refused\n"
     "unless --force is given. Waits until LXC no longer knows the container.\n"
     "An orphan (a container LXC has that no record names, see list) is removed\n"
     "through LXC only with --force, stopped first if it runs.\n"
     "\n"
     "Options:\n"
     "  -f, --force         remove a running container too (it is stopped at once),\n"
     "                      or an orphan\n"
     "  --timeout=SECONDS   how long to wait (default 30)\n"
     "  --no-wait           return once the record is removed\n"},
    {"start", cli_verb::start, 1, CLI_ARGS_MANY, CLI_OPT_TIMEOUT | CLI_OPT_NO_WAIT,
     "NAME... [--timeout=SECONDS] [--no-wait]", "start containers and wait until they run",
     "Records that each container should run; the container daemon starts it.\n"
     "Waits until LXC reports it running. When the start fails, shows the\n"
     "last lines LXC wrote to the container's log file. The container must\n"
     "have been created.\n"
     "\n"
     "Options:\n"
     "  --timeout=SECONDS   how long to wait (default 30)\n"
     "  --no-wait           return once the wish is recorded\n"},
    {"stop", cli_verb::stop, 1, CLI_ARGS_MANY, CLI_OPT_FORCE | CLI_OPT_TIMEOUT | CLI_OPT_NO_WAIT,
     "NAME... [--force] [--timeout=SECONDS] [--no-wait]",
     "stop containers and wait until they stopped",
     "Records that each container should not run; the container daemon asks it\n"
     "to shut down and forces it off if it still runs 60 seconds later. Waits\n"
     "until LXC reports it stopped.\n"
     "\n"
     "Options:\n"
     "  -f, --force         stop it now through LXC (its processes are killed),\n"
     "                      then record the wish\n"
     "  --timeout=SECONDS   how long to wait (default 90, past the forced stop)\n"
     "  --no-wait           return once the wish is recorded\n"},
    {"restart", cli_verb::restart, 1, CLI_ARGS_MANY, CLI_OPT_FORCE | CLI_OPT_TIMEOUT,
     "NAME... [--force] [--timeout=SECONDS]", "stop containers, then start them again",
     "Stops each container as stop does and, once LXC reports it stopped,\n"
     "starts it as start does; a container that does not run is started. The\n"
     "container must have been created. Afterwards its record says it runs.\n"
     "\n"
     "Options:\n"
     "  -f, --force         stop it now through LXC instead of asking it to shut down\n"
     "  --timeout=SECONDS   how long to wait for the stop, and then for the start\n"
     "                      (defaults 90 and 30)\n"},
    {"autostart", cli_verb::autostart, 0, 0, CLI_OPT_TIMEOUT | CLI_OPT_NO_WAIT,
     "[--timeout=SECONDS] [--no-wait]", "start every enabled container that does not run",
     "Writes the state of every enabled container again, so that the container\n"
     "daemon starts those that do not run (after a reboot or a restart of the\n"
     "daemon); running containers are left alone, disabled ones stay down.\n"
     "Waits until each runs, writing the state again every 5 seconds while\n"
     "nothing happens, for a daemon that was not yet watching.\n"
     "\n"
     "Options:\n"
     "  --timeout=SECONDS   how long to wait (default 60)\n"
     "  --no-wait           return once the states are written\n"},
    {"apply", cli_verb::apply, 0, 0, CLI_OPT_TIMEOUT | CLI_OPT_NO_WAIT,
     "[--timeout=SECONDS] [--no-wait]", "bring every container to its record's wish",
     "Has every record's missing container made, starts every enabled container\n"
     "that does not run, and asks every disabled one that runs to stop, through\n"
     "its record, so that the container daemon does the work (a disabled\n"
     "container gets the clean stop, forced 60 seconds later). Containers already\n"
     "as wished are left alone; containers without a record are named, never\n"
     "removed (destroy --force removes one). Run after every start\n"
     "of the daemon, which makes no pass over the records itself and forgets its\n"
     "pending forced stops when it ends. Waits until each got there, writing its\n"
     "state again every 5 seconds while nothing happens (a stop only in the\n"
     "first 10 seconds), for a daemon that was not yet watching.\n"
     "\n"
     "Options:\n"
     "  --timeout=SECONDS   how long to wait (default 90, past a forced stop)\n"
     "  --no-wait           return once the wishes are written\n"},
    {"list", cli_verb::list, 0, 0, CLI_OPT_JSON | CLI_OPT_NAMES | CLI_OPT_ORPHANS,
     "[--json | --names | --orphans]", "list the containers",
     "Lists every container record: the wish (enabled or disabled), whether the\n"
     "container runs, and its description. Then the orphans: containers LXC has\n"
     "in its path that no record names (their record was removed while the\n"
     "container daemon could not act on it), with the status \"orphan\";\n"
     "'destroy --force NAME' removes one, 'create NAME' gives it a record again.\n"
     "\n"
     "Options:\n"
     "  --json     print a JSON array of objects\n"
     "  --names    print the names of the records only, one a line\n"
     "  --orphans  print the names of the orphans only, one a line\n"},
    {"show", cli_verb::show, 1, 1, CLI_OPT_JSON, "NAME [--json]",
     "show everything known about a container",
     "Shows the container's wish (state, description, area link, bridge group,\n"
     "simulator), whether LXC has it and whether it runs, whether its area\n"
     "configuration file exists, and, while it runs, its process id, uptime,\n"
     "serial number and MAC address (as the container sees them), addresses\n"
     "and usage over half a second.\n"
     "\n"
     "Options:\n"
     "  --json   print a JSON object\n"},
    {"get", cli_verb::get, 2, 2, 0, "NAME SETTING", "print one setting of a container",
     "Prints the setting's value on one line; an empty line when it is not set.\n"
     "\n"},
    {"set", cli_verb::set, 3, 3, 0, "NAME SETTING VALUE", "change one setting of a container",
     "Checks the value, then records it; the container daemon applies network\n"
     "settings. VALUE is taken as the value even when it begins with \"-\".\n"
     "Text must be valid UTF-8.\n"
     "\n"},
    {"top", cli_verb::top, 0, 0, CLI_OPT_JSON | CLI_OPT_ONCE | CLI_OPT_SORT | CLI_OPT_INTERVAL,
     "[--once] [--json] [--sort=KEY] [--interval=SECONDS]",
     "show the processor and memory use of running containers",
     "Shows every running container's processor use (in percent of all\n"
     "processors) and memory, with a bar for each. On a terminal the view is\n"
     "refreshed in place; press c, m or n to sort by processor, memory or name,\n"
     "q to quit. Elsewhere a report is printed after every interval.\n"
     "\n"
     "Options:\n"
     "  --once              print one report and end\n"
     "  --json              print one report as a JSON object and end\n"
     "  --sort=KEY          cpu (default), memory or name\n"
     "  --interval=SECONDS  measuring interval, 0.1 to 3600 (default 1)\n"},
    {"events", cli_verb::events, 0, CLI_ARGS_MANY, CLI_OPT_JSON | CLI_OPT_SINCE,
     "[NAME...] [--since=WHEN] [--json]", "follow changes of records and containers as they happen",
     "Prints one line an event, with its time (ISO 8601, UTC, to the\n"
     "millisecond), until interrupted, of the named containers or of all:\n"
     "records created and removed, wishes (enabled, disabled) and settings in\n"
     "words, and every transition LXC reports, whoever caused it (starting,\n"
     "started, stopping, stopped, ended by itself, start failed with its\n"
     "cause). It says when it loses the store or LXC and when they are back.\n"
     "\n"
     "With --since it first prints, in order and with the times they happened,\n"
     "what the system still holds since WHEN: the store's recent changes and\n"
     "the daemon's last failure of each container (known to the second); then\n"
     "it goes on live. LXC keeps no history of its state changes: those are\n"
     "shown live only. When the store no longer holds all of its changes since\n"
     "WHEN, \"store changes missed\" says where its history begins.\n"
     "\n"
     "Options:\n"
     "  --since=WHEN   a duration back from now (10s, 5m, 2h, 1h30m), a time\n"
     "                 (2026-12-18T05:00:00Z, or 2026-12-18T05:00:00 in local\n"
     "                 time, also 2026-12-18), or Unix seconds\n"
     "  --json         one JSON object a line\n"},
    {"exec", cli_verb::exec, 2, CLI_ARGS_MANY, 0, "NAME [--] COMMAND [ARGUMENT...]",
     "run a command inside a running container",
     "Runs COMMAND inside the container with a cleared environment (LXC sets\n"
     "container=lxc and a default PATH), as root, in the container's namespaces\n"
     "and control groups. When standard input and output are a terminal, the\n"
     "command gets a terminal of its own and TERM is kept. Everything after NAME\n"
     "is the command, options included.\n"
     "\n"
     "Exit status: the command's own; 128 + N when signal N ended it; 126 or\n"
     "127 when it could not be run; 1 when it could not be started at all.\n"},
    {"console", cli_verb::console, 1, 1, 0, "NAME",
     "attach the terminal to a running container's console",
     "Joins this terminal to the container's console (its /dev/console) until\n"
     "Ctrl+a q is typed; Ctrl+a Ctrl+a sends Ctrl+a itself. Standard input must\n"
     "be a terminal, and the container's configuration must give it a console\n"
     "(lxc.console.path other than none).\n"},
    {"logs", cli_verb::logs, 1, 1, CLI_OPT_FOLLOW | CLI_OPT_LINES, "NAME [--follow] [--lines=N]",
     "show a container's LXC log and console log",
     "Prints the container's LXC log (the file lxc.log.file names) and console\n"
     "log (lxc.console.logfile), whichever exist, each under its name when both\n"
     "do. On a terminal control characters are shown escaped. Files reached\n"
     "through a symbolic link, and anything but regular files, are refused.\n"
     "\n"
     "Options:\n"
     "  -f, --follow   keep printing what is appended, until interrupted\n"
     "  --lines=N      only the last N lines of each file\n"},
    {"help", cli_verb::help, 0, 1, 0, "[VERB]", "show the help of the command or of a verb", ""},
};

/* An option as typed, with what it sets. */
struct option_info {
    // Matched whole against the argument up to any '=', so "--time" or "--timeout30" matches
    // nothing.
    std::string_view word;
    // A single CLI_OPT_ bit: tested against the verb's mask and chosen on in option_apply.
    unsigned bit;
    // A value comes after '=' or, failing that, is the next argument; an option without one
    // refuses "=...".
    bool takes_value;
};

// "-f" stands twice, for --force and for --follow; option_find picks between them by the verb's
// mask, so the order of these two rows matters.
constexpr std::array<option_info, 14> options = {{
    {"--json", CLI_OPT_JSON, false},
    {"--once", CLI_OPT_ONCE, false},
    {"--sort", CLI_OPT_SORT, true},
    {"--interval", CLI_OPT_INTERVAL, true},
    {"--names", CLI_OPT_NAMES, false},
    {"--force", CLI_OPT_FORCE, false},
    {"-f", CLI_OPT_FORCE, false},
    {"--timeout", CLI_OPT_TIMEOUT, true},
    {"--no-wait", CLI_OPT_NO_WAIT, false},
    {"--follow", CLI_OPT_FOLLOW, false},
    {"-f", CLI_OPT_FOLLOW, false},
    {"--lines", CLI_OPT_LINES, true},
    {"--orphans", CLI_OPT_ORPHANS, false},
    {"--since", CLI_OPT_SINCE, true},
}};

/* The option spelt word, the one the verb accepts where a short word has
 * two meanings (-f: destroy's --force, logs' --follow). */
const option_info *option_find(std::string_view word, unsigned accepted)
{
    // Trace for "-f": the --force row is always found first; the --follow row replaces it only
    // when the verb accepts CLI_OPT_FOLLOW. So logs gets --follow, destroy gets --force, and list
    // gets --force, which the caller then refuses.
    const option_info *found = nullptr;
    for (const option_info &o : options)
        if (o.word == word && (!found || (o.bit & accepted)))
            found = &o;
    // Null when no row has this spelling.
    return found;
}

// Stores the message through error, which must not be null, and yields the status that asks for
// the usage exit code.
cli_status usage_error(std::string *error, std::string text)
{
    *error = std::move(text);
    return cli_status::usage;
}

/* Applies one option of the verb; value is set exactly when the option
 * takes one. */
cli_status option_apply(cli_request *req, const option_info &o, std::string_view value,
                        std::string *error)
{
    // Every bit in the options table has a case. Flags only become true, so repeating one changes
    // nothing; an option with a value is parsed again each time it is repeated.
    switch (o.bit) {
    case CLI_OPT_JSON:
        req->json = true;
        break;
    case CLI_OPT_ONCE:
        req->once = true;
        break;
    case CLI_OPT_NAMES:
        req->names = true;
        break;
    case CLI_OPT_ORPHANS:
        req->orphans = true;
        break;
    case CLI_OPT_FORCE:
        req->force = true;
        break;
    case CLI_OPT_NO_WAIT:
        req->no_wait = true;
        break;
    case CLI_OPT_FOLLOW:
        req->follow = true;
        break;
    case CLI_OPT_LINES:
        if (!cli_format_lines_parse(value, &req->lines))
            return usage_error(error, "invalid line count '" + std::string(value) +
                                          "' (a whole number, 0 to 1000000)");
        break;
    // --no-wait is checked against this field later, so the parse must leave it at 0 or more once
    // it succeeds.
    case CLI_OPT_TIMEOUT:
        if (!cli_format_timeout_parse(value, &req->timeout_s))
            return usage_error(error, "invalid timeout '" + std::string(value) +
                                          "' (whole seconds, 1 to 86400)");
        break;
    case CLI_OPT_SORT:
        if (!cli_format_sort_parse(value, &req->sort))
            return usage_error(error, "unknown sort key '" + std::string(value) +
                                          "' (cpu, memory or name)");
        break;
    // The braces give now and now_us a scope of their own inside the switch. Relative forms such
    // as "10s" are measured from the moment of parsing.
    case CLI_OPT_SINCE: {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        // Wall-clock microseconds; the cast to int64_t comes before the multiplication so a 32-bit
        // time_t cannot overflow. Example: tv_sec 1000 and tv_nsec 2500000 give 1000000000 + 2500
        // = 1000002500.
        const int64_t now_us = int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
        if (!cli_since_parse(value, now_us, &req->since_us))
            return usage_error(error, "invalid time '" + std::string(value) +
                                          "' for --since (a duration such as 10s, 5m or 2h; "
                                          "a time such as 2026-12-18T05:00:00Z, or "
                                          "2026-12-18T05:00:00 in local time; or Unix seconds)");
        // A separate flag because any value of since_us can be a real time.
        req->has_since = true;
        break;
    }
    case CLI_OPT_INTERVAL:
        if (!cli_format_interval_parse(value, &req->interval_ms))
            return usage_error(error, "invalid interval '" + std::string(value) +
                                          "' (seconds, 0.1 to 3600)");
        break;
    }
    // Option values are validated here, while parsing, so a bad value fails as a usage error
    // before the verb does anything.
    return cli_status::ok;
}

/* True when arg stands where the grammar wants a value, so that it is one
 * whatever it looks like: a negative number (no option begins with a
 * digit), or the VALUE of set once NAME and SETTING are there. */
bool arg_is_value(const cli_request &req, std::string_view arg)
{
    // The digit test comes first, so it also holds for exec and set. For exec, once NAME is there,
    // anything but "--" starts the command, and after the command's first word even "--" belongs
    // to it: in "exec c1 ls -- x", "--" is an argument of ls.
    if (arg.size() >= 2 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9')
        return true;
    /* exec's command, once begun, is the command's to the end, "--"
     * included. */
    if (req.verb->verb == cli_verb::exec)
        return req.args.size() >= 2 || (req.args.size() == 1 && arg != "--");
    // Only VALUE, the third operand of set, is caught here; "--" there still ends options. A
    // fourth "-x" goes to option parsing and fails, since set accepts none.
    return req.verb->verb == cli_verb::set && req.args.size() == 2 && arg != "--";
}

/* Parses what follows the verb: options and operands. */
cli_status verb_args_parse(int argc, const char *const *argv, int i, cli_request *req,
                           std::string *error)
{
    const cli_verb_info &verb = *req->verb;
    bool options_done = false;
    for (; i < argc; i++) {
        std::string_view arg = argv[i];
        // An operand is anything after "--", the bare "-" or empty string, any word not starting
        // with '-', or a value by position (arg_is_value).
        if (options_done || arg.size() < 2 || arg[0] != '-' || arg_is_value(*req, arg)) {
            req->args.push_back(arg);
            continue;
        }
        // Only the first "--" ends options; any later one falls to the operand branch above.
        if (arg == "--") {
            options_done = true;
            continue;
        }
        // Help does not stop the loop, so an unknown option or a bad value after it still fails.
        if (arg == "-h" || arg == "--help") {
            req->help = true;
            continue;
        }
        std::string_view word = arg;
        std::string_view value;
        bool has_value = false;
        // "--timeout=" gives an empty value marked as given, which reaches the value parser;
        // "--json=" is refused below as taking no value.
        if (size_t eq = arg.find('='); eq != std::string_view::npos) {
            word = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            has_value = true;
        }
        // Both the unknown spelling and a known option this verb does not accept give the same
        // message, naming only the part before '='.
        const option_info *o = option_find(word, verb.options);
        if (!o || !(verb.options & o->bit))
            return usage_error(error, "unknown option '" + std::string(word) + "' for " +
                                          std::string(verb.word));
        // The next argument is taken whatever it looks like: "--timeout --no-wait" hands
        // "--no-wait" to the timeout parser. Advancing i keeps it from being parsed again.
        if (o->takes_value && !has_value) {
            if (i + 1 >= argc)
                return usage_error(error, "option " + std::string(word) + " needs a value");
            value = argv[++i];
        } else if (!o->takes_value && has_value) {
            return usage_error(error, "option " + std::string(word) + " takes no value");
        }
        // The first failing option ends parsing; later arguments are not looked at.
        if (cli_status s = option_apply(req, *o, value, error); s != cli_status::ok)
            return s;
    }
    // With help asked for, operand counts and option conflicts are not checked, so "start --help"
    // needs no NAME.
    if (req->help)
        return cli_status::ok;
    int n = static_cast<int>(req->args.size());
    if (n < verb.min_args)
        return usage_error(error, std::string(verb.word) +
                                      ": missing operand (usage: " + std::string(verb.word) + " " +
                                      std::string(verb.synopsis) + ")");
    // Indexing is in range because n > max_args. Example: "show a b" has max 1, so args[1], "b",
    // is reported.
    if (n > verb.max_args)
        return usage_error(error, std::string(verb.word) + ": unexpected operand '" +
                                      std::string(req->args[verb.max_args]) + "'");
    // The bools add up as integers. Only list accepts --names and --orphans, so only list can get
    // here with more than one, hence the message.
    if (req->json + req->names + req->orphans > 1)
        return usage_error(error, "list: --json, --names and --orphans exclude each other");
    // --timeout counts as given when timeout_s is 0 or more, so a request must start with
    // timeout_s below zero. The verbs that accept both are create, destroy, start, stop, autostart
    // and apply.
    if (req->no_wait && req->timeout_s >= 0)
        return usage_error(error,
                           std::string(verb.word) + ": --timeout and --no-wait exclude each other");
    // Checked here so that "help NOSUCH" ends as a usage error, not as a help printout.
    if (verb.verb == cli_verb::help && n == 1 && !cli_args_find_verb(req->args[0]))
        return usage_error(error, "help: unknown verb '" + std::string(req->args[0]) + "'");
    return cli_status::ok;
}

} // namespace

// The table is static, so the reference stays valid for the whole run.
const std::vector<cli_verb_info> &cli_args_verbs()
{
    return verbs;
}

// Exact, case-sensitive match, no abbreviations; null for an unknown word. Returns the first row
// with this word.
const cli_verb_info *cli_args_find_verb(std::string_view word)
{
    for (const cli_verb_info &v : verbs)
        if (v.word == word)
            return &v;
    return nullptr;
}

// Parses argv into req in one pass; on a usage status, error holds the message and req may be
// partly filled.
cli_status cli_args_parse(int argc, const char *const *argv, cli_request *req, std::string *error)
{
    // Skips the program name in argv[0]. Every argument up to the first one not starting with '-'
    // must be -h, --help or --version; even "--" is refused before the verb.
    int i = 1;
    /* Before the verb only the command's own options may stand. */
    for (; i < argc && argv[i][0] == '-'; i++) {
        std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help")
            req->help = true;
        else if (arg == "--version")
            req->version = true;
        else
            return usage_error(error, "unknown option '" + std::string(arg) + "'");
    }
    // No verb: a lone --help or --version is valid and leaves req->verb unset; anything else is a
    // usage error.
    if (i >= argc) {
        if (req->help || req->version)
            return cli_status::ok;
        return usage_error(error, "no verb given");
    }
    // The first argument not starting with '-' is the verb, so operands and verb options can only
    // follow it.
    req->verb = cli_args_find_verb(argv[i]);
    if (!req->verb)
        return usage_error(error, "unknown verb '" + std::string(argv[i]) + "'");
    // Options and operands start at the word after the verb.
    return verb_args_parse(argc, argv, i + 1, req, error);
}

// A null verb gives the general help with every verb's synopsis and summary; otherwise that verb's
// usage line and full help.
std::string cli_args_help(const cli_verb_info *verb)
{
    std::string out;
    if (verb) {
        out += "Usage: orvo-container " + std::string(verb->word);
        if (!verb->synopsis.empty())
            out += " " + std::string(verb->synopsis);
        out += "\n\n" + std::string(verb->help);
        // Only get and set take SETTING, so only their help lists the settings.
        if (verb->verb == cli_verb::get || verb->verb == cli_verb::set)
            out += settings_help;
        // The help row's own help text is empty, so its description is added here.
        if (verb->verb == cli_verb::help)
            out += "Shows the help of the command, or of VERB.\n";
        return out;
    }
    out += "Usage: orvo-container VERB [ARGUMENTS] [OPTIONS]\n"
           "\n"
           "Manages the containers of this appliance.\n"
           "\n"
           "Verbs:\n";
    for (const cli_verb_info &v : verbs) {
        // The head is the verb and its synopsis; the summary column starts at column 28.
        std::string head = "  " + std::string(v.word) + " " + std::string(v.synopsis);
        // Shorter heads are padded: "  get NAME SETTING" has 18 characters and gets 10 spaces. A
        // head of 28 or more, such as create's, ends its line, and the summary follows indented by
        // 28 spaces.
        if (head.size() < 28)
            head.resize(28, ' ');
        else
            head += "\n" + std::string(28, ' ');
        out += head + std::string(v.summary) + "\n";
    }
    out += "\n";
    // The settings text is printed once after the verb list, as well as in the help of get and
    // set.
    out += settings_help;
    out += "\n"
           "Options:\n"
           "  -h, --help  show this help, or a verb's help after the verb\n"
           "  --version   show the version\n"
           "\n"
           "Options stand anywhere after the verb; \"--\" ends them. A value that\n"
           "begins with \"-\" (set NAME bridge-group -1) is taken as a value.\n"
           "\n"
           "Exit status: 0 on success, 1 on failure (also when the configuration\n"
           "store cannot be reached), 2 on a usage error.\n";
    return out;
}
