// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_format_test.cpp: values typed by an operator are taken whole or
 * refused, and the usage view's text keeps its promises (an empty bar means
 * idle, ties sort by name).
 */
#include "cli.h"

#include <gtest/gtest.h>

namespace {

TEST(CliFormat, BridgeGroupIsANumberOrNone)
{
    struct {
        const char *text;
        bool ok;
        int32_t group;
    } cases[] = {
        {"0", true, 0},           {"12", true, 12},  {"2147483647", true, 2147483647},
        {"none", true, -1},       {"", true, -1},    {"-1", false, 0},
        {"2147483648", false, 0}, {"3x", false, 0},  {" 3", false, 0},
        {"+3", false, 0},         {"br3", false, 0}, {"99999999999999999999", false, 0},
    };
    for (const auto &c : cases) {
        int32_t group = 77;
        EXPECT_EQ(cli_format_bridge_parse(c.text, &group), c.ok) << c.text;
        EXPECT_EQ(group, c.ok ? c.group : 77) << c.text;
    }
}

TEST(CliFormat, SwitchAndSortWords)
{
    bool on = false;
    for (const char *w : {"on", "yes", "true", "1"}) {
        ASSERT_TRUE(cli_format_switch_parse(w, &on)) << w;
        EXPECT_TRUE(on) << w;
    }
    for (const char *w : {"off", "no", "false", "0"}) {
        ASSERT_TRUE(cli_format_switch_parse(w, &on)) << w;
        EXPECT_FALSE(on) << w;
    }
    for (const char *w : {"", "ON", "2", "enable"})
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
