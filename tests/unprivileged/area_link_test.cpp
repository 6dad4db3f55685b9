// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * area_link_test.cpp: the area-link tool for a running container with a
 * user namespace. The area configuration file, written by host root into
 * the container's flashfs/ (which the container sees through a plain bind
 * mount), holds the area password: the container's own root reads it, no
 * other user of the container does, also when one of them planted a file
 * at its place beforehand.
 */
#include "unprivileged_e2e.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "resource_rilo_api.h"
#include "rilo.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

class UnprivilegedAreaLink : public UnprivilegedSandbox {};

cli_result host_config(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{sandbox_env("ORVO_HOST_CONFIG")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

TEST_F(UnprivilegedAreaLink, TheContainersRootReadsItsFileAndNoOtherUserDoes)
{
    sandbox_process orvod = sandbox_spawn(
        {sandbox_env("ORVOD"), "--record", sandbox_env("ORVO_SANDBOX") + "/orvod.record"});
    ASSERT_TRUE(sandbox_wait_until(
        [] { return rilo_client_unix_server_ready(&cml_orvo__resource__descriptor) == 0; }, 10s));

    const std::string name = sandbox_container_name("ual");
    ASSERT_EQ(cli({"create", name}).status, 0);
    const unpriv_ids ids = unpriv_ids_of(name);
    ASSERT_NE(ids.uid, 0u);
    // The container's flash directory is its root's, shown to it at
    // /flashfs by a plain bind mount.
    const fs::path flashfs = fs::path(sandbox_container_dir(name)) / "flashfs";
    fs::create_directory(flashfs);
    ASSERT_EQ(chown(flashfs.c_str(), ids.uid, ids.gid), 0);
    unpriv_config_add(name, "lxc.mount.entry = " + flashfs.string() + " flashfs none bind 0 0\n");
    ASSERT_EQ(cli({"start", name}).status, 0);

    const std::string password = "AREA_PASSWORD=\"8 secret\"";
    cli_result r = host_config({"add", name, "lo", "core", "100"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    struct stat st {};
    ASSERT_EQ(stat((flashfs / ".area_config").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ids.uid);
    EXPECT_EQ(st.st_gid, ids.gid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    r = unpriv_attach(name, "stat -c '%u %g %a' /flashfs/.area_config; cat /flashfs/.area_config");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.rfind("0 0 600\n", 0) == 0) << r.out;
    EXPECT_TRUE(has(r.out, password)) << r.out;
    r = unpriv_attach(name, "cat /flashfs/.area_config", 1000, 1000);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_FALSE(has(r.out, password));
    EXPECT_TRUE(has(r.err, "Permission denied")) << r.err;

    // A file a user of the container was given at the file's place, and
    // holds open, gets nothing: a new file takes the place.
    r = unpriv_attach(name, "rm /flashfs/.area_config && touch /flashfs/.area_config && "
                            "chown 1000:1000 /flashfs/.area_config && "
                            "chmod 644 /flashfs/.area_config");
    ASSERT_EQ(r.status, 0) << r.err;
    sandbox_process reader =
        sandbox_spawn({"/usr/bin/lxc-attach", "-P", sandbox_lxcpath(), "-n", name, "-u", "1000",
                       "-g", "1000", "--", "/bin/sh", "-c",
                       "exec 3</flashfs/.area_config; touch /tmp/holding; "
                       "while [ ! -e /tmp/written ]; do sleep 0.1; done; cat <&3 >/tmp/seen"});
    ASSERT_TRUE(sandbox_wait_until(
        [&] { return unpriv_attach(name, "test -e /tmp/holding").status == 0; }, 30s, 200ms));
    r = host_config({"add", name, "lo", "core", "100"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(unpriv_attach(name, "touch /tmp/written").status, 0);
    int status = -1;
    EXPECT_TRUE(sandbox_wait_pid(reader.pid, &status, 30s));
    reader.pid = -1;
    r = unpriv_attach(name, "cat /tmp/seen; cat /flashfs/.area_config", 1000, 1000);
    EXPECT_FALSE(has(r.out, password)) << r.out;
    r = unpriv_attach(name, "cat /flashfs/.area_config");
    EXPECT_TRUE(has(r.out, password)) << r.out;

    // Emptied in place: still the root's, still there for the library's
    // test of the file.
    r = host_config({"remove", name, "lo"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    r = unpriv_attach(name, "stat -c '%u %g %a %s' /flashfs/.area_config");
    EXPECT_EQ(r.out, "0 0 600 0\n") << r.err;

    EXPECT_EQ(cli({"destroy", "--force", name}).status, 0);
    unpriv_expect_gone(name, ids);
}

} // namespace
