// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * exports_test.cpp: the shared object's interface as the dynamic linker
 * sees it: exactly the 23 names, unversioned C symbols, and its soname.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs command through the shell and returns all it wrote to standard output. When the pipe cannot
// be opened it returns an empty string, so the checks below fail instead of crashing.
std::string output_of(const std::string &command)
{
    // With pclose as the deleter, the stream is closed and the child reaped on every return path.
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        return {};
    std::string out;
    char buf[4096];
    size_t n;
    // Reads 4096-byte chunks until fread returns 0, at end of stream or on a read error.
    while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0)
        out.append(buf, n);
    return out;
}

TEST(Exports, AreExactlyTheInterface)
{
    /* Every defined dynamic symbol, whatever its kind: a leaked C++ runtime
     * or template symbol shows up here as well. */
    std::istringstream lines(output_of("nm -D --defined-only --format=posix " ORVO_CONTAINER_SO));
    std::vector<std::string> names;
    // In posix format each line begins with the symbol name and a space, so the text before the
    // first space is the name.
    for (std::string line; std::getline(lines, line);)
        names.push_back(line.substr(0, line.find(' ')));
    // Both lists are sorted so that the comparison does not depend on nm's output order.
    std::sort(names.begin(), names.end());

    std::vector<std::string> expected = {
        "orvo_container_arealink_get",      "orvo_container_arealink_set",
        "orvo_container_arealink_validate", "orvo_container_autoconfig_exists",
        "orvo_container_bridge_get",        "orvo_container_bridge_set",
        "orvo_container_bridge_validate",   "orvo_container_create",
        "orvo_container_description_get",   "orvo_container_description_set",
        "orvo_container_destroy",           "orvo_container_exists",
        "orvo_container_list_all",          "orvo_container_list_free",
        "orvo_container_name_validate",     "orvo_container_report_free",
        "orvo_container_report_new",        "orvo_container_simulator_get",
        "orvo_container_simulator_set",     "orvo_container_state_enabled",
        "orvo_container_state_running",     "orvo_container_state_set",
        "orvo_container_stats_get",
    };
    std::sort(expected.begin(), expected.end());
    // Whole-vector equality fails on an extra, missing or duplicated symbol alike.
    EXPECT_EQ(names, expected);
}

TEST(Exports, CarryTheSoname)
{
    std::string dynamic = output_of("readelf -d " ORVO_CONTAINER_SO);
    // The search matches readelf's exact column spacing for the SONAME entry, and the whole dump
    // is printed on failure.
    EXPECT_NE(dynamic.find("(SONAME)             Library soname: [liborvo_container.so.1]"),
              std::string::npos)
        << dynamic;
}

TEST(Exports, LeaveTheFrameworkToTheLoadingProcess)
{
    std::string dynamic = output_of("readelf -d " ORVO_CONTAINER_SO);
    // Neither framework library may be named anywhere in the dynamic section, so nothing makes the
    // loader pull them in.
    EXPECT_EQ(dynamic.find("liborvo.so"), std::string::npos) << dynamic;
    EXPECT_EQ(dynamic.find("libinterface.so"), std::string::npos) << dynamic;

    std::string undefined = output_of("nm -D --undefined-only " ORVO_CONTAINER_SO);
    // Each of these framework symbols must show up as undefined, left for the loading process to
    // provide.
    for (const char *name :
         {"orvo_get_area_id_from_name", "orvo_get_local_area_id", "orvo_get_secure_mode",
          "orvo_get_area_password", "interface_ifindex_get"})
        EXPECT_NE(undefined.find(name), std::string::npos) << name;
}

} // namespace
