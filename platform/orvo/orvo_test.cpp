// SPDX-License-Identifier: GPL-2.0-or-later
#include "orvo.h"
#include "orvo_keyfile_compare.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// Three groups: [framework] holds the global settings, and each "[area NAME]" group gives an area
// its id. Only core has a password. local-area-id=1 picks home, because [area home] has id=1.
constexpr const char *sample_conf = "[framework]\n"
                                    "network-name=net1\n"
                                    "local-area-id=1\n"
                                    "secure-mode=0\n"
                                    "\n"
                                    "[area home]\n"
                                    "id=1\n"
                                    "\n"
                                    "[area core]\n"
                                    "id=5\n"
                                    "password=secret\n";

// Points the library at a key file of the test's own, removed afterwards.
class Orvo : public ::testing::Test {
protected:
    // Replaces the whole key file, so a test can write new text part-way through and check that
    // the library sees the change.
    void write(const std::string &text) { key_file_.write(text); }

    sandbox_key_file key_file_;
};

TEST_F(Orvo, AnswersFromTheKeyFile)
{
    write(sample_conf);
    // Names are matched against the text after "area " in the group name. The test expects "Core"
    // to give 0, so the match is case-sensitive.
    EXPECT_EQ(orvo_get_area_id_from_name("home"), 1u);
    EXPECT_EQ(orvo_get_area_id_from_name("core"), 5u);
    EXPECT_EQ(orvo_get_area_id_from_name("nowhere"), 0u);
    EXPECT_EQ(orvo_get_area_id_from_name("Core"), 0u);
    EXPECT_EQ(orvo_get_area_id_from_name(""), 0u);
    EXPECT_EQ(orvo_get_area_id_from_name(nullptr), 0u);
    EXPECT_EQ(orvo_get_local_area_id(), 1u);
    EXPECT_STREQ(orvo_get_area_name(1), "home");
    EXPECT_STREQ(orvo_get_area_name(5), "core");
    // 0 is no valid id, and 2 belongs to no area, so both give no name.
    EXPECT_EQ(orvo_get_area_name(0), nullptr);
    EXPECT_EQ(orvo_get_area_name(2), nullptr);
    EXPECT_STREQ(orvo_get_area_password(5), "secret");
    // home has an id but no password key, and 7 is no area, so both give null.
    EXPECT_EQ(orvo_get_area_password(1), nullptr);
    EXPECT_EQ(orvo_get_area_password(7), nullptr);
    EXPECT_EQ(orvo_get_secure_mode(), 0);
    EXPECT_STREQ(orvo_get_my_network_name(), "net1");
}

TEST_F(Orvo, MissingFileAndBadValuesAnswerAsNotConfigured)
{
    // Nothing has been written yet. The expected answers are zero ids, secure mode 0, and an empty
    // network name rather than null.
    EXPECT_EQ(orvo_get_local_area_id(), 0u);
    EXPECT_EQ(orvo_get_area_id_from_name("home"), 0u);
    EXPECT_EQ(orvo_get_area_name(1), nullptr);
    EXPECT_EQ(orvo_get_secure_mode(), 0);
    EXPECT_STREQ(orvo_get_my_network_name(), "");

    // Each value fails a different check. -3 has a sign while ids start at 1, x is no number,
    // 4294967296 is UINT32_MAX + 1, and 12z has trailing text.
    write("[framework]\nlocal-area-id=-3\nsecure-mode=x\n[area a]\nid=4294967296\n"
          "[area b]\nid=12z\n");
    EXPECT_EQ(orvo_get_local_area_id(), 0u);
    EXPECT_EQ(orvo_get_secure_mode(), 0);
    EXPECT_EQ(orvo_get_area_id_from_name("a"), 0u);
    EXPECT_EQ(orvo_get_area_id_from_name("b"), 0u);
}

TEST_F(Orvo, ChangesAreSeenAndEarlierStringsStayValid)
{
    write(sample_conf);
    // These pointers are kept across the rewrite below. They are checked again at the end of the
    // test.
    const char *name = orvo_get_my_network_name();
    const char *password = orvo_get_area_password(5);
    ASSERT_STREQ(name, "net1");

    write("[framework]\nnetwork-name=net2\nsecure-mode=1\nlocal-area-id=9\n"
          "[area far away]\nid=9\npassword=other\n");
    EXPECT_STREQ(orvo_get_my_network_name(), "net2");
    EXPECT_EQ(orvo_get_secure_mode(), 1);
    // local-area-id 9 leads to the group whose id is 9. Its name keeps the blanks inside "far
    // away".
    EXPECT_STREQ(orvo_get_area_name(orvo_get_local_area_id()), "far away");
    EXPECT_STREQ(orvo_get_area_password(9), "other");
    // Strings handed out before the reload still hold the old text, so a later reload must not
    // overwrite or free them.
    EXPECT_STREQ(name, "net1");
    EXPECT_STREQ(password, "secret");
}

// The reader takes every file as GLib does: what loads, and each key's
// string and numbers.
TEST(OrvoKeyfile, ReadsAsGLibDoes)
{
    // text is a std::string so that it can hold zero bytes. Those cases build it with an explicit
    // length, e.g. 10 for "[g]\nk=1\0x\n", because a C string would stop at the first zero.
    struct test_case {
        const char *what;
        std::string text;
        const char *group;
        const char *key;
    };
    // No expected result is written down. A case passes when both readers agree, so each case
    // checks behaviour only through GLib's own answer on the same text.
    const test_case cases[] = {
        {"plain", "[g]\nk=v\n", "g", "k"},
        {"blanks around = and at both ends", "  [g]  \n  k \t=  v w \t\n", "g", "k"},
        {"comments and empty lines", "# c\n\n[g]\n# k=x\nk=1\n", "g", "k"},
        {"last of repeated keys", "[g]\nk=1\nk=2\n", "g", "k"},
        {"repeated group merges", "[g]\nk=1\n[h]\nk=3\n[g]\nk=2\n", "g", "k"},
        {"key before any group", "k=1\n[g]\nk=2\n", "g", "k"},
        {"line without =", "[g]\nk\n", "g", "k"},
        {"empty key", "[g]\n=1\n", "g", ""},
        {"unclosed group", "[g\nk=1\n", "g", "k"},
        {"text after group", "[g] x\nk=1\n", "g", "k"},
        {"continuation bytes after group", "[g]\xa6 \x80\nk=1\n", "g", "k"},
        {"empty group name", "[]\nk=1\n", "", "k"},
        {"group with a blank", "[area far away]\nid=9\n", "area far away", "id"},
        {"no newline at the end", "[g]\nk=5", "g", "k"},
        {"escapes", "[g]\nk=\\sa\\tb\\nc\\rd\\\\e\n", "g", "k"},
        {"bad escape", "[g]\nk=a\\qb\n", "g", "k"},
        {"escape at the end", "[g]\nk=ab\\\n", "g", "k"},
        {"not UTF-8", "[g]\nk=\xff\xfe\n", "g", "k"},
        {"UTF-8", "[g]\nk=gr\xc3\xbc\xc3\x9f\n", "g", "k"},
        {"signs and zeros", "[g]\nk=+7\n", "g", "k"},
        {"negative", "[g]\nk=-7\n", "g", "k"},
        {"leading zeros", "[g]\nk=000000000000000000000042\n", "g", "k"},
        {"too large for an id", "[g]\nk=4294967296\n", "g", "k"},
        {"largest id", "[g]\nk=4294967295\n", "g", "k"},
        {"mode bounds", "[g]\nk=-2147483648\n", "g", "k"},
        {"trailing text", "[g]\nk=12z\n", "g", "k"},
        {"missing key", "[g]\nj=1\n", "g", "k"},
        {"locale key is another key", "[g]\nk[de]=1\n", "g", "k"},
        {"carriage returns", "[g]\r\nk=1\r\n", "g", "k"},
        {"carriage return ending the file", "[g]\nk=1\r", "g", "k"},
        {"group ending the file with a carriage return", "[g]\nk=1\n[h]\r", "g", "k"},
        {"empty file", "", "g", "k"},
        {"zero byte ends a line", std::string("[g]\nk=1\0x\n", 10), "g", "k"},
        {"bracket after a zero byte", std::string("[g]\0]\nk=1\n", 10), "g", "k"},
        {"group after a zero byte", std::string("[g]\0[h]\nk=1\n", 12), "g", "k"},
        {"vertical tab is no blank", "[g]\nk=\v1\n\vj=2\n", "g", "k"},
        {"key names", "[g]\nk k=1\nk[de_DE.UTF-8@euro]=2\n", "g", "k k"},
        {"bad key name", "[g]\nk]=1\n", "g", "k"},
        {"bad locale", "[g]\nk[x y]=1\n", "g", "k"},
        {"control byte in group name", "[g\x01]\nk=1\n", "g", "k"},
        {"encoding", "[g]\nEncoding=utf-8\nk=1\n", "g", "k"},
        {"other encoding", "[g]\nEncoding=latin1\nk=1\n", "g", "k"},
        {"encoding of a later group", "[g]\nk=1\n[h]\nEncoding=latin1\n", "g", "k"},
        {"encoding with a zero byte after it", std::string("[g]\nEncoding=UTF-8\0\nk=1\n", 24),
         "g", "k"},
    };
    // Both readings are taken for one group and key per case. This checks loading, the string
    // value, and both number ranges for that key.
    for (const test_case &c : cases) {
        const orvo_keyfile_reading glib = orvo_keyfile_read_glib(c.text, c.group, c.key);
        const orvo_keyfile_reading own = orvo_keyfile_read_own(c.text, c.group, c.key);
        // The fields are compared one by one rather than with the struct's operator==, so a
        // failure shows which field differs, labelled with the case's description.
        EXPECT_EQ(own.loaded, glib.loaded) << c.what;
        EXPECT_EQ(own.has_string, glib.has_string) << c.what;
        EXPECT_EQ(own.string, glib.string) << c.what;
        EXPECT_EQ(own.has_id, glib.has_id) << c.what;
        EXPECT_EQ(own.id, glib.id) << c.what;
        EXPECT_EQ(own.has_mode, glib.has_mode) << c.what;
        EXPECT_EQ(own.mode, glib.mode) << c.what;
    }
}

} // namespace
