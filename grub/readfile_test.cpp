// SPDX-License-Identifier: GPL-3.0-or-later
/*
 * readfile_test.cpp: the readfile module loaded and its command run through
 * its registration, as the boot loader does, against files on the host.
 * What the real loader does with the module is shown by
 * readfile_qemu_test.sh.
 */
#include <grub/dl.h>
#include <grub/env.h>
#include <grub/err.h>
#include <grub/extcmd.h>
#include <grub_host.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

// Each test starts from a reset host and a fresh temporary directory with the readfile module
// loaded. TearDown unloads the module and resets the host again, so a test that unloads the module
// itself still ends cleanly.
class ReadfileTest : public ::testing::Test
{
protected:
  void
  SetUp () override
  {
    grub_host_reset ();
    std::string tmpl
        = (std::filesystem::temp_directory_path () / "readfile.XXXXXX")
              .string ();
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs the string's own writable buffer.
    // The created name then becomes the test's directory.
    ASSERT_NE (mkdtemp (tmpl.data ()), nullptr);
    dir = tmpl;
    ASSERT_EQ (grub_host_module_load ("readfile"), GRUB_ERR_NONE);
  }
  void
  TearDown () override
  {
    (void)grub_host_module_unload ("readfile");
    std::filesystem::remove_all (dir);
    grub_host_reset ();
  }
  std::string
  write (const std::string &content)
  {
    // Every call writes the same file "f", truncating it, so a case sees only its own content.
    // Binary mode and writing the whole std::string keep embedded zero bytes and the exact length.
    std::string path = (dir / "f").string ();
    std::ofstream (path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }
  static grub_err_t
  run (std::vector<std::string> args)
  {
    // The pointers point into args, which is taken by value and outlives the call. The trailing
    // null pointer ends argv but is not counted in argc.
    std::vector<char *> argv;
    for (std::string &a : args)
      argv.push_back (a.data ());
    argv.push_back (nullptr);
    return grub_host_command_run ("readfile", static_cast<int> (args.size ()),
                                  argv.data ());
  }
  static std::optional<std::string>
  var (const char *name)
  {
    // nullopt stands for an unset variable, so a removed variable stays distinct from one set to
    // "", as in the "zero byte first" case.
    const char *v = grub_env_get (name);
    return v ? std::optional<std::string> (v) : std::nullopt;
  }
  std::filesystem::path dir;
};

// Bytes that differ from their neighbours, so a shifted or cut value shows.
std::string
pattern (size_t n)
{
  // Bytes cycle from 'A' through 52 later codes and never hit zero, so no byte ends a value early.
  // Since 53 does not divide 512, a value cut at the wrong place reads differently.
  std::string s (n, '\0');
  for (size_t i = 0; i < n; i++)
    s[i] = static_cast<char> ('A' + i % 53);
  return s;
}

TEST_F (ReadfileTest, RegistrationAndUnload)
{
  const grub_extcmd *cmd = grub_host_command_find ("readfile");
  ASSERT_NE (cmd, nullptr);
  EXPECT_NE (cmd->func, nullptr);
  EXPECT_EQ (cmd->flags, 0);
  EXPECT_STREQ (cmd->summary, "FILE ENVVAR");
  EXPECT_STREQ (cmd->description,
                "Read FILE and store the content in ENVVAR.");
  ASSERT_NE (cmd->options, nullptr); // a table, holding only its end
  EXPECT_EQ (cmd->options[0].longarg, nullptr);
  EXPECT_EQ (cmd->options[0].shortarg, 0);

  // After the unload the command is unknown; loading again must register it afresh.
  ASSERT_EQ (grub_host_module_unload ("readfile"), GRUB_ERR_NONE);
  EXPECT_EQ (grub_host_command_find ("readfile"), nullptr);
  EXPECT_EQ (run ({ write ("x"), "v" }), GRUB_ERR_UNKNOWN_COMMAND);
  EXPECT_STREQ (grub_host_errmsg (), "can't find command `readfile'");
  // Loads again after an unload; TearDown unloads.
  ASSERT_EQ (grub_host_module_load ("readfile"), GRUB_ERR_NONE);
  EXPECT_EQ (run ({ write ("x"), "v" }), GRUB_ERR_NONE);
  EXPECT_EQ (var ("v"), "x");
}

TEST_F (ReadfileTest, WrongArgumentCountChangesNothing)
{
  std::string file = write ("new");
  const std::vector<std::vector<std::string>> cases = {
    {},
    { file },
    { file, "v", "extra" },
  };
  for (const auto &args : cases)
    {
      // Reset per case so the opened count reflects this case alone; every wrong count must fail
      // before any file is opened.
      grub_host_reset ();
      grub_env_set ("v", "old");
      EXPECT_EQ (run (args), GRUB_ERR_BAD_ARGUMENT)
          << args.size () << " arguments";
      EXPECT_EQ (grub_errno, GRUB_ERR_BAD_ARGUMENT);
      EXPECT_STREQ (grub_host_errmsg (), "filename and varname expected");
      EXPECT_EQ (var ("v"), "old");
      EXPECT_EQ (grub_host_file_stats_get ().opened, 0u);
    }
}

TEST_F (ReadfileTest, FileThatDoesNotOpenLeavesTheVariable)
{
  grub_env_set ("v", "old");
  EXPECT_EQ (run ({ (dir / "missing").string (), "v" }),
             GRUB_ERR_FILE_NOT_FOUND);
  EXPECT_EQ (var ("v"), "old");
  // Whatever the open fails with is what the command returns.
  EXPECT_EQ (run ({ dir.string (), "v" }), GRUB_ERR_BAD_FILE_TYPE);
  EXPECT_EQ (var ("v"), "old");
  // 45 is the file-type code readfile.c asserts for its open.
  EXPECT_EQ (grub_host_file_stats_get ().last_type, 45);
}

TEST_F (ReadfileTest, ValueIsTheFilesFirstBytes)
{
  using namespace std::string_literals;
  struct Case
  {
    const char *what;
    std::string content;
    std::optional<std::string> value; // nullopt: variable removed
  } cases[] = {
    { "empty file", "", std::nullopt },
    { "one byte", "x", "x" },
    { "line with its newline", "slot-b\n", "slot-b\n" },
    { "spaces kept", "  a b  \n\n", "  a b  \n\n" },
    { "exactly 512 bytes", pattern (512), pattern (512) },
    { "600 bytes", pattern (600), pattern (512) },
    { "zero byte inside", "ab\0cd"s, "ab" },
    { "zero byte first", "\0cd"s, "" },
  };
  for (const Case &c : cases)
    {
      grub_host_reset ();
      grub_env_set ("v", "old");
      EXPECT_EQ (run ({ write (c.content), "v" }), GRUB_ERR_NONE) << c.what;
      EXPECT_EQ (var ("v"), c.value) << c.what;
      auto stats = grub_host_file_stats_get ();
      EXPECT_EQ (stats.last_type, 45) << c.what;
      // One read of at most 512 bytes per run, even for the 600-byte file.
      EXPECT_EQ (stats.reads, 1u) << c.what;
      EXPECT_EQ (stats.opened, 1u) << c.what;
      EXPECT_EQ (stats.closed, 1u) << c.what;
    }
}

TEST_F (ReadfileTest, FailedReadRemovesTheVariableAndSucceeds)
{
  grub_env_set ("v", "old");
  grub_host_fail_next_read (GRUB_ERR_READ_ERROR);
  // A failed read counts as size at most zero: the variable is removed and the command reports
  // success. The file was closed before the size is checked.
  EXPECT_EQ (run ({ write ("new"), "v" }), GRUB_ERR_NONE);
  EXPECT_EQ (var ("v"), std::nullopt);
  EXPECT_EQ (grub_host_file_stats_get ().closed, 1u);
}

TEST_F (ReadfileTest, FailedStoreStillSucceeds)
{
  grub_env_set ("v", "old");
  grub_host_fail_next_env_set (GRUB_ERR_OUT_OF_MEMORY);
  // The handler ignores grub_env_set's result, so the command succeeds while grub_errno keeps the
  // store's failure and the old value stays.
  EXPECT_EQ (run ({ write ("new"), "v" }), GRUB_ERR_NONE);
  EXPECT_EQ (grub_errno, GRUB_ERR_OUT_OF_MEMORY); // the store did fail
  EXPECT_EQ (var ("v"), "old");
  EXPECT_EQ (grub_host_file_stats_get ().closed, 1u);
}

} // namespace
