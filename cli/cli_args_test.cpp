// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_args_test.cpp: the command line is parsed from the verb table; usage
 * errors are told apart from requests, and options stick to the verbs that
 * take them.
 */
#include "cli.h"

#include <gtest/gtest.h>

namespace {

// Keeps a parse's status, request and message together so that one call gives each check all
// three, including the message of a usage error.
struct parsed {
    cli_status status;
    cli_request req;
    std::string error;
};

// The tests' word lists leave out the program name, so parse puts "orvo-container" in front as
// argv[0], as on a real command line; words is taken by value so this insert touches only the
// copy.
parsed parse(std::vector<const char *> words)
{
    words.insert(words.begin(), "orvo-container");
    parsed p;
    p.status = cli_args_parse(static_cast<int>(words.size()), words.data(), &p.req, &p.error);
    return p;
}

// One expected usage error: the words after the program name and a piece that the error text must
// contain, matched with find rather than equality.
struct usage_case {
    std::vector<const char *> words;
    const char *error_part; /* a piece of the message that says what is wrong */
};

TEST(CliArgs, UsageErrorsSayWhatIsWrong)
{
    // Each row must end in cli_status::usage; for example "--timeout=0" is refused as a timeout,
    // and "--timeout=5" with "--no-wait" is refused because the two exclude each other.
    const usage_case cases[] = {
        {{}, "no verb given"},
        {{"frobnicate"}, "unknown verb 'frobnicate'"},
        {{"--frob"}, "unknown option '--frob'"},
        {{"create"}, "missing operand"},
        {{"show", "a1", "b1"}, "unexpected operand 'b1'"},
        {{"stop", "a1", "--timeout=0"}, "invalid timeout '0'"},
        {{"stop", "a1", "--timeout=5", "--no-wait"}, "exclude each other"},
        {{"start", "a1", "--force"}, "unknown option '--force' for start"},
        {{"autostart", "a1"}, "unexpected operand 'a1'"},
        {{"get", "web1"}, "missing operand"},
        {{"set", "web1", "description"}, "missing operand"},
        {{"list", "web1"}, "unexpected operand 'web1'"},
        {{"create", "web1", "--json"}, "unknown option '--json' for create"},
        {{"show", "web1", "--once"}, "unknown option '--once' for show"},
        {{"top", "--sort=size"}, "unknown sort key 'size'"},
        {{"top", "--sort"}, "needs a value"},
        {{"top", "--interval=0.05"}, "invalid interval '0.05'"},
        {{"top", "--interval=abc"}, "invalid interval"},
        {{"top", "--once=yes"}, "takes no value"},
        {{"list", "--json", "--names"}, "exclude each other"},
        {{"list", "--orphans", "--json"}, "exclude each other"},
        {{"show", "web1", "--orphans"}, "unknown option '--orphans' for show"},
        {{"help", "frob"}, "unknown verb 'frob'"},
        {{"events", "--since=yesterday"}, "invalid time 'yesterday' for --since (a duration"},
        {{"events", "--since"}, "needs a value"},
        {{"list", "--since=5m"}, "unknown option '--since' for list"},
        {{"exec", "web1"}, "missing operand"},
        {{"logs", "web1", "--lines=-1"}, "invalid line count '-1'"},
        {{"logs", "web1", "--lines=x"}, "invalid line count 'x'"},
        {{"logs", "web1", "--force"}, "unknown option '--force' for logs"},
        {{"restart", "web1", "--no-wait"}, "unknown option '--no-wait' for restart"},
        {{"console", "web1", "web2"}, "unexpected operand 'web2'"},
        {{"apply", "web1"}, "unexpected operand 'web1'"},
    };
    // The words are joined into one line only so that a failing check shows which command line it
    // was.
    for (const usage_case &c : cases) {
        parsed p = parse(c.words);
        std::string line;
        for (const char *w : c.words)
            line += std::string(w) + " ";
        EXPECT_EQ(p.status, cli_status::usage) << line;
        // The full message is printed after the arrow so that a mismatch shows what the parser
        // said instead.
        EXPECT_NE(p.error.find(c.error_part), std::string::npos) << line << "-> " << p.error;
    }
}

TEST(CliArgs, OperandsAndOptionsInAnyOrder)
{
    // Options come before the verb's operands here, and "--sort" takes its value from the next
    // word; "--interval=2.5" is read in seconds and kept as 2500 milliseconds.
    parsed p = parse({"top", "--once", "--sort", "memory", "--interval=2.5", "--json"});
    ASSERT_EQ(p.status, cli_status::ok) << p.error;
    EXPECT_EQ(p.req.verb->verb, cli_verb::top);
    EXPECT_TRUE(p.req.once);
    EXPECT_TRUE(p.req.json);
    EXPECT_EQ(p.req.sort, cli_sort::memory);
    EXPECT_EQ(p.req.interval_ms, 2500);

    // An option may also stand before the operand it does not belong to.
    p = parse({"show", "--json", "web1"});
    ASSERT_EQ(p.status, cli_status::ok) << p.error;
    ASSERT_EQ(p.req.args.size(), 1u);
    EXPECT_EQ(p.req.args[0], "web1");
    EXPECT_TRUE(p.req.json);
}

TEST(CliArgs, DoubleDashLetsAValueBeginWithADash)
{
    // After "--", "--json" is the third operand of set rather than the JSON option, so json stays
    // false.
    parsed p = parse({"set", "web1", "description", "--", "--json"});
    ASSERT_EQ(p.status, cli_status::ok) << p.error;
    ASSERT_EQ(p.req.args.size(), 3u);
    EXPECT_EQ(p.req.args[2], "--json");
    EXPECT_FALSE(p.req.json);

    /* A lone "-" and an empty value are operands, not options. */
    p = parse({"set", "web1", "description", ""});
    // An empty word is still counted as the VALUE operand and kept as an empty string.
    ASSERT_EQ(p.status, cli_status::ok) << p.error;
    EXPECT_EQ(p.req.args[2], "");
}

/* Where the grammar wants a value, what stands there is the value: a
 * negative number anywhere, anything in the VALUE place of set. */
TEST(CliArgs, ValuesAreTakenAsValues)
{
    // In every row the value is the third operand (name, setting, value), whether it looks like a
    // negative number, a short option, a long option or "--".
    const struct {
        std::vector<const char *> words;
        const char *value;
    } cases[] = {
        {{"set", "c1", "bridge-group", "-1"}, "-1"},
        {{"set", "c1", "description", "-x"}, "-x"},
        {{"set", "c1", "description", "--json"}, "--json"},
        {{"set", "c1", "description", "-f"}, "-f"},
        {{"set", "c1", "--", "description", "--"}, "--"},
    };
    for (const auto &c : cases) {
        parsed p = parse(c.words);
        ASSERT_EQ(p.status, cli_status::ok) << c.value << ": " << p.error;
        ASSERT_EQ(p.req.args.size(), 3u) << c.value;
        EXPECT_EQ(p.req.args[2], c.value);
        EXPECT_FALSE(p.req.json);
    }
    /* Options still stand anywhere else. */
    parsed p = parse({"destroy", "-f", "a1", "b1", "--timeout", "5"});
    // Outside set's VALUE place, "-f" is still the force option and "--timeout" takes "5" from the
    // next word, leaving the two names as operands.
    ASSERT_EQ(p.status, cli_status::ok) << p.error;
    EXPECT_TRUE(p.req.force);
    EXPECT_EQ(p.req.timeout_s, 5);
    EXPECT_EQ(p.req.args.size(), 2u);
}

/* Everything after exec's NAME is the command's, "--" and options
 * included; a "--" right after NAME only ends the options. */
TEST(CliArgs, ExecTakesTheCommandAsTyped)
{
    // Only a "--" right after NAME is dropped; a later "--" and every word after it, "--json"
    // included, stay in the command, so json and force stay false.
    const struct {
        std::vector<const char *> words;
        std::vector<std::string_view> args;
    } cases[] = {
        {{"exec", "c1", "ls", "-l", "--json"}, {"c1", "ls", "-l", "--json"}},
        {{"exec", "c1", "--", "ls", "-l"}, {"c1", "ls", "-l"}},
        {{"exec", "c1", "sh", "--", "-f"}, {"c1", "sh", "--", "-f"}},
        {{"exec", "c1", "--", "--", "x"}, {"c1", "--", "x"}},
        {{"exec", "c1", "-1"}, {"c1", "-1"}},
    };
    for (const auto &c : cases) {
        parsed p = parse(c.words);
        ASSERT_EQ(p.status, cli_status::ok) << p.error;
        EXPECT_EQ(p.req.args, c.args) << c.words[2];
        EXPECT_FALSE(p.req.json);
        EXPECT_FALSE(p.req.force);
    }
}

/* -f is the option of the verb it follows: --force or --follow. */
TEST(CliArgs, ShortOptionFollowsTheVerb)
{
    // After logs, "-f" sets follow and not force, and "--lines" takes 20 from the next word.
    parsed p = parse({"logs", "-f", "web1", "--lines", "20"});
    ASSERT_EQ(p.status, cli_status::ok) << p.error;
    EXPECT_TRUE(p.req.follow);
    EXPECT_FALSE(p.req.force);
    EXPECT_EQ(p.req.lines, 20);
    // After stop, restart and destroy, the same "-f" sets force and not follow.
    for (const char *verb : {"stop", "restart", "destroy"}) {
        p = parse({verb, "-f", "web1"});
        ASSERT_EQ(p.status, cli_status::ok) << verb << ": " << p.error;
        EXPECT_TRUE(p.req.force) << verb;
        EXPECT_FALSE(p.req.follow) << verb;
    }
}

TEST(CliArgs, HelpWinsOverMissingOperands)
{
    // "--help" makes the parse succeed even though set lacks its operands, and the verb is still
    // recorded.
    parsed p = parse({"set", "--help"});
    ASSERT_EQ(p.status, cli_status::ok) << p.error;
    EXPECT_TRUE(p.req.help);
    EXPECT_EQ(p.req.verb->verb, cli_verb::set);

    // "--help" with no verb succeeds with a null verb, which asks for the general help.
    p = parse({"--help"});
    ASSERT_EQ(p.status, cli_status::ok);
    EXPECT_TRUE(p.req.help);
    EXPECT_EQ(p.req.verb, nullptr);
}

TEST(CliArgs, HelpCoversEveryVerbAndSetting)
{
    // The general help must list each verb's word indented by two spaces and followed by a space.
    const std::string all = cli_args_help(nullptr);
    for (const cli_verb_info &v : cli_args_verbs()) {
        EXPECT_NE(all.find("  " + std::string(v.word) + " "), std::string::npos) << v.word;
        const std::string own = cli_args_help(&v);
        // rfind with position 0 only matches at the start, so this checks that each verb's own
        // help begins with its usage line.
        EXPECT_EQ(own.rfind("Usage: orvo-container " + std::string(v.word), 0), 0u) << own;
    }
    // set's help must name the settings that set accepts.
    const std::string set_help = cli_args_help(cli_args_find_verb("set"));
    for (const char *s : {"description", "area-link", "bridge-group", "simulator"})
        EXPECT_NE(set_help.find(s), std::string::npos) << s;
}

} // namespace
