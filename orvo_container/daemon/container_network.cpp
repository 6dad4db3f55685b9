// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * container_network.cpp: a change of a record's bridge group, area link or
 * simulator flag is applied by the appliance's management script. The
 * daemon does not wait for it: the script may take long, and the loop must
 * keep serving other containers.
 *
 * Bounds, so that scripts that hang cannot use up the daemon's processes
 * and descriptors: one run per container and word at a time, the changes
 * that arrive meanwhile each wait for a run of their own up to
 * CONTAINER_SCRIPT_PENDING_MAX (beyond that they fold into the last one:
 * the script is given no value and reads the record itself, so one run
 * after the latest change applies it); at most CONTAINER_SCRIPTS_MAX runs
 * at once, the others waiting their turn; and a run still going after
 * CONTAINER_SCRIPT_LIMIT_S is ended.
 */
#include "containerd.h"

#include <deque>
#include <map>
#include <string>

#include <glib-unix.h>
#include <syslog.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char *CONTAINER_MANAGE = "/usr/bin/orvo_container_manage";
// Exit code of a script child that could not run the script.
constexpr int CONTAINER_MANAGE_NOT_RUN = 127;

struct container_script {
    std::string word, name;
    int pending = 0;     // runs still owed
    bool queued = false; // in container_script_queue
    container_child child;
    guint pid_source = 0, limit_source = 0;
    bool limit_reached = false;
};

// Keyed by "word name"; an entry lives while a run goes or is owed.
std::map<std::string, container_script> container_scripts;
std::deque<std::string> container_script_queue;
size_t container_scripts_running = 0;
bool container_scripts_full_logged = false;

void container_script_next(const std::string &key);

// What both network handlers do: the trace point that routine and line name
// (each handler keeps its own), then the script with word. Always true.
bool container_network_change(const char *routine, int line, const char *word, const char *path,
                              const char *value)
{
    glib_str_ptr name(container_name_from_path(path));
    if (!name)
        return true;
    CONTAINER_TRACE(routine, line, "container=%s value=%s", name.get(), value);
    container_update(word, name.get());
    return true;
}

void container_script_refill()
{
    while (container_scripts_running < CONTAINER_SCRIPTS_MAX && !container_script_queue.empty()) {
        const std::string key = container_script_queue.front();
        container_script_queue.pop_front();
        auto it = container_scripts.find(key);
        if (it == container_scripts.end())
            continue;
        it->second.queued = false;
        container_script_next(key);
    }
    if (container_script_queue.empty())
        container_scripts_full_logged = false;
}

gboolean container_script_limit_reached(gpointer data)
{
    auto *s = static_cast<container_script *>(data);
    s->limit_source = 0;
    s->limit_reached = true;
    container_child_kill(s->child);
    return G_SOURCE_REMOVE;
}

gboolean container_script_ended(gint, GIOCondition, gpointer data)
{
    auto *s = static_cast<container_script *>(data);
    const int status = container_child_reap(&s->child);
    if (status < 0)
        return G_SOURCE_CONTINUE;
    s->pid_source = 0;
    if (s->limit_source != 0)
        g_source_remove(s->limit_source);
    s->limit_source = 0;
    --container_scripts_running;
    if (s->limit_reached)
        syslog(LOG_ERR, "Ended the management script for %s on %s after %d s", s->word.c_str(),
               s->name.c_str(), CONTAINER_SCRIPT_LIMIT_S);
    else if (WIFEXITED(status) && WEXITSTATUS(status) == CONTAINER_MANAGE_NOT_RUN)
        syslog(LOG_ERR, "Failed to update %s on %s", s->word.c_str(), s->name.c_str());
    s->limit_reached = false;
    s->child.pid = -1;
    const std::string key = s->word + " " + s->name;
    container_script_next(key);
    container_script_refill();
    return G_SOURCE_REMOVE;
}

// Starts the next owed run of key, unless one runs or the bound is reached.
void container_script_next(const std::string &key)
{
    auto it = container_scripts.find(key);
    if (it == container_scripts.end())
        return;
    container_script &s = it->second;
    while (s.pid_source == 0 && s.pending > 0) {
        if (container_scripts_running >= CONTAINER_SCRIPTS_MAX) {
            if (!s.queued) {
                s.queued = true;
                container_script_queue.push_back(key);
            }
            if (!container_scripts_full_logged) {
                container_scripts_full_logged = true;
                syslog(LOG_WARNING,
                       "%zu management scripts are running; later changes wait for one to end",
                       container_scripts_running);
            }
            return;
        }
        --s.pending;
        const char *argv[] = {CONTAINER_MANAGE, s.word.c_str(), s.name.c_str(), nullptr};
        if (!container_child_start(&s.child, container_capture::none, false, [&argv] {
                execv(CONTAINER_MANAGE, const_cast<char **>(argv));
                return CONTAINER_MANAGE_NOT_RUN;
            })) {
            // Out of processes or descriptors: this run is lost, not the
            // daemon; the next change tries again.
            syslog(LOG_ERR, "Failed to update %s on %s", s.word.c_str(), s.name.c_str());
            continue;
        }
        ++container_scripts_running;
        s.pid_source = g_unix_fd_add(s.child.pidfd.get(), G_IO_IN, container_script_ended, &s);
        s.limit_source =
            g_timeout_add(CONTAINER_SCRIPT_LIMIT_S * 1000U, container_script_limit_reached, &s);
    }
    if (s.pid_source == 0 && s.pending == 0 && !s.queued)
        container_scripts.erase(it);
}

} // namespace

bool container_bridge_change(const char *path, const char *value)
{
    return container_network_change("container_bridge_change", 411, "bridge", path, value);
}

bool container_link_change(const char *path, const char *value)
{
    return container_network_change("container_link_change", 434, "arealink", path, value);
}

void container_update(const char *word, const char *name)
{
    const std::string key = std::string(word) + " " + name;
    container_script &s = container_scripts[key];
    if (s.word.empty()) {
        s.word = word;
        s.name = name;
    }
    if (s.pending < CONTAINER_SCRIPT_PENDING_MAX)
        ++s.pending;
    container_script_next(key);
}

size_t container_scripts_count()
{
    return container_scripts_running;
}
