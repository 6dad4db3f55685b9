// SPDX-License-Identifier: GPL-3.0-or-later
/*
 * host_test.cpp: the stand-in behaves as the loader does where modules rely
 * on it: which files open and with which error, reads that stop only at the
 * end of a file, the environment table, registration order, and loading and
 * unloading modules.
 */
#include <grub/dl.h>
#include <grub/env.h>
#include <grub/err.h>
#include <grub/extcmd.h>
#include <grub/file.h>
#include <grub_host.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

class GrubHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The reset clears only the error, file and environment pieces; command registrations and
        // module reference counts carry over from test to test.
        grub_host_reset();
        std::string tmpl = (std::filesystem::temp_directory_path() / "grub_host.XXXXXX").string();
        // mkdtemp fills in the XXXXXX of tmpl in place, which is why its buffer is passed and then
        // copied into dir.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        std::filesystem::remove_all(dir);
        grub_host_reset();
    }
    std::string write(const std::string &name, const std::string &content)
    {
        std::string path = (dir / name).string();
        // The temporary stream is closed at the end of the statement, so the whole content is on
        // disk before the path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::filesystem::path dir;
};

TEST_F(GrubHostTest, OpenRefusesWhatIsNotARegularFile)
{
    std::string fifo = (dir / "fifo").string();
    // grub_file_open opens with O_NONBLOCK, so this FIFO returns at once and is then refused by
    // the regular-file check instead of blocking the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string name;
        grub_err_t err;
    } cases[] = {
        {(dir / "missing").string(), GRUB_ERR_FILE_NOT_FOUND},
        {(dir / "missing" / "below").string(), GRUB_ERR_FILE_NOT_FOUND},
        {dir.string(), GRUB_ERR_BAD_FILE_TYPE},
        {fifo, GRUB_ERR_BAD_FILE_TYPE}, // must not block either
        {"", GRUB_ERR_BAD_FILENAME},
    };
    for (const Case &c : cases) {
        // Each case starts clean, so grub_errno and the message come from that case alone.
        grub_host_reset();
        EXPECT_EQ(grub_file_open(c.name.c_str(), GRUB_FILE_TYPE_NONE), nullptr) << c.name;
        EXPECT_EQ(grub_errno, c.err) << c.name;
        EXPECT_STRNE(grub_host_errmsg(), "") << c.name;
    }
    // The stats are reset in each case, so this checks the last case only; a count is taken only
    // after an open succeeds.
    EXPECT_EQ(grub_host_file_stats_get().opened, 0u);
}

TEST_F(GrubHostTest, ReadsAdvanceAndShortenOnlyAtTheEnd)
{
    // 600 bytes against a 512-byte buffer: the reads give 512, then 600 - 512 = 88, then 0 at the
    // end.
    std::string content(600, '\0');
    for (size_t i = 0; i < content.size(); i++)
        content[i] = static_cast<char>('a' + i % 26);
    grub_file_t file = grub_file_open(write("f", content).c_str(), GRUB_FILE_TYPE_NONE);
    ASSERT_NE(file, nullptr);
    std::array<char, 512> buf{};
    ASSERT_EQ(grub_file_read(file, buf.data(), buf.size()), 512);
    EXPECT_EQ(std::string(buf.data(), 512), content.substr(0, 512));
    ASSERT_EQ(grub_file_read(file, buf.data(), buf.size()), 88);
    EXPECT_EQ(std::string(buf.data(), 88), content.substr(512));
    EXPECT_EQ(grub_file_read(file, buf.data(), buf.size()), 0);

    // The injected failure returns -1 without touching the descriptor.
    grub_host_fail_next_read(GRUB_ERR_READ_ERROR);
    EXPECT_EQ(grub_file_read(file, buf.data(), buf.size()), -1);
    EXPECT_EQ(grub_errno, GRUB_ERR_READ_ERROR);
    // grub_file_close returns grub_errno, so the read error raised just before is still what close
    // reports.
    EXPECT_EQ(grub_file_close(file), GRUB_ERR_READ_ERROR);
    auto stats = grub_host_file_stats_get();
    EXPECT_EQ(stats.opened, 1u);
    EXPECT_EQ(stats.closed, 1u);
    // Three real reads plus the injected one: the count rises before the injection is checked.
    EXPECT_EQ(stats.reads, 4u);
}

TEST_F(GrubHostTest, EnvironmentTable)
{
    EXPECT_EQ(grub_env_get("v"), nullptr);
    grub_env_unset("v"); // absent: nothing happens
    EXPECT_EQ(grub_env_set("v", "one"), GRUB_ERR_NONE);
    EXPECT_EQ(grub_env_set("v", "two"), GRUB_ERR_NONE);
    EXPECT_STREQ(grub_env_get("v"), "two");

    grub_host_fail_next_env_set(GRUB_ERR_OUT_OF_MEMORY);
    // The failure is raised before the table is touched, so the old value stays.
    EXPECT_EQ(grub_env_set("v", "three"), GRUB_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(grub_errno, GRUB_ERR_OUT_OF_MEMORY);
    EXPECT_STREQ(grub_env_get("v"), "two");
    EXPECT_EQ(grub_env_set("v", ""), GRUB_ERR_NONE); // the failure was one call only
    EXPECT_STREQ(grub_env_get("v"), "");

    grub_env_unset("v");
    EXPECT_EQ(grub_env_get("v"), nullptr);
}

// What the handler was given; the context itself lives only during the run.
grub_extcmd_t seen_command;
// Set only by second_handler, so they show whether the newest registration was the one that ran.
bool seen_state;
bool seen_script;

grub_err_t first_handler(grub_extcmd_context_t, int, char **)
{
    return GRUB_ERR_NONE;
}
grub_err_t second_handler(grub_extcmd_context_t ctxt, int argc, char **)
{
    seen_command = ctxt->extcmd;
    seen_state = ctxt->state != nullptr;
    seen_script = ctxt->script != nullptr;
    // argc is sent back through the message, so the test can read what the handler was given.
    return grub_error(GRUB_ERR_BAD_ARGUMENT, "%d", argc);
}

TEST_F(GrubHostTest, NewestRegistrationWinsUntilUnregistered)
{
    // A table holding only its all-zero end has no options; the run still gives one state entry,
    // so the state pointer is never null.
    const grub_arg_option none[] = {{nullptr, 0, 0, nullptr, nullptr, ARG_TYPE_NONE}};
    const auto no_flags = static_cast<grub_command_flags_t>(0);
    grub_extcmd_t first = grub_register_extcmd("c", first_handler, no_flags, "", "", none);
    grub_extcmd_t second = grub_register_extcmd("c", second_handler, no_flags, "", "", none);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);

    EXPECT_EQ(grub_host_command_run("c", 3, nullptr), GRUB_ERR_BAD_ARGUMENT);
    EXPECT_STREQ(grub_host_errmsg(), "3");
    EXPECT_EQ(seen_command, second); // the context names the command run
    EXPECT_TRUE(seen_state);
    EXPECT_FALSE(seen_script); // no block command
    grub_unregister_extcmd(second);
    // This run reaches first_handler, which raises nothing. grub_errno is still cleared because
    // every run starts by clearing it, even though the previous run left GRUB_ERR_BAD_ARGUMENT.
    EXPECT_EQ(grub_host_command_run("c", 3, nullptr), GRUB_ERR_NONE);
    EXPECT_EQ(grub_errno, GRUB_ERR_NONE); // a run starts with no error pending
    grub_unregister_extcmd(first);
    EXPECT_EQ(grub_host_command_find("c"), nullptr);
    EXPECT_EQ(grub_host_command_run("c", 0, nullptr), GRUB_ERR_UNKNOWN_COMMAND);
    EXPECT_STREQ(grub_host_errmsg(), "can't find command `c'");
}

// A module of this test's own, counting the calls of its entries.
int counter_inits;
int counter_finis;

GRUB_MOD_INIT(counter)
{
    counter_inits++;
}

GRUB_MOD_FINI(counter)
{
    counter_finis++;
}

TEST_F(GrubHostTest, ModulesLoadAndUnloadAsInsmodAndRmmod)
{
    // A module whose count is 0 is refused the same way as an unknown name.
    EXPECT_EQ(grub_host_module_unload("counter"), GRUB_ERR_BAD_ARGUMENT); // not loaded
    EXPECT_EQ(grub_host_module_load("absent"), GRUB_ERR_FILE_NOT_FOUND);

    ASSERT_EQ(grub_host_module_load("counter"), GRUB_ERR_NONE);
    ASSERT_EQ(grub_host_module_unload("counter"), GRUB_ERR_NONE);
    // The unload put the count back to 0, so init runs again.
    ASSERT_EQ(grub_host_module_load("counter"), GRUB_ERR_NONE); // loads again
    EXPECT_EQ(counter_inits, 2);
    EXPECT_EQ(counter_finis, 1);

    // A second load only counts; the module can then never be unloaded.
    ASSERT_EQ(grub_host_module_load("counter"), GRUB_ERR_NONE);
    EXPECT_EQ(counter_inits, 2);
    // The second refusal shows that the first one left the count at 2.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(grub_host_module_unload("counter"), GRUB_ERR_BAD_ARGUMENT);
        EXPECT_STREQ(grub_host_errmsg(), "cannot unload referenced module");
    }
    EXPECT_EQ(counter_finis, 1);
}

} // namespace
