// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_format_test.cpp: values typed by an operator are taken whole or
 * refused, and the usage view's text keeps its promises (an empty bar means
 * idle, ties sort by name).
 */
#include "cli.h"
#include "report_cpu.h"

#include <cmath>

#include <gtest/gtest.h>

namespace {

/* A negative number is a number: the validator, not the parser, refuses
 * it, so that the operator reads why. */
TEST(CliFormat, BridgeGroupIsANumberOrNone)
{
    struct {
        const char *text;
        bool ok;
        int64_t group;
    } cases[] = {
        {"0", true, 0},
        {"12", true, 12},
        {"2147483647", true, 2147483647},
        {"none", true, CLI_BRIDGE_NONE},
        {"", true, CLI_BRIDGE_NONE},
        {"-1", true, -1},
        {"-2147483648", true, -2147483648LL},
        {"-2147483649", false, 0},
        {"-", false, 0},
        {"--1", false, 0},
        {"2147483648", false, 0},
        {"3x", false, 0},
        {" 3", false, 0},
        {"+3", false, 0},
        {"br3", false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const auto &c : cases) {
        int64_t group = 77;
        EXPECT_EQ(cli_format_bridge_parse(c.text, &group), c.ok) << c.text;
        EXPECT_EQ(group, c.ok ? c.group : 77) << c.text;
    }
}

/* A container is unprivileged only when an entry maps its root to a host
 * id other than 0; a map of the groups alone, or of other ids, leaves its
 * root the host's. */
TEST(CliFormat, IdmapRootIsTheHostIdOfUserZero)
{
    const struct {
        std::vector<std::string> entries;
        int64_t root;
    } cases[] = {
        {{}, -1},
        {{"u 0 100000 65536", "g 0 100000 65536"}, 100000},
        {{"g 0 100000 65536", "u 0 165536 65536"}, 165536},
        {{"b 0 100000 65536"}, 100000},
        {{"u 0 0 65536"}, 0},
        {{"g 0 100000 65536"}, -1},
        {{"u 1 100000 65536"}, -1},
        {{"u 0 100000 0"}, -1},
        {{"  u   0  100000  65536 "}, 100000},
        {{"u 0 4294967295 1"}, 4294967295},
        {{"u 0 4294967295 2"}, -1},
        {{"u 0 4294967296 1"}, -1},
        {{"u 0 -1 65536"}, -1},
        {{"u 0 100000"}, -1},
        {{"u 0 100000 65536 junk"}, -1},
        {{"x 0 100000 65536"}, -1},
    };
    for (const auto &c : cases) {
        std::string all;
        for (const std::string &e : c.entries)
            all += "[" + e + "]";
        EXPECT_EQ(cli_format_idmap_root(c.entries), c.root) << all;
    }
}

TEST(CliFormat, SwitchAndSortWords)
{
    bool on = false;
    for (const char *w : {"on", "yes", "true", "1", "ON", "On", "YES", "True"}) {
        ASSERT_TRUE(cli_format_switch_parse(w, &on)) << w;
        EXPECT_TRUE(on) << w;
    }
    for (const char *w : {"off", "no", "false", "0", "Off", "OFF", "No", "FALSE"}) {
        ASSERT_TRUE(cli_format_switch_parse(w, &on)) << w;
        EXPECT_FALSE(on) << w;
    }
    for (const char *w : {"", "2", "enable", "onn", "on ", "falsey"})
        EXPECT_FALSE(cli_format_switch_parse(w, &on)) << w;

    for (cli_sort s : {cli_sort::name, cli_sort::cpu, cli_sort::memory}) {
        cli_sort back;
        ASSERT_TRUE(cli_format_sort_parse(cli_format_sort_word(s), &back));
        EXPECT_EQ(back, s);
    }
    cli_setting setting;
    EXPECT_TRUE(cli_format_setting_parse("area-link", &setting));
    EXPECT_EQ(setting, cli_setting::area_link);
    EXPECT_FALSE(cli_format_setting_parse("state", &setting));
}

/* What a record holds reaches the terminal as text only: no escape
 * sequence, no line break, no byte that is not UTF-8. */
TEST(CliFormat, EscapeKeepsControlsOffTheTerminal)
{
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"web front end", "web front end"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"\x1b[31mRED\x1b]0;title\x07", "\\e[31mRED\\e]0;title\\a"},
        {"two\nlines\r\ttab", "two\\nlines\\r\\ttab"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7f"},
        {"csi\xc2\x9b"
         "2J",
         "csi\\u009b2J"},
        {"bad\xff\xfe", "bad\\xff\\xfe"},
        {"cut\xe2\x82", "cut\\xe2\\x82"},
        /* A backslash is doubled: a stored "a\\nb" and a real line break
         * once both read "a\\nb". */
        {"back\\slash", "back\\\\slash"},
        {"a\\nb", "a\\\\nb"},
        {"a\nb", "a\\nb"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cli_format_escape(c.text), c.shown) << c.shown;
}

/* Tables align by the columns a name takes on a terminal, not its bytes. */
TEST(CliFormat, WidthPadAndCutByColumns)
{
    const struct {
        std::string text;
        int width;
        std::string padded_to_6;
        std::string cut_to_3;
    } cases[] = {
        {"web1", 4, "web1  ", "web"},
        {"caf\xc3\xa9", 4, "caf\xc3\xa9  ", "caf"}, /* é: two bytes, one column */
        {"\xe6\x97\xa5\xe6\x9c\xac", 4, "\xe6\x97\xa5\xe6\x9c\xac  ", "\xe6\x97\xa5"}, /* wide */
        {"e\xcc\x81x", 2, "e\xcc\x81x    ", "e\xcc\x81x"}, /* combining accent */
        {"toolong", 7, "toolong", "too"},
        {"", 0, "      ", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(cli_format_width(c.text), c.width) << c.text;
        EXPECT_EQ(cli_format_pad(c.text, 6), c.padded_to_6) << c.text;
        EXPECT_EQ(cli_format_cut(c.text, 3), c.cut_to_3) << c.text;
    }
}

TEST(CliFormat, JsonTextIsAlwaysUtf8)
{
    EXPECT_EQ(cli_format_json_text("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(cli_format_json_text("\xff\xfeok"), "\xef\xbf\xbd\xef\xbf\xbdok");
    EXPECT_EQ(cli_format_json_text("line\n"), "line\n"); /* the writer escapes it */
}

/* A rounded percentage reaches the JSON text with its two decimals, not
 * the 17 digits of json-glib's writer. */
TEST(CliFormat, JsonNumbersAreShortestAndReadBack)
{
    const struct {
        double value;
        const char *text;
    } cases[] = {
        {cli_format_percent(49.869999999999997), "49.87"},
        {cli_format_percent(23.716819763183594), "23.72"},
        {cli_format_percent(0.004), "0.0"},
        {50.0, "50.0"},
        {100.0, "100.0"},
        {0.1, "0.1"},
        {1e300, "1e+300"},
        {-2.5, "-2.5"},
        {std::nan(""), "0.0"},
        {HUGE_VAL, "0.0"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cli_format_json_number(c.value), c.text) << c.text;
}

/* The writer's text parses back to what was built, strings with quotes and
 * control characters included, members in the order built. */
TEST(CliFormat, JsonTextParsesBack)
{
    const std::string hostile = "say \"hi\"\\\n\t\x01\x1b[31m caf\xc3\xa9";
    JsonBuilder *b = json_builder_new();
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "name");
    json_builder_add_string_value(b, hostile.c_str());
    json_builder_set_member_name(b, "cpu_percent");
    json_builder_add_double_value(b, cli_format_percent(49.869999999999997));
    json_builder_set_member_name(b, "memory_bytes");
    json_builder_add_int_value(b, -9007199254740993);
    json_builder_set_member_name(b, "running");
    json_builder_add_boolean_value(b, true);
    json_builder_set_member_name(b, "none");
    json_builder_add_null_value(b);
    json_builder_set_member_name(b, "empty");
    json_builder_begin_array(b);
    json_builder_end_array(b);
    json_builder_set_member_name(b, "rows");
    json_builder_begin_array(b);
    json_builder_begin_object(b);
    json_builder_end_object(b);
    json_builder_add_int_value(b, 7);
    json_builder_end_array(b);
    json_builder_end_object(b);
    JsonNode *root = json_builder_get_root(b);
    g_object_unref(b);

    for (bool pretty : {true, false}) {
        const std::string text = cli_format_json(root, pretty);
        EXPECT_NE(text.find(pretty ? "\"cpu_percent\" : 49.87," : "\"cpu_percent\":49.87,"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find('\n') != std::string::npos, pretty) << text;
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
        JsonParser *parser = json_parser_new();
        ASSERT_TRUE(json_parser_load_from_data(parser, text.c_str(), -1, nullptr)) << text;
        JsonObject *o = json_node_get_object(json_parser_get_root(parser));
        EXPECT_EQ(json_object_get_string_member(o, "name"), hostile);
        EXPECT_DOUBLE_EQ(json_object_get_double_member(o, "cpu_percent"), 49.87);
        EXPECT_EQ(json_object_get_int_member(o, "memory_bytes"), -9007199254740993);
        EXPECT_TRUE(json_object_get_boolean_member(o, "running"));
        EXPECT_TRUE(json_object_get_null_member(o, "none"));
        EXPECT_EQ(json_array_get_length(json_object_get_array_member(o, "empty")), 0u);
        EXPECT_EQ(json_array_get_length(json_object_get_array_member(o, "rows")), 2u);
        GList *members = json_object_get_members(o);
        EXPECT_STREQ(static_cast<const char *>(members->data), "name");
        g_list_free(members);
        g_object_unref(parser);
    }
    json_node_unref(root);
}

TEST(CliFormat, PercentRoundedAndTimeoutWhole)
{
    EXPECT_DOUBLE_EQ(cli_format_percent(23.716819763183594), 23.72);
    EXPECT_DOUBLE_EQ(cli_format_percent(0.004), 0.0);
    EXPECT_DOUBLE_EQ(cli_format_percent(std::nan("")), 0.0);

    const struct {
        const char *text;
        bool ok;
        int32_t seconds;
    } cases[] = {
        {"1", true, 1},   {"90", true, 90},  {"86400", true, 86400}, {"0", false, 0},
        {"-5", false, 0}, {"1.5", false, 0}, {"86401", false, 0},    {"", false, 0},
    };
    for (const auto &c : cases) {
        int32_t s = 7;
        EXPECT_EQ(cli_format_timeout_parse(c.text, &s), c.ok) << c.text;
        EXPECT_EQ(s, c.ok ? c.seconds : 7) << c.text;
    }
    EXPECT_EQ(cli_format_duration(42), "42 s");
    EXPECT_EQ(cli_format_duration(3725), "1 h 2 min");
}

/* top's rate: processor time over wall time, shared by all processors. */
/* top's rate comes from the library's own rule (report_cpu.h): the same
 * figure as the library's report for the same samples. */
TEST(CliFormat, CpuPercentFromTwoSamples)
{
    const timespec t0{100, 500000000};
    const timespec t1{101, 0};         /* half a second later */
    const timespec t2{102, 500000000}; /* two seconds later, across a second boundary */
    const struct {
        uint64_t before_ns, now_ns;
        timespec at;
        int32_t ncpu;
        float percent;
    } cases[] = {
        {0, 500000000, t1, 1, 100.0f}, /* one processor busy all the time */
        {0, 500000000, t1, 2, 50.0f},  /* the same on a host of two */
        {1000, 1000 + 100000000, t2, 4, 1.25f},
        {5000, 5000, t1, 1, 0.0f}, /* idle */
        {5000, 4000, t1, 1, 0.0f}, /* counter went back (a restart) */
        {0, 1000, t0, 1, 0.0f},    /* no time passed */
        /* no processor count: taken as one, as the library's report does
         * (top once said 0 where the report said 50) */
        {0, 250000000, t1, 0, 50.0f},
        {0, 250000000, t1, -1, 50.0f},
    };
    for (const auto &c : cases)
        EXPECT_FLOAT_EQ(report_cpu_percent(c.before_ns, c.now_ns, t0, c.at, c.ncpu), c.percent)
            << c.before_ns << " " << c.now_ns << " " << c.ncpu;
}

TEST(CliFormat, IntervalInSecondsWithinBounds)
{
    struct {
        const char *text;
        bool ok;
        int32_t ms;
    } cases[] = {
        {"1", true, 1000},       {"0.1", true, 100},    {"2.5", true, 2500},  {".5", true, 500},
        {"3600", true, 3600000}, {"1.250", true, 1250}, {"0.09", false, 0},   {"0", false, 0},
        {"3600.001", false, 0},  {"1.", false, 0},      {"1.2345", false, 0}, {"", false, 0},
        {".", false, 0},         {"-1", false, 0},      {"1e3", false, 0},
    };
    for (const auto &c : cases) {
        int32_t ms = -5;
        EXPECT_EQ(cli_format_interval_parse(c.text, &ms), c.ok) << c.text;
        EXPECT_EQ(ms, c.ok ? c.ms : -5) << c.text;
    }
}

TEST(CliFormat, BytesForPeople)
{
    EXPECT_EQ(cli_format_bytes(0), "0 B");
    EXPECT_EQ(cli_format_bytes(1023), "1023 B");
    EXPECT_EQ(cli_format_bytes(1536), "1.5 KiB");
    EXPECT_EQ(cli_format_bytes(12 * 1024 * 1024 + 300 * 1024), "12.3 MiB");
    EXPECT_EQ(cli_format_bytes(int64_t{3} << 40), "3.0 TiB");
}

TEST(CliFormat, BarShowsAnyUseAndNeverOverflows)
{
    EXPECT_EQ(cli_format_bar(0, 100, 10), "[          ]");
    EXPECT_EQ(cli_format_bar(0.01, 100, 10), "[#         ]");
    EXPECT_EQ(cli_format_bar(50, 100, 10), "[#####     ]");
    EXPECT_EQ(cli_format_bar(250, 100, 10), "[##########]");
    EXPECT_EQ(cli_format_bar(-3, 100, 4), "[    ]");
    EXPECT_EQ(cli_format_bar(5, 0, 4), "[    ]"); /* unknown total */
}

TEST(CliFormat, RowsSortWithNameBreakingTies)
{
    std::vector<cli_usage_row> rows = {
        {"web2", 5.0f, 0, 100, 0},
        {"db", 5.0f, 0, 300, 0},
        {"web1", 9.0f, 0, 200, 0},
    };
    auto names = [&rows] {
        std::string s;
        for (const cli_usage_row &r : rows)
            s += r.name + " ";
        return s;
    };
    cli_format_sort_rows(rows, cli_sort::cpu);
    EXPECT_EQ(names(), "web1 db web2 ");
    cli_format_sort_rows(rows, cli_sort::memory);
    EXPECT_EQ(names(), "db web1 web2 ");
    cli_format_sort_rows(rows, cli_sort::name);
    EXPECT_EQ(names(), "db web1 web2 ");
}

} // namespace
