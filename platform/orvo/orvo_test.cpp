// SPDX-License-Identifier: GPL-2.0-or-later
#include "orvo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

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
    void SetUp() override
    {
        char pattern[] = "/tmp/orvo_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/framework.conf";
        setenv("ORVO_FRAMEWORK_CONF", path_.c_str(), 1);
    }
    void TearDown() override
    {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
        unsetenv("ORVO_FRAMEWORK_CONF");
    }
    void write(const std::string &text) { std::ofstream(path_) << text; }

    std::string dir_;
    std::string path_;
};

TEST_F(Orvo, AnswersFromTheKeyFile)
{
    write(sample_conf);
    EXPECT_EQ(orvo_get_area_id_from_name("home"), 1u);
    EXPECT_EQ(orvo_get_area_id_from_name("core"), 5u);
    EXPECT_EQ(orvo_get_area_id_from_name("nowhere"), 0u);
    EXPECT_EQ(orvo_get_area_id_from_name("Core"), 0u);
    EXPECT_EQ(orvo_get_area_id_from_name(""), 0u);
    EXPECT_EQ(orvo_get_area_id_from_name(nullptr), 0u);
    EXPECT_EQ(orvo_get_local_area_id(), 1u);
    EXPECT_STREQ(orvo_get_area_name(1), "home");
    EXPECT_STREQ(orvo_get_area_name(5), "core");
    EXPECT_EQ(orvo_get_area_name(0), nullptr);
    EXPECT_EQ(orvo_get_area_name(2), nullptr);
    EXPECT_STREQ(orvo_get_area_password(5), "secret");
    EXPECT_EQ(orvo_get_area_password(1), nullptr);
    EXPECT_EQ(orvo_get_area_password(7), nullptr);
    EXPECT_EQ(orvo_get_secure_mode(), 0);
    EXPECT_STREQ(orvo_get_my_network_name(), "net1");
}

TEST_F(Orvo, MissingFileAndBadValuesAnswerAsNotConfigured)
{
    EXPECT_EQ(orvo_get_local_area_id(), 0u);
    EXPECT_EQ(orvo_get_area_id_from_name("home"), 0u);
    EXPECT_EQ(orvo_get_area_name(1), nullptr);
    EXPECT_EQ(orvo_get_secure_mode(), 0);
    EXPECT_STREQ(orvo_get_my_network_name(), "");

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
    const char *name = orvo_get_my_network_name();
    const char *password = orvo_get_area_password(5);
    ASSERT_STREQ(name, "net1");

    write("[framework]\nnetwork-name=net2\nsecure-mode=1\nlocal-area-id=9\n"
          "[area far away]\nid=9\npassword=other\n");
    EXPECT_STREQ(orvo_get_my_network_name(), "net2");
    EXPECT_EQ(orvo_get_secure_mode(), 1);
    EXPECT_STREQ(orvo_get_area_name(orvo_get_local_area_id()), "far away");
    EXPECT_STREQ(orvo_get_area_password(9), "other");
    EXPECT_STREQ(name, "net1");
    EXPECT_STREQ(password, "secret");
}

} // namespace
