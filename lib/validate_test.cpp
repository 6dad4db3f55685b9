// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * validate_test.cpp: the three validators, with the framework queries and
 * the interface lookup answered by the real stand-ins (a key file of the
 * test's own; interfaces made in a private network namespace).
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sched.h>
#include <string>
#include <unistd.h>

#include "c_ptr.h"
#include "sandbox.h"
#include "orvo_container.h"

namespace {

using message = c_str_ptr;

/* A validator's answer: its result and the message it handed back. */
struct answer {
    // 1 when the value passed, 0 when refused.
    int32_t valid;
    std::string msg; /* empty when the pointer was left null */
    // Set when the validator left the message pointer null, as opposed to an empty message.
    bool msg_null;
};

// Starts the message at an allocated "stale" string to see whether the validator overwrote it.
// stale is freed separately only if it was replaced. When it was not replaced, the single
// free(msg) releases it once.
template <class Fn>
answer validate(Fn fn)
{
    char *stale = strdup("stale");
    char *msg = stale;
    answer a{};
    a.valid = fn(&msg);
    a.msg_null = msg == nullptr;
    if (msg != nullptr)
        a.msg = msg;
    if (msg != stale)
        free(stale);
    free(msg);
    return a;
}

// The pattern needs a word character first, then one or more word characters or hyphens. With the
// length check, that allows 2 to 16 bytes, a leading digit, and trailing hyphens such as "a--".
TEST(NameValidate, AcceptsWordNamesOfTwoToSixteenBytes)
{
    for (const char *name : {"ab", "a-b", "a_b", "Web_1-x", "1abc", "abcdefghijklmnop", "a--"}) {
        answer a = validate([&](char **m) { return orvo_container_name_validate(name, m); });
        EXPECT_EQ(a.valid, 1) << name;
        // Even a valid answer must set the message to null, so no stale pointer reaches the
        // caller.
        EXPECT_TRUE(a.msg_null) << name << ": a valid answer must clear a stale message";
    }
}

// "a" is one byte short. "-ab" starts with a hyphen. The trailing newline fails because "$"
// matches only at the very end. Invalid UTF-8 is refused before matching. "a.b.c.d.e.f.g.h.i" is
// 17 bytes, so it gets the length message, because length is checked before the pattern.
TEST(NameValidate, RefusesOthersWithTheirMessage)
{
    const std::string too_long = "Invalid container name: Maximum length is 16 characters";
    struct {
        const char *name;
        std::string msg;
    } cases[] = {
        {"a", "Invalid container name"},
        {"-ab", "Invalid container name"},
        {"a.b", "Invalid container name"},
        {"a/b", "Invalid container name"},
        {"a b", "Invalid container name"},
        {"", "Invalid container name"},
        {"web1\n", "Invalid container name"},
        {"..", "Invalid container name"},
        {"we\xff\xfe", "Invalid container name"},
        {nullptr, "Invalid container name"},
        {"abcdefghijklmnopq", too_long},
        {"a.b.c.d.e.f.g.h.i", too_long},
        {"abcdefghijklmnopqrstuvwxyz0123456789", too_long},
    };
    for (const auto &c : cases) {
        answer a = validate([&](char **m) { return orvo_container_name_validate(c.name, m); });
        EXPECT_EQ(a.valid, 0) << (c.name ? c.name : "(null)");
        EXPECT_EQ(a.msg, c.msg) << (c.name ? c.name : "(null)");
    }
}

// With a null out-parameter, each validator returns the same result and writes no message.
TEST(NameValidate, NullOutParameterGivesTheSameAnswer)
{
    EXPECT_EQ(orvo_container_name_validate("web1", nullptr), 1);
    EXPECT_EQ(orvo_container_name_validate("-web1", nullptr), 0);
    EXPECT_EQ(orvo_container_name_validate(nullptr, nullptr), 0);
    EXPECT_EQ(orvo_container_arealink_validate("nowhere", nullptr), 0);
    EXPECT_EQ(orvo_container_bridge_validate(-1, nullptr), 0);
}

/* Points the framework stand-in at a key file of the test's own. */
class AreaValidate : public ::testing::Test {
protected:
    // home (id 1) is the local area, core has a password, and edge has none. The file is rewritten
    // for each case so that secure mode can change within one test.
    void write_conf(int secure_mode)
    {
        key_file_.write("[framework]\nnetwork-name=net1\nlocal-area-id=1\nsecure-mode=" +
                        std::to_string(secure_mode) +
                        "\n\n"
                        "[area home]\nid=1\npassword=own\n\n"
                        "[area core]\nid=5\npassword=secret\n\n"
                        "[area edge]\nid=7\n");
    }
    sandbox_key_file key_file_;
};

// In secure mode edge passes without a password, while the local area is refused in both modes.
// The empty area name is quoted as it stands, leaving two spaces in the message.
TEST_F(AreaValidate, FollowsTheAreaRulesInAndOutOfSecureMode)
{
    struct {
        int secure;
        const char *area;
        int32_t valid;
        std::string msg;
    } cases[] = {
        {0, "core", 1, ""},
        {0, "edge", 0, "Area edge does not have a password configured"},
        {0, "home", 0, "Area home is the local area"},
        {0, "nowhere", 0, "Area nowhere does not exist"},
        {0, "", 0, "Area  does not exist"},
        {1, "core", 1, ""},
        {1, "edge", 1, ""},
        {1, "home", 0, "Area home is the local area"},
        {1, "nowhere", 0, "Area nowhere does not exist"},
    };
    for (const auto &c : cases) {
        write_conf(c.secure);
        answer a = validate([&](char **m) { return orvo_container_arealink_validate(c.area, m); });
        EXPECT_EQ(a.valid, c.valid) << c.area << " secure " << c.secure;
        EXPECT_EQ(a.msg, c.msg) << c.area << " secure " << c.secure;
        // A message is left null exactly when the area is valid.
        EXPECT_EQ(a.msg_null, c.valid == 1) << c.area;
    }
}

TEST_F(AreaValidate, CutsALongMessageTo119Bytes)
{
    write_conf(0);
    const std::string area(200, 'x');
    answer a =
        validate([&](char **m) { return orvo_container_arealink_validate(area.c_str(), m); });
    EXPECT_EQ(a.valid, 0);
    // The message is formatted into 120 bytes including the terminator, so it is cut to 119.
    EXPECT_EQ(a.msg, ("Area " + area + " does not exist").substr(0, 119));
}

/* Bridge interfaces are made in a network namespace of the test's own, so
 * that the host's interfaces neither matter nor change. */
TEST(BridgeValidate, AcceptsExistingAndRefusesMissingInterfaces)
{
    // unshare needs privilege. The process stays in this new namespace for the rest of its run.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "cannot make a network namespace (root needed)";
    // A zero result from system means the ip command succeeded.
    ASSERT_EQ(system("ip link add br7 type bridge"), 0);

    answer a = validate([](char **m) { return orvo_container_bridge_validate(7, m); });
    EXPECT_EQ(a.valid, 1);
    EXPECT_TRUE(a.msg_null);

    // Group 0 is refused here because the new namespace has no br0. INT32_MIN gives
    // "br-2147483648", 13 bytes, which fits the 16-byte name buffer.
    struct {
        int32_t group;
        std::string msg;
    } missing[] = {
        {8, "Bridge-group 8 does not exist"},
        {0, "Bridge-group 0 does not exist"},
        {-1, "Bridge-group -1 does not exist"},
        {INT32_MIN, "Bridge-group -2147483648 does not exist"},
    };
    for (const auto &c : missing) {
        a = validate([&](char **m) { return orvo_container_bridge_validate(c.group, m); });
        EXPECT_EQ(a.valid, 0) << c.group;
        EXPECT_EQ(a.msg, c.msg);
    }

    /* -1 is only a number: it names br-1 like any other. */
    ASSERT_EQ(system("ip link add br-1 type bridge"), 0);
    // The group is formatted with "br%d", so -1 names "br-1" and passes once that bridge exists.
    EXPECT_EQ(orvo_container_bridge_validate(-1, nullptr), 1);
}

} // namespace
