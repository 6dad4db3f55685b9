// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * daemon_e2e.cpp: the steps of daemon_e2e.h.
 */
#include "daemon_e2e.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>
#include <sstream>

#include <lxc/lxccontainer.h>
#include <sys/mount.h>
#include <syslog.h>

#include <sys/syscall.h>
#include <string_view>

#include "container_status.h"
#include "lxc_ref.h"
#include "veldrin.h"

namespace fs = std::filesystem;

bool e2e_set(const std::string &name, const char *leaf, const char *value)
{
    return veldrin_set_string(sandbox_record(name).c_str(), leaf, value);
}

bool e2e_unset(const std::string &name, const char *leaf)
{
    return veldrin_prune((sandbox_record(name) + "/" + leaf).c_str());
}

bool e2e_prune(const std::string &name)
{
    return veldrin_prune(sandbox_record(name).c_str());
}

bool e2e_work_under_way()
{
    std::error_code ec;
    for (const fs::directory_entry &e : fs::directory_iterator(CONTAINER_STATUS_DIR, ec)) {
        const std::string name = e.path().filename().string();
        container_status s;
        if (name[0] != '.' && container_status_read(CONTAINER_STATUS_DIR, name, &s) &&
            container_status_work_alive(s))
            return true;
    }
    return false;
}

size_t e2e_daemon_children()
{
    // pid to (parent, command) of every process.
    std::map<int, std::pair<int, std::string>> procs;
    std::error_code ec;
    for (const fs::directory_entry &e : fs::directory_iterator("/proc", ec)) {
        const int pid = std::atoi(e.path().filename().c_str());
        if (pid <= 0)
            continue;
        const std::string stat = sandbox_read_file(e.path().string() + "/stat");
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        int ppid = 0;
        rest >> state >> ppid;
        procs[pid] = {ppid, stat.substr(open + 1, close - open - 1)};
    }
    auto is_daemon = [&](int pid) {
        auto it = procs.find(pid);
        if (it == procs.end() || it->second.second != "orvo_containerd")
            return false;
        auto parent = procs.find(it->second.first);
        return parent == procs.end() || parent->second.second != "orvo_containerd";
    };
    // A container's init may show as the daemon's child; it is no work.
    auto same_ns = [](int a, int b) {
        std::error_code ec1, ec2;
        return fs::read_symlink("/proc/" + std::to_string(a) + "/ns/pid", ec1) ==
                   fs::read_symlink("/proc/" + std::to_string(b) + "/ns/pid", ec2) &&
               !ec1 && !ec2;
    };
    size_t n = 0;
    for (const auto &[pid, p] : procs)
        if (is_daemon(p.first) && same_ns(pid, p.first)) {
            ++n;
            if (getenv("E2E_DEBUG"))
                fprintf(stderr, "child %d %s\n", pid, p.second.c_str());
        }
    return n;
}

void e2e_barrier()
{
    const std::string token = sandbox_container_name("bar");
    ASSERT_TRUE(veldrin_set_int(sandbox_record(token).c_str(), "bridge-group", 0));
    const std::string run = "bridge " + token;
    ASSERT_TRUE(sandbox_wait_until(
        [&] {
            for (const std::string &line : sandbox_manage_runs())
                if (line == run)
                    return true;
            return false;
        },
        60s))
        << "the daemon did not get to the barrier " << token;
    veldrin_prune(sandbox_record(token).c_str());
    // Creations, removals, starts and owed script runs go on beside the
    // loop: wait until the daemon has no child (nor starts one right after
    // another ended).
    ASSERT_TRUE(sandbox_wait_until(
        [] {
            if (e2e_daemon_children() != 0 || e2e_work_under_way())
                return false;
            std::this_thread::sleep_for(100ms);
            return e2e_daemon_children() == 0 && !e2e_work_under_way();
        },
        180s))
        << "the daemon's work did not end";
    // The system log receives asynchronously: a line sent now arrives after
    // everything the daemon sent before it started the script.
    const std::string marker = "barrier " + token;
    syslog(LOG_INFO, "%s", marker.c_str());
    ASSERT_TRUE(sandbox_syslog_wait("", marker, 30s)) << "the system log did not catch up";
}

size_t e2e_logged(const std::string &message)
{
    return sandbox_syslog_find(E2E_IDENT, message).size();
}

std::string e2e_daemon_log(const std::string &name)
{
    std::string all;
    for (const sandbox_log_entry &e : sandbox_syslog()) {
        if (e.ident != E2E_IDENT)
            continue;
        if (!name.empty() && e.message.find(name) == std::string::npos)
            continue;
        all += e.level + ": " + e.message + "\n";
    }
    return all;
}

bool e2e_create(const std::string &name)
{
    // LXC reports the container as soon as its config exists, before the
    // template has finished; the barrier waits for the whole creation.
    if (!e2e_set(name, "name", name.c_str()))
        return false;
    e2e_barrier();
    return sandbox_lxc_state(name) == "STOPPED";
}

namespace {

// True once the container's init waits for signals. Busybox init blocks its
// signals and takes them with rt_sigtimedwait; before it gets there a
// clean-shutdown request would be lost, since the kernel drops signals that
// a namespace's init neither handles nor blocks.
bool e2e_init_ready(const std::string &name)
{
    const int pid = e2e_init_pid(name);
    if (pid <= 0)
        return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long nr = -1;
    in >> nr;
    return nr == SYS_rt_sigtimedwait;
}

} // namespace

bool e2e_state(const std::string &name, const char *value, const char *lxc_state)
{
    if (!e2e_set(name, "state", value) || !sandbox_wait_state(name, lxc_state, 30s))
        return false;
    return std::string_view(lxc_state) != "RUNNING" || e2e_wait_init_ready(name);
}

bool e2e_wait_init_ready(const std::string &name)
{
    return sandbox_wait_until([&] { return e2e_init_ready(name); }, 10s);
}

void e2e_config_append(const std::string &name, const std::string &line)
{
    std::ofstream config(sandbox_container_dir(name) + "/config", std::ios::app);
    config << line << "\n";
    ASSERT_TRUE(config.good()) << "cannot append to the config of " << name;
}

int e2e_init_pid(const std::string &name)
{
    lxc_ref c(lxc_container_new(name.c_str(), sandbox_lxcpath().c_str()));
    if (!c)
        return -1;
    return c->is_running(c.get()) ? c->init_pid(c.get()) : -1;
}

e2e_held_template::e2e_held_template() : dir(sandbox_env("ORVO_SANDBOX") + "/held-template")
{
    // An earlier holder in the same sandbox left its release behind.
    std::error_code ignored;
    fs::remove(dir + "/go", ignored);
    fs::remove(dir + "/runs", ignored);
    fs::create_directories(dir);
    fs::copy_file("/usr/bin/orvo_container_template", dir + "/real",
                  fs::copy_options::overwrite_existing);
    const std::string script = dir + "/template";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\n"
               "echo $$ >>'"
            << dir
            << "/runs'\n"
               "while [ ! -e '"
            << dir
            << "/go' ]; do sleep 0.05; done\n"
               "exec '"
            << dir << "/real' \"$@\"\n";
    }
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                                fs::perms::group_exec | fs::perms::others_exec);
    if (mount(script.c_str(), "/usr/bin/orvo_container_template", nullptr, MS_BIND, nullptr) != 0)
        ADD_FAILURE() << "cannot lay the held template over the sample one";
}

e2e_held_template::~e2e_held_template()
{
    release();
    umount("/usr/bin/orvo_container_template");
}

void e2e_held_template::release() const
{
    std::ofstream(dir + "/go") << "";
}

size_t e2e_held_template::runs() const
{
    return sandbox_read_lines(dir + "/runs").size();
}

bool e2e_creating(const std::string &name)
{
    const bool ok = sandbox_wait_until(
        [&] {
            const container_status s = e2e_status(name);
            return s.work == "create" && container_status_work_alive(s);
        },
        30s);
    if (!ok)
        std::cerr << "status: " << sandbox_read_file(std::string(CONTAINER_STATUS_DIR) + "/" + name)
                  << "\n"
                  << e2e_daemon_log() << "\n";
    return ok;
}

container_status e2e_status(const std::string &name)
{
    container_status s;
    EXPECT_TRUE(container_status_read(CONTAINER_STATUS_DIR, name, &s)) << name;
    return s;
}

void e2e_forget_positions()
{
    // The daemon's own file beside the status files (store_position.cpp).
    (void)unlink((std::string(CONTAINER_STATUS_DIR) + "/daemon.positions").c_str());
}

size_t e2e_fd_count(pid_t pid)
{
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

void DaemonTest::SetUp()
{
    if (!sandbox_active())
        GTEST_SKIP() << "runs inside sandbox-run";
    store = sandbox_store_start();
    // A new store is a new appliance: what an earlier test's daemon kept
    // of its place in another store's changes means nothing here.
    e2e_forget_positions();
    start_daemon();
}

void DaemonTest::start_daemon(const std::vector<std::string> &env)
{
    // Only one daemon runs at a time: the one before ends first.
    sandbox_process_stop(daemon);
    daemon = sandbox_daemon_start(env);
}
